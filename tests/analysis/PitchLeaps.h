#pragma once

// Leaps between notes heard through the whole-buffer track and the live analyser, shared by the leap tests:
// the notes rendered as a sawtooth or the vowel AA, each path's track, and the frames it reads wrong.

#include "analysis/PitchTracker.h"
#include "analysis/VocalAnalyzer.h"

#include "tests/support/SungPhrase.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quillmora::test::leaps {

inline constexpr double kRate = 48000.0;
inline constexpr double kHalfWindow = 0.02; // both paths analyse 40 ms around each frame's time
// Filters in front of the trackers delay the audio by a little; frames this close to a change count as
// straddling it.
inline constexpr double kGuard = 0.003;
inline constexpr double kWrongCents = 50.0;

enum class Tone { Bright, Vowel };

inline const char* name(Tone tone) { return tone == Tone::Bright ? "sawtooth" : "vowel AA"; }

inline std::vector<float> amplitudes(Tone tone, double hz, double rate) {
    return tone == Tone::Bright ? test::sawtoothAmplitudes(128) : test::harmonicWeights(Phoneme::AA, hz, rate);
}

inline std::vector<float> render(Tone tone, const std::vector<RunNote>& notes, double rate = kRate) {
    return noteRun(rate, notes, [tone, rate](double hz) { return amplitudes(tone, hz, rate); });
}

// A pitch track with the time of each frame's centre.
struct Track {
    std::vector<float> hz;
    double frameSeconds = 0.01;
};

inline Track wholeBufferTrack(const std::vector<float>& audio, double rate) {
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

inline Track liveTrack(const std::vector<float>& audio, double rate) {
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
    int laterFrames = 0; // frames of later notes with whole windows, right or wrong
    int longestRun = 0;  // most consecutive wrong frames anywhere
    std::string where;   // the first wrong frames, for the failure message
};

inline Misreads misreads(const Track& track, const std::vector<RunNote>& notes) {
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
            m.laterFrames += note > 0;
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

// Second notes across the singing range. Some have periods half-way between two whole lags at the rates the
// trackers analyse at (16 kHz, and 14.7 kHz in the live analyser at 44.1 kHz), where the function reads
// lowest between the lags: 203.8 Hz is 78.5 samples at 16 kHz, 498.9 Hz is 29.46 samples at 14.7 kHz.
inline constexpr double kSecondNotes[] = {99.0,  138.6, 196.0, 203.8, 264.3, 277.2, 323.5, 392.0, 498.9, 554.4,
                                          560.0, 628.6, 685.5, 718.3, 747.5, 839.1, 905.1, 969.5, 1054.0};

// The second notes reached by leaps of 2 to 12 semitones up and down from a first note the trackers can
// follow (at most 1060 Hz).
inline std::vector<Leap> leapTable() {
    std::vector<Leap> leaps;
    for (double second : kSecondNotes)
        for (int semitones = 2; semitones <= 12; ++semitones)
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
inline constexpr double kPhases[] = {0.0, 0.0045, 0.007};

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
inline constexpr Path kWholeBuffer{"trackPitch", wholeBufferTrack, 4, 1};
inline constexpr Path kLive{"VocalAnalyzer", liveTrack, 10, 2};

// The wide grid through one path at one rate: leaps of 2 to 12 semitones up and down, a sawtooth and the
// vowel AA, the change at three phases of the frame grid. No second note may be locked onto a wrong period
// (a locked note reads wrong in nearly all of its frames), and in all the second notes together at most
// 0.5% of the frames whose window lies inside the note may read wrong.
inline void expectLeapsFollowed(const Path& path, double rate) {
    int cases = 0, locked = 0, laterFrames = 0, laterWrong = 0, worstAtChange = 0, worstInLater = 0;
    for (const Leap& leap : leapTable())
        for (Tone tone : {Tone::Bright, Tone::Vowel})
            for (double phase : kPhases) {
                const std::vector<RunNote> notes = {{leap.firstHz, 0.35 + phase}, {leap.secondHz, 0.35}};
                const auto audio = render(tone, notes, rate);
                ++cases;
                const Misreads m = misreads(path.track(audio, rate), notes);
                worstAtChange = std::max(worstAtChange, m.atChanges);
                worstInLater = std::max(worstInLater, m.inLater);
                laterFrames += m.laterFrames;
                laterWrong += m.inLater;
                locked += 2 * m.inLater > m.laterFrames;
                const auto label = [&] {
                    char text[160];
                    std::snprintf(text, sizeof text, "%s at %.0f Hz, %s %.1f -> %.1f Hz (%+d), change at %.4f s:",
                                  path.name, rate, name(tone), leap.firstHz, leap.secondHz, leap.semitones,
                                  0.35 + phase);
                    return std::string(text) + m.where;
                };
                EXPECT_EQ(m.inFirst, 0) << label();
                EXPECT_LE(m.atChanges, path.allowedAtChange) << label();
                EXPECT_LE(m.inLater, path.allowedInLater) << label();
            }
    EXPECT_GT(cases, 1500);
    EXPECT_EQ(locked, 0) << path.name << " at " << rate;
    EXPECT_LE(laterWrong, laterFrames / 200) << path.name << " at " << rate;
    std::printf("%s at %.0f Hz: %d leaps, %d locked, %d of %d second-note frames wrong; at most %d wrong "
                "frames at a change and %d inside a second note\n",
                path.name, rate, cases, locked, laterWrong, laterFrames, worstAtChange, worstInLater);
}

} // namespace quillmora::test::leaps
