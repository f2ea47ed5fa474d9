/*
 * Turns a stream of frame features into dated phoneme events by debouncing a per-frame class and
 * then watching the inside of the current segment. process() classifies the frame, lets commit()
 * switch segments once a candidate has held, and then calls releaseAfterStop() in noise or
 * followVowel() in a vowel. Events go out through emit(), which also records the last phoneme for
 * later decisions. The vowel level tracked by followVowel() feeds back into classify(), where it
 * separates nasals from vowels. prepare() comes first, and frames must then arrive in sequence,
 * because durations are differences of frame numbers.
 */
#include "analysis/SyllableSegmenter.h"

#include "analysis/FormantTracker.h"
#include "analysis/VocalAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// Whole frames in `seconds` at the segmenter's frame rate.
int framesIn(double seconds, float frameRate) noexcept { return static_cast<int>(seconds * frameRate); }

// Share of the energy in both noise bands together; the choices below compare it with limits from
// 0.03 to 0.5.
float noiseOf(const FrameFeatures& f) noexcept { return f.hfRatio + f.midRatio; }

// Level relative to 40 dB under the peak, never below 0.05 so that a detected consonant keeps some weight.
float strength40(const FrameFeatures& f, const ExpressionAnalyzer& ex) noexcept {
    // With a peak of -10 dB, a level of -30 dB gives (-30 + 50) / 40 = 0.5, and -50 dB or less
    // ends at the floor.
    const float v = (f.levelDb - (ex.peakDb - 40.0f)) / 40.0f;
    return v < 0.05f ? 0.05f : std::min(v, 1.0f);
}

// A vowel's strength is its loudness: its level within 30 dB under the peak.
float strength30(const FrameFeatures& f, const ExpressionAnalyzer& ex) noexcept { return ex.loudness(f.levelDb); }

bool isStopOrAffricate(Phoneme p) noexcept {
    const PhonemeClass c = phonemeInfo(p).phonemeClass;
    return c == PhonemeClass::VoicedStop || c == PhonemeClass::UnvoicedStop || c == PhonemeClass::Affricate;
}

// Natural log of a formant ratio; formants are positive, the floor only keeps a damaged value finite.
float logRatio(float f, float reference) noexcept { return std::log(std::max(f, 1.0f) / std::max(reference, 1.0f)); }

} // namespace

void SyllableSegmenter::prepare(float rate, std::int32_t hopSamples) noexcept {
    frameRate = std::isfinite(rate) && rate >= 1.0f ? rate : 1.0f;
    hop = hopSamples >= 1 ? hopSamples : 1;
    reset();
}

// Keeps the frame rate and hop. The vowel level of -100 dB fails the -90 dB test in classify(), so
// no frame is called a nasal before a vowel has raised it.
void SyllableSegmenter::reset() noexcept {
    state = SegmentClass::Silence;
    candidateClass = SegmentClass::Silence;
    candidateFrames = 0;
    candidateStart = 0;
    segmentStart = 0;
    lastEvent = -1;
    eventCount = 0;
    lastPhoneme = Phoneme::SIL;
    maxRise = 0.0f;
    saved = FrameFeatures{};
    gapFrames = 100000;
    afterVoiced = 0;
    vowelLevel = -100.0f;
    dipMinimum = -100.0f;
    reference[0] = 500.0f;
    reference[1] = 1500.0f;
    inDip = 0;
    dipFrames = 0;
    dipStart = 0;
    vowelFrames = 0;
    riseFrames = 0;
}

Phoneme SyllableSegmenter::nearestVowel(const FrameFeatures& features) noexcept {
    std::uint8_t ids[3];
    float weights[3];
    // The call fills three candidates; the first one decides and the weights are dropped.
    computeVowelWeights(features.f1, features.f2, features.f0, ids, weights);
    return tractTargetPhoneme(ids[0]);
}

SegmentClass SyllableSegmenter::classify(const FrameFeatures& f, const ExpressionAnalyzer& ex) const noexcept {
    // Written as a negation so that a NaN level also counts as silence.
    if (!(f.levelDb >= ex.gateDb()))
        return SegmentClass::Silence;
    if (f.voiced) {
        if (f.hfRatio > 0.3f)
            return SegmentClass::VoicedFricative;
        // A nasal is recognised relative to the last vowel: with a vowel level of -18 dB, a voiced
        // frame under -30 dB with almost no noise is one.
        if (vowelLevel > -90.0f && f.levelDb < vowelLevel - 12.0f && noiseOf(f) < 0.03f)
            return SegmentClass::Nasal;
        return SegmentClass::Vowel;
    }
    return noiseOf(f) > 0.5f ? SegmentClass::StrongNoise : SegmentClass::WeakNoise;
}

void SyllableSegmenter::emit(Phoneme phoneme, int frame, float strength, float confidence,
                             const FrameFeatures& features, AnalyzerSink& sink) noexcept {
    PhonemeEvent e;
    e.index = static_cast<std::int32_t>(eventCount++);
    e.phoneme = phoneme;
    e.phonemeClass = phonemeInfo(phoneme).phonemeClass;
    e.role = SyllableRole::None;
    e.locked = 0;
    // The frame often lies in the past, because a segment is confirmed only after it has begun.
    // Frame 100 at a hop of 192 gives sample 19200.
    e.start = static_cast<std::int64_t>(std::max(frame, 0)) * hop;
    e.length = 0;
    // The comparison also turns a NaN strength into 0.
    e.strength = strength > 0.0f ? std::min(strength, 1.0f) : 0.0f;
    e.confidence = confidence;
    e.f1 = features.f1;
    e.f2 = features.f2;
    e.f3 = features.f3;
    e.syllable = -1;
    e.phrase = -1;
    lastEvent = e.index;
    lastPhoneme = phoneme;
    sink.onPhoneme(e);
}

Phoneme SyllableSegmenter::process(int frame, const FrameFeatures& features, const ExpressionAnalyzer& expression,
                                   int framesBelowGate, AnalyzerSink& sink) noexcept {
    const SegmentClass cls = classify(features, expression);
    // A single frame back in the current class drops the candidate, so the frames that confirm a
    // change must be consecutive.
    if (cls == state) {
        candidateFrames = 0;
    } else if (cls == candidateClass && candidateFrames > 0) {
        ++candidateFrames;
        maxRise = std::max(maxRise, features.riseDb);
        const std::uint32_t needed = cls == SegmentClass::Silence ? 3u : 2u;
        if (candidateFrames >= needed)
            commit(cls, features, expression, framesBelowGate, sink);
    } else {
        // The first frame is kept because the new segment is dated there and a stop's burst is
        // read from it, while the commit happens one or two frames later.
        candidateClass = cls;
        candidateFrames = 1;
        candidateStart = frame;
        maxRise = features.riseDb;
        saved = features;
    }

    if (state == SegmentClass::StrongNoise || state == SegmentClass::WeakNoise)
        releaseAfterStop(frame, features, expression, sink);
    // A pending candidate suspends vowel tracking, so frames that may belong to the next segment
    // do not pull the vowel's level and formants. commit() clears the count, so a new vowel is
    // tracked from its confirming frame on.
    if (state == SegmentClass::Vowel && candidateFrames == 0)
        followVowel(frame, features, expression, sink);
    return lastPhoneme;
}

// Works with two views of the new segment: `saved` is its first frame and shows the onset, `f` is
// the confirming frame and shows the spectrum after it.
void SyllableSegmenter::commit(SegmentClass next, const FrameFeatures& f, const ExpressionAnalyzer& ex,
                               int framesBelowGate, AnalyzerSink& sink) noexcept {
    const SegmentClass previous = state;
    const int h = candidateStart;
    bool shortClosure = false;
    if (previous == SegmentClass::Silence) {
        gapFrames = h - segmentStart;
        // At 250 frames per second, silences of 4 to 35 frames count as a closure.
        shortClosure = framesIn(0.016, frameRate) <= gapFrames && gapFrames <= framesIn(0.14, frameRate);
    }
    state = next;
    candidateFrames = 0;
    segmentStart = h;
    inDip = 0;
    dipFrames = 0;

    const float s40 = strength40(f, ex);
    const float s30 = strength30(f, ex);
    const bool fromSilence = previous == SegmentClass::Silence;

    switch (next) {
    case SegmentClass::Silence:
        // Remembered across the silence, so that the vowel case can tell a closure after voicing
        // from one after noise.
        afterVoiced = previous == SegmentClass::Vowel || previous == SegmentClass::Nasal ||
                      previous == SegmentClass::VoicedFricative;
        emit(Phoneme::SIL, h, 0.0f, 1.0f, saved, sink);
        break;
    case SegmentClass::Vowel:
        // A short closure after voicing followed by a sharp rise is a voiced stop released into the vowel.
        if (shortClosure && afterVoiced && maxRise > 14.0f) {
            // F2 at the confirming frame picks the place: 1000 Hz gives B, 1500 Hz gives G and
            // 2000 Hz gives D.
            const Phoneme stop = f.f2 < 1200.0f ? Phoneme::B : (f.f2 > 1750.0f ? Phoneme::D : Phoneme::G);
            emit(stop, h, s40, 0.4f, saved, sink);
            // Three frames separate the vowel from its stop. With equal starts, the timeline's
            // ordering pass would keep only the vowel.
            emit(nearestVowel(f), h + 3, s30, 0.5f, f, sink);
        } else {
            emit(nearestVowel(f), h, s30, 0.5f, f, sink);
        }
        // After a nasal or voiced fricative the older vowel level stays as the reference, and
        // followVowel() moves it from there.
        if (previous != SegmentClass::Nasal && previous != SegmentClass::VoicedFricative)
            vowelLevel = f.levelDb;
        vowelFrames = 0;
        break;
    case SegmentClass::Nasal:
        emit(f.f2 < 1250.0f ? Phoneme::M : Phoneme::N, h, s40, 0.4f, saved, sink);
        break;
    case SegmentClass::VoicedFricative:
        emit(f.hfPower > 1.3f * f.midPower ? Phoneme::Z : Phoneme::ZH, h, s40, 0.5f, saved, sink);
        break;
    case SegmentClass::StrongNoise: {
        Phoneme p;
        // A steep rise out of silence is a burst, and its first frame tells T from K. Without one,
        // the confirming frame tells S from SH, unless a short closure makes it CH.
        if (fromSilence && maxRise > 16.0f)
            p = saved.hfPower > saved.midPower ? Phoneme::T : Phoneme::K;
        else if (shortClosure && saved.midPower >= saved.hfPower)
            p = Phoneme::CH;
        else
            p = f.hfPower > 1.4f * f.midPower ? Phoneme::S : Phoneme::SH;
        emit(p, h, s40, 0.6f, saved, sink);
        break;
    }
    case SegmentClass::WeakNoise: {
        Phoneme p;
        if (fromSilence && maxRise > 14.0f)
            p = saved.hfRatio > 0.3f ? Phoneme::T : (saved.midRatio > 0.22f ? Phoneme::K : Phoneme::P);
        else if (fromSilence && f.levelDb < ex.peakDb - 22.0f && f.hfRatio < 0.55f &&
                 static_cast<float>(std::max(gapFrames, framesBelowGate)) >= 0.15f * frameRate)
            p = Phoneme::BREATH;
        else
            p = noiseOf(f) > 0.2f ? Phoneme::F : Phoneme::HH;
        emit(p, h, s40, 0.4f, saved, sink);
        break;
    }
    }
}

// Adds a fricative when the noise that began as a stop or affricate is still running 60 ms after
// its start. The segment stays the same; only a second event is sent.
void SyllableSegmenter::releaseAfterStop(int frame, const FrameFeatures& f, const ExpressionAnalyzer& ex,
                                         AnalyzerSink& sink) noexcept {
    if (!isStopOrAffricate(lastPhoneme) || lastPhoneme == Phoneme::CH)
        return;
    // Equality limits this to one frame per segment, the 15th after its start at 250 frames per
    // second.
    if (frame - segmentStart != framesIn(0.06, frameRate))
        return;
    Phoneme p;
    if (state == SegmentClass::StrongNoise)
        p = f.hfPower > 1.4f * f.midPower ? Phoneme::S : Phoneme::SH;
    else
        p = noiseOf(f) > 0.2f ? Phoneme::F : Phoneme::HH;
    emit(p, frame, strength40(f, ex), 0.4f, f, sink);
}

// Outside a dip it follows the vowel's level and formants and looks for a drop; inside one the
// vowel level is frozen, and it waits for the level to return or for the dip to time out.
void SyllableSegmenter::followVowel(int frame, const FrameFeatures& f, const ExpressionAnalyzer& ex,
                                    AnalyzerSink& sink) noexcept {
    const int n = vowelFrames++;
    const float l1 = logRatio(f.f1, reference[0]);
    const float l2 = logRatio(f.f2, reference[1]);

    if (!inDip) {
        if (f.levelDb > vowelLevel)
            vowelLevel += 0.5f * (f.levelDb - vowelLevel);
        else
            vowelLevel -= 12.0f / frameRate;

        bool steady = true;
        if (n >= framesIn(0.05, frameRate)) {
            const float d = vowelLevel - f.levelDb;
            // A drop of 6 dB is enough alone; one of 3 dB also needs the formants to move, by a
            // summed log ratio above 0.3. Two such frames in a row open the dip.
            if (d > 6.0f || (d > 3.0f && std::fabs(l1) + std::fabs(l2) > 0.3f)) {
                steady = false;
                ++dipFrames;
                if (dipFrames == 1)
                    dipStart = frame;
                if (dipFrames == 2) {
                    inDip = 1;
                    dipMinimum = f.levelDb;
                    saved = f;
                    riseFrames = 0;
                }
            }
        }
        if (steady) {
            dipFrames = 0;
            // The first three frames set the formant reference directly; later steady frames move
            // it by 8 percent. Frames that look like a dip leave it alone, so the comparison keeps
            // its footing.
            if (n < 3) {
                reference[0] = f.f1;
                reference[1] = f.f2;
            } else {
                reference[0] += 0.08f * (f.f1 - reference[0]);
                reference[1] += 0.08f * (f.f2 - reference[1]);
            }
        }
        return;
    }

    if (f.levelDb < dipMinimum) {
        dipMinimum = f.levelDb;
        saved = f;
    }
    if (f.levelDb > dipMinimum + 3.0f && f.riseDb > 0.0f && f.hfRatio < 0.12f) {
        if (++riseFrames == 2) {
            // The level came back: the dip was a consonant between two vowels.
            Phoneme consonant;
            // With a vowel level of -20 dB, a minimum of -32 dB is 12 dB deep and reads as a nasal
            // if it is clean. Shallower or noisier dips go on to the formant tests, whose order
            // matters because their ranges overlap.
            if (vowelLevel - dipMinimum > 11.0f && noiseOf(saved) < 0.03f)
                consonant = saved.f2 < 1250.0f ? Phoneme::M : Phoneme::N;
            else if (saved.f2 > 1900.0f && saved.f1 < 380.0f)
                consonant = Phoneme::Y;
            else if (saved.f2 < 900.0f)
                consonant = Phoneme::W;
            else if (saved.f3 < 2000.0f)
                consonant = Phoneme::R;
            else
                consonant = Phoneme::L;
            emit(consonant, dipStart, strength40(f, ex), 0.3f, saved, sink);
            // The second rising frame confirms the return, so the vowel is dated one frame back,
            // at the first.
            emit(nearestVowel(f), std::max(frame - 1, 0), strength30(f, ex), 0.5f, f, sink);
            inDip = 0;
            dipFrames = 0;
            vowelLevel = f.levelDb;
            vowelFrames = 0;
            reference[0] = f.f1;
            reference[1] = f.f2;
            return;
        }
    } else {
        riseFrames = 0;
    }
    // After 250 ms the lower level is taken as the vowel's own: the references restart from this
    // frame and no event is sent.
    if (frame - dipStart > framesIn(0.25, frameRate)) {
        inDip = 0;
        dipFrames = 0;
        vowelLevel = f.levelDb;
        reference[0] = f.f1;
        reference[1] = f.f2;
    }
}

} // namespace quillmora
