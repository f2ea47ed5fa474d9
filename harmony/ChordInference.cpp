#include "harmony/ChordInference.h"

#include "harmony/KeyEstimation.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quillmora {

namespace {

constexpr std::array<float, 7> kPrior = {0.15f, 0.04f, 0.0f, 0.1f, 0.1f, 0.07f, -0.2f};

// Row = previous degree, column = next degree.
constexpr std::array<std::array<float, 7>, 7> kTransition = {{
    {0.02f, 0.08f, 0.03f, 0.12f, 0.12f, 0.10f, -0.05f},
    {0.00f, 0.02f, 0.00f, 0.02f, 0.20f, 0.02f, 0.05f},
    {0.00f, 0.03f, 0.02f, 0.12f, 0.02f, 0.15f, 0.00f},
    {0.12f, 0.06f, 0.00f, 0.02f, 0.18f, 0.04f, 0.02f},
    {0.25f, 0.00f, 0.02f, 0.04f, 0.02f, 0.14f, 0.00f},
    {0.04f, 0.12f, 0.04f, 0.15f, 0.10f, 0.02f, 0.00f},
    {0.20f, 0.00f, 0.05f, 0.00f, 0.00f, 0.00f, 0.00f},
}};

// How well a sung pitch class sits in a triad, by its role (root, third, fifth).
constexpr std::array<float, 3> kNoteFit = {1.0f, 0.85f, 0.8f};
// The live follower leans harder on the tonic triad.
constexpr std::array<float, 3> kTonicFit = {1.15f, 1.0f, 0.95f};

constexpr float kAmbiguousPenalty = 0.35f;

float roleWeight(const std::array<float, 3>& weights, int role) noexcept {
    return weights[static_cast<std::size_t>(std::clamp(role, 0, 2))];
}

// The triad of a degree; a minor-type key gets a major dominant when the singer sings the leading tone.
Chord degreeChord(KeyScale key, int degree, bool majorDominant) noexcept {
    Chord c = Chord::diatonic(key, degree, false);
    if (degree == 4 && majorDominant && isMinorType(key.scale))
        c.quality = ChordQuality::Major;
    return c;
}

// True when some pitch class of the mask is a tone of the chord.
bool chordHolds(const Chord& chord, std::uint16_t mask) noexcept {
    return (chord.pitchClassMask() & mask & 0x0fff) != 0;
}

float ambiguityPenalty(const Chord& chord, std::uint16_t avoid) noexcept {
    return chordHolds(chord, avoid) ? kAmbiguousPenalty : 0.0f;
}

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::array<float, 12> weight{};
};

struct Path {
    std::vector<int> degrees;
    float quality = 0.0f; // mean emission along the path
};

// Viterbi over the candidate degrees; emission[j][d] is the note fit of degree d in span j.
Path bestPath(const std::vector<std::array<float, 7>>& emission, const std::vector<int>& candidates) {
    const std::size_t n = emission.size();
    const std::size_t m = candidates.size();
    std::vector<float> score(n * m);
    std::vector<int> back(n * m, 0);
    for (std::size_t c = 0; c < m; ++c) {
        const int d = candidates[c];
        score[c] = emission[0][static_cast<std::size_t>(d)] + kPrior[static_cast<std::size_t>(d)] + (d == 0 ? 0.1f : 0.0f);
    }
    for (std::size_t j = 1; j < n; ++j) {
        const bool last = j + 1 == n;
        for (std::size_t c = 0; c < m; ++c) {
            const int d = candidates[c];
            float bestPrev = -std::numeric_limits<float>::infinity();
            int arg = 0;
            for (std::size_t p = 0; p < m; ++p) {
                const float v = score[(j - 1) * m + p] +
                                kTransition[static_cast<std::size_t>(candidates[p])][static_cast<std::size_t>(d)];
                if (v > bestPrev) {
                    bestPrev = v;
                    arg = static_cast<int>(p);
                }
            }
            float s = emission[j][static_cast<std::size_t>(d)] + kPrior[static_cast<std::size_t>(d)] + bestPrev;
            if (d == 0 && last)
                s += 0.2f; // ending on the tonic
            score[j * m + c] = s;
            back[j * m + c] = arg;
        }
    }
    std::size_t endC = 0;
    for (std::size_t c = 1; c < m; ++c)
        if (score[(n - 1) * m + c] > score[(n - 1) * m + endC])
            endC = c;

    Path path;
    path.degrees.assign(n, 0);
    std::size_t c = endC;
    for (std::size_t j = n; j-- > 0;) {
        path.degrees[j] = candidates[c];
        if (j > 0)
            c = static_cast<std::size_t>(back[j * m + c]);
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        sum += emission[j][static_cast<std::size_t>(path.degrees[j])];
    path.quality = static_cast<float>(sum / static_cast<double>(n));
    return path;
}

// Seconds times rate truncated to samples, saturating instead of overflowing; NaN gives 0.
std::int64_t truncSamples(double v) noexcept {
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// A typed chord list is laid at no less than a tenth of a second a chord, quicker than any chord change a
// choir can follow; shorter lengths (down to one chord a sample) only multiply spans.
constexpr double kShortestListedChord = 0.1;
// However long a take claims to be, a list lays no more spans than two hours at the shortest length.
constexpr std::size_t kMostListedSpans = 72000;

float confidenceOf(float quality) noexcept { return std::clamp((quality - 0.25f) / 0.45f, 0.0f, 1.0f); }

} // namespace

MelodyHarmony harmonizeMelody(const PhonemeTimeline& timeline, KeyScale key, double minSpanSeconds,
                              std::uint16_t avoid) {
    MelodyHarmony result;
    const std::vector<LeadNote>& notes = timeline.notes;
    if (notes.empty())
        return result;

    const std::int64_t minLen = truncSamples(minSpanSeconds * timeline.sampleRate);

    // Cut the notes into spans: a note joins the open span while the span is young and the note stays in
    // the phrase (or continues the previous note without a new attack).
    std::vector<Span> spans;
    std::array<float, 12> histogram{};
    int previousPhrase = -1;
    for (const LeadNote& note : notes) {
        int phrase = -1;
        if (note.syllable >= 0 && static_cast<std::size_t>(note.syllable) < timeline.syllables.size())
            phrase = timeline.syllables[static_cast<std::size_t>(note.syllable)].phrase;
        const auto pc = static_cast<std::size_t>(pitchClass(note.note));
        const auto length = static_cast<float>(note.length);
        const bool joins = !spans.empty() && subtractSamples(note.start, spans.back().start) < minLen &&
                           (phrase == previousPhrase || note.continuation != 0);
        if (!joins) {
            if (!spans.empty())
                spans.back().end = note.start;
            Span s;
            s.start = note.start;
            s.end = addSamples(note.start, note.length);
            s.weight[pc] += 0.3f * length; // the first note of a span counts 1.3 times
            spans.push_back(s);
        }
        Span& open = spans.back();
        open.weight[pc] += length;
        open.end = std::max(open.end, addSamples(note.start, note.length));
        histogram[pc] += length;
        previousPhrase = phrase;
    }

    const bool majorDominant = singsLeadingTone(histogram.data(), key);
    std::array<Chord, 7> chords;
    std::array<float, 7> penalty{};
    for (int d = 0; d < 7; ++d) {
        chords[static_cast<std::size_t>(d)] = degreeChord(key, d, majorDominant);
        penalty[static_cast<std::size_t>(d)] = ambiguityPenalty(chords[static_cast<std::size_t>(d)], avoid);
    }

    std::vector<std::array<float, 7>> emission(spans.size());
    for (std::size_t j = 0; j < spans.size(); ++j) {
        double total = 0.0;
        for (float w : spans[j].weight)
            total += w;
        for (int d = 0; d < 7; ++d) {
            const Chord& c = chords[static_cast<std::size_t>(d)];
            double fit = 0.0;
            if (total != 0.0) {
                for (int pc = 0; pc < 12; ++pc) {
                    const float w = spans[j].weight[static_cast<std::size_t>(pc)];
                    if (w == 0.0f)
                        continue;
                    const int role = c.roleOf(pc);
                    const float v = role >= 0 ? roleWeight(kNoteFit, role) : (key.contains(pc) ? -0.25f : -1.0f);
                    fit += static_cast<double>(w) * v;
                }
                fit /= total;
            }
            emission[j][static_cast<std::size_t>(d)] = static_cast<float>(fit) - penalty[static_cast<std::size_t>(d)];
        }
    }

    Path path = bestPath(emission, {0, 1, 2, 3, 4, 5, 6});
    float confidence = confidenceOf(path.quality);
    if (confidence < 0.45f) {
        path = bestPath(emission, {0, 3, 4, 5});
        confidence = confidenceOf(path.quality) * 0.8f;
        result.fallback = true;
    }
    result.confidence = confidence;

    for (std::size_t j = 0; j < spans.size(); ++j) {
        Chord c = chords[static_cast<std::size_t>(path.degrees[j])];
        c.confidence = confidence;
        const std::int64_t start = j == 0 ? 0 : spans[j].start;
        const std::int64_t end =
            j + 1 < spans.size() ? spans[j + 1].start : std::max(timeline.totalSamples, spans[j].end);
        if (!result.spans.empty() && result.spans.back().chord.sameAs(c))
            result.spans.back().end = end;
        else
            result.spans.push_back(ChordSpan{start, end, c});
    }
    return result;
}

std::vector<ChordSpan> chordTimelineFromList(const std::vector<Chord>& chords, double secondsPerChord,
                                             std::int64_t totalSamples, double sampleRate, std::int64_t startSample) {
    std::vector<ChordSpan> spans;
    if (chords.empty() || !(secondsPerChord > 0.0))
        return spans;
    const double seconds = std::max(secondsPerChord, kShortestListedChord);
    const std::int64_t len = std::max<std::int64_t>(1, truncSamples(seconds * sampleRate));

    // Chord lengths that end at or before sample 0 cover nothing of the take (a first note restored far
    // before it would lay them by the million); they are stepped over whole, still counting in the cycle.
    std::int64_t p = startSample;
    std::uint64_t i = 0;
    if (p < 0) {
        const std::uint64_t before = std::uint64_t{0} - static_cast<std::uint64_t>(p); // -p, exact
        const std::uint64_t len64 = static_cast<std::uint64_t>(len);
        i = before / len64;
        p = -static_cast<std::int64_t>(before % len64);
    }
    while (p < totalSamples) {
        // The last span reaches the end of the take; so does the one that meets the span bound.
        const bool lastSpan = p >= subtractSamples(totalSamples, len) || spans.size() + 1 >= kMostListedSpans;
        const std::int64_t end = lastSpan ? totalSamples : p + len;
        spans.push_back(ChordSpan{spans.empty() ? 0 : p, end, chords[static_cast<std::size_t>(i % chords.size())]});
        if (lastSpan)
            break;
        p += len;
        ++i;
    }
    return spans;
}

Chord LiveChordFollower::onLeadNote(int note, bool phraseStart) noexcept {
    const int pc = pitchClass(note);
    if (hasChord && !phraseStart && chord.roleOf(pc) >= 0)
        return chord;
    if (hasChord && !key.contains(pc))
        return chord; // chromatic notes never move the chord

    const bool fresh = phraseStart || !hasChord;
    const auto from = static_cast<std::size_t>(std::clamp(degree, 0, 6));

    float best = -1e9f;
    int bestDegree = degree;
    const Chord tonic = degreeChord(key, 0, majorDominant);
    const int tonicRole = tonic.roleOf(pc);
    if (tonicRole >= 0) {
        best = roleWeight(kTonicFit, tonicRole) - ambiguityPenalty(tonic, avoid) + (fresh ? kPrior[0] : kTransition[from][0]);
        bestDegree = 0;
    }
    for (int d = 1; d < 7; ++d) {
        const Chord c = degreeChord(key, d, majorDominant);
        const int role = c.roleOf(pc);
        if (role < 0)
            continue;
        float s = roleWeight(kNoteFit, role) + kPrior[static_cast<std::size_t>(d)] - ambiguityPenalty(c, avoid);
        if (!fresh)
            s += kTransition[from][static_cast<std::size_t>(d)];
        if (s > best) {
            best = s;
            bestDegree = d;
        }
    }

    degree = bestDegree;
    chord = degreeChord(key, bestDegree, majorDominant);
    chord.confidence = 0.5f;
    hasChord = true;
    return chord;
}

} // namespace quillmora
