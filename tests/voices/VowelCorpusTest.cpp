// How well the offline analysis hears sung and spoken vowels and consonants, on a small labelled corpus made
// here: the development singers holding every vowel at a low, a middle and a high note of their section;
// the built-in demo lead; and words and phrases spoken by espeak-ng (run with fixed arguments into a
// scratch folder) with their text as truth. The figures are printed as a table; each set must keep at least
// the accuracy recorded below.

#include "analysis/FormantTracker.h"
#include "analysis/Phoneme.h"
#include "analysis/PhonemeTimeline.h"
#include "analysis/TimelineAnalysis.h"
#include "analysis/VocalAnalyzer.h"
#include "wav/Wav.h"
#include "tests/support/UnitRendererTestUtil.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quillmora;
using namespace quillmora::test;

namespace {

struct Score {
    int frames = 0, framesRight = 0;         // voiced frames inside known vowels, and those heard right
    int vowels = 0, vowelsRight = 0;         // vowels of the truth, and those the events name right
    int consonants = 0, consonantsFound = 0; // consonants of the truth, and those the events name in order
    int extraConsonants = 0;                 // consonant events the truth does not hold

    void add(const Score& o) {
        frames += o.frames;
        framesRight += o.framesRight;
        vowels += o.vowels;
        vowelsRight += o.vowelsRight;
        consonants += o.consonants;
        consonantsFound += o.consonantsFound;
        extraConsonants += o.extraConsonants;
    }
    double frameAccuracy() const { return frames > 0 ? static_cast<double>(framesRight) / frames : 0.0; }
    double vowelAccuracy() const { return vowels > 0 ? static_cast<double>(vowelsRight) / vowels : 0.0; }
};

bool isVowelLike(Phoneme p) {
    const PhonemeClass c = phonemeInfo(p).phonemeClass;
    return c == PhonemeClass::Vowel || c == PhonemeClass::Diphthong;
}

bool isConsonant(Phoneme p) {
    const PhonemeClass c = phonemeInfo(p).phonemeClass;
    return c != PhonemeClass::Silence && c != PhonemeClass::Breath && !isVowelLike(p);
}

// Length of the longest common subsequence: how many of `truth` the analysis names in order.
int inOrder(const std::vector<Phoneme>& truth, const std::vector<Phoneme>& heard) {
    std::vector<int> row(heard.size() + 1, 0), next(heard.size() + 1, 0);
    for (const Phoneme t : truth) {
        for (std::size_t j = 0; j < heard.size(); ++j)
            next[j + 1] = t == heard[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
        std::swap(row, next);
    }
    return row.back();
}

std::vector<Phoneme> consonantsOf(const std::vector<Phoneme>& phonemes) {
    std::vector<Phoneme> out;
    for (const Phoneme p : phonemes)
        if (isConsonant(p))
            out.push_back(p);
    return out;
}

std::vector<Phoneme> phonemesOf(const PhonemeTimeline& t) {
    std::vector<Phoneme> out;
    for (const PhonemeEvent& e : t.events)
        out.push_back(e.phoneme);
    return out;
}

void scoreConsonants(const std::vector<Phoneme>& truth, const std::vector<Phoneme>& heard, Score& s) {
    const auto want = consonantsOf(truth);
    const auto got = consonantsOf(heard);
    const int found = inOrder(want, got);
    s.consonants += static_cast<int>(want.size());
    s.consonantsFound += found;
    s.extraConsonants += static_cast<int>(got.size()) - found;
}

// The tract a frame should name at relative position `t` of a vowel: a diphthong's second half glides.
int tractAt(Phoneme p, double t) {
    const PhonemeInfo& info = phonemeInfo(p);
    return t >= 0.5 && info.tract2 >= 0 ? info.tract2 : info.tract;
}

// Voiced frames of [from, to) whose best vowel is right, and the vowel event covering most of the span.
void scoreVowel(const PhonemeTimeline& t, Phoneme truth, std::int64_t from, std::int64_t to, Score& s) {
    const std::int64_t first = std::max<std::int64_t>(0, from / t.hop);
    const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(t.frames.size()), to / t.hop);
    for (std::int64_t k = first; k < last; ++k) {
        const ArticFrame& f = t.frames[static_cast<std::size_t>(k)];
        if (!(f.f0 > 0.0f))
            continue;
        ++s.frames;
        if (f.vowelTract[0] == tractAt(truth, static_cast<double>(k - first) / static_cast<double>(last - first)))
            ++s.framesRight;
    }
    std::int64_t best = 0;
    Phoneme heard = Phoneme::SIL;
    for (const PhonemeEvent& e : t.events) {
        if (!isVowelLike(e.phoneme))
            continue;
        const std::int64_t overlap = std::min(to, e.start + e.length) - std::max(from, e.start);
        if (overlap > best) {
            best = overlap;
            heard = e.phoneme;
        }
    }
    ++s.vowels;
    if (heard == truth)
        ++s.vowelsRight;
}

// ---- The development singers ------------------------------------------------------------------------------

struct SectionNotes {
    int section;
    float hz[3];
};

// Low, middle and high notes of each section's range.
constexpr SectionNotes kNotes[] = {
    {0, {262.0f, 440.0f, 784.0f}},
    {1, {196.0f, 330.0f, 587.0f}},
    {2, {131.0f, 247.0f, 440.0f}},
    {3, {82.0f, 165.0f, 330.0f}},
};
constexpr int kSingersPerSection = 2;
constexpr double kHoldSeconds = 0.6, kRestSeconds = 0.3;

const SingerSourceBank& corpusBank() {
    static const auto bank = SingerSourceBank::createDevelopmentBank(kSingersPerSection, kDevelopmentBankSeed);
    return *bank;
}

struct HeldTake {
    std::vector<float> audio;
    std::vector<std::int64_t> starts; // where each vowel 0..10 begins
};

// One singer holding every vowel in turn at one pitch, each from a fresh attack after a rest.
HeldTake holdEveryVowel(const SourceIdentity* id, float hz) {
    HeldTake take;
    take.audio.assign(static_cast<std::size_t>(0.2 * kRenderRate), 0.0f);
    for (int vowel = 0; vowel < kVowelTracts; ++vowel) {
        take.starts.push_back(static_cast<std::int64_t>(take.audio.size()));
        auto r = boundRenderer(id, 11 + static_cast<std::uint64_t>(vowel));
        renderInto(take.audio, *r, sungFrame(hz, vowel), kHoldSeconds);
        renderInto(take.audio, *r, sungFrame(hz, vowel, 0.0f), kRestSeconds);
    }
    return take;
}

// Pitch bands for the formant-tracking figures.
int bandOf(float hz) { return hz < 250.0f ? 0 : (hz < 500.0f ? 1 : 2); }
const char* const kBandNames[] = {"below 250 Hz", "250-500 Hz", "above 500 Hz"};

struct TrackingTally {
    int held[3] = {}, f1Right[3] = {}, bothRight[3] = {};
};

// The analyser's own formant track (scale fixed at 1, so its values are in Hz) against the singer's true
// formants, which the renderer lifts to 1.05 x the pitch when they would lie below it.
void tallyTracking(const HeldTake& take, const SourceIdentity* id, float hz, TrackingTally& tally) {
    struct Frames final : AnalyzerSink {
        std::vector<ArticFrame> frames;
        void onFrame(std::int64_t k, const ArticFrame& f) override {
            if (static_cast<std::size_t>(k) >= frames.size())
                frames.resize(static_cast<std::size_t>(k) + 1);
            frames[static_cast<std::size_t>(k)] = f;
        }
        void onPhoneme(const PhonemeEvent&) override {}
        void onNote(std::int64_t, int, bool, float) override {}
        void onPhrase(std::int64_t, bool) override {}
    } sink;
    VocalAnalyzer analyzer;
    analyzer.setFixedScale(1.0f);
    analyzer.prepare(kRenderRate);
    analyzer.process(take.audio.data(), static_cast<int>(take.audio.size()), sink);
    const int hop = analyzer.hop();
    for (int vowel = 0; vowel < kVowelTracts; ++vowel) {
        const auto& recipe = id->vowels[static_cast<std::size_t>(vowel)];
        const float trueF1 = 0.95f * recipe.formantHz[0] < hz ? 1.05f * hz : recipe.formantHz[0];
        const float trueF2 = std::max(recipe.formantHz[1], trueF1 + 120.0f);
        const std::int64_t from = take.starts[static_cast<std::size_t>(vowel)] + static_cast<std::int64_t>(0.15 * kRenderRate);
        const std::int64_t to = take.starts[static_cast<std::size_t>(vowel)] + static_cast<std::int64_t>((kHoldSeconds - 0.05) * kRenderRate);
        std::vector<float> f1, f2;
        for (std::int64_t k = from / hop; k < to / hop && k < static_cast<std::int64_t>(sink.frames.size()); ++k) {
            const ArticFrame& f = sink.frames[static_cast<std::size_t>(k)];
            if (f.f0 > 0.0f) {
                f1.push_back(f.f1);
                f2.push_back(f.f2);
            }
        }
        const int band = bandOf(hz);
        ++tally.held[band];
        if (f1.empty())
            continue;
        std::nth_element(f1.begin(), f1.begin() + static_cast<std::ptrdiff_t>(f1.size() / 2), f1.end());
        std::nth_element(f2.begin(), f2.begin() + static_cast<std::ptrdiff_t>(f2.size() / 2), f2.end());
        const bool f1Right = std::fabs(std::log(f1[f1.size() / 2] / trueF1)) < std::log(1.15);
        const bool f2Right = std::fabs(std::log(f2[f2.size() / 2] / trueF2)) < std::log(1.15);
        tally.f1Right[band] += f1Right ? 1 : 0;
        tally.bothRight[band] += f1Right && f2Right ? 1 : 0;
    }
}

// Scores by note: each section's low, middle and high notes.
std::array<Score, 3> scoreDevelopmentSingers(TrackingTally* tracking) {
    std::array<Score, 3> byNote;
    for (const SectionNotes& s : kNotes)
        for (int singer = 0; singer < kSingersPerSection; ++singer) {
            const SourceIdentity* id = corpusBank().identity(s.section, singer);
            for (int note = 0; note < 3; ++note) {
                const float hz = s.hz[note];
                Score& total = byNote[static_cast<std::size_t>(note)];
                const HeldTake take = holdEveryVowel(id, hz);
                const PhonemeTimeline t =
                    analyzeToTimeline(take.audio.data(), static_cast<int>(take.audio.size()), kRenderRate);
                const auto hold = static_cast<std::int64_t>(kHoldSeconds * kRenderRate);
                const auto settle = static_cast<std::int64_t>(0.1 * kRenderRate);
                const auto fade = static_cast<std::int64_t>(0.05 * kRenderRate);
                for (int vowel = 0; vowel < kVowelTracts; ++vowel) {
                    const std::int64_t start = take.starts[static_cast<std::size_t>(vowel)];
                    scoreVowel(t, tractTargetPhoneme(vowel), start + settle, start + hold - fade, total);
                }
                scoreConsonants({}, phonemesOf(t), total);
                if (tracking != nullptr)
                    tallyTracking(take, id, hz, *tracking);
            }
        }
    return byNote;
}

// ---- The demo lead ----------------------------------------------------------------------------------------

Score scoreDemo(std::string& reading) {
    const DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), kRenderRate);
    const PhonemeTimeline t = analyzeToTimeline(demo.audio.data(), static_cast<int>(demo.audio.size()), kRenderRate);
    reading = t.describe();
    Score s;
    for (const PhonemeEvent& e : demo.timeline.events)
        if (isVowelLike(e.phoneme))
            scoreVowel(t, e.phoneme, e.start, e.start + e.length, s);
    scoreConsonants(phonemesOf(demo.timeline), phonemesOf(t), s);
    return s;
}

// ---- Words and phrases spoken by espeak-ng ----------------------------------------------------------------

struct Spoken {
    const char* text;
    const char* voice;   // espeak-ng voice and variant
    int pitch;           // espeak-ng pitch 0..99
    const char* truth;   // phonemes of the text as spoken, blank-separated
    bool word;           // one vowel between consonants: its voiced middle is the vowel
};

constexpr Spoken kSpoken[] = {
    {"heed", "en-us", 50, "HH IY D", true},
    {"hid", "en-us", 50, "HH IH D", true},
    {"head", "en-us", 50, "HH EH D", true},
    {"had", "en-us", 50, "HH AE D", true},
    {"hod", "en-us", 50, "HH AA D", true},
    {"hawed", "en-us", 50, "HH AO D", true},
    {"hood", "en-us", 50, "HH UH D", true},
    {"who'd", "en-us", 50, "HH UW D", true},
    {"hud", "en-us", 50, "HH AH D", true},
    {"heard", "en-us", 50, "HH ER D", true},
    {"hoed", "en-us", 50, "HH OW D", true},
    {"heed", "en-us+f3", 80, "HH IY D", true},
    {"hid", "en-us+f3", 80, "HH IH D", true},
    {"head", "en-us+f3", 80, "HH EH D", true},
    {"had", "en-us+f3", 80, "HH AE D", true},
    {"hod", "en-us+f3", 80, "HH AA D", true},
    {"hawed", "en-us+f3", 80, "HH AO D", true},
    {"hood", "en-us+f3", 80, "HH UH D", true},
    {"who'd", "en-us+f3", 80, "HH UW D", true},
    {"hud", "en-us+f3", 80, "HH AH D", true},
    {"heard", "en-us+f3", 80, "HH ER D", true},
    {"hoed", "en-us+f3", 80, "HH OW D", true},
    {"we will rise again", "en-us", 50, "W IY W IH L R AY Z AH G EH N", false},
    {"hold me close and sing", "en-us", 50, "HH OW L D M IY K L OW S AE N D S IH NG", false},
    {"the sun is shining on the sea", "en-us", 50, "DH AH S AH N IH Z SH AY N IH NG AA N DH AH S IY", false},
    {"we sing of love", "en-us+f3", 70, "W IY S IH NG AH V L AH V", false},
    {"go down to the water", "en-us+f3", 70, "G OW D AW N T AH DH AH W AO T ER", false},
};

std::vector<Phoneme> parsePhonemes(const char* names) {
    std::vector<Phoneme> out;
    std::istringstream in(names);
    std::string name;
    while (in >> name)
        out.push_back(phonemeFromName(name));
    return out;
}

// A scratch folder of this process, removed when the corpus is done.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        path = std::filesystem::temp_directory_path() / ("quillmora-vowel-corpus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// `x` at rate `from` resampled to `to` by a Hann-windowed sinc (32 taps a side) cut off below both Nyquist
// limits, so that nothing folds into the analyser's bands.
std::vector<float> resampled(const std::vector<float>& x, double from, double to) {
    constexpr int kTaps = 32;
    const double step = from / to;
    const double cutoff = 0.45 * std::min(from, to) / from; // in cycles per input sample
    const auto n = static_cast<std::size_t>(static_cast<double>(x.size()) / step);
    std::vector<float> y(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * step;
        const auto centre = static_cast<std::int64_t>(std::floor(t));
        double sum = 0.0;
        for (std::int64_t k = centre - kTaps + 1; k <= centre + kTaps; ++k) {
            if (k < 0 || k >= static_cast<std::int64_t>(x.size()))
                continue;
            const double d = t - static_cast<double>(k);
            const double arg = 2.0 * cutoff * d;
            const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / kTaps);
            sum += x[static_cast<std::size_t>(k)] * 2.0 * cutoff * sinc * window;
        }
        y[i] = static_cast<float>(sum);
    }
    return y;
}

bool speak(const Spoken& item, const std::filesystem::path& wav, std::vector<float>& mono, double& rate) {
    const std::string command = "espeak-ng -v " + std::string(item.voice) + " -p " + std::to_string(item.pitch) +
                                " -s 120 -w '" + wav.string() + "' \"" + item.text + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    WavData data;
    if (!readWav(wav.string(), data) || data.channels.empty() || data.channels[0].empty())
        return false;
    // Heard at the rate a take is recorded at, as a microphone would bring it in.
    mono = resampled(data.channels[0], data.sampleRate, kRenderRate);
    rate = kRenderRate;
    return true;
}

// Phonemes of the events that start in [from, to).
std::vector<Phoneme> phonemesIn(const PhonemeTimeline& t, std::int64_t from, std::int64_t to) {
    std::vector<Phoneme> out;
    for (const PhonemeEvent& e : t.events)
        if (e.start >= from && e.start < to)
            out.push_back(e.phoneme);
    return out;
}

void scoreSpokenItem(const Spoken& item, const PhonemeTimeline& t, std::int64_t from, std::int64_t to, Score& s) {
    const std::vector<Phoneme> truth = parsePhonemes(item.truth);
    const std::vector<Phoneme> heard = phonemesIn(t, from, to);
    if (item.word) {
        // The vowel is the middle 60% of the word's voiced span.
        std::int64_t first = -1, last = -1;
        for (std::int64_t k = from / t.hop; k < to / t.hop && k < static_cast<std::int64_t>(t.frames.size()); ++k)
            if (t.frames[static_cast<std::size_t>(k)].f0 > 0.0f) {
                if (first < 0)
                    first = k;
                last = k + 1;
            }
        const Phoneme vowel = *std::find_if(truth.begin(), truth.end(), isVowelLike);
        if (first >= 0) {
            const std::int64_t span = last - first;
            scoreVowel(t, vowel, (first + span / 5) * t.hop, (last - span / 5) * t.hop, s);
        } else {
            ++s.vowels;
        }
    } else {
        std::vector<Phoneme> want, got;
        std::copy_if(truth.begin(), truth.end(), std::back_inserter(want), isVowelLike);
        std::copy_if(heard.begin(), heard.end(), std::back_inserter(got), isVowelLike);
        s.vowels += static_cast<int>(want.size());
        s.vowelsRight += inOrder(want, got);
    }
    scoreConsonants(truth, heard, s);
}

// The items of one voice are spoken one by one and joined, 0.3 s apart, into one take, as a singer's take
// holds many vowels: the speaker scale is judged from the whole take, not from a single word.
bool scoreSpoken(Score& words, Score& phrases) {
    const ScratchFolder scratch;
    const auto gap = static_cast<std::size_t>(0.3 * kRenderRate);
    const std::size_t count = std::size(kSpoken);
    int file = 0;
    for (std::size_t first = 0; first < count;) {
        std::size_t end = first + 1;
        while (end < count && std::string(kSpoken[end].voice) == kSpoken[first].voice &&
               kSpoken[end].pitch == kSpoken[first].pitch)
            ++end;
        std::vector<float> take(gap, 0.0f);
        std::vector<std::int64_t> starts;
        for (std::size_t i = first; i < end; ++i) {
            std::vector<float> audio;
            double rate = 0.0;
            if (!speak(kSpoken[i], scratch.path / ("item" + std::to_string(file++) + ".wav"), audio, rate))
                return false;
            starts.push_back(static_cast<std::int64_t>(take.size()));
            take.insert(take.end(), audio.begin(), audio.end());
            take.insert(take.end(), gap, 0.0f);
        }
        starts.push_back(static_cast<std::int64_t>(take.size()));
        const PhonemeTimeline t = analyzeToTimeline(take.data(), static_cast<int>(take.size()), kRenderRate);
        for (std::size_t i = first; i < end; ++i) {
            const Spoken& item = kSpoken[i];
            // Each item's window runs to the middle of the gap after it.
            const std::int64_t from = starts[i - first] - static_cast<std::int64_t>(gap / 2);
            const std::int64_t to = starts[i - first + 1] - static_cast<std::int64_t>(gap / 2);
            scoreSpokenItem(item, t, from, to, item.word ? words : phrases);
        }
        first = end;
    }
    return true;
}

// The least each set must keep: frames and vowels heard right, consonants found in order, and the most
// consonant events the truth does not hold. Raise a figure when the analysis improves it.
struct Recorded {
    const char* set;
    int framesRight, vowelsRight, consonantsFound, extraConsonants;
};
constexpr Recorded kRecorded[] = {
    {"development singers", 21596, 194, 0, 85},
    {"demo lead", 927, 7, 4, 4},
    {"espeak-ng", 1104, 33, 14, 124},
    {"espeak-ng words", 1104, 18, 2, 91},
    {"espeak-ng phrases", 0, 15, 12, 33},
};

void expectAtLeastRecorded(const char* set, const Score& s) {
    for (const Recorded& r : kRecorded) {
        if (std::string(r.set) != set)
            continue;
        EXPECT_GE(s.framesRight, r.framesRight) << set;
        EXPECT_GE(s.vowelsRight, r.vowelsRight) << set;
        EXPECT_GE(s.consonantsFound, r.consonantsFound) << set;
        EXPECT_LE(s.extraConsonants, r.extraConsonants) << set;
        return;
    }
    ADD_FAILURE() << "no recorded figures for " << set;
}

// Held vowels whose F1 and F2 are both tracked within 15%, by pitch band. Linear prediction locks onto single
// harmonics once they lie wider apart than a formant's bandwidth, so high notes are fitted at their harmonics;
// two formants within one harmonic spacing of each other still read as one.
constexpr int kRecordedTracking[3] = {104, 79, 30};

void printRow(const char* name, const Score& s) {
    std::printf("  %-22s frames %5d/%-5d (%5.1f%%)   vowels %3d/%-3d (%5.1f%%)   consonants %3d/%-3d  extra %3d\n",
                name, s.framesRight, s.frames, 100.0 * s.frameAccuracy(), s.vowelsRight, s.vowels,
                100.0 * s.vowelAccuracy(), s.consonantsFound, s.consonants, s.extraConsonants);
}

TEST(VowelCorpus, EachSetIsHeardAtLeastAsWellAsRecorded) {
    TrackingTally tracking;
    const std::array<Score, 3> byNote = scoreDevelopmentSingers(&tracking);
    Score singers;
    for (const Score& s : byNote)
        singers.add(s);
    std::string reading;
    const Score demo = scoreDemo(reading);
    Score words, phrases;
    const bool spoken = scoreSpoken(words, phrases);

    Score speech = words;
    speech.add(phrases);
    std::printf("Vowel corpus:\n");
    printRow("development singers", singers);
    printRow("  low notes", byNote[0]);
    printRow("  middle notes", byNote[1]);
    printRow("  high notes", byNote[2]);
    printRow("demo lead", demo);
    if (spoken) {
        printRow("espeak-ng", speech);
        printRow("  words", words);
        printRow("  phrases", phrases);
    }
    std::printf("  demo reads: %s\n", reading.c_str());
    std::printf("Formant tracking of the held vowels (within 15%% of the sung formants):\n");
    for (int band = 0; band < 3; ++band)
        std::printf("  %-13s F1 %3d/%-3d  F1 and F2 %3d/%-3d\n", kBandNames[band], tracking.f1Right[band],
                    tracking.held[band], tracking.bothRight[band], tracking.held[band]);

    for (int band = 0; band < 3; ++band)
        EXPECT_GE(tracking.bothRight[band], kRecordedTracking[band]) << kBandNames[band];
    expectAtLeastRecorded("development singers", singers);
    expectAtLeastRecorded("demo lead", demo);
    // The demo's ten sung vowels.
    EXPECT_EQ(demo.vowels, 10);
    ASSERT_TRUE(spoken) << "espeak-ng did not speak the corpus (scripts/setup.sh installs it)";
    expectAtLeastRecorded("espeak-ng", speech);
    expectAtLeastRecorded("espeak-ng words", words);
    expectAtLeastRecorded("espeak-ng phrases", phrases);
}

} // namespace
