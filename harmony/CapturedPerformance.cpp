/*
 * Turns a recorded take, a stored timeline or typed lyrics into a finished CapturedPerformance.
 * Each builder moves the options into a new object, puts a timeline in place and hands over to
 * arrangeInto, which fills in the rest in dependency order: choir melody, key, chords, takes,
 * answers. Later stages read what earlier ones stored in the object, so that order matters.
 * Nothing is shared between two builds, and summary only reads the result.
 */
#include "harmony/CapturedPerformance.h"

#include "harmony/ChoirHarmonyEngine.h"
#include "harmony/ChordInference.h"
#include "harmony/KeyEstimation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>


namespace quillmora {
namespace {

using i64 = std::int64_t;

// trunc(100 x v) for a percentage shown to the user.
int percent(float v) {
    const double p = 100.0 * static_cast<double>(v);
    // The clamp comes before the cast because converting an out-of-range double to int is
    // undefined; NaN and infinity show as 0. A value of 0.876 shows as 87.
    return std::isfinite(p) ? static_cast<int>(std::clamp(p, -1.0e9, 1.0e9)) : 0;
}

// The options are moved into the performance here, so every later step must read p->options and
// not the builder's own parameter.
std::unique_ptr<CapturedPerformance> startPerformance(double sampleRate, PerformanceBuildOptions options) {
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = sampleRate;
    p->options = std::move(options);
    return p;
}

void applyTypedLyrics(CapturedPerformance& p) {
    if (!p.options.lyrics.empty())
        p.timeline.applyLyrics(p.options.lyrics);
}

// Visits the lead notes starting in [from, to), in order. Notes are kept in time order, which allows a binary
// search for the first; a timeline that is not is scanned whole.
template <class Visit>
void forNotesStartingIn(const std::vector<LeadNote>& notes, bool sorted, i64 from, i64 to, Visit&& visit) {
    // An unsorted list starts at its beginning and relies on the range test in the loop alone. In
    // both cases the visitor ends the walk early by returning false.
    auto it = notes.begin();
    if (sorted)
        it = std::lower_bound(notes.begin(), notes.end(), from,
                              [](const LeadNote& n, i64 v) { return n.start < v; });
    for (; it != notes.end(); ++it) {
        if (sorted && it->start >= to)
            return;
        if (it->start >= from && it->start < to && !visit(*it))
            return;
    }
}

// Where an answer to the phrase starts when it draws on the notes starting inside the window: the first note
// with its own attack, else the first note of any kind.
std::optional<i64> answerStart(const std::vector<LeadNote>& notes, bool sorted, const LyricPhrase& phrase, i64 from,
                               i64 to) {
    std::optional<i64> any;
    std::optional<i64> attacked;
    // Clipping the window to the phrase keeps an answer from starting in a neighbouring phrase. An
    // empty window visits nothing and gives no start.
    forNotesStartingIn(notes, sorted, std::max(phrase.start, from), std::min(phrase.end, to),
                       [&](const LeadNote& n) {
                           if (!any)
                               any = n.start;
                           // A note with its own attack ends the search at once; until then the
                           // first continuation is held in reserve.
                           if (n.continuation == 0) {
                               attacked = n.start;
                               return false;
                           }
                           return true;
                       });
    return attacked ? attacked : any;
}

// Fills the three answer lists and the median note spacing from the timeline's notes and phrases
// alone. Without notes the lists stay empty and noteSpacing keeps its default.
void planAnswers(CapturedPerformance& p) {
    const std::vector<LeadNote>& notes = p.timeline.notes;
    const std::vector<LyricPhrase>& phrases = p.timeline.phrases;
    if (notes.empty())
        return;
    const double sr = p.sampleRate;
    const bool sorted = std::is_sorted(notes.begin(), notes.end(),
                                       [](const LeadNote& a, const LeadNote& b) { return a.start < b.start; });
    const i64 echoLag = secondsToSamples(0.12, sr);
    const i64 minGap = secondsToSamples(0.5, sr);
    const i64 maxWindow = secondsToSamples(2.5, sr);
    const i64 minAnswer = secondsToSamples(0.3, sr);
    const i64 minEcho = secondsToSamples(0.2, sr);
    const i64 afterTake = secondsToSamples(10.0, sr);

    std::vector<double> spacings;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const LyricPhrase& ph = phrases[i];
        // The last phrase has no successor, so its pause is measured to ten seconds past the end
        // of the take.
        const i64 next =
            i + 1 < phrases.size() ? phrases[i + 1].start : addSamples(p.timeline.totalSamples, afterTake);
        // The answer starts one echoLag after the phrase and must end one echoLag before the next,
        // hence twice the lag. With a phrase ending at 4.0 s and the next starting at 6.0 s the
        // gap is 1.76 s, so notes from 2.24 s on qualify. If the first attack among them is at 2.5
        // s, the delay is 1.5 + 0.12 = 1.62 s and the answer sounds from 4.12 s to 5.62 s.
        const i64 gap = std::min(subtractSamples(subtractSamples(next, 2 * echoLag), ph.end), maxWindow);
        if (gap >= minGap) {
            const std::optional<i64> g = answerStart(notes, sorted, ph, subtractSamples(ph.end, gap), ph.end);
            if (g && subtractSamples(ph.end, *g) >= minAnswer)
                p.answers.push_back({*g, ph.end, addSamples(subtractSamples(ph.end, *g), echoLag)});
        }

        // Bar answers need no pause after the phrase: the window is always the last 2.5 s, and the
        // delay of 0 leaves the timing to the engine.
        const std::optional<i64> tail = answerStart(notes, sorted, ph, subtractSamples(ph.end, maxWindow), ph.end);
        if (tail && subtractSamples(ph.end, *tail) >= minAnswer)
            p.barAnswers.push_back({*tail, ph.end, 0});

        std::optional<i64> first;
        std::optional<i64> lastOnset;
        forNotesStartingIn(notes, sorted, ph.start, ph.end, [&](const LeadNote& n) {
            if (!first)
                first = n.start;
            if (n.continuation == 0) {
                // lastOnset belongs to one phrase, so pauses between phrases never count as note
                // spacing. Continuations are passed over, which measures a run from attack to
                // attack.
                if (lastOnset) {
                    const double t = static_cast<double>(subtractSamples(n.start, *lastOnset)) / sr;
                    if (t > 0.08 && t < 1.5)
                        spacings.push_back(t);
                }
                lastOnset = n.start;
            }
            return true;
        });
        // An echo takes the phrase from its first note even if that note is a continuation, and
        // accepts 0.2 s of material where the other lists want 0.3 s.
        if (first && subtractSamples(ph.end, *first) >= minEcho)
            p.echoAnswers.push_back({*first, ph.end, 0});
    }
    if (!spacings.empty()) {
        std::sort(spacings.begin(), spacings.end());
        // With an even count this is the upper of the two middle values: 0.3, 0.4, 0.5 and 0.9
        // give 0.5.
        p.noteSpacing = spacings[spacings.size() / 2];
    }
}

// The common second half of every builder: key, chords, takes and answers for the timeline in place.
void arrangeInto(CapturedPerformance& p) {
    const PerformanceBuildOptions& o = p.options;
    p.choirMelody = o.copyRuns ? p.timeline.notes : choirMelody(p.timeline.notes, p.sampleRate);

    // Chords and voicings follow the choir's melody; the key is heard from the lead as sung.
    PhonemeTimeline working = p.timeline;
    // Only the notes are replaced; syllables and phrases stay those of the lead, so the syllable
    // indices in the folded notes still apply.
    working.notes = p.choirMelody;

    std::uint16_t mask = 0;
    // Estimated even when the key is forced, so estimatedKey is filled either way. The mask of
    // unsure pitch classes is stored only when the estimate is used.
    const KeyEstimate e = estimateKey(p.timeline.notes, p.sampleRate, &mask);
    p.estimatedKey = e.key;
    p.estimatedConfidence = e.confidence;
    if (o.key >= 0) {
        // Held as its pitch class: every reader reduces the tonic so, and arithmetic on it stays small.
        p.key = KeyScale{pitchClass(o.key), o.scale};
        p.keyConfidence = 1.0f;
    } else {
        p.key = p.estimatedKey;
        p.ambiguous = mask;
        p.keyConfidence = e.confidence;
    }

    // Recorded chords win over typed ones, and typed ones over chords implied by the melody. Text
    // that yields no chord counts as no text and falls through to the melody.
    if (!o.recordedChords.empty()) {
        p.chords = o.recordedChords;
        p.chordSource = ChordSource::RecordedMidi;
        p.chordConfidence = 1.0f;
    } else if (const std::vector<Chord> list = parseChordList(o.chordText); !list.empty()) {
        const i64 firstNote = p.timeline.notes.empty() ? 0 : p.timeline.notes.front().start;
        p.chords = chordTimelineFromList(list, o.secondsPerChord, std::max<i64>(p.timeline.totalSamples, 1),
                                         p.sampleRate, firstNote);
        p.chordSource = ChordSource::TypedList;
        p.chordConfidence = 1.0f;
    } else {
        MelodyHarmony h = harmonizeMelody(working, p.key, 1.1, p.ambiguous);
        // Doubt about the key at most halves the chords' confidence: a key confidence of 0.6
        // scales it by 0.8, and 0 scales it by 0.5. The value is copied into every span because
        // the arranger treats chords below 0.4 as uncertain.
        p.chordConfidence = (p.keyConfidence * 0.5f + 0.5f) * h.confidence;
        for (ChordSpan& s : h.spans)
            s.chord.confidence = p.chordConfidence;
        p.chords = std::move(h.spans);
        p.chordSource = ChordSource::ImpliedByMelody;
    }

    // A local engine keeps concurrent builds independent of each other.
    ChoirHarmonyEngine engine;
    p.takes = generateRehearsalTakes(engine, working, p.chords, p.key, o.style, o.seed, o.conductor, o.divisi,
                                     o.density, o.melodyVoice);
    planAnswers(p);
}

} // namespace

std::vector<LeadNote> choirMelody(std::vector<LeadNote> notes, double sampleRate) {
    const i64 tol = secondsToSamples(0.12, sampleRate);
    std::vector<LeadNote> out;
    out.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const LeadNote& n = notes[i];
        // The clipped length runs only to the next note's start, so a long note cut off early by
        // its successor still counts as quick.
        i64 clipped = n.length;
        if (i + 1 < notes.size())
            clipped = std::min(clipped, subtractSamples(notes[i + 1].start, n.start));
        if (n.continuation != 0 && !out.empty()) {
            LeadNote& last = out.back();
            const i64 gap = subtractSamples(n.start, addSamples(last.start, last.length));
            // A continuation is folded when it follows within 0.12 s and is either quick or on the
            // same pitch. After a 0.30 s note, a 0.08 s continuation on another pitch stretches it
            // to 0.38 s at the first pitch; a 0.5 s one on another pitch stays a note of its own.
            if (gap < tol && (clipped < tol || n.note == last.note)) {
                const i64 reach = subtractSamples(addSamples(n.start, n.length), last.start);
                // Taking the larger length means a fold never shortens the note, and the clamp
                // keeps the sum within the 32-bit field.
                last.length = static_cast<std::int32_t>(
                    std::clamp<i64>(std::max<i64>(last.length, reach), std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()));
                continue;
            }
        }
        out.push_back(n);
    }
    return out;
}

std::unique_ptr<CapturedPerformance> buildPerformance(const float* samples, int count, double sampleRate,
                                                      PerformanceBuildOptions options) {
    auto p = startPerformance(sampleRate, std::move(options));
    // A null pointer or a negative count is analysed as zero samples.
    p->timeline = analyzeToTimeline(samples, samples != nullptr ? std::max(count, 0) : 0, sampleRate);
    applyTypedLyrics(*p);
    arrangeInto(*p);
    return p;
}

std::unique_ptr<CapturedPerformance> buildPerformance(const float* samples, int count, double sampleRate,
                                                      PerformanceBuildOptions options, TimelineAnalysis& analysis) {
    const int length = samples != nullptr ? std::max(count, 0) : 0;
    // The analysis is reused only if its rate lies within half a hertz of the take's and it was
    // fed no more samples than the take holds.
    const bool fits = std::abs(analysis.sampleRate() - sampleRate) <= 0.5 && analysis.fed() <= length;
    if (!fits)
        return buildPerformance(samples, length, sampleRate, std::move(options));
    auto p = startPerformance(sampleRate, std::move(options));
    p->timeline = analysis.finish(samples, length);
    applyTypedLyrics(*p);
    arrangeInto(*p);
    return p;
}

std::unique_ptr<CapturedPerformance> buildPerformanceFromTimeline(PhonemeTimeline timeline,
                                                                  PerformanceBuildOptions options, bool applyLyrics) {
    // The rate is read before the timeline is moved from on the next line.
    auto p = startPerformance(timeline.sampleRate, std::move(options));
    p->timeline = std::move(timeline);
    // Must come before arrangeInto, which plans answers from the phrases. With applyLyrics false,
    // lyric text in the options leaves the stored words alone.
    p->timeline.rebuildStructure();
    if (applyLyrics)
        applyTypedLyrics(*p);
    arrangeInto(*p);
    return p;
}

std::unique_ptr<CapturedPerformance> buildPerformanceFromLyrics(std::string lyrics, double sampleRate,
                                                                PerformanceBuildOptions options) {
    // The lyrics argument replaces text already in the options. The timeline is made from that
    // text, so applyTypedLyrics is not needed here.
    options.lyrics = std::move(lyrics);
    auto p = startPerformance(sampleRate, std::move(options));
    p->typed = true;
    p->timeline = PhonemeTimeline::fromLyrics(p->options.lyrics, sampleRate, 0.5, 60);
    arrangeInto(*p);
    return p;
}

std::string CapturedPerformance::summary() const {
    std::ostringstream os;
    // The classic locale keeps a decimal point in the seconds whatever the global locale is.
    os.imbue(std::locale::classic());
    const double seconds = static_cast<double>(timeline.totalSamples) / std::max(sampleRate, 1.0);
    os << (typed ? "Typed lyrics" : "Captured vocal") << ": " << seconds << " s, " << timeline.notes.size()
       << " notes, " << timeline.syllables.size() << " syllables, " << timeline.phrases.size() << " phrases\n";
    os << "Key " << key.name() << " (confidence " << percent(keyConfidence)
       << "%), chords: " << chordSourceName(chordSource) << " (confidence " << percent(chordConfidence) << "%)\n";
    os << "Chords:";
    constexpr std::size_t kListed = 24;
    for (std::size_t i = 0; i < chords.size() && i < kListed; ++i)
        os << ' ' << chords[i].chord.name();
    if (chords.size() > kListed)
        os << " ...";
    os << "\nTakes:";
    for (std::size_t c = 0; c < takes.takes.size(); ++c)
        os << "  " << c + 1 << ": " << percent(takes.takes[c].score.overall) << '%';
    os << "\nWords: " << timeline.describe();
    return os.str();
}

} // namespace quillmora
