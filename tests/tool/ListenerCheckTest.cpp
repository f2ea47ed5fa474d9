// The listener check's measures on signals whose answers are known: the loudness of a calibrated tone, the
// true peak between samples, the air of noise and of a low tone, correlated, anti-correlated, unrelated and
// delayed pairs, one click in a clean tone (and none in noise), bursts of noise over a tone, a tone with a known
// vibrato, and a voice that moves and enters a known time after the lead. Also a whole export folder on disk.

#include "app/tool/ListenerCheck.h"
#include "tests/support/TrackerSignals.h"
#include "wav/Wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>
#include <vector>

namespace {

using namespace quillmora;
using namespace quillmora::listen;

constexpr double kRate = 48000.0;
constexpr double kPi = 3.141592653589793;

std::vector<float> tone(double hz, double seconds, double amplitude, double phase = 0.0, double rate = kRate) {
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate + phase));
    return v;
}

std::vector<float> noise(std::size_t n, float amplitude, std::uint64_t seed) {
    return test::whiteNoise(n, amplitude, seed);
}

// A sung line: a sawtooth-like tone following a pitch per 10 ms frame (0 = silent), fading in and out over
// 5 ms as a voice does, so that its own edges are no clicks.
std::vector<float> sing(const std::vector<float>& hzPerFrame, double rate = kRate) {
    const auto frame = static_cast<std::size_t>(0.01 * rate);
    std::vector<float> v(hzPerFrame.size() * frame, 0.0f);
    double phase = 0.0, gain = 0.0, hz = 0.0;
    const double ramp = 1.0 / (0.005 * rate);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float want = hzPerFrame[i / frame];
        if (want > 0.0f)
            hz = want;
        gain = want > 0.0f ? std::min(1.0, gain + ramp) : std::max(0.0, gain - ramp);
        if (gain <= 0.0)
            continue;
        phase += hz / rate;
        phase -= std::floor(phase);
        double s = 0.0;
        for (int h = 1; h <= 8; ++h)
            s += std::sin(2.0 * kPi * h * phase) / h;
        v[i] = static_cast<float>(0.2 * gain * s);
    }
    return v;
}

TEST(ListenerLoudness, CalibratedToneAndSilence) {
    // A full-scale 997 Hz tone in one channel reads -3.01 LUFS; in both, 0; 20 dB down, 20 LU less.
    const std::vector<float> full = tone(997.0, 3.0, 1.0), quiet = tone(997.0, 3.0, 0.1);
    const std::vector<float> silent(full.size(), 0.0f);
    struct Case {
        const std::vector<float>* l;
        const std::vector<float>* r;
        double lufs;
    };
    const Case kCases[] = {{&full, &silent, -3.01}, {&full, &full, 0.0}, {&quiet, &quiet, -20.0}};
    for (const Case& c : kCases)
        EXPECT_NEAR(integratedLoudness({c.l, c.r}, kRate), c.lufs, 0.1);
    const std::vector<float> at44 = tone(997.0, 3.0, 1.0, 0.0, 44100.0);
    EXPECT_NEAR(integratedLoudness({&at44}, 44100.0), -3.01, 0.1); // the weighting follows the rate
    EXPECT_TRUE(std::isinf(integratedLoudness({&silent, &silent}, kRate)));
    const std::vector<float> tooShort(1000, 0.5f);
    EXPECT_TRUE(std::isinf(integratedLoudness({&tooShort}, kRate)));
}

TEST(ListenerPeak, TruePeakLiesBetweenSamples) {
    // A quarter-rate tone sampled 45 degrees off its crests peaks 3 dB above its samples.
    const std::vector<float> x = tone(kRate / 4.0, 0.1, 1.0, kPi / 4.0);
    float samplePeak = 0.0f;
    for (float v : x)
        samplePeak = std::max(samplePeak, std::fabs(v));
    EXPECT_NEAR(20.0 * std::log10(samplePeak), -3.01, 0.05);
    EXPECT_NEAR(truePeakDb(x, kRate), 0.0, 0.3);
    EXPECT_NEAR(truePeakDb(tone(1000.0, 0.1, 0.5), kRate), -6.02, 0.1);
    EXPECT_TRUE(std::isinf(truePeakDb(std::vector<float>(100, 0.0f), kRate)));
}

TEST(ListenerAir, EnergyAboveFourKilohertz) {
    const std::vector<float> white = noise(48000, 0.5f, 3), low = tone(500.0, 1.0, 0.5);
    // White noise has 5/6 of its energy above 4 kHz at 48 kHz.
    EXPECT_NEAR(highBandRatioDb(white, white, kRate, 0, white.size()), 10.0 * std::log10(20.0 / 24.0), 0.5);
    EXPECT_LT(highBandRatioDb(low, low, kRate, 0, low.size()), -60.0);
}

TEST(ListenerStereo, CorrelationMonoSumAndDelay) {
    const std::vector<float> a = noise(96000, 0.5f, 11), b = noise(96000, 0.5f, 12);
    std::vector<float> negated(a.size()), delayed(a.size(), 0.0f);
    const int lag = 38; // 0.79 ms
    for (std::size_t i = 0; i < a.size(); ++i) {
        negated[i] = -a[i];
        if (i >= static_cast<std::size_t>(lag))
            delayed[i] = a[i - static_cast<std::size_t>(lag)];
    }
    struct Case {
        const char* what;
        const std::vector<float>* r;
        double correlation, monoDb, peak, peakLagMs;
    };
    const Case kCases[] = {
        {"the same", &a, 1.0, 0.0, 1.0, 0.0},
        {"unrelated", &b, 0.0, -3.01, 0.0, -99.0},
        {"delayed", &delayed, 0.0, -3.01, 1.0, 1000.0 * lag / kRate},
    };
    for (const Case& c : kCases) {
        const PairFigures f = pairFigures(a, *c.r, kRate, 0, a.size());
        ASSERT_TRUE(f.measured) << c.what;
        EXPECT_NEAR(f.correlation, c.correlation, 0.03) << c.what;
        EXPECT_NEAR(f.monoDb, c.monoDb, 0.2) << c.what;
        EXPECT_NEAR(f.peakCorrelation, c.peak, c.peak > 0.5 ? 0.03 : 0.05) << c.what;
        if (c.peakLagMs > -50.0) {
            EXPECT_NEAR(f.peakLagMs, c.peakLagMs, 0.03) << c.what;
        }
    }
    const PairFigures anti = pairFigures(a, negated, kRate, 0, a.size());
    EXPECT_NEAR(anti.correlation, -1.0, 1e-6);
    EXPECT_LT(anti.monoDb, -100.0);
    // A window that is empty or silent measures nothing.
    EXPECT_FALSE(pairFigures(a, b, kRate, 500, 500).measured);
    EXPECT_FALSE(pairFigures(std::vector<float>(100, 0.0f), a, kRate, 0, 100).measured);
}

TEST(ListenerClicks, OneStepInACleanToneAndNoneInNoise) {
    std::vector<float> clean = tone(440.0, 1.0, 0.5);
    EXPECT_EQ(countClicks(clean, kRate), 0);
    std::vector<float> clicked = clean;
    for (std::size_t i = 24000; i < clicked.size(); ++i)
        clicked[i] += 0.05f; // a 26 dB-down step
    EXPECT_EQ(countClicks(clicked, kRate), 1);
    std::vector<float> twice = clicked;
    twice[36000] += 0.3f; // a one-sample spike
    EXPECT_EQ(countClicks(twice, kRate), 2);
    EXPECT_EQ(countClicks(noise(96000, 0.8f, 5), kRate), 0);
    EXPECT_EQ(countClicks(tone(60.0, 1.0, 0.9), kRate), 0);
}

TEST(ListenerBursts, NoiseBurstsOverATone) {
    std::vector<float> x = tone(220.0, 2.0, 0.3);
    EXPECT_EQ(countBursts(x, x, kRate, 0, x.size()), 0);
    const double at[] = {0.3, 0.7, 1.1, 1.6};
    const std::vector<float> hiss = noise(static_cast<std::size_t>(0.04 * kRate), 0.1f, 9);
    for (double t : at)
        for (std::size_t i = 0; i < hiss.size(); ++i)
            x[static_cast<std::size_t>(t * kRate) + i] += hiss[i];
    EXPECT_EQ(countBursts(x, x, kRate, 0, x.size()), 4);
}

TEST(ListenerVibrato, RateAndDepthOfAKnownVibrato) {
    struct Case {
        double rate, depthCents;
    };
    const Case kCases[] = {{5.5, 20.0}, {4.0, 40.0}, {6.5, 12.0}};
    for (const Case& c : kCases) {
        std::vector<float> hz(200);
        for (std::size_t k = 0; k < hz.size(); ++k)
            hz[k] = static_cast<float>(
                261.63 * std::exp2(c.depthCents / 1200.0 * std::sin(2.0 * kPi * c.rate * 0.01 * static_cast<double>(k))));
        const VibratoFigures v = vibrato(hz);
        EXPECT_EQ(v.stretches, 1);
        EXPECT_NEAR(v.rateHz, c.rate, 0.5) << c.rate;
        EXPECT_NEAR(v.depthCents, c.depthCents, 0.3 * c.depthCents) << c.rate;
    }
    EXPECT_EQ(vibrato(std::vector<float>(300, 0.0f)).stretches, 0);
}

// A line of four held notes with legato moves, preceded by silence; the voice sings the same line a given
// number of frames later.
std::vector<float> line(int shiftFrames) {
    std::vector<float> hz(static_cast<std::size_t>(30 + shiftFrames), 0.0f);
    for (float note : {220.0f, 246.94f, 261.63f, 220.0f})
        hz.insert(hz.end(), 40, note);
    hz.insert(hz.end(), 40, 0.0f);
    return hz;
}

TEST(ListenerTiming, NoteChangesAndOnsetsAgainstTheLead) {
    struct Case {
        int frames;
        double ms;
    };
    const Case kCases[] = {{0, 0.0}, {8, 80.0}, {-3, -30.0}};
    const std::vector<float> leadHz = line(3);
    const std::vector<float> leadAudio = sing(leadHz);
    for (const Case& c : kCases) {
        const std::vector<float> voiceHz = line(3 + c.frames);
        const LagFigures change = noteChangeLag(leadHz, voiceHz);
        EXPECT_EQ(change.count, 3) << c.ms;
        EXPECT_NEAR(change.median, c.ms, 5.0) << c.ms;
        // The same through audio, as the check measures stems: pitch tracked, levels per frame.
        const std::vector<float> voiceAudio = sing(voiceHz);
        const LagFigures heard = noteChangeLag(pitchTrack({&leadAudio}, kRate), pitchTrack({&voiceAudio}, kRate));
        EXPECT_EQ(heard.count, 3) << c.ms;
        EXPECT_NEAR(heard.median, c.ms, 10.0) << c.ms;
        const LagFigures onset = phraseOnsetLag(frameLevels({&leadAudio}, kRate), frameLevels({&voiceAudio}, kRate));
        EXPECT_EQ(onset.count, 1) << c.ms;
        EXPECT_NEAR(onset.median, c.ms, 10.0) << c.ms;
    }
    // A voice that never moves matches nothing.
    EXPECT_EQ(noteChangeLag(leadHz, std::vector<float>(leadHz.size(), 300.0f)).count, 0);
}

TEST(ListenerBounds, OneTableAndTheFiguresItReads) {
    StemFigures room;
    room.name = "Room";
    room.tail.measured = true;
    room.tail.correlation = -0.6;
    double v = 0.0;
    ASSERT_TRUE(figureOf(room, "tail correlation", v));
    EXPECT_EQ(v, -0.6);
    StemFigures few;
    few.change.count = 2;
    EXPECT_FALSE(figureOf(few, "note-change lag ms", v)); // too few changes to judge
    EXPECT_FALSE(figureOf(few, "tail mono dB", v));
    for (const Bound& b : bounds())
        EXPECT_LE(b.low, b.high) << b.figure;
    std::vector<StemFigures> sections(3);
    const double lufs[] = {-19.3, -24.1, -25.0};
    for (int i = 0; i < 3; ++i) {
        sections[static_cast<std::size_t>(i)].section = true;
        sections[static_cast<std::size_t>(i)].lufs = lufs[i];
    }
    ASSERT_TRUE(spreadOf(sections, "section loudness spread LU", v));
    EXPECT_NEAR(v, 5.7, 1e-9);
}

TEST(ListenerFolder, MeasuresAnExportAndFailsWhereItShould) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quillmora-listen-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A lead of two phrases, a section that sings it 20 ms later spread wide, and a room of unrelated noise.
    std::vector<float> leadHz = line(0);
    std::vector<float> second = line(0);
    leadHz.insert(leadHz.end(), second.begin(), second.end());
    leadHz.insert(leadHz.end(), 300, 0.0f);
    std::vector<float> voiceHz(2, 0.0f);
    voiceHz.insert(voiceHz.end(), leadHz.begin(), leadHz.end() - 2);
    const std::vector<float> lead = sing(leadHz), voice = sing(voiceHz);
    std::vector<float> wide = noise(voice.size(), 0.01f, 4);
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] += voice[i];
    ASSERT_TRUE(writeWavMono((dir / "lead.wav").string(), lead, kRate));
    ASSERT_TRUE(writeWav((dir / "X - Sopranos.wav").string(), {voice, wide}, kRate));
    ASSERT_TRUE(writeWav((dir / "X - Room.wav").string(), {noise(voice.size(), 0.1f, 1), noise(voice.size(), 0.1f, 2)},
                         kRate));
    std::vector<StemFigures> stems;
    std::string error;
    ASSERT_TRUE(measureFolder(dir.string(), (dir / "lead.wav").string(), 0, stems, error)) << error;
    ASSERT_EQ(stems.size(), 2u); // the lead, without " - " in its name, is no stem
    const StemFigures& room = stems[0].name == "Room" ? stems[0] : stems[1];
    const StemFigures& sopranos = stems[0].name == "Room" ? stems[1] : stems[0];
    EXPECT_FALSE(room.section);
    EXPECT_TRUE(sopranos.section);
    ASSERT_TRUE(room.tail.measured);
    EXPECT_NEAR(room.tail.correlation, 0.0, 0.05);
    EXPECT_NEAR(sopranos.change.median, 20.0, 10.0);
    EXPECT_EQ(sopranos.change.count, 6);
    EXPECT_EQ(sopranos.clicks, 0);
    EXPECT_GE(report(stems, true), 0);

    // A stem with samples that are not numbers is measured, and counted out of bounds.
    std::vector<float> broken = voice;
    broken[1000] = std::numeric_limits<float>::quiet_NaN();
    broken[2000] = std::numeric_limits<float>::infinity();
    const fs::path faulty = dir / "faulty";
    fs::create_directories(faulty);
    ASSERT_TRUE(writeWav((faulty / "X - Altos.wav").string(), {broken, voice}, kRate));
    std::vector<StemFigures> altos;
    ASSERT_TRUE(measureFolder(faulty.string(), "", 0, altos, error)) << error;
    ASSERT_EQ(altos.size(), 1u);
    EXPECT_EQ(altos[0].broken, 2.0);
    EXPECT_TRUE(std::isfinite(altos[0].lufs));
    EXPECT_GE(report(altos, false), 1);

    EXPECT_FALSE(measureFolder((dir / "missing").string(), "", 0, stems, error));
    EXPECT_FALSE(error.empty());
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    std::ofstream(empty / "X - Broken.wav") << "not a wav";
    EXPECT_FALSE(measureFolder(empty.string(), "", 0, stems, error));
    fs::remove_all(dir);
}

} // namespace
