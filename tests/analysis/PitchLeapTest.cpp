// Leaps between notes, heard through the whole-buffer track and the live analyser: the second note must be
// read as sung (not as a common period of the two notes, nor a sub-harmonic of the new one), while a steady
// voice still holds its pitch when its octave below turns nearly as periodic. The wide grid of leaps runs
// in programs of its own, one for each path and rate (PitchLeapGrid*).

#include "tests/analysis/PitchLeaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

using namespace quillmora;
using namespace quillmora::test::leaps;
using quillmora::test::noteRun;
using quillmora::test::RunNote;

TEST(PitchLeaps, AFifthOfTheNewPitchIsNotHeldAfterALeapUp) {
    // 718.3 Hz then 905.1 Hz: four old periods span almost exactly five new ones.
    const std::vector<RunNote> notes = {{718.3, 0.5}, {905.1, 0.5}};
    for (double rate : {44100.0, 48000.0}) {
        const auto audio = render(Tone::Bright, notes, rate);
        for (const Path* path : {&kWholeBuffer, &kLive}) {
            const Misreads m = misreads(path->track(audio, rate), notes);
            EXPECT_EQ(m.inFirst, 0) << path->name << " at " << rate << m.where;
            EXPECT_LE(m.atChanges, path->allowedAtChange) << path->name << " at " << rate << m.where;
            EXPECT_LE(m.inLater, path->allowedInLater) << path->name << " at " << rate << m.where;
        }
    }
}

TEST(PitchLeaps, ARisingRunOfMinorThirdsIsFollowedToTheTop) {
    std::vector<RunNote> notes;
    for (int step = 0; step <= 14; ++step)
        notes.push_back({80.0 * std::exp2(step * 3.0 / 12.0), 0.4}); // 80 Hz up to 905.1 Hz
    for (double rate : {44100.0, 48000.0}) {
        for (Tone tone : {Tone::Bright, Tone::Vowel}) {
            const auto audio = render(tone, notes, rate);
            for (const Path* path : {&kWholeBuffer, &kLive}) {
                const Misreads m = misreads(path->track(audio, rate), notes);
                char label[64];
                std::snprintf(label, sizeof label, "%s, %s at %.0f Hz:", path->name, name(tone), rate);
                EXPECT_EQ(m.inFirst, 0) << label << m.where;
                // Fourteen changes, each allowed its few frames.
                EXPECT_LE(m.atChanges, 14 * path->allowedAtChange) << label << m.where;
                EXPECT_LE(m.inLater, 14 * path->allowedInLater) << label << m.where;
                EXPECT_LE(m.longestRun, path->allowedAtChange + path->allowedInLater) << label << m.where;
            }
        }
    }
}

TEST(PitchLeaps, CleanOctaveLeapsOnAVowelAreFollowed) {
    for (Phoneme vowel : {Phoneme::AA, Phoneme::IY, Phoneme::UW}) {
        for (double low : {110.0, 164.8, 233.1, 311.1, 440.0, 523.3}) {
            for (bool up : {true, false}) {
                const std::vector<RunNote> notes = {{up ? low : 2 * low, 0.35}, {up ? 2 * low : low, 0.35}};
                const auto audio =
                    noteRun(kRate, notes, [vowel](double hz) { return test::harmonicWeights(vowel, hz, kRate); });
                for (const Path* path : {&kWholeBuffer, &kLive}) {
                    const Misreads m = misreads(path->track(audio, kRate), notes);
                    char label[96];
                    std::snprintf(label, sizeof label, "%s, %s %.1f -> %.1f Hz:", path->name,
                                  phonemeInfo(vowel).name, notes[0].hz, notes[1].hz);
                    EXPECT_EQ(m.inFirst, 0) << label << m.where;
                    EXPECT_LE(m.atChanges, path->allowedAtChange) << label << m.where;
                    EXPECT_LE(m.inLater, path->allowedInLater) << label << m.where;
                }
            }
        }
    }
}

TEST(PitchLeaps, AFaintSubHarmonicDoesNotPullASteadyVoiceDown) {
    // A steady vowel into which a component an octave below fades over 0.2 s, until the function at the
    // voice's period is about 0.915 of that at the octave below: under the 0.93 a fresh choice asks of the
    // first peak, so a fresh track reads the octave below, but over the 0.9 under which a held period yields
    // to its double.
    for (Phoneme vowel : {Phoneme::AA, Phoneme::IY, Phoneme::UW}) {
        for (double hz : {466.2, 554.4, 659.3, 784.0, 932.3}) {
            const auto weights = test::harmonicWeights(vowel, hz, kRate);
            double power = 0.0;
            for (float w : weights)
                power += static_cast<double>(w) * w;
            constexpr double kTarget = 0.915;
            const double sub = 0.5 * std::sqrt(power * (1.0 - kTarget) / (1.0 + kTarget)); // noteRun's gain 0.5
            auto audio = noteRun(kRate, {{hz, 1.0}}, [&weights](double) { return weights; });
            for (std::size_t i = 0; i < audio.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                const double fade = std::clamp((t - 0.3) / 0.2, 0.0, 1.0);
                audio[i] += static_cast<float>(sub * fade * std::sin(std::numbers::pi * hz * t));
            }
            char label[48];
            std::snprintf(label, sizeof label, "%s %.1f Hz:", phonemeInfo(vowel).name, hz);

            // Alone, without a remembered period, the ambiguous part reads an octave low.
            const std::vector<float> tail(audio.begin() + static_cast<std::ptrdiff_t>(0.5 * kRate), audio.end());
            const Misreads low = misreads(wholeBufferTrack(tail, kRate), {{hz / 2, 0.5}});
            EXPECT_EQ(low.inFirst, 0) << "not ambiguous: " << label << low.where;

            for (const Path* path : {&kWholeBuffer, &kLive}) {
                const Misreads m = misreads(path->track(audio, kRate), {{hz, 1.0}});
                EXPECT_EQ(m.inFirst, 0) << path->name << ", " << label << m.where;
            }
        }
    }
}

TEST(PitchLeaps, LegatoLeapsSungWithVibratoAreFollowed) {
    // Sung as a singer would: a 15 ms glide between the notes and a 5.5 Hz vibrato of 25 cents.
    const auto hzOf = [](double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); };
    int cases = 0;
    for (double secondMidi : {45.0, 52.0, 59.0, 66.0, 72.0, 77.0, 81.0})
        for (int semitones : {2, 3, 4, 5, 7})
            for (int direction : {1, -1}) {
                const double firstMidi = secondMidi - direction * semitones;
                if (hzOf(firstMidi) < 95.0 || hzOf(firstMidi) > 1060.0)
                    continue;
                auto first = test::sung(Phoneme::AA, firstMidi, 0.35);
                auto second = test::sung(Phoneme::AA, secondMidi, 0.35, true);
                for (test::SungSegment* s : {&first, &second}) {
                    s->vibratoHz = 5.5;
                    s->vibratoCents = 25.0;
                }
                const auto audio = test::renderPhrase({first, second}, kRate);
                const std::vector<RunNote> notes = {{hzOf(firstMidi), 0.35}, {hzOf(secondMidi), 0.35}};
                ++cases;
                for (const Path* path : {&kWholeBuffer, &kLive}) {
                    const Misreads m = misreads(path->track(audio, kRate), notes);
                    char label[80];
                    std::snprintf(label, sizeof label, "%s, %.1f -> %.1f Hz:", path->name, notes[0].hz, notes[1].hz);
                    EXPECT_EQ(m.inFirst, 0) << label << m.where;
                    EXPECT_LE(m.atChanges, path->allowedAtChange) << label << m.where;
                    EXPECT_LE(m.inLater, path->allowedInLater) << label << m.where;
                }
            }
    EXPECT_GT(cases, 50);
}

TEST(PitchLeaps, TonesOfManyEqualHarmonicsReadTheirPitchInEveryFrame) {
    // Equal harmonics up to the input's Nyquist limit make a narrow peak at the period, which falls between
    // whole lags and reads low there, while a multiple of the period may land on a whole lag.
    for (double rate : {44100.0, 48000.0})
        for (int harmonics : {20, 40})
            for (double hz : {330.0, 440.0, 523.3}) {
                const std::vector<float> equal(static_cast<std::size_t>(harmonics), 1.0f);
                const auto audio = noteRun(rate, {{hz, 0.6}}, [&equal](double) { return equal; }, 0.5f, 0.5 * rate);
                for (const Path* path : {&kWholeBuffer, &kLive}) {
                    const Misreads m = misreads(path->track(audio, rate), {{hz, 0.6}});
                    EXPECT_EQ(m.inFirst, 0) << path->name << " at " << rate << ", " << harmonics << " harmonics of "
                                            << hz << " Hz:" << m.where;
                }
            }
}

TEST(PitchLeaps, LeapsWhosePeriodsFallHalfWayBetweenLagsAreFollowed) {
    // Leaps once locked on a period an octave low for the whole second note, or held on the old octave: the
    // one period's peak read a hundredth or two low between two lags while its double lay on a whole lag.
    struct Case {
        double first, second;
        Tone tone;
    };
    constexpr Case kCases[] = {
        {587.3, 392.0, Tone::Bright}, {830.6, 554.4, Tone::Bright}, {1015.8, 718.3, Tone::Bright},
        {418.4, 497.6, Tone::Vowel},  {704.0, 351.9, Tone::Bright}, {372.8, 745.6, Tone::Bright},
        {176.0, 352.0, Tone::Bright}, {314.0, 628.0, Tone::Bright}, {418.0, 836.0, Tone::Bright},
    };
    for (double rate : {44100.0, 48000.0})
        for (const Case& c : kCases)
            for (double phase : kPhases) {
                const std::vector<RunNote> notes = {{c.first, 0.35 + phase}, {c.second, 0.35}};
                const auto audio = render(c.tone, notes, rate);
                for (const Path* path : {&kWholeBuffer, &kLive}) {
                    const Misreads m = misreads(path->track(audio, rate), notes);
                    char label[128];
                    std::snprintf(label, sizeof label, "%s at %.0f Hz, %s %.1f -> %.1f Hz, change at %.4f s:",
                                  path->name, rate, name(c.tone), c.first, c.second, 0.35 + phase);
                    EXPECT_EQ(m.inFirst, 0) << label << m.where;
                    EXPECT_LE(m.atChanges, path->allowedAtChange) << label << m.where;
                    EXPECT_LE(m.inLater, path->allowedInLater) << label << m.where;
                }
            }
}
