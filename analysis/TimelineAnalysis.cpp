/*
 * Analyses a whole take in two passes and cleans the result into a timeline. The first pass, fed
 * in blocks while the take grows or completed in finish(), serves to learn the speaker scale; the
 * second runs with that scale fixed and collects frames, events and notes through CollectorSink.
 * The analysis_cleanup functions then edit that timeline in place, in an order that matters: notes
 * are closed before their lengths are judged, and events are ordered and structured before passes
 * that compare event lengths. Event passes that change labels or spans end by rebuilding the
 * structure.
 */
#include "analysis/TimelineAnalysis.h"

#include "analysis/PitchMath.h"
#include "analysis/VocalAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace quillmora {

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;

// Whole samples in `seconds` at `rate`, truncated; 0 for a rate that is not a positive number.
i64 samplesIn(double seconds, double rate) noexcept {
    const double v = seconds * rate;
    // The negated test catches NaN as well as zero and negative products. At 48000 Hz, 0.07 s
    // gives 3360 samples.
    if (!(v > 0.0))
        return 0;
    return v >= 9.0e18 ? std::numeric_limits<i64>::max() : static_cast<i64>(v);
}

// Saturates instead of wrapping when a 64-bit span does not fit the 32-bit length fields.
i32 toLength(i64 v) noexcept {
    return static_cast<i32>(std::clamp<i64>(v, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
}

i64 endOf(const LeadNote& n) noexcept { return n.start + n.length; }
i64 endOf(const PhonemeEvent& e) noexcept { return e.start + e.length; }

// Frame range [first, last) that a span covers, cut to the frames there are.
struct FrameSpan {
    std::size_t first = 0, last = 0;
    std::size_t size() const noexcept { return last > first ? last - first : 0; }
};

// Both ends round down to a frame, so adjoining spans share no frame and a span inside one hop can
// be empty: with a hop of 192, samples 200 to 300 give [1, 1), and 192 to 576 give [1, 3).
FrameSpan framesOf(const PhonemeTimeline& t, i64 start, i64 end) noexcept {
    const i64 hop = t.hop > 0 ? t.hop : 1;
    const i64 count = static_cast<i64>(t.frames.size());
    FrameSpan s;
    s.first = static_cast<std::size_t>(std::clamp<i64>(start / hop, 0, count));
    s.last = static_cast<std::size_t>(std::clamp<i64>(end / hop, 0, count));
    return s;
}


// Upper median: the element at index n / 2 of the sorted values. Reorders `values`.
float upperMedian(std::vector<float>& values) {
    // `values` must not be empty, since the middle element is dereferenced. For 1, 2, 3, 4 the
    // result is 3.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

bool isFricativeClass(PhonemeClass c) noexcept {
    return c == PhonemeClass::VoicedFricative || c == PhonemeClass::UnvoicedFricative || c == PhonemeClass::Sibilant;
}

// Changes phoneme and class together; the cleanup passes test the class, so the two must agree.
void setPhoneme(PhonemeEvent& e, Phoneme p) noexcept {
    e.phoneme = p;
    e.phonemeClass = phonemeInfo(p).phonemeClass;
}

// Keeps the rough place of the fricative: Z and S become D or T, ZH and SH become G or K, and the
// others become B or P.
Phoneme stopFor(Phoneme fricative, bool voiced) noexcept {
    switch (fricative) {
    case Phoneme::Z:
    case Phoneme::S:
        return voiced ? Phoneme::D : Phoneme::T;
    case Phoneme::ZH:
    case Phoneme::SH:
        return voiced ? Phoneme::G : Phoneme::K;
    default:
        return voiced ? Phoneme::B : Phoneme::P;
    }
}

// First index holding the largest score.
int bestOf(const double* scores, int n) noexcept {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (scores[i] > scores[best])
            best = i;
    return best;
}

// Geometric mean of the vowel tracts' F3 (about 2368 Hz): the F3 of a speaker of scale 1.
double vowelTractsF3() {
    // Averaging logarithms gives the geometric mean, which matches the mean of ln F3 it is
    // compared with. The static is computed once, on the first call.
    static const double f3 = [] {
        double sum = 0.0;
        for (int t = 0; t < kVowelTracts; ++t)
            sum += std::log(static_cast<double>(referenceTract(t).f3));
        return std::exp(sum / kVowelTracts);
    }();
    return f3;
}

// The speaker scale of a whole first pass, within the analyser's range; the analyser's own estimate when no
// frame measured F3.
float takeSpeakerScale(const VocalAnalyzer& analyzer) {
    if (analyzer.measuredF3Frames() <= 0)
        return analyzer.speakerScale();
    // A take whose geometric mean F3 is 2600 Hz gives about 2600 / 2368 = 1.10; the clamp limits
    // extreme takes to 0.88 and 1.32.
    const double scale = std::exp(analyzer.meanLogF3()) / vowelTractsF3();
    return static_cast<float>(std::clamp(scale, 0.88, 1.32));
}

// Collects the analyser's reports into a timeline.
class CollectorSink final : public AnalyzerSink {
public:
    explicit CollectorSink(PhonemeTimeline* timeline) : timeline_(timeline) {}

    // Stores by index rather than by arrival, so a skipped index leaves a default frame and a
    // repeated one overwrites. This keeps a frame's position equal to its time divided by the hop,
    // which framesOf() relies on.
    void onFrame(i64 index, const ArticFrame& frame) override {
        if (index < 0)
            return;
        auto& frames = timeline_->frames;
        const auto k = static_cast<std::size_t>(index);
        if (k >= frames.size())
            frames.resize(k + 1);
        frames[k] = frame;
    }

    void onPhoneme(const PhonemeEvent& event) override { timeline_->events.push_back(event); }

    void onNote(i64 sample, int note, bool continuation, float velocity) override {
        auto& notes = timeline_->notes;
        // A length of 0 marks the note that is still open. Any report closes it, including a
        // negative note, which starts nothing new. The minimum of 1 keeps a closed note from
        // looking open.
        if (!notes.empty() && notes.back().length == 0)
            notes.back().length = toLength(std::max<i64>(1, sample - notes.back().start));
        if (note < 0)
            return;
        LeadNote n;
        n.start = sample;
        n.length = 0;
        n.note = note;
        n.cents = 0.0f;
        n.velocity = velocity;
        n.vibratoRate = 0.0f;
        n.vibratoDepth = 0.0f;
        n.syllable = -1;
        n.continuation = continuation ? 1 : 0;
        notes.push_back(n);
    }

    void onPhrase(i64, bool) override {}

private:
    PhonemeTimeline* timeline_;
};

} // namespace

struct TimelineAnalysis::State {
    // The collector keeps a pointer to `collected` in the same object, so a State must stay at its
    // address. Holding it through a unique_ptr lets TimelineAnalysis move without disturbing that
    // pointer.
    explicit State(double rate) : sampleRate(rate), collector(&collected) {
        analyzer.prepare(rate);
        collected.sampleRate = rate;
        collected.hop = analyzer.hop();
    }

    double sampleRate;
    VocalAnalyzer analyzer;
    PhonemeTimeline collected;
    CollectorSink collector;
    i64 fedSamples = 0;

    void firstPass(const float* take, i64 from, i64 count) {
        analyzer.process(take + from, static_cast<int>(count), collector);
    }
};

TimelineAnalysis::TimelineAnalysis(double sampleRate) : state_(std::make_unique<State>(sampleRate)) {}
TimelineAnalysis::~TimelineAnalysis() = default;
TimelineAnalysis::TimelineAnalysis(TimelineAnalysis&&) noexcept = default;
TimelineAnalysis& TimelineAnalysis::operator=(TimelineAnalysis&&) noexcept = default;

// A moved-from object has no state and reports 0.
int TimelineAnalysis::fed() const noexcept {
    if (!state_)
        return 0;
    return static_cast<int>(std::min<i64>(state_->fedSamples, std::numeric_limits<int>::max()));
}

double TimelineAnalysis::sampleRate() const noexcept { return state_ ? state_->sampleRate : 0.0; }

// `take` is the start of the whole recording and `length` what exists so far, not just the new
// part. Only whole blocks are used: with two and a half blocks available, two are analysed and the
// half waits for a later call or finish().
int TimelineAnalysis::feed(const float* take, int length) {
    if (!state_ || take == nullptr)
        return fed();
    State& s = *state_;
    while (static_cast<i64>(length) >= s.fedSamples + kBlock) {
        s.firstPass(take, s.fedSamples, kBlock);
        s.fedSamples += kBlock;
    }
    return fed();
}

PhonemeTimeline TimelineAnalysis::finish(const float* take, int length) {
    // After a move there is no state left, so one with a rate of 0 stands in and the code below
    // can run without null checks.
    if (!state_)
        state_ = std::make_unique<State>(0.0);
    State& s = *state_;
    const i64 n = take != nullptr && length > 0 ? length : 0;

    // 1. The rest of the first pass, which only serves to learn the speaker scale.
    while (s.fedSamples < n) {
        s.firstPass(take, s.fedSamples, std::min<i64>(kBlock, n - s.fedSamples));
        // The counter advances by a full block even when the last one is shorter, which is enough
        // to end the loop.
        s.fedSamples += kBlock;
    }

    // 2. From here on the scale is fixed: the whole first pass's mean ln F3 against the vowel tracts' own,
    // rather than the live analyser's running estimate, which remembers only about the last second.
    VocalAnalyzer& analyzer = s.analyzer;
    analyzer.setFixedScale(takeSpeakerScale(analyzer));
    analyzer.reset();

    // 3. Second pass into the result, then a zero tail so that the last frames, notes and phrases close.
    PhonemeTimeline r;
    r.sampleRate = s.sampleRate;
    r.hop = analyzer.hop();
    // At 48000 Hz the silence is 16800 samples plus the analyser's flush length.
    const i64 tail = analyzer.prepared() ? samplesIn(0.35, s.sampleRate) + analyzer.flushLength() : 0;
    if (analyzer.prepared())
        r.frames.reserve(static_cast<std::size_t>((n + tail) / r.hop + 1));
    CollectorSink sink(&r);
    for (i64 pos = 0; pos < n; pos += kBlock)
        analyzer.process(take + pos, static_cast<int>(std::min<i64>(kBlock, n - pos)), sink);
    if (tail > 0) {
        const std::vector<float> zeros(static_cast<std::size_t>(tail), 0.0f);
        analyzer.process(zeros.data(), static_cast<int>(tail), sink);
    }
    // The total includes the tail, so a note still open at the end is closed at the end of the
    // tail, not at the last sample of the take.
    r.totalSamples = n + tail;

    // An open note has length 0 and would be dropped as too short, so closing comes first. Vibrato
    // is regrouped before the notes are measured, because rebuilt notes start with values copied
    // from the run's first note.
    analysis_cleanup::closeLastNote(r);
    analysis_cleanup::dropShortNotes(r);
    analysis_cleanup::resegmentVibrato(r);
    analysis_cleanup::orderEvents(r);
    analysis_cleanup::stopsFromShortFricatives(r);
    analysis_cleanup::vowelsFromSoftOnsets(r);
    analysis_cleanup::relabelVowels(r);
    analysis_cleanup::measureNotes(r);
    // Comes last, when the events have their final labels and spans; relabelVowels() still needs
    // the frames as the analyser delivered them.
    r.refreshFramesFromEvents();
    return r;
}

// With nothing fed beforehand, finish() runs the first pass itself in the same block steps that
// feed() would have used.
PhonemeTimeline analyzeToTimeline(const float* take, int length, double sampleRate) {
    TimelineAnalysis analysis(sampleRate);
    return analysis.finish(take, length);
}

namespace analysis_cleanup {

void closeLastNote(PhonemeTimeline& t) {
    if (!t.notes.empty() && t.notes.back().length == 0)
        t.notes.back().length = toLength(std::max<i64>(1, t.totalSamples - t.notes.back().start));
}

// Removes notes under 70 ms and semitone grace notes under 130 ms, handing their time to the next
// note when the gap is under 70 ms. A second sweep joins equal pitches that the removals have
// brought together.
void dropShortNotes(PhonemeTimeline& t) {
    const i64 minNote = samplesIn(0.07, t.sampleRate);
    const i64 ornament = samplesIn(0.13, t.sampleRate);
    std::vector<LeadNote>& notes = t.notes;

    std::vector<LeadNote> kept;
    kept.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const LeadNote& note = notes[i];
        const bool last = i + 1 == notes.size();
        // A short grace note sliding a semitone into the note it leads.
        const bool isOrnament = !note.continuation && note.length < ornament && !last &&
                                notes[i + 1].continuation && std::abs(notes[i + 1].note - note.note) == 1;
        if (note.length >= minNote && !isOrnament) {
            kept.push_back(note);
            continue;
        }
        if (last)
            continue;
        LeadNote& next = notes[i + 1];
        if (next.start - endOf(note) < minNote) {
            // The next note keeps its end and gains the time before it: a note at 0 of 2400
            // samples, followed by one at 2400 of 9600, leaves one at 0 of 12000. The loop then
            // judges the lengthened note, so two 40 ms notes in a row can survive as one of 80 ms.
            next.length = toLength(next.length + (next.start - note.start));
            next.start = note.start;
            // The merged note starts where the dropped one did, so it also takes over whether that
            // start was a fresh attack.
            next.continuation = note.continuation;
        }
    }

    // `kept` holds copies, so the list can be emptied and refilled from it.
    notes.clear();
    for (const LeadNote& note : kept) {
        if (!notes.empty() && note.continuation && note.note == notes.back().note &&
            note.start - endOf(notes.back()) < minNote) {
            notes.back().length = toLength(endOf(note) - notes.back().start);
            continue;
        }
        notes.push_back(note);
    }
}

namespace {

struct VibratoRun {
    std::size_t first, last; // notes [first, last)
};

// Recognises a vibrato that was written as alternating notes. The pitches 60, 61, 60, 61 with
// short notes hold two return patterns, 60-61-60 and 61-60-61, and span one semitone. Three notes
// give one pattern at most, so a single neighbour note is never taken for vibrato.
bool looksLikeSplitVibrato(const std::vector<LeadNote>& notes, VibratoRun run, i64 longNote) {
    if (run.last - run.first < 3)
        return false;
    int shortNotes = 0, patterns = 0;
    int lowest = notes[run.first].note, highest = lowest;
    for (std::size_t k = run.first; k < run.last; ++k) {
        if (notes[k].length < longNote)
            ++shortNotes;
        lowest = std::min(lowest, notes[k].note);
        highest = std::max(highest, notes[k].note);
        // The bound is checked first because the pattern reads two notes ahead.
        if (k + 2 < run.last && notes[k].note == notes[k + 2].note && notes[k + 1].note != notes[k].note &&
            notes[k + 1].length < longNote)
            ++patterns;
    }
    return shortNotes >= 2 && patterns >= 2 && highest - lowest < 4;
}

// Replaces the run by notes read from the median-smoothed pitch of its frames; false (nothing written) when
// the run covers too few frames to smooth.
bool rebuildRun(const PhonemeTimeline& t, VibratoRun run, int window, int step, std::vector<LeadNote>& out) {
    const LeadNote& head = t.notes[run.first];
    const FrameSpan span = framesOf(t, head.start, endOf(t.notes[run.last - 1]));
    const std::size_t n = span.size();
    // Nothing has been added to `out` yet, so the caller can still copy the original notes.
    if (n == 0 || n < static_cast<std::size_t>(window))
        return false;

    std::vector<float> curve(n);
    // Frames without a usable pitch repeat the last value, and the head's note covers those before
    // the first pitched frame, so gaps do not show up as jumps in the curve.
    float value = static_cast<float>(head.note);
    for (std::size_t i = 0; i < n; ++i) {
        const ArticFrame& f = t.frames[span.first + i];
        if (f.f0 > 30.0f)
            value = fractionalMidi(f.f0) - static_cast<float>(f.tuning) / 10000.0f;
        curve[i] = value;
    }

    const std::size_t half = static_cast<std::size_t>(window / 2);
    std::vector<float> smooth(n), scratch;
    scratch.reserve(static_cast<std::size_t>(window));
    for (std::size_t i = 0; i < n; ++i) {
        // The window is cut at both ends of the run, so the first and last frames use a one-sided
        // median.
        const std::size_t lo = i >= half ? i - half : 0;
        const std::size_t hi = std::min(n - 1, i + half);
        scratch.assign(curve.begin() + static_cast<std::ptrdiff_t>(lo), curve.begin() + static_cast<std::ptrdiff_t>(hi + 1));
        smooth[i] = upperMedian(scratch);
    }

    // Boundaries where the smoothed pitch stays more than 0.6 semitone off its slowly following base.
    std::vector<std::size_t> starts{0};
    float base = smooth[0];
    int deviations = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (std::fabs(smooth[i] - base) > 0.6f) {
            if (++deviations == step) {
                // The boundary goes back to the first deviating frame: with a step of 15 and
                // deviations on frames 40 to 54, it is found at 54 and set at 40. Later boundaries
                // lie further on, so no segment is empty and its median exists.
                starts.push_back(i + 1 - static_cast<std::size_t>(step));
                base = smooth[i];
                deviations = 0;
            }
        } else {
            deviations = 0;
            // Moves 3 percent per frame, which absorbs slow drift while a real change of note
            // still builds up a deviation.
            base = 0.97f * base + 0.03f * smooth[i];
        }
    }

    const i64 hop = t.hop;
    const std::size_t firstOut = out.size();
    for (std::size_t s = 0; s < starts.size(); ++s) {
        const std::size_t a = starts[s];
        const std::size_t b = s + 1 < starts.size() ? starts[s + 1] : n;
        scratch.assign(smooth.begin() + static_cast<std::ptrdiff_t>(a), smooth.begin() + static_cast<std::ptrdiff_t>(b));
        const float m = upperMedian(scratch);
        const int note = static_cast<int>(std::lroundf(m));
        const i64 start = static_cast<i64>(span.first + a) * hop;
        const i64 end = static_cast<i64>(span.first + b) * hop;
        // Two segments that round to the same note become one longer note instead of a repeat.
        if (s > 0 && out.size() > firstOut && out.back().note == note) {
            out.back().length = toLength(end - out.back().start);
            continue;
        }
        LeadNote rebuilt;
        rebuilt.start = start;
        rebuilt.length = toLength(end - start);
        rebuilt.note = note;
        // A median of 60.3 gives note 60 and +30 cents.
        rebuilt.cents = 100.0f * (m - static_cast<float>(note));
        rebuilt.velocity = head.velocity;
        rebuilt.vibratoRate = head.vibratoRate;
        rebuilt.vibratoDepth = head.vibratoDepth;
        rebuilt.syllable = head.syllable;
        rebuilt.continuation = s > 0 ? 1 : head.continuation;
        out.push_back(rebuilt);
    }
    return true;
}

} // namespace

// Groups linked notes into runs, then replaces each run that looks like split vibrato and copies
// the others unchanged. Each note belongs to exactly one run, so the output keeps the order of the
// input.
void resegmentVibrato(PhonemeTimeline& t) {
    if (t.notes.size() < 3 || t.hop <= 0)
        return;
    const i64 minNote = samplesIn(0.07, t.sampleRate);
    const i64 longNote = samplesIn(0.16, t.sampleRate);
    const double framesPerSecond = t.sampleRate / t.hop;
    // The window is about 0.22 s, longer than one cycle of a 5 Hz vibrato, so the median tends to
    // settle near the sung pitch. At 250 frames per second it is 55 frames and the step is 15;
    // setting the lowest bit makes the window odd and therefore centred.
    const int window = static_cast<int>(std::max<long>(3, std::lround(0.22 * framesPerSecond))) | 1;
    const int step = static_cast<int>(std::max<long>(2, std::lround(0.06 * framesPerSecond)));

    const std::vector<LeadNote>& notes = t.notes;
    std::vector<LeadNote> out;
    out.reserve(notes.size());
    std::size_t i = 0;
    while (i < notes.size()) {
        std::size_t j = i + 1;
        while (j < notes.size()) {
            const LeadNote& previous = notes[j - 1];
            const LeadNote& next = notes[j];
            // Two neighbouring notes of 160 ms or more are treated as melody and end the run, even
            // when they are linked.
            const bool bothLong = next.length >= longNote && previous.length >= longNote;
            if (!next.continuation || next.start - endOf(previous) >= minNote || bothLong)
                break;
            ++j;
        }
        const VibratoRun run{i, j};
        if (!looksLikeSplitVibrato(notes, run, longNote) || !rebuildRun(t, run, window, step, out))
            out.insert(out.end(), notes.begin() + static_cast<std::ptrdiff_t>(i),
                       notes.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    t.notes = std::move(out);
}

// Events can arrive out of time order. A vowel after a voiced stop is dated three frames past it,
// so a stop at frame 100 puts the vowel at 103, while the next segment may start at 102 and be
// sent later.
void orderEvents(PhonemeTimeline& t) {
    std::vector<PhonemeEvent>& events = t.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const PhonemeEvent& a, const PhonemeEvent& b) { return a.start < b.start; });
    // A silence is added when nothing starts at sample 0, so the list is never empty and its first
    // event sits at the start or before it.
    if (events.empty() || events.front().start > 0) {
        PhonemeEvent silence;
        silence.index = -1;
        setPhoneme(silence, Phoneme::SIL);
        silence.start = 0;
        silence.length = 0;
        silence.strength = 0.0f;
        silence.confidence = 1.0f;
        silence.f1 = silence.f2 = silence.f3 = 0.0f;
        silence.syllable = silence.phrase = -1;
        events.insert(events.begin(), silence);
    }
    // Of events sharing a start only the one emitted last survives.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The stable sort kept the order of arrival among equal starts, so overwriting leaves the
        // latest.
        if (kept > 0 && events[kept - 1].start == events[i].start)
            events[kept - 1] = events[i];
        else
            events[kept++] = events[i];
    }
    events.resize(kept);
    t.rebuildStructure();
}

// Rereads fricatives of up to 50 ms as stops where the neighbours allow it, and merges runs of
// tiny ones. Merged events are only flagged during the loop, so that indices stay valid, and are
// taken out afterwards.
void stopsFromShortFricatives(PhonemeTimeline& t) {
    std::vector<PhonemeEvent>& events = t.events;
    if (events.empty())
        return;
    const i64 shortest = samplesIn(0.05, t.sampleRate);
    const i64 tiny = samplesIn(0.03, t.sampleRate);
    auto isShortFricative = [&](const PhonemeEvent& e) {
        return isFricativeClass(e.phonemeClass) && e.length <= shortest;
    };

    std::vector<char> removed(events.size(), 0);
    // The first event has no predecessor to test, so its length and class alone decide.
    if (isShortFricative(events[0]))
        setPhoneme(events[0], stopFor(events[0].phoneme, events[0].phonemeClass == PhonemeClass::VoicedFricative));

    for (std::size_t i = 1; i < events.size(); ++i) {
        PhonemeEvent& e = events[i];
        if (!isShortFricative(e))
            continue;
        // The event before is the nearest one still standing, so a run of short fricatives gathers into its
        // first member while that stays within 30 ms.
        std::size_t p = i - 1;
        while (p > 0 && removed[p])
            --p;
        PhonemeEvent& before = events[p];
        const PhonemeEvent* after = i + 1 < events.size() ? &events[i + 1] : nullptr;
        // For example, after a vowel a 20 ms S followed by a 25 ms SH becomes one S of 45 ms; a
        // third short fricative finds 45 ms, over the limit, and is judged by itself.
        if (isFricativeClass(before.phonemeClass) && before.length <= tiny) {
            before.length = toLength(static_cast<i64>(before.length) + e.length);
            removed[i] = 1;
            continue;
        }
        const bool beforeIsSilence = before.phonemeClass == PhonemeClass::Silence;
        const bool afterVoiced = after != nullptr && phonemeInfo(after->phoneme).voiced;
        // A short fricative that neither follows silence nor leads into a voiced sound stays a
        // fricative, as at the end of a word.
        if (!beforeIsSilence && !afterVoiced)
            continue;
        // Between two vowels, a 20 ms S becomes D but a 40 ms S becomes T. After silence an
        // unvoiced fricative gives an unvoiced stop at either length.
        const bool voiced = e.phonemeClass == PhonemeClass::VoicedFricative ||
                            (e.length < tiny && afterVoiced && !beforeIsSilence);
        setPhoneme(e, stopFor(e.phoneme, voiced));
    }

    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (!removed[i])
            events[kept++] = events[i];
    events.resize(kept);
    t.rebuildStructure();
}

// Treats a nasal under 30 ms between silence and a vowel as the beginning of that vowel.
void vowelsFromSoftOnsets(PhonemeTimeline& t) {
    std::vector<PhonemeEvent>& events = t.events;
    const i64 tiny = samplesIn(0.03, t.sampleRate);
    bool changed = false;
    // Adding to i rather than subtracting from the size keeps the unsigned bound right for an
    // empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        PhonemeEvent& nasal = events[i];
        PhonemeEvent& vowel = events[i + 1];
        const PhonemeClass next = vowel.phonemeClass;
        if (nasal.phonemeClass != PhonemeClass::Nasal || nasal.length >= tiny ||
            events[i - 1].phonemeClass != PhonemeClass::Silence ||
            (next != PhonemeClass::Vowel && next != PhonemeClass::Diphthong))
            continue;
        // The vowel takes the nasal's place and time; the nasal is left to be dropped.
        vowel.length = toLength(endOf(vowel) - nasal.start);
        vowel.start = nasal.start;
        nasal.length = -1;
        changed = true;
    }
    if (!changed)
        return;
    // The negative length set above is the removal mark.
    std::erase_if(events, [](const PhonemeEvent& e) { return e.length < 0; });
    t.rebuildStructure();
}

// Replaces the segmenter's single-frame vowel guess by a vote over the frames of the event. A
// vowel too short to cover a frame keeps its old label.
void relabelVowels(PhonemeTimeline& t) {
    const i64 diphthongLength = samplesIn(0.12, t.sampleRate);
    for (PhonemeEvent& e : t.events) {
        if (e.phonemeClass != PhonemeClass::Vowel && e.phonemeClass != PhonemeClass::Diphthong)
            continue;
        const FrameSpan span = framesOf(t, e.start, endOf(e));
        const std::size_t n = span.size();
        if (n == 0)
            continue;

        double whole[kVowelTracts] = {}, onset[kVowelTracts] = {}, offset[kVowelTracts] = {};
        double f1 = 0.0, f2 = 0.0, f3 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const ArticFrame& f = t.frames[span.first + i];
            const double pos = static_cast<double>(i) / static_cast<double>(n);
            for (int j = 0; j < 3; ++j) {
                const int tract = f.vowelTract[static_cast<std::size_t>(j)];
                // Skips an id outside the table, which would otherwise index past the score
                // arrays.
                if (tract >= kVowelTracts)
                    continue;
                const double w = f.vowelWeight[static_cast<std::size_t>(j)];
                // Louder frames count more, and the added 0.2 lets silent ones still vote.
                whole[tract] += w * (f.loudness + 0.2);
                // The start and end are scored apart, leaving out the middle. With 50 frames,
                // frames 0 to 19 count as the onset and 36 to 49 as the offset.
                if (pos < 0.4)
                    onset[tract] += w;
                if (pos > 0.7)
                    offset[tract] += w;
            }
            f1 += f.f1;
            f2 += f.f2;
            f3 += f.f3;
        }

        const int winner = bestOf(whole, kVowelTracts);
        const int first = bestOf(onset, kVowelTracts);
        const int last = bestOf(offset, kVowelTracts);
        Phoneme p = tractTargetPhoneme(winner);
        // A glide needs different winners at its two ends and more than 120 ms, 5760 samples at
        // 48000 Hz. If no pair below matches, the overall winner stands.
        if (first != last && e.length > diphthongLength) {
            const bool openStart = first <= 2;           // AA, AE, AH
            const bool frontEnd = last == 6 || last == 7;  // IH, IY
            const bool backEnd = last >= 8;                // OW, UH, UW
            if (openStart && frontEnd)
                p = Phoneme::AY;
            else if (openStart && backEnd)
                p = Phoneme::AW;
            else if (first == 4 && frontEnd)
                p = Phoneme::EY;
            else if ((first == 3 || first == 8) && frontEnd)
                p = Phoneme::OY;
        }
        setPhoneme(e, p);
        const auto count = static_cast<double>(n);
        e.f1 = static_cast<float>(f1 / count);
        e.f2 = static_cast<float>(f2 / count);
        e.f3 = static_cast<float>(f3 / count);
        double sum = 0.0;
        for (double s : whole)
            sum += s;
        // The winner's share of the total score: 6 out of 8 gives 0.75, and no votes at all give
        // 0.
        e.confidence = sum > 0.0 ? static_cast<float>(whole[winner] / sum) : 0.0f;
    }
    t.rebuildStructure();
}

// Sets cents and velocity from the voiced frames each note covers. A note without any keeps the
// values it came with.
void measureNotes(PhonemeTimeline& t) {
    for (LeadNote& note : t.notes) {
        const FrameSpan span = framesOf(t, note.start, endOf(note));
        int voiced = 0, vibrato = 0;
        double cents = 0.0, loudness = 0.0, rate = 0.0, depth = 0.0;
        for (std::size_t k = span.first; k < span.last; ++k) {
            const ArticFrame& f = t.frames[k];
            // The negated test skips NaN pitches together with unvoiced frames.
            if (!(f.f0 > 0.0f))
                continue;
            ++voiced;
            cents += 100.0 * (static_cast<double>(fractionalMidi(f.f0)) - note.note);
            loudness += f.loudness;
            if (f.vibratoRate > 0.0f && f.vibratoDepth > 3.0f) {
                ++vibrato;
                rate += f.vibratoRate;
                depth += f.vibratoDepth;
            }
        }
        if (voiced == 0)
            continue;
        note.cents = static_cast<float>(cents / voiced);
        note.velocity = static_cast<float>(loudness / voiced);
        // More than a quarter of the voiced frames must show vibrato, with the quarter rounded
        // down: 50 voiced frames need 13. The averages divide by the vibrato frames alone, so the
        // steady part of a note does not dilute them.
        if (vibrato > voiced / 4) {
            note.vibratoRate = static_cast<float>(rate / vibrato);
            note.vibratoDepth = static_cast<float>(depth / vibrato);
        }
    }
}

} // namespace analysis_cleanup

} // namespace quillmora
