// The section body layers: a looped ensemble recording under each section, heard only when the bank has one.

#include "analysis/PitchTracker.h"
#include "engine/OfflineRender.h"
#include "engine/SectionBody.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace quillmora {
namespace {

// A one-second ensemble recording: a few harmonics of hz, looped over its middle.
VocalUnit ensembleUnit(float hz, int vowel, double rate = 48000.0) {
    auto data = std::make_shared<SampleData>();
    data->sampleRate = rate;
    data->samples.resize(static_cast<std::size_t>(rate));
    // Partials 1 to 3 fall off as 1/h, so the RMS is 0.2 * sqrt((1 + 1/4 + 1/9) / 2), about 0.165,
    // close to the level stated in the rms field.
    for (std::size_t i = 0; i < data->samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (int h = 1; h <= 3; ++h)
            v += std::sin(2.0 * std::numbers::pi * hz * h * t) / h;
        data->samples[i] = static_cast<float>(0.2 * v);
    }
    // At 48 kHz the loop runs from sample 9600 to 38400, which is 0.6 s. A 220 Hz tone fits
    // exactly 132 periods into it, so the wrap lands on the same phase and adds no click or pitch
    // error.
    data->loopStart = static_cast<std::int32_t>(0.2 * rate);
    data->loopEnd = static_cast<std::int32_t>(0.8 * rate);
    data->pitchHz = hz;
    data->rms = 0.16f;
    VocalUnit u;
    u.kind = UnitKind::Ensemble;
    u.vowel = vowel;
    u.pitchHz = hz;
    u.data = data;
    return u;
}

// Median of the clearly pitched frames between two times in seconds, so a few octave errors or
// unvoiced frames do not move it. With an even count it takes the upper of the two middle values.
// A result of 0 means no frame qualified.
double medianPitch(const std::vector<float>& audio, double rate, double from, double to) {
    std::vector<float> hz, clarity, voiced;
    trackPitch(audio, rate, hz, clarity);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        // The tracker's frames are read as 10 ms apart.
        const double t = 0.01 * static_cast<double>(i);
        if (t >= from && t <= to && hz[i] > 0.0f && clarity[i] >= 0.6f)
            voiced.push_back(hz[i]);
    }
    if (voiced.empty())
        return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// Level from sample `from` to the end; a start at or past the end gives 0 instead of dividing by
// zero.
double rms(const std::vector<float>& x, std::size_t from = 0) {
    double e = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return x.size() > from ? std::sqrt(e / static_cast<double>(x.size() - from)) : 0.0;
}

std::vector<float> renderVoice(SectionBodyVoice& v, const VocalUnitIndex* units, float note, double seconds,
                               float gain = 1.0f) {
    std::vector<float> out;
    std::vector<float> block(128);
    // Whole blocks only: 3 s at 48 kHz is 1125 blocks, or 144000 samples. The same voice renders
    // them all, so its loop position and fades carry over from block to block.
    const int blocks = static_cast<int>(seconds * v.sampleRate / 128.0);
    for (int b = 0; b < blocks; ++b) {
        v.render(block.data(), 128, units, 0, note, 0.5f, gain);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// The loop is played at the asked note, across its loop points, for longer than the recording lasts.
TEST(SectionBodyVoice, PlaysTheLoopAtTheAskedNote) {
    VocalUnitIndex units;
    units.add(ensembleUnit(220.0f, 0));
    for (float note : {57.0f, 64.0f, 69.0f}) {
        SectionBodyVoice v;
        const std::vector<float> out = renderVoice(v, &units, note, 3.0);
        // Note 57 gives 220 Hz, the pitch of the recording; 69 gives 440 Hz, an octave above it.
        const double want = 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
        const double hz = medianPitch(out, 48000.0, 0.2, 2.9);
        // Must stop here on 0, since the logarithm below needs a positive pitch. The 15 cent limit
        // is about 1.9 Hz at 220 Hz.
        ASSERT_GT(hz, 0.0) << note;
        EXPECT_LT(std::fabs(1200.0 * std::log2(hz / want)), 15.0) << note;
        // Still sounding after the recording's one second: the loop wraps.
        EXPECT_GT(rms(std::vector<float>(out.end() - 48000, out.end())), 0.01) << note;
    }
}

// No units, an empty list, or silence asked of a silent voice: a block of zeros, whatever was in it before.
TEST(SectionBodyVoice, WithoutUnitsOrGainItIsSilent) {
    VocalUnitIndex empty;
    VocalUnitIndex units;
    units.add(ensembleUnit(220.0f, 0));
    struct Case {
        const VocalUnitIndex* units;
        float gain;
    };
    for (const Case& c : {Case{nullptr, 1.0f}, Case{&empty, 1.0f}, Case{&units, 0.0f}}) {
        SectionBodyVoice v;
        std::vector<float> block(128, 0.7f);
        v.render(block.data(), 128, c.units, 0, 60.0f, 0.5f, c.gain);
        // An exact comparison works because a single nonzero sample would lift the sum above 0.
        EXPECT_EQ(rms(block), 0.0);
        EXPECT_EQ(v.outputGain, 0.0f);
    }
}

// A change of vowel moves to the better unit through a crossfade, not a jump, and the old unit is dropped
// once faded.
TEST(SectionBodyVoice, ChangingUnitsCrossfades) {
    VocalUnitIndex units;
    units.add(ensembleUnit(220.0f, 0));
    units.add(ensembleUnit(220.0f, 5));
    SectionBodyVoice v;
    std::vector<float> block(128);
    v.render(block.data(), 128, &units, 0, 57.0f, 0.5f, 1.0f);
    // Units are told apart by address, so both are added before the first render and the index
    // stays unchanged afterwards.
    const VocalUnit* first = v.current.unit;
    ASSERT_NE(first, nullptr);
    v.render(block.data(), 128, &units, 5, 57.0f, 0.5f, 1.0f);
    ASSERT_NE(v.current.unit, first);
    EXPECT_EQ(v.previous.unit, first);
    // One block lasts only 2.7 ms, so the new unit must still be near the bottom of its fade.
    EXPECT_LT(v.current.gain, 0.1f);
    for (int b = 0; b < 40; ++b) // 40 blocks of 128 at 48 kHz: past 80 ms
        v.render(block.data(), 128, &units, 5, 57.0f, 0.5f, 1.0f);
    // The fade has to land on exactly 1, not merely approach it.
    EXPECT_EQ(v.current.gain, 1.0f);
    EXPECT_EQ(v.previous.unit, nullptr);
}

TEST(SectionBodyVoice, RenderingAllocatesNothing) {
    VocalUnitIndex units;
    units.add(ensembleUnit(220.0f, 0));
    units.add(ensembleUnit(330.0f, 5));
    SectionBodyVoice v;
    std::vector<float> block(128);
    // Counting starts once the units, voice and buffer exist, so only the render calls are
    // measured. The vowel flips every 10 blocks (27 ms), the note changes on each block and the
    // gain drops to 0 for the last 10 of every 50.
    test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
        v.render(block.data(), 128, &units, b % 20 < 10 ? 0 : 5, 57.0f + static_cast<float>(b % 7), 0.5f,
                 b % 50 < 40 ? 1.0f : 0.0f);
    EXPECT_EQ(counter.count(), 0u);
}

// A held chord in MIDI mode with the body layer at full and off; the section buses' energy.
std::array<double, 4> sectionLevels(std::shared_ptr<const SingerSourceBank> bank, float body) {
    auto e = std::make_unique<ChoirEngine>();
    // Without a bank the engine keeps the one it sets up for itself.
    if (bank)
        e->setSharedBank(bank);
    e->prepare(48000.0, 512);
    OfflineJob job;
    job.params.mode = 2;
    job.params.source = 1;
    job.params.voicesource = 1;
    job.params.divisi = 0;
    job.params.midifill = false;
    job.params.body = body;
    job.duration = 1.5;
    job.stems = true;
    for (int n : {48, 55, 64, 72})
        job.midi.push_back({0.05, MidiEvent::NoteOn, n, 100});
    job.blockHook = test::openVowelOnceSettled(e.get());
    const OfflineResult r = renderOffline(*e, job);
    std::array<double, 4> levels{};
    // Section s is read from channels 2 + 2s and 3 + 2s, so section 3 uses 8 and 9. Measuring from
    // sample 48000 skips the first second, with the note onsets and the settling of the vowel.
    for (std::size_t s = 0; s < 4; ++s)
        levels[s] = rms(r.channels[2 + 2 * s], 48000) + rms(r.channels[3 + 2 * s], 48000);
    return levels;
}

TEST(SectionBodies, AddOutputOnlyWhenTheBankHasEnsembleUnits) {
    auto withEnsembles = std::shared_ptr<SingerSourceBank>(SingerSourceBank::createDevelopmentBank(ChoirEngine::kDevelopmentSingers, kDevelopmentBankSeed));
    // These are close to the held notes 72, 64, 55 and 48, from the highest section to the lowest.
    const float pitches[4] = {523.0f, 330.0f, 196.0f, 131.0f};
    for (std::size_t s = 0; s < 4; ++s)
        for (int vowel = 0; vowel < 11; ++vowel)
            withEnsembles->ensembles[s].add(ensembleUnit(pitches[s], vowel));
    const auto off = sectionLevels(withEnsembles, 0.0f);
    const auto on = sectionLevels(withEnsembles, 1.0f);
    const auto devOff = sectionLevels(nullptr, 0.0f);
    const auto devOn = sectionLevels(nullptr, 1.0f);
    for (std::size_t s = 0; s < 4; ++s) {
        // With a silent baseline the 10% rise checked next would mean little.
        ASSERT_GT(off[s], 0.0) << s;
        EXPECT_GT(on[s], off[s] * 1.1) << "section " << s << " gets a body";
        // Exact equality also relies on two renders of the same job giving identical samples.
        EXPECT_EQ(devOn[s], devOff[s]) << "section " << s << ": the development bank has no ensembles";
    }
}

} // namespace
} // namespace quillmora
