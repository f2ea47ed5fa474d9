// Leaps between notes, heard through the whole-buffer track and the live analyser: the second note must be
// read as sung (not as a common period of the two notes, nor a sub-harmonic of the new one), while a steady
// voice still holds its pitch when its octave below turns nearly as periodic.

#include "analysis/PitchTracker.h"
#include "analysis/VocalAnalyzer.h"

#include "tests/support/SungPhrase.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

using namespace quillmora;
using quillmora::test::centsBetween;
using quillmora::test::noteRun;
using quillmora::test::RunNote;

namespace {

constexpr double kRate = 48000.0;
constexpr double kHalfWindow = 0.02; // both paths analyse 40 ms around each frame's time
// Filters in front of the trackers delay the audio by a little; frames this close to a change count as
// straddling it.
constexpr double kGuard = 0.003;
constexpr double kWrongCents = 50.0;

enum class Tone { Bright, Vowel };

const char* name(Tone tone) { return tone == Tone::Bright ? "sawtooth" : "vowel AA"; }

std::vector<float> amplitudes(Tone tone, double hz, double rate) {
    return tone == Tone::Bright ? test::sawtoothAmplitudes(128) : test::harmonicWeights(Phoneme::AA, hz, rate);
}

std::vector<float> render(Tone tone, const std::vector<RunNote>& notes, double rate = kRate) {
    return noteRun(rate, notes, [tone, rate](double hz) { return amplitudes(tone, hz, rate); });
}

// A pitch track with the time of each frame's centre.
struct Track {
    std::vector<float> hz;
    double frameSeconds = 0.01;
};

Track wholeBufferTrack(const std::vector<float>& audio, double rate) {
    Track t;
    std::vector<float> clarity;
    trackPitch(audio, rate, t.hz, clarity);
    return t;
}

class PitchSink final : public AnalyzerSink {
public:
    std::vector<float> hz;
    void onFrame(std::int64_t, const ArticFrame& f) override { hz.push_back(f.f0); }
    void onPhoneme(const PhonemeEvent&) override {}
    void onNote(std::int64_t, int, bool, float) override {}
    void onPhrase(std::int64_t, bool) override {}
};

Track liveTrack(const std::vector<float>& audio, double rate) {
    VocalAnalyzer analyzer;
    analyzer.prepare(rate);
    PitchSink sink;
    constexpr std::size_t kBlock = 256;
    for (std::size_t at = 0; at < audio.size(); at += kBlock)
        analyzer.process(audio.data() + at, static_cast<int>(std::min(kBlock, audio.size() - at)), sink);
    Track t;
    t.hz = std::move(sink.hz);
    t.frameSeconds = analyzer.hop() / rate;
    return t;
}

// Frames read wrong around the notes of a run. A frame whose window lies inside one note is wrong when it
// is unvoiced or more than 50 cents off that note; a frame straddling a change is wrong only when it reads
// neither note (unvoiced is allowed there).
struct Misreads {
    int inFirst = 0;     // first note, whole windows
    int atChanges = 0;   // straddling frames
    int inLater = 0;     // later notes, whole windows
    int longestRun = 0;  // most consecutive wrong frames anywhere
    std::string where;   // the first wrong frames, for the failure message
};

Misreads misreads(const Track& track, const std::vector<RunNote>& notes) {
    Misreads m;
    std::vector<double> starts = {0.0};
    for (const RunNote& n : notes)
        starts.push_back(starts.back() + n.seconds);
    int run = 0;
    for (std::size_t k = 0; k < track.hz.size(); ++k) {
        const double t = static_cast<double>(k) * track.frameSeconds;
        if (t - kHalfWindow < kGuard || t + kHalfWindow > starts.back() - kGuard)
            continue; // the window reaches past the audio or into its start
        std::size_t note = 0;
        while (note + 1 < notes.size() && t >= starts[note + 1])
            ++note;
        const float hz = track.hz[k];
        auto off = [hz](double expected) { return hz <= 0.0f || std::fabs(centsBetween(hz, expected)) > kWrongCents; };
        const bool nearPrevious = note > 0 && t - kHalfWindow < starts[note] + kGuard;
        const bool nearNext = note + 1 < notes.size() && t + kHalfWindow > starts[note + 1] - kGuard;
        bool wrong = false;
        if (nearPrevious || nearNext) {
            const double other = nearPrevious ? notes[note - 1].hz : notes[note + 1].hz;
            wrong = hz > 0.0f && off(notes[note].hz) && off(other);
            m.atChanges += wrong;
        } else {
            wrong = off(notes[note].hz);
            (note == 0 ? m.inFirst : m.inLater) += wrong;
        }
        run = wrong ? run + 1 : 0;
        m.longestRun = std::max(m.longestRun, run);
        if (wrong && m.where.size() < 200) {
            char text[64];
            std::snprintf(text, sizeof text, " %.3fs:%.1fHz", t, static_cast<double>(hz));
            m.where += text;
        }
    }
    return m;
}

struct Leap {
    double firstHz, secondHz;
    int semitones; // signed
};

// Second notes across the singing range, reached by leaps of 2 to 7 semitones up and down from a first
// note the trackers can follow (at most 1060 Hz).
std::vector<Leap> leapTable() {
    std::vector<Leap> leaps;
    for (double second : {99.0, 138.6, 196.0, 277.2, 392.0, 554.4, 718.3, 905.1, 1054.0})
        for (int semitones = 2; semitones <= 7; ++semitones)
            for (int direction : {1, -1}) {
                const double first = second * std::exp2(-direction * semitones / 12.0);
                if (first < 95.0 || first > 1060.0)
                    continue;
                leaps.push_back({first, second, direction * semitones});
            }
    return leaps;
}

// The change falls this long past the first note's 0.35 s: phases 0, 0.45 and 0.7 of the whole-buffer
// track's 10 ms frames, and 0, 0.125 and 0.75 of the live analyser's 4 ms ones.
constexpr double kPhases[] = {0.0, 0.0045, 0.007};

struct Path {
    const char* name;
    Track (*track)(const std::vector<float>&, double rate);
    int allowedAtChange; // wrong frames straddling a change, in frames of this path
    int allowedInLater;  // wrong frames with the window already inside the new note
};

// A window across a change holds both notes and is often most periodic at their common period (four
// periods of one spanning five of the other); such frames may read wrong for up to one window's length,
// 40 ms. Once the window lies inside the new note it must read that note, give or take a stray frame (a
// locked note reads wrong in all of its thirty frames or more).
constexpr Path kWholeBuffer{"trackPitch", wholeBufferTrack, 4, 1};
constexpr Path kLive{"VocalAnalyzer", liveTrack, 10, 2};

} // namespace

TEST(PitchLeaps, LeapsAcrossTheRangeAreFollowedByBothTrackers) {
    const Path* paths[] = {&kWholeBuffer, &kLive};
    int cases = 0;
    int worstAtChange[2] = {}, worstInLater[2] = {};
    for (const Leap& leap : leapTable())
        for (Tone tone : {Tone::Bright, Tone::Vowel})
            for (double phase : kPhases) {
                const std::vector<RunNote> notes = {{leap.firstHz, 0.35 + phase},
                                                    {leap.secondHz, 0.35}};
                const auto audio = render(tone, notes);
                ++cases;
                for (int p = 0; p < 2; ++p) {
                    const Path& path = *paths[p];
                    const Misreads m = misreads(path.track(audio, kRate), notes);
                    worstAtChange[p] = std::max(worstAtChange[p], m.atChanges);
                    worstInLater[p] = std::max(worstInLater[p], m.inLater);
                    const auto label = [&] {
                        char text[160];
                        std::snprintf(text, sizeof text, "%s, %s %.1f -> %.1f Hz (%+d), change at %.4f s:",
                                      path.name, name(tone), leap.firstHz, leap.secondHz, leap.semitones, 0.35 + phase);
                        return std::string(text) + m.where;
                    };
                    EXPECT_EQ(m.inFirst, 0) << label();
                    EXPECT_LE(m.atChanges, path.allowedAtChange) << label();
                    EXPECT_LE(m.inLater, path.allowedInLater) << label();
                }
            }
    EXPECT_GT(cases, 300);
    for (int p = 0; p < 2; ++p)
        std::printf("%s: %d leaps, at most %d wrong frames at a change and %d inside a second note\n",
                    paths[p]->name, cases, worstAtChange[p], worstInLater[p]);
}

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
