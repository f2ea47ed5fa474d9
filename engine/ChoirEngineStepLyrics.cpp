// Step lyrics: with the lyric source STEP every fresh MIDI chord sings the next syllable of the performance's
// lyrics (its onset consonants, then its vowel held while the keys are down); releasing the keys sings the
// vowel's glide, the coda and silence and releases the choir. Without a performance the choir sings AH. The
// frame history is filled with frames made from the scheduled phonemes. Audio thread only.

#include "engine/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

void ChoirEngine::scheduleStepPhone(Phoneme phoneme, std::int64_t time, float strength) noexcept {
    schedulePhone(phoneme, time, strength, phoneCount + (1 << 30));
    if (stepPhoneCount == kStepPhones) {
        std::copy(stepPhones.begin() + 1, stepPhones.end(), stepPhones.begin());
        --stepPhoneCount;
    }
    stepPhones[static_cast<std::size_t>(stepPhoneCount++)] = StepPhone{time, phoneme};
}

void ChoirEngine::playStepLyrics(const EngineParams&) noexcept {
    const CapturedPerformance* perf = performance;
    const std::vector<Syllable>* syllables = perf != nullptr ? &perf->timeline.syllables : nullptr;
    const bool haveSyllables = syllables != nullptr && !syllables->empty();
    const double tlRate = perf != nullptr ? perf->timeline.sampleRate : 0.0;
    const double scale = tlRate > 0.0 ? sampleRate / tlRate : 1.0;
    // A consonant's length in engine samples: its timeline length, else 0.8 of its default, within 25..160 ms.
    const auto consonantLength = [this, scale](const ConsonantSegment& c) {
        double seconds = c.length > 0 ? static_cast<double>(c.length) * scale / sampleRate
                                      : 0.8 * phonemeInfo(c.phoneme).durationMs / 1000.0;
        seconds = std::clamp(seconds, 0.025, 0.16);
        return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
    };

    if (stepTrigger) {
        std::int64_t b = stepTriggerTime;
        if (!haveSyllables) {
            stepSyllable = -1;
            scheduleStepPhone(Phoneme::AH, b, 0.8f);
        } else {
            stepSyllable = stepSyllableCounter % static_cast<int>(syllables->size());
            ++stepSyllableCounter;
            const Syllable& syl = (*syllables)[static_cast<std::size_t>(stepSyllable)];
            for (const ConsonantSegment& c : syl.onset) {
                scheduleStepPhone(c.phoneme, b, 0.8f);
                b += consonantLength(c);
            }
            scheduleStepPhone(tractTargetPhoneme(syl.nucleus.tract), b, 0.8f);
        }
        stepSounding = true;
        stepReleaseAt = -1;
        lastStepTrigger = stepTriggerTime;
        stepTrigger = false;
    }

    if (stepRelease && stepSounding) {
        std::int64_t d = stepReleaseTime;
        if (haveSyllables && stepSyllable >= 0 && stepSyllable < static_cast<int>(syllables->size())) {
            const Syllable& syl = (*syllables)[static_cast<std::size_t>(stepSyllable)];
            if (syl.nucleus.tract2 >= 0) {
                scheduleStepPhone(tractTargetPhoneme(syl.nucleus.tract2), d, 0.8f);
                d += static_cast<std::int64_t>(std::llround(0.07 * sampleRate));
            }
            for (const ConsonantSegment& c : syl.coda) {
                scheduleStepPhone(c.phoneme, d, 0.8f);
                d += consonantLength(c);
            }
        }
        scheduleStepPhone(Phoneme::SIL, d, 0.0f);
        stepReleaseAt = d;
        stepSounding = false;
        if (static_cast<double>(stepReleaseTime - lastStepTrigger) > 1.2 * sampleRate)
            scheduleBreaths(d, -1, false);
    }
    stepRelease = false;

    if (stepReleaseAt >= 0 && stepReleaseAt < blockStart + blockSize && heldCount == 0) {
        SectionNotes rest{};
        rest.clear();
        applySectionNotes(rest, stepReleaseAt, false, 0.0f);
        stepReleaseAt = -1;
    }

    // Frames from the latest scheduled phoneme at each hop of the block.
    const std::int64_t h = std::max<std::int32_t>(1, hop);
    for (std::int64_t index = (blockStart + h - 1) / h; index * h < blockStart + blockSize; ++index) {
        const std::int64_t t = index * h;
        Phoneme ph = Phoneme::SIL;
        for (int k = stepPhoneCount - 1; k >= 0; --k)
            if (stepPhones[static_cast<std::size_t>(k)].time <= t) {
                ph = stepPhones[static_cast<std::size_t>(k)].phoneme;
                break;
            }
        ArticFrame f{};
        f.phoneme = ph;
        const PhonemeInfo& info = phonemeInfo(ph);
        if (ph == Phoneme::SIL) {
            f.clarity = 0.0f;
            f.rms = 0.0f;
            f.loudness = 0.0f;
        } else if (info.voiced != 0) {
            f.clarity = 1.0f;
            f.rms = 0.2f;
            f.loudness = std::clamp(0.55f * midiVelocity + 0.45f, 0.0f, 1.0f);
        } else {
            f.clarity = 0.0f;
            f.rms = 0.05f;
            f.loudness = 0.5f;
        }
        if (ph != Phoneme::SIL && info.tract >= 0) {
            const ReferenceTract& r = referenceTract(info.tract);
            f.f1 = r.f1;
            f.f2 = r.f2;
            f.f3 = r.f3;
            f.vowelTract = {static_cast<std::uint8_t>(info.tract), static_cast<std::uint8_t>(info.tract),
                            static_cast<std::uint8_t>(info.tract)};
        }
        f.note = -1;
        f.event = -1;
        writeHistoryFrame(index, f);
    }
}

} // namespace quillmora
