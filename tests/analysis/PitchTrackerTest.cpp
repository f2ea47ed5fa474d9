/*
 * Exercises the pitch tracker at two levels: single windows passed to a prepared PitchTracker, and
 * whole buffers passed to trackPitch. The tracker remembers its last clear period in lastLag(),
 * and that memory sways the next estimate, so tests either reset it, build a new tracker, or feed
 * a priming window first to set up the memory they want. Expected pitches come from synthesised
 * signals, compared in cents, with nsdf() read where the heights of the function itself matter.
 * The last test reads a recorded voice from a WAV file through the small parser below.
 */
#include "analysis/PitchTracker.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/SungPhrase.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

using namespace quillmora;
using quillmora::test::centsBetween;
using quillmora::test::harmonicTone;
using quillmora::test::sawtoothAmplitudes;
using quillmora::test::sineTone;

namespace {

// Estimate of the window centred at `centre` (which must leave room for a whole window).
PitchEstimate estimateAt(PitchTracker& tracker, const std::vector<float>& audio, std::size_t centre) {
    // Nothing here checks the bounds. At 16 kHz the window is 640 samples, so centre 800 of a
    // 1600-sample tone reads samples 480 to 1119; a centre below 320 would start before the
    // buffer.
    return tracker.estimate(audio.data() + centre - static_cast<std::size_t>(tracker.window() / 2));
}

// The window is fixed at 40 ms, so window() is 4% of the rate. Tests at 16 kHz that step with a
// literal 640 depend on that length.
PitchTracker preparedTracker(double rate, float minHz = 60.0f, float maxHz = 1100.0f) {
    PitchTracker tracker;
    tracker.prepare(rate, minHz, maxHz, 40.0f);
    return tracker;
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values, not their
// mean: {1, 2, 3, 4} gives 3. An empty input gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Minimal reader for a 16-bit PCM WAV (first channel). Returns false for anything else.
bool readPcm16(const char* path, std::vector<float>& samples, double& rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These read little-endian values byte by byte without a bounds check; each use below must
    // first know that its bytes exist.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    // A file that cannot be opened leaves no bytes and fails here on the size test, which has to
    // come first so that the tag comparisons stay inside the buffer.
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE")
        return false;
    std::uint32_t channels = 0, bitsPerSample = 0, format = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::size_t size = u32(at + 4);
        const std::size_t body = at + 8;
        // Rejects a chunk that claims more bytes than the file holds, before its body is read.
        if (body + size > bytes.size())
            return false;
        // The last field read below ends at byte 16 of the body, hence the minimum size.
        if (id == "fmt " && size >= 16) {
            format = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            bitsPerSample = u16(body + 14);
        } else if (id == "data") {
            // The format fields start at 0, so a data chunk that arrives before the format chunk
            // is refused here as well. The channel test also protects the division below.
            if (format != 1 || bitsPerSample != 16 || channels == 0)
                return false;
            // Two bytes per sample per channel, with an incomplete last frame dropped: 10 bytes of
            // stereo hold 2 frames. The loop then takes the first sample of each frame.
            const std::size_t frames = size / (2 * channels);
            samples.resize(frames);
            for (std::size_t i = 0; i < frames; ++i)
                samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(body + i * 2 * channels))) / 32768.0f;
            return true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a 5-byte body
        // advances by 6. Even an empty chunk moves past its 8-byte header, so the loop ends.
        at = body + size + (size & 1);
    }
    return false;
}

} // namespace

TEST(PitchTracker, PrepareDerivesWindowAndLags) {
    struct Case {
        double rate;
        float minHz, maxHz;
        int window, minLag, maxLag;
    };
    // The window is rate x 0.04, the shortest lag is rounded down and the longest up: at 16 kHz,
    // 16000 / 1100 = 14.5 gives 14 and 16000 / 60 = 266.7 gives 267. The last case meets both
    // limits: 8000 / 5000 = 1.6 is raised to 2, and 8000 / 40 = 200 is cut to 160, half the
    // window.
    for (const Case& c : {Case{16000, 60, 1100, 640, 14, 267}, Case{16000, 62, 1100, 640, 14, 259},
                          Case{48000, 60, 1100, 1920, 43, 800}, Case{8000, 40, 5000, 320, 2, 160}}) {
        PitchTracker t = preparedTracker(c.rate, c.minHz, c.maxHz);
        EXPECT_EQ(t.window(), c.window) << c.rate;
        EXPECT_EQ(t.minLag(), c.minLag) << c.rate;
        EXPECT_EQ(t.maxLag(), c.maxLag) << c.rate;
        // Two more than the longest lag, so index maxLag + 1 is still valid and a peak at the
        // longest lag has a neighbour on both sides.
        EXPECT_EQ(t.nsdf().size(), static_cast<std::size_t>(c.maxLag) + 2);
        EXPECT_EQ(t.lastLag(), 0.0f);
    }
}

TEST(PitchTracker, UnusableSettingsAndUnpreparedTrackerGiveNoPitch) {
    const auto tone = sineTone(16000, 0.1, 220.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        float minHz, maxHz, ms;
    };
    // Besides zero, negative and non-finite settings, two cases are finite but absurdly large:
    // 1e12 Hz would need a window of 4e10 samples, and 1e9 ms at 16 kHz one of 1.6e10. Preparation
    // must refuse them by leaving the window at 0, after which estimating returns zeros even for a
    // good tone.
    for (const Case& c : {Case{0, 60, 1100, 40}, Case{-16000, 60, 1100, 40}, Case{nan, 60, 1100, 40},
                          Case{inf, 60, 1100, 40}, Case{1e12, 60, 1100, 40}, Case{16000, 0, 1100, 40},
                          Case{16000, 60, -5, 40}, Case{16000, 60, static_cast<float>(nan), 40},
                          Case{16000, 60, 1100, 0}, Case{16000, 60, 1100, 1e9f}}) {
        PitchTracker t;
        t.prepare(c.rate, c.minHz, c.maxHz, c.ms);
        EXPECT_EQ(t.window(), 0);
        const PitchEstimate e = t.estimate(tone.data());
        EXPECT_EQ(e.hz, 0.0f);
        EXPECT_EQ(e.clarity, 0.0f);
    }
    PitchTracker unprepared;
    EXPECT_EQ(unprepared.estimate(tone.data()).hz, 0.0f);
}

TEST(PitchTracker, PureAndHarmonicTonesWithinCents) {
    for (double rate : {16000.0, 44100.0, 48000.0}) {
        PitchTracker tracker = preparedTracker(rate);
        for (double hz : {65.0, 82.4, 110.0, 196.0, 261.6, 440.0, 659.3, 880.0, 1046.5}) {
            for (int harmonics : {1, 12}) {
                const auto tone = harmonicTone(rate, 0.2, [hz](double) { return hz; }, sawtoothAmplitudes(harmonics));
                // One tracker serves all the tones at a rate, so the previous period must be
                // dropped or it could sway the choice of octave. Only 16 kHz reaches the wider
                // tolerance below: 16000 / 659.3 is 24.3 samples, while 44100 / 1046.5 is still
                // 42.1.
                tracker.reset();
                const PitchEstimate e = estimateAt(tracker, tone, tone.size() / 2);
                // A bright tone whose period is under 27 samples keeps a few cents of interpolation bias.
                const double tolerance = harmonics > 1 && rate / hz < 27.0 ? 8.0 : 3.0;
                EXPECT_NEAR(centsBetween(e.hz, hz), 0.0, tolerance) << hz << " Hz, " << harmonics << " harmonics at " << rate;
                EXPECT_GT(e.clarity, 0.95f) << hz << " Hz at " << rate;
                EXPECT_GT(tracker.lastLag(), 0.0f);
            }
        }
    }
}

TEST(PitchTracker, WeakOrMissingFundamentalKeepsItsOctave) {
    PitchTracker tracker = preparedTracker(16000);
    for (double hz : {98.0, 150.0, 247.0}) {
        for (float fundamental : {0.0f, 0.03f, 0.1f}) {
            // Harmonics 2 to 7 have no common divisor but 1, so the waveform still repeats at the
            // period of the fundamental even when that has amplitude 0.
            std::vector<float> amps = {fundamental, 1.0f, 0.8f, 0.7f, 0.5f, 0.4f, 0.3f};
            const auto tone = harmonicTone(16000, 0.3, [hz](double) { return hz; }, amps);
            tracker.reset();
            // A margin of 400 samples at each end covers the 320-sample half window. The reset
            // comes once per tone, so the later windows also show that the remembered period does
            // not drift to another octave.
            for (std::size_t centre = 400; centre + 400 < tone.size(); centre += 64) {
                const PitchEstimate e = estimateAt(tracker, tone, centre);
                ASSERT_NEAR(centsBetween(e.hz, hz), 0.0, 5.0) << hz << " Hz, fundamental " << fundamental;
            }
        }
    }
}

TEST(PitchTracker, ContinuityHoldsThePeriodUnlessTheVoiceJumpsUp) {
    // 200 Hz with a faint 100 Hz component: periodic at 100 Hz, but nearly so at 200 Hz.
    const auto mixed = harmonicTone(16000, 0.2, [](double) { return 100.0; }, {0.217f, 1.0f});
    const auto pure200 = sineTone(16000, 0.2, 200.0);
    const auto pure100 = sineTone(16000, 0.2, 100.0);

    // Half the mixture's period, 80 samples, turns the faint component over, so the function there
    // is about (1 - 0.217^2) / (1 + 0.217^2) = 0.91 against 1 at 160 samples. That is too low for
    // a tracker without memory to choose 200 Hz, yet high enough for one already at 200 Hz to
    // stay, as the next block shows.
    PitchTracker fresh = preparedTracker(16000);
    EXPECT_NEAR(centsBetween(estimateAt(fresh, mixed, 1600).hz, 100.0), 0.0, 10.0);

    PitchTracker following = preparedTracker(16000);
    EXPECT_NEAR(centsBetween(estimateAt(following, pure200, 1600).hz, 200.0), 0.0, 3.0);
    EXPECT_NEAR(following.lastLag(), 80.0f, 0.5f);
    EXPECT_NEAR(centsBetween(estimateAt(following, mixed, 1600).hz, 200.0), 0.0, 10.0);

    // From a known 100 Hz period, a clean jump to 200 Hz is followed (the half-lag peak is as high).
    PitchTracker jumping = preparedTracker(16000);
    // The estimate is dropped on purpose: the call is made only to leave a period of 160 samples
    // in the tracker.
    estimateAt(jumping, pure100, 1600);
    EXPECT_NEAR(jumping.lastLag(), 160.0f, 0.5f);
    EXPECT_NEAR(centsBetween(estimateAt(jumping, pure200, 1600).hz, 200.0), 0.0, 3.0);
}

TEST(PitchTracker, ARememberedMultipleOfTheNewPeriodYieldsToIt) {
    // A window across a change of note can be most periodic at a common period of the two notes, any whole
    // number of the new note's periods long; the next windows of the new note alone must read the note.
    // (Twice the period is the octave hold's case, with a margin of its own.)
    for (double hz : {905.1, 718.3, 523.3, 311.1}) {
        for (int multiple = 3; multiple <= 8; ++multiple) {
            const double remembered = hz / multiple;
            // Skips periods longer than the tracker searches, which could not be remembered: 311.1
            // / 5 = 62.2 Hz is used, 311.1 / 6 = 51.9 Hz is not.
            if (remembered < 62.0)
                continue;
            PitchTracker tracker = preparedTracker(16000, 62.0f, 1100.0f);
            const auto before = sineTone(16000, 0.1, remembered);
            estimateAt(tracker, before, 800);
            ASSERT_NEAR(tracker.lastLag(), 16000.0 / remembered, 0.1) << remembered;
            const auto after = harmonicTone(16000, 0.1, [hz](double) { return hz; }, sawtoothAmplitudes(16));
            const PitchEstimate e = estimateAt(tracker, after, 800);
            EXPECT_NEAR(centsBetween(e.hz, hz), 0.0, 10.0) << hz << " Hz after " << multiple << " of its periods";
        }
    }
}

TEST(PitchTracker, TheOctaveBelowIsHeldOnATighterMarginThanAThirdOrLess) {
    // Remembered: 106.7 Hz (150 samples). Then a tone at `factor` times that with a faint component left at
    // 106.7 Hz, so the old period stays the most periodic, `gap` above the new one. Both periods are whole
    // lags, so the function's values at them are the compared heights.
    const double base = 16000.0 / 150.0;
    struct Case {
        int factor;
        double gap;
        bool follows;
    };
    // Each factor has one gap on either side of its margin. The same gap of 0.012 holds the old
    // period for the octave but lets the new one win for factors 3 and 5, which is what shows that
    // the two margins differ.
    for (const Case& c : {Case{2, 0.003, true}, Case{2, 0.012, false}, Case{3, 0.012, true}, Case{3, 0.03, false},
                          Case{5, 0.012, true}, Case{5, 0.03, false}}) {
        // A component at 1/factor of the tone lowers the function at the tone's period by about
        // amplitude^2 (1 - cos(2 pi / factor)).
        const double amplitude = std::sqrt(c.gap / (1.0 - std::cos(2.0 * std::numbers::pi / c.factor)));
        // Entry 0 is the remembered pitch and the last entry the new tone; for factor 3 the
        // amplitudes are {a, 0, 1}. For factor 2 and gap 0.012, a is sqrt(0.012 / 2) = 0.077.
        std::vector<float> amps(static_cast<std::size_t>(c.factor), 0.0f);
        amps.front() = static_cast<float>(amplitude);
        amps.back() = 1.0f;
        const auto mixed = harmonicTone(16000, 0.2, [base](double) { return base; }, amps);

        PitchTracker tracker = preparedTracker(16000);
        estimateAt(tracker, sineTone(16000, 0.2, base), 1600);
        ASSERT_NEAR(tracker.lastLag(), 150.0f, 0.1f);
        const PitchEstimate e = estimateAt(tracker, mixed, 1600);
        const auto& nsdf = tracker.nsdf();
        // Factors 2, 3 and 5 divide 150 exactly, giving lags 75, 50 and 30. A factor that left a
        // remainder would compare the wrong height.
        const int shorter = 150 / c.factor;
        // Confirms that the signal really has the intended gap before the choice is judged. The
        // 20% allowance covers the approximation in the amplitude formula, which leaves out a
        // divisor of 1 + amplitude^2.
        ASSERT_NEAR(nsdf[150] - nsdf[static_cast<std::size_t>(shorter)], c.gap, 0.2 * c.gap) << c.factor;
        const double expected = c.follows ? base * c.factor : base;
        EXPECT_NEAR(centsBetween(e.hz, expected), 0.0, 5.0) << "factor " << c.factor << ", gap " << c.gap;
    }
}

TEST(PitchTracker, AHighNoteFromSilenceKeepsItsOctaveWhereverItsPeriodFallsBetweenLags) {
    // At the live analyser's rates after decimation (14.7 and 16 kHz), band-limited as its anti-alias filter
    // leaves them; steps of 1/16 semitone put the period everywhere between two whole lags.
    int notes = 0;
    for (double rate : {14700.0, 16000.0}) {
        for (int tone = 0; tone < 3; ++tone) {
            const auto amplitudesFor = [tone, rate](double hz) {
                return tone == 0 ? sawtoothAmplitudes(32)
                                 : test::harmonicWeights(tone == 1 ? Phoneme::IY : Phoneme::AA, hz, rate);
            };
            for (double hz = 600.0; hz < 1100.0; hz *= std::exp2(1.0 / 192.0)) {
                auto audio = test::noteRun(rate, {{hz, 0.2}}, amplitudesFor, 0.5f, 0.4 * rate);
                PitchTracker tracker = preparedTracker(rate, 62.0f, 1100.0f);
                const auto w = static_cast<std::size_t>(tracker.window());
                const std::size_t lead = w / 2; // the first windows hold the onset after silence
                // With half a window of silence in front, the first window is half silence and
                // half note. The tracker is new for each note and never reset within it, so a
                // wrong octave chosen at the onset and then held would show up in the later
                // windows too.
                audio.insert(audio.begin(), lead, 0.0f);
                int wrong = 0;
                for (std::size_t at = 0; at + w <= audio.size(); at += 59) {
                    const PitchEstimate e = tracker.estimate(audio.data() + at);
                    // Written as a negated comparison so that a NaN from the cents calculation
                    // counts as wrong too.
                    wrong += !(std::fabs(centsBetween(e.hz, hz)) < 50.0);
                }
                EXPECT_EQ(wrong, 0) << hz << " Hz, tone " << tone << " at " << rate;
                ++notes;
            }
        }
    }
    // Guards against a sweep that has shrunk: 600 to 1100 Hz is 168 steps, times 3 tones and 2
    // rates makes 1008 notes.
    EXPECT_GT(notes, 900);
}

TEST(PitchTracker, APeriodBetweenWholeLagsReadsTheFullHeightOfItsPeak) {
    // A steady tone is periodic, so the function's peak at its period is 1 wherever the period falls. Read at
    // whole lags (or by a parabola through them) a period half-way between two lags reads a hundredth or more
    // low, while its double lies on a whole lag; the clarity must not.
    int lowAtWholeLags = 0, tones = 0;
    for (double rate : {14700.0, 16000.0}) {
        for (double hz = 100.0; hz < 1100.0; hz *= std::exp2(1.0 / 96.0)) {
            const auto tone = test::noteRun(rate, {{hz, 0.1}}, [](double) { return sawtoothAmplitudes(64); }, 0.5f,
                                            0.4 * rate);
            PitchTracker tracker = preparedTracker(rate, 62.0f, 1100.0f);
            const PitchEstimate e = tracker.estimate(tone.data() + 200);
            EXPECT_NEAR(centsBetween(e.hz, hz), 0.0, 5.0) << hz << " Hz at " << rate;
            EXPECT_GE(e.clarity, 0.998f) << hz << " Hz at " << rate;
            EXPECT_LE(e.clarity, 1.0f);
            const auto& nsdf = tracker.nsdf();
            const auto lag = static_cast<std::size_t>(std::lround(rate / hz));
            // Takes the highest of the nearest whole lag and its two neighbours, so a tone is
            // counted only if no whole lag near the period reaches 0.99. The clarity check above
            // must hold for these tones as well.
            lowAtWholeLags += std::max({nsdf[lag - 1], nsdf[lag], nsdf[lag + 1]}) < 0.99f;
            ++tones;
        }
    }
    EXPECT_GT(tones, 400);
    EXPECT_GT(lowAtWholeLags, tones / 10); // the sweep does hold periods that read low between lags
}

TEST(PitchTracker, SilenceNonFiniteAndOutOfRangeGiveNoPitchAndForgetThePeriod) {
    PitchTracker tracker = preparedTracker(16000, 62.0f, 1100.0f);
    const auto tone = sineTone(16000, 0.2, 220.0);
    const std::size_t w = static_cast<std::size_t>(tracker.window());

    std::vector<std::vector<float>> bad;
    bad.emplace_back(w, 0.0f);
    bad.emplace_back(w, 1e-6f); // energy below the silence floor
    auto withNan = std::vector<float>(tone.begin(), tone.begin() + static_cast<std::ptrdiff_t>(w));
    withNan[100] = std::numeric_limits<float>::quiet_NaN();
    bad.push_back(withNan);
    auto withInf = withNan;
    withInf[100] = std::numeric_limits<float>::infinity();
    bad.push_back(withInf);
    // These samples are finite, but their squares, 1e60, are far beyond the range of a float.
    auto huge = std::vector<float>(w, 1e30f);
    bad.push_back(huge);
    bad.push_back(sineTone(16000, 0.1, 40.0)); // period longer than the longest lag searched

    for (const auto& window : bad) {
        // Every bad window follows a good one. Without this step lastLag() could already be 0 and
        // the last check would prove nothing about forgetting.
        estimateAt(tracker, tone, 1600);
        ASSERT_GT(tracker.lastLag(), 0.0f);
        const PitchEstimate e = tracker.estimate(window.data());
        EXPECT_EQ(e.hz, 0.0f);
        EXPECT_EQ(e.clarity, 0.0f);
        EXPECT_EQ(tracker.lastLag(), 0.0f);
    }
}

TEST(PitchTracker, ClarityStaysInRangeAndOnlyClearEstimatesAreRemembered) {
    PitchTracker tracker = preparedTracker(16000);
    const auto noise = test::whiteNoise(16000, 0.5f, 11);
    const auto tone = sineTone(16000, 1.0, 330.0);
    std::vector<float> noisy(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i)
        noisy[i] = tone[i] + noise[i];
    // The cast gives both pointers the same type, which the braced list needs: noisy is not const,
    // noise is.
    for (const std::vector<float>* signal : {&noise, static_cast<const std::vector<float>*>(&noisy)}) {
        for (std::size_t at = 0; at + 640 <= signal->size(); at += 97) {
            const PitchEstimate e = tracker.estimate(signal->data() + at);
            EXPECT_GE(e.clarity, 0.0f);
            EXPECT_LE(e.clarity, 1.0f);
            // Above a clarity of 0.5 the remembered lag must be the fractional period behind the
            // reported pitch; at 0.5 or less the memory must be empty, even if an earlier window
            // had filled it.
            if (e.clarity > 0.5f)
                EXPECT_NEAR(tracker.lastLag(), 16000.0f / e.hz, 1e-3f);
            else
                EXPECT_EQ(tracker.lastLag(), 0.0f);
        }
    }
}

TEST(PitchTracker, EstimateAllocatesNothingAfterPrepare) {
    PitchTracker tracker = preparedTracker(16000, 62.0f, 1100.0f);
    const auto tone = harmonicTone(16000, 1.0, [](double t) { return 150.0 + 50.0 * t; }, sawtoothAmplitudes(8));
    const auto noise = test::whiteNoise(4000, 0.3f, 3);
    // Created only after the tracker is prepared and the signals are built, so that their buffers
    // are not counted. The glide and the noise take the estimate through both voiced and unclear
    // windows.
    test::AllocationCounter counter;
    for (std::size_t at = 0; at + 640 <= tone.size(); at += 64)
        tracker.estimate(tone.data() + at);
    for (std::size_t at = 0; at + 640 <= noise.size(); at += 64)
        tracker.estimate(noise.data() + at);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(TrackPitch, FrameCountsAndDegenerateInputs) {
    // The outputs start with an element in them, so finding them empty shows that the call cleared
    // them.
    std::vector<float> hz = {1.0f}, clarity = {1.0f};
    trackPitch({}, 48000, hz, clarity);
    EXPECT_TRUE(hz.empty());
    EXPECT_TRUE(clarity.empty());

    const std::vector<float> some(1000, 0.1f);
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), 1e-3, 1e12}) {
        hz = {1.0f};
        trackPitch(some, rate, hz, clarity);
        EXPECT_TRUE(hz.empty()) << rate;
        EXPECT_TRUE(clarity.empty()) << rate;
    }

    // Worked through: 1 sample at 48 kHz resamples to none and gives no frame; 480 give 160 and
    // one frame, as 159 / 160 is 0; 483 give 161 and a second frame, as 160 / 160 is 1.
    struct Case {
        std::size_t count;
        double rate;
        std::size_t frames;
    };
    // frames = (floor(count x 16000 / rate) - 1) / 160 + 1, none when nothing survives resampling.
    for (const Case& c : {Case{1, 48000, 0}, Case{3, 48000, 1}, Case{400, 44100, 1}, Case{480, 48000, 1},
                          Case{483, 48000, 2}, Case{48000, 48000, 100}, Case{44100, 44100, 100},
                          Case{16001, 16000, 101}, Case{1000, 1000, 100}}) {
        const std::vector<float> audio(c.count, 0.0f);
        trackPitch(audio, c.rate, hz, clarity);
        EXPECT_EQ(hz.size(), c.frames) << c.count << " at " << c.rate;
        EXPECT_EQ(clarity.size(), hz.size());
    }
}

TEST(TrackPitch, SilenceAndNoiseAreUnvoiced) {
    std::vector<float> hz, clarity;
    trackPitch(std::vector<float>(48000, 0.0f), 48000, hz, clarity);
    ASSERT_EQ(hz.size(), 100u);
    for (std::size_t k = 0; k < hz.size(); ++k) {
        EXPECT_EQ(hz[k], 0.0f);
        EXPECT_EQ(clarity[k], 0.0f);
    }

    trackPitch(test::whiteNoise(3 * 44100, 0.5f, 77), 44100, hz, clarity);
    const auto voiced = std::count_if(hz.begin(), hz.end(), [](float f) { return f > 0.0f; });
    // No frame at all may be voiced, out of 300 for three seconds. Clarity is left unchecked,
    // since noise may have some.
    EXPECT_EQ(voiced, 0) << "of " << hz.size();
}

TEST(TrackPitch, TonesAtDeviceRatesWithinCents) {
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0}) {
        for (double f : {110.0, 233.1, 523.3}) {
            const auto tone = harmonicTone(rate, 1.0, [f](double) { return f; }, sawtoothAmplitudes(10));
            std::vector<float> hz, clarity;
            trackPitch(tone, rate, hz, clarity);
            // Frames whose window lies wholly inside the tone.
            for (std::size_t k = 3; k + 3 < hz.size(); ++k) {
                // Must come before the cents check, since an unvoiced frame reads 0 Hz and has no
                // meaningful distance in cents. Frame 3 is centred at 30 ms, so its window covers
                // 10 to 50 ms.
                ASSERT_GT(hz[k], 0.0f) << f << " Hz at " << rate << ", frame " << k;
                ASSERT_NEAR(centsBetween(hz[k], f), 0.0, 3.0) << f << " Hz at " << rate << ", frame " << k;
            }
        }
    }
}

TEST(TrackPitch, GlideAcrossTheSingingRangeWithinCents) {
    // 80 Hz to 1000 Hz, one octave per second, at 44.1 kHz.
    const double rate = 44100.0, low = 80.0, high = 1000.0;
    const double seconds = std::log2(high / low);
    // The clamp keeps the curve between 80 and 1000 Hz for a time outside the glide, which lasts
    // log2(12.5) = 3.64 s.
    auto curve = [&](double t) { return low * std::exp2(std::clamp(t, 0.0, seconds)); };
    const auto glide = harmonicTone(rate, seconds, curve, {1.0f, 0.5f, 0.3f, 0.2f});
    std::vector<float> hz, clarity;
    trackPitch(glide, rate, hz, clarity);
    ASSERT_GE(hz.size(), static_cast<std::size_t>(seconds * 100));
    double worst = 0.0;
    int checked = 0;
    for (std::size_t k = 3; k + 3 < hz.size(); ++k) {
        ASSERT_GT(hz[k], 0.0f) << "frame " << k;
        // The glide moves 1200 cents per second, so the 4-cent limit below also checks timing: a
        // track shifted by more than about 3.3 ms would fail on that alone.
        worst = std::max(worst, std::fabs(centsBetween(hz[k], curve(static_cast<double>(k) * 0.01))));
        ++checked;
    }
    EXPECT_GT(checked, 300);
    EXPECT_LT(worst, 4.0);
}

TEST(TrackPitch, QuietTailAndIsolatedBadSamples) {
    const double rate = 48000.0;
    auto audio = harmonicTone(rate, 2.0, [](double) { return 196.0; }, sawtoothAmplitudes(6));
    // The second second is the same tone 60 dB down: too quiet against the buffer's peak to count.
    for (std::size_t i = audio.size() / 2; i < audio.size(); ++i)
        audio[i] *= 0.001f;
    // Non-finite and wild samples in the loud part count as 0 and +-8; they must not poison the track.
    audio[12000] = std::numeric_limits<float>::quiet_NaN();
    audio[12001] = std::numeric_limits<float>::infinity();
    audio[30000] = -1e30f;

    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    ASSERT_EQ(hz.size(), 200u);
    int loudVoiced = 0;
    for (std::size_t k = 3; k < 97; ++k) {
        if (hz[k] > 0.0f && std::fabs(centsBetween(hz[k], 196.0)) < 5.0)
            ++loudVoiced;
        EXPECT_TRUE(std::isfinite(clarity[k]));
    }
    // Frames 3 to 96 are 94, so at most four may be lost. The bad samples lie at 0.25 s and 0.625
    // s and fall within reach of more windows than that, so some of those windows must still read
    // 196 Hz.
    EXPECT_GE(loudVoiced, 90);
    // The level drops at 1.0 s and the window of frame 103 starts at 1.01 s, so no loud sample is
    // in it. The frames around the drop are not judged.
    for (std::size_t k = 103; k < 200; ++k) {
        EXPECT_EQ(hz[k], 0.0f) << "frame " << k;
        EXPECT_GT(clarity[k], 0.9f); // still periodic, only too quiet
    }
}

TEST(TrackPitch, SeveralThreadsAtOnceGiveTheSameTrack) {
    const auto audio = harmonicTone(44100, 2.0, [](double t) { return 180.0 + 60.0 * std::sin(3.0 * t); },
                                    sawtoothAmplitudes(8));
    std::vector<float> expectHz, expectClarity;
    trackPitch(audio, 44100, expectHz, expectClarity);
    ASSERT_FALSE(expectHz.empty());

    constexpr int kThreads = 6;
    // Sized before any thread starts, so each thread writes to its own element and the outer
    // vectors never move. The index is captured by value because the loop variable changes while
    // threads run.
    std::vector<std::vector<float>> hz(kThreads), clarity(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The second round reuses output vectors that are already filled, so leftovers from
            // the first would show as a difference.
            for (int round = 0; round < 2; ++round)
                trackPitch(audio, 44100, hz[t], clarity[t]);
        });
    for (auto& th : threads)
        th.join();
    // Read only after the joins. The comparison is exact, not within a tolerance: state shared
    // between calls must not alter a single bit of value.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(hz[t], expectHz);
        EXPECT_EQ(clarity[t], expectClarity);
    }
}

TEST(TrackPitch, RecordedSpeakingVoice) {
    const char* path = "/usr/share/sounds/alsa/Front_Center.wav";
    std::vector<float> audio;
    double rate = 0.0;
    ASSERT_TRUE(readPcm16(path, audio, rate)) << path << " is missing or not 16-bit PCM (alsa-utils installs it)";

    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    ASSERT_EQ(hz.size(), clarity.size());
    ASSERT_GT(hz.size(), 100u);

    float peak = 0.0f;
    for (float v : audio)
        peak = std::max(peak, std::fabs(v));
    std::vector<double> voiced;
    int silentFrames = 0;
    for (std::size_t k = 0; k < hz.size(); ++k) {
        // Level of the frame's 40 ms window in the original audio.
        const auto centre = static_cast<std::ptrdiff_t>(static_cast<double>(k) * 0.01 * rate);
        const auto half = static_cast<std::ptrdiff_t>(0.02 * rate);
        double energy = 0.0;
        std::ptrdiff_t n = 0;
        // Clipped to the buffer at both ends, with n counting the samples really summed, so a
        // window at the edge is averaged over what it holds rather than over the full 40 ms.
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, centre - half);
             i < std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(audio.size()), centre + half); ++i, ++n)
            energy += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        // RMS level relative to the recording's peak. The 1e-12 keeps the logarithm finite: a
        // window of zeros reads -240 dB.
        const double levelDb = 20.0 * std::log10(std::sqrt(energy / std::max<std::ptrdiff_t>(n, 1)) / peak + 1e-12);
        if (levelDb < -60.0) {
            ++silentFrames;
            EXPECT_EQ(hz[k], 0.0f) << "pitch in a silence at frame " << k;
        }
        if (hz[k] > 0.0f)
            voiced.push_back(hz[k]);
    }
    // Makes sure the recording had silent frames to test, otherwise the check inside the loop
    // could pass without ever running.
    EXPECT_GT(silentFrames, 10);
    ASSERT_GT(voiced.size(), 30u) << "the spoken words were not found voiced";
    const double typical = median(voiced);
    EXPECT_GT(typical, 80.0);
    EXPECT_LT(typical, 300.0);
    // Allows one voiced frame in ten outside 70 to 350 Hz, since real speech can hold a few stray
    // readings; the median above has already fixed the typical pitch.
    const auto plausible = std::count_if(voiced.begin(), voiced.end(), [](double f) { return f >= 70.0 && f <= 350.0; });
    EXPECT_GE(static_cast<double>(plausible), 0.9 * static_cast<double>(voiced.size()));
}
