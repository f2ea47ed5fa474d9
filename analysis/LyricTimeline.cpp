// Timelines from typed lyrics: laid out on a fixed grid, or laid onto the syllables of an analysed take.

#include "analysis/LyricParser.h"
#include "analysis/PhonemeTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmora {

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;

// Integer part of a sample count, kept inside the range of an event length (nothing negative, NaN as 0), so
// that a nonsensical rate or slot cannot overflow the conversion.
i32 samplesOf(double v) noexcept {
    if (!(v > 0.0))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<i32>::max()))
        return std::numeric_limits<i32>::max();
    return static_cast<i32>(v);
}

bool isStopOrAffricate(Phoneme p) noexcept {
    const int cls = static_cast<int>(phonemeInfo(p).phonemeClass);
    return cls == 9 || cls == 10 || cls == 11;
}

PhonemeEvent typedEvent(Phoneme p, i64 start, i32 length, SyllableRole role, float strength) {
    PhonemeEvent e;
    e.index = -1;
    e.phoneme = p;
    e.phonemeClass = phonemeInfo(p).phonemeClass;
    e.role = role;
    e.locked = 1;
    e.start = start;
    e.length = length;
    e.strength = strength;
    e.confidence = 1.0f;
    return e;
}

// Fixed-grid layout of one lyric text.
class GridWriter {
public:
    GridWriter(PhonemeTimeline& tl, double rate, double secondsPerSyllable)
        : tl_(tl), rate_(rate), lead_(samplesOf(0.06 * rate)), slot_(samplesOf(secondsPerSyllable * rate)),
          closure_(samplesOf(0.03 * rate)), budget_(0.6f * static_cast<float>(slot_)) {}

    i32 lead() const noexcept { return lead_; }

    void emit(Phoneme p, i32 length, SyllableRole role = SyllableRole::None) {
        tl_.events.push_back(typedEvent(p, t_, length, role, kStrength));
        t_ += length;
    }

    void syllable(const LyricSyllable& s, int note) {
        i64 need = 0;
        for (const auto* list : {&s.onset, &s.coda})
            for (Phoneme c : *list)
                need += i64{baseLength(c)} + (isStopOrAffricate(c) ? i64{closure_} : 0);
        scale_ = 1.0f;
        if (need > samplesOf(budget_))
            scale_ = budget_ / static_cast<float>(need);
        const i32 vowelLength = std::max(lead_, slot_ - samplesOf(static_cast<float>(need) * scale_));

        consonants(s.onset);
        LeadNote n;
        n.start = t_;
        n.length = vowelLength;
        n.note = note;
        n.cents = 0.0f;
        n.velocity = 0.8f;
        n.syllable = -1;
        n.continuation = 0;
        tl_.notes.push_back(n);
        emit(s.nucleus, vowelLength, SyllableRole::Nucleus);
        consonants(s.coda);
    }

    i64 position() const noexcept { return t_; }

private:
    static constexpr float kStrength = 0.8f;

    // Three quarters of the phoneme's default duration.
    i32 baseLength(Phoneme p) const noexcept {
        const float ms = phonemeInfo(p).durationMs * 0.75f;
        return samplesOf(static_cast<double>(ms) * 0.001 * rate_);
    }

    void consonants(const std::vector<Phoneme>& list) {
        for (Phoneme c : list) {
            if (isStopOrAffricate(c))
                emit(Phoneme::SIL, samplesOf(scale_ * static_cast<float>(closure_)));
            emit(c, samplesOf(static_cast<float>(baseLength(c)) * scale_));
        }
    }

    PhonemeTimeline& tl_;
    double rate_;
    i32 lead_, slot_, closure_;
    float budget_;
    float scale_ = 1.0f;
    i64 t_ = 0;
};

// A typed consonant laid between two events (either may be missing), taking its time from a neighbour: the end
// of a preceding silence or vowel, else the start of the event it lands on, else nothing. The neighbour that
// gives time is shortened.
PhonemeEvent layConsonant(PhonemeEvent* before, PhonemeEvent* at, Phoneme p, i32 msLen) {
    const i64 want = static_cast<i64>(static_cast<double>(phonemeInfo(p).durationMs) * 0.8) * msLen;
    PhonemeEvent e = typedEvent(p, 0, 0, SyllableRole::None, 0.7f);

    bool placed = false;
    if (before != nullptr) {
        const int cls = static_cast<int>(phonemeInfo(before->phoneme).phonemeClass);
        if (cls == 0 || cls == 2 || cls == 3) {
            const float share = cls == 0 ? 0.85f : 0.35f;
            const i64 d = std::min<i64>(want, samplesOf(static_cast<float>(before->length) * share));
            if (d >= 32) {
                before->length -= static_cast<i32>(d);
                e.start = addSamples(before->start, before->length);
                e.length = static_cast<i32>(d);
                placed = true;
            }
        }
    }
    if (!placed && at != nullptr) {
        const i64 d = std::min<i64>(want, samplesOf(static_cast<float>(at->length) * 0.35f));
        e.start = at->start;
        if (d >= 32) {
            e.length = static_cast<i32>(d);
            at->start = addSamples(at->start, d);
            at->length -= static_cast<i32>(d);
        }
    } else if (!placed) {
        // Past the last event, which is the one before.
        e.start = before == nullptr ? 0 : addSamples(before->start, before->length);
    }
    return e;
}

void retype(PhonemeEvent& e, Phoneme p) {
    e.phoneme = p;
    e.phonemeClass = phonemeInfo(p).phonemeClass;
    e.locked = 1;
    e.confidence = 1.0f;
}

// Pairs typed phonemes with events from the right (last with last); returns how many were paired.
std::size_t retypeFromRight(std::vector<PhonemeEvent>& events, const std::vector<i32>& targets,
                            const std::vector<Phoneme>& typed) {
    const std::size_t m = std::min(targets.size(), typed.size());
    for (std::size_t j = 1; j <= m; ++j)
        retype(events[static_cast<std::size_t>(targets[targets.size() - j])], typed[typed.size() - j]);
    return m;
}

std::vector<i32> eventsOf(const std::vector<ConsonantSegment>& segments) {
    std::vector<i32> out;
    for (const ConsonantSegment& s : segments)
        out.push_back(s.event);
    return out;
}

} // namespace

PhonemeTimeline PhonemeTimeline::fromLyrics(const std::string& text, double rate, double secondsPerSyllable,
                                            int note) {
    PhonemeTimeline tl;
    tl.sampleRate = rate;
    tl.hop = std::max(16, samplesOf(std::round(0.004 * rate)));
    tl.lyrics = text;
    const std::vector<LyricSyllable> typed = LyricParser::parse(text);

    GridWriter grid(tl, rate, secondsPerSyllable);
    const i32 phrasePause = samplesOf(0.35 * rate);
    const i32 tail = samplesOf(0.3 * rate);

    grid.emit(Phoneme::SIL, grid.lead());
    for (const LyricSyllable& s : typed) {
        grid.syllable(s, note);
        if (s.phraseEnd)
            grid.emit(Phoneme::SIL, phrasePause);
    }
    tl.totalSamples = grid.position() + tail;
    grid.emit(Phoneme::SIL, tail);

    tl.rebuildStructure();
    tl.synthesizeFramesFromEvents();
    for (std::size_t k = 0; k < std::min(typed.size(), tl.syllables.size()); ++k)
        tl.syllables[k].text = typed[k].text;
    return tl;
}

int PhonemeTimeline::applyLyrics(const std::string& text) {
    lyrics = text;
    const std::vector<LyricSyllable> typed = LyricParser::parse(text);
    rebuildStructure();
    const std::size_t n = std::min(syllables.size(), typed.size());
    // Walking backwards, every event index of the syllables still to come stays valid. Missing consonants are
    // not inserted one by one (each insertion would move every later event): they are laid before the event
    // they precede in the events as analysed (slot events.size() is after the last one) and merged in at the
    // end, with the same neighbours giving them their time as if they had been inserted in turn.
    const std::vector<Syllable> analysed(syllables.begin(), syllables.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::vector<PhonemeEvent>> laid(events.size() + 1);
    const auto original = [this](std::size_t x) { return x < events.size() ? &events[x] : nullptr; };
    const i32 msLen = samplesOf(0.001 * sampleRate);
    const i64 borrowReach = samplesOf(0.02 * sampleRate);

    for (std::size_t k = n; k-- > 0;) {
        const Syllable& s = analysed[k];
        const LyricSyllable& t = typed[k];
        if (s.nucleus.event < 0)
            continue;
        const auto nucleus = static_cast<std::size_t>(s.nucleus.event);

        // A singer who ran a coda into the next syllable's onset: its surplus onset consonants are this coda.
        std::vector<i32> coda = eventsOf(s.coda);
        if (coda.empty() && k + 1 < n) {
            const Syllable& next = analysed[k + 1];
            const std::size_t typedOnset = typed[k + 1].onset.size();
            const i64 nucleusEnd = addSamples(s.nucleus.start, s.nucleus.length);
            if (next.onset.size() > typedOnset && next.onset.front().start <= addSamples(nucleusEnd, borrowReach)) {
                for (std::size_t j = 0; j < next.onset.size() - typedOnset; ++j)
                    coda.push_back(next.onset[j].event);
            }
        }

        const std::size_t m = retypeFromRight(events, coda, t.coda);
        // Right after the nucleus, ahead of what the next syllable laid there.
        std::vector<PhonemeEvent>& afterNucleus = laid[nucleus + 1];
        PhonemeEvent* previous = &events[nucleus];
        for (std::size_t j = 0; j + m < t.coda.size(); ++j) {
            PhonemeEvent* at = j < afterNucleus.size() ? &afterNucleus[j] : original(nucleus + 1);
            const PhonemeEvent e = layConsonant(previous, at, t.coda[j], msLen);
            afterNucleus.insert(afterNucleus.begin() + static_cast<std::ptrdiff_t>(j), e);
            previous = &afterNucleus[j];
        }

        PhonemeEvent& v = events[nucleus];
        retype(v, t.nucleus);
        v.role = SyllableRole::Nucleus;

        const std::size_t m2 = retypeFromRight(events, eventsOf(s.onset), t.onset);
        // Before the first onset consonant (or the nucleus), in typed order.
        const std::size_t first = s.onset.empty() ? nucleus : static_cast<std::size_t>(s.onset.front().event);
        std::vector<PhonemeEvent>& beforeFirst = laid[first];
        for (std::size_t j = 0; j + m2 < t.onset.size(); ++j) {
            PhonemeEvent* before = !beforeFirst.empty() ? &beforeFirst.back() : original(first - 1);
            beforeFirst.push_back(layConsonant(before, &events[first], t.onset[j], msLen));
        }
    }

    std::size_t added = 0;
    for (const std::vector<PhonemeEvent>& l : laid)
        added += l.size();
    if (added > 0) {
        std::vector<PhonemeEvent> merged;
        merged.reserve(events.size() + added);
        for (std::size_t x = 0; x <= events.size(); ++x) {
            merged.insert(merged.end(), laid[x].begin(), laid[x].end());
            if (x < events.size())
                merged.push_back(events[x]);
        }
        events = std::move(merged);
    }

    rebuildStructure();
    for (std::size_t k = 0; k < std::min(n, syllables.size()); ++k)
        syllables[k].text = typed[k].text;
    refreshFramesFromEvents();
    return static_cast<int>(n);
}

} // namespace quillmora
