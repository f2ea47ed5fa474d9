#include "analysis/PhonemeTimeline.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <limits>

namespace quillmora {

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;

// Saturating arithmetic: restored text may carry any 64-bit start, and a damaged take must not overflow.
i64 satAdd(i64 a, i64 b) noexcept {
    i64 r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
    return r;
}

i64 satSub(i64 a, i64 b) noexcept {
    i64 r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
    return r;
}

i32 toLength(i64 v) noexcept {
    return static_cast<i32>(std::clamp<i64>(v, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
}

// Integer part of seconds x rate, kept finite for any rate.
i64 samplesIn(double seconds, double sampleRate) noexcept {
    const double v = seconds * sampleRate;
    if (!(v > 0.0))
        return 0;
    if (v >= 9.0e18)
        return std::numeric_limits<i64>::max();
    return static_cast<i64>(v);
}

bool isStopLike(int cls) noexcept { return cls == 9 || cls == 10 || cls == 11; }

ConsonantSegment segmentOf(const PhonemeEvent& e) noexcept {
    ConsonantSegment s;
    s.event = e.index;
    s.phoneme = e.phoneme;
    s.start = e.start;
    s.length = e.length;
    s.voiced = phonemeInfo(e.phoneme).voiced;
    return s;
}

// Distance from a note start to a syllable: before it, inside its nucleus (0), or after the nucleus.
i64 noteDistance(i64 noteStart, i64 syllableStart, i64 nucleusEnd) noexcept {
    if (noteStart < syllableStart)
        return satSub(syllableStart, noteStart);
    if (noteStart < nucleusEnd)
        return 0;
    return satAdd(satSub(noteStart, nucleusEnd), 1);
}

// Nearest syllable for every note, the first one on ties. With syllable starts and nucleus ends both in
// time order (every real take) the nearest one is found by binary search; otherwise every syllable is tried.
std::vector<i32> nearestSyllables(const std::vector<LeadNote>& notes, const std::vector<Syllable>& syllables) {
    const std::size_t n = syllables.size();
    std::vector<i64> starts(n), ends(n);
    bool ordered = true;
    for (std::size_t j = 0; j < n; ++j) {
        starts[j] = syllables[j].start;
        ends[j] = satAdd(syllables[j].nucleus.start, syllables[j].nucleus.length);
        if (j > 0 && (starts[j] < starts[j - 1] || ends[j] < ends[j - 1]))
            ordered = false;
    }
    std::vector<i32> result(notes.size(), -1);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const i64 s = notes[i].start;
        if (!ordered) {
            i64 best = std::numeric_limits<i64>::max();
            for (std::size_t j = 0; j < n; ++j) {
                const i64 d = noteDistance(s, starts[j], ends[j]);
                if (result[i] < 0 || d < best) {
                    best = d;
                    result[i] = static_cast<i32>(j);
                }
            }
            continue;
        }
        // Syllables [0, p) start at or before the note; their distance never grows with j.
        const std::size_t p = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin());
        std::size_t pick = p;
        if (p > 0) {
            const i64 prefixBest = noteDistance(s, starts[p - 1], ends[p - 1]);
            std::size_t first;
            if (prefixBest == 0)
                first = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), s) - ends.begin());
            else
                first = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), ends[p - 1]) - ends.begin());
            if (p == n || prefixBest <= noteDistance(s, starts[p], ends[p]))
                pick = first;
        }
        result[i] = static_cast<i32>(pick);
    }
    return result;
}

// The stored frame image: every field in record order, little-endian, whatever the in-memory layout.
template <typename Frame, typename Visit>
void forEachStoredField(Frame& f, Visit&& visit) {
    visit(f.f0);
    visit(f.clarity);
    visit(f.rms);
    visit(f.loudness);
    visit(f.cents);
    visit(f.f1);
    visit(f.f2);
    visit(f.f3);
    for (auto& w : f.vowelWeight)
        visit(w);
    for (auto& t : f.vowelTract)
        visit(t);
    visit(f.phoneme);
    visit(f.sBand);
    visit(f.shBand);
    visit(f.vibratoRate);
    visit(f.vibratoDepth);
    visit(f.note);
    visit(f.tuning);
    visit(f.event);
}

template <typename T>
using StoredBits = std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                      std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>;

} // namespace

void writeArticFrame(const ArticFrame& frame, std::uint8_t* out) noexcept {
    forEachStoredField(frame, [&out](const auto& field) {
        using U = StoredBits<std::remove_cvref_t<decltype(field)>>;
        const U bits = std::bit_cast<U>(field);
        for (std::size_t b = 0; b < sizeof(U); ++b)
            *out++ = static_cast<std::uint8_t>(bits >> (8 * b));
    });
}

ArticFrame readArticFrame(const std::uint8_t* in) noexcept {
    ArticFrame frame;
    forEachStoredField(frame, [&in](auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        using U = StoredBits<T>;
        U bits = 0;
        for (std::size_t b = 0; b < sizeof(U); ++b)
            bits = static_cast<U>(bits | (static_cast<U>(*in++) << (8 * b)));
        field = std::bit_cast<T>(bits);
    });
    return frame;
}

std::vector<std::uint8_t> PhonemeTimeline::frameImage() const {
    std::vector<std::uint8_t> bytes(frames.size() * kArticFrameBytes);
    for (std::size_t k = 0; k < frames.size(); ++k)
        writeArticFrame(frames[k], bytes.data() + k * kArticFrameBytes);
    return bytes;
}

bool PhonemeTimeline::setFrameImage(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr || size == 0 || size % kArticFrameBytes != 0)
        return false;
    const std::size_t count = size / kArticFrameBytes;
    std::vector<ArticFrame> restored(count);
    for (std::size_t k = 0; k < count; ++k)
        restored[k] = readArticFrame(bytes + k * kArticFrameBytes);
    frames = std::move(restored);
    return true;
}

bool PhonemeTimeline::isServableHeader(double rate, std::int32_t hopSamples, std::int64_t total) noexcept {
    if (!(rate > 0.0 && rate <= kMaxSampleRate) || hopSamples <= 0 || total < 0)
        return false;
    if (static_cast<double>(total) > kMaxSeconds * rate)
        return false;
    const i64 h = hopSamples < 2 ? 1 : hopSamples;
    return total / h < kMaxFrames;
}

void PhonemeTimeline::rebuildStructure() {
    syllables.clear();
    phrases.clear();

    const i64 tClose = samplesIn(0.12, sampleRate);
    const i64 tPhrase = samplesIn(0.25, sampleRate);
    const std::size_t n = events.size();

    for (std::size_t i = 0; i < n; ++i) {
        PhonemeEvent& e = events[i];
        e.index = static_cast<i32>(i);
        e.phonemeClass = phonemeInfo(e.phoneme).phonemeClass;
        if (i + 1 < n) {
            const i64 d = satSub(events[i + 1].start, e.start);
            e.length = d > 0 ? toLength(d) : 0;
        } else {
            const i64 d = satSub(totalSamples, e.start);
            if (d > 0)
                e.length = toLength(d);
        }
        if (!(e.locked && e.role == SyllableRole::Nucleus))
            e.role = SyllableRole::None;
        e.syllable = -1;
        e.phrase = -1;
    }

    i32 current = -1;
    std::vector<i32> onsetList, codaList;
    bool newPhrase = true;
    bool breathSeen = false;
    std::vector<std::uint8_t> startsPhrase, followsBreath; // recorded per syllable

    auto addCoda = [&](i32 syllable, i32 eventIndex) {
        PhonemeEvent& e = events[static_cast<std::size_t>(eventIndex)];
        e.role = SyllableRole::Coda;
        e.syllable = syllable;
        syllables[static_cast<std::size_t>(syllable)].coda.push_back(segmentOf(e));
    };
    auto flush = [&] {
        if (current < 0)
            return;
        for (i32 idx : codaList)
            addCoda(current, idx);
        codaList.clear();
        current = -1;
    };

    for (std::size_t i = 0; i < n; ++i) {
        PhonemeEvent& e = events[i];
        const int cls = static_cast<int>(e.phonemeClass);
        const PhonemeInfo& info = phonemeInfo(e.phoneme);
        if (cls == 1) {
            breathSeen = true;
            flush();
            newPhrase = true;
            continue;
        }
        if (cls == 0) {
            if (e.length < tClose && i + 1 < n && isStopLike(static_cast<int>(events[i + 1].phonemeClass)))
                continue; // a stop closure, not a pause
            flush();
            if (e.length >= tPhrase)
                newPhrase = true;
            continue;
        }
        const bool nucleus = cls == 2 || cls == 3 || (e.locked && e.role == SyllableRole::Nucleus && info.tract >= 0);
        if (!nucleus) {
            (current < 0 ? onsetList : codaList).push_back(static_cast<i32>(i));
            continue;
        }

        std::vector<i32> candidates = onsetList;
        if (current >= 0) {
            std::size_t from = 0;
            if (codaList.size() >= 2) {
                addCoda(current, codaList[0]);
                from = 1;
            }
            candidates.insert(candidates.end(), codaList.begin() + static_cast<std::ptrdiff_t>(from), codaList.end());
            codaList.clear();
            current = -1;
        }

        Syllable syl;
        syl.index = static_cast<i32>(syllables.size());
        for (i32 idx : candidates) {
            PhonemeEvent& c = events[static_cast<std::size_t>(idx)];
            c.role = SyllableRole::Onset;
            c.syllable = syl.index;
            syl.onset.push_back(segmentOf(c));
        }
        syl.nucleus.event = e.index;
        syl.nucleus.phoneme = e.phoneme;
        syl.nucleus.start = e.start;
        syl.nucleus.length = e.length;
        syl.nucleus.tract = info.tract >= 0 ? info.tract : 2;
        syl.nucleus.tract2 = info.tract2;
        e.role = SyllableRole::Nucleus;
        e.syllable = syl.index;

        syllables.push_back(std::move(syl));
        startsPhrase.push_back(newPhrase ? 1 : 0);
        followsBreath.push_back(breathSeen ? 1 : 0);
        current = static_cast<i32>(syllables.size()) - 1;
        newPhrase = false;
        breathSeen = false;
        onsetList.clear();
    }

    flush();
    if (!onsetList.empty() && !syllables.empty()) {
        const i32 last = static_cast<i32>(syllables.size()) - 1;
        for (i32 idx : onsetList)
            addCoda(last, idx);
    }

    for (Syllable& s : syllables) {
        s.start = s.onset.empty() ? s.nucleus.start : s.onset.front().start;
        s.end = s.coda.empty() ? satAdd(s.nucleus.start, s.nucleus.length)
                               : satAdd(s.coda.back().start, s.coda.back().length);
        s.firstNote = -1;
        s.noteCount = 0;
    }

    if (syllables.empty()) {
        for (LeadNote& note : notes)
            note.syllable = -1;
    } else {
        const std::vector<i32> nearest = nearestSyllables(notes, syllables);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            Syllable& s = syllables[static_cast<std::size_t>(nearest[i])];
            notes[i].syllable = nearest[i];
            if (s.firstNote == -1)
                s.firstNote = static_cast<i32>(i);
            notes[i].continuation = s.noteCount > 0 ? 1 : 0;
            ++s.noteCount;
        }
    }

    for (std::size_t j = 0; j < syllables.size(); ++j) {
        Syllable& s = syllables[j];
        if (phrases.empty() || startsPhrase[j]) {
            LyricPhrase p;
            p.index = static_cast<i32>(phrases.size());
            p.start = s.start;
            p.end = 0;
            p.firstSyllable = static_cast<i32>(j);
            p.syllableCount = 0;
            p.afterBreath = followsBreath[j];
            phrases.push_back(p);
        }
        LyricPhrase& p = phrases.back();
        ++p.syllableCount;
        p.end = s.end;
        s.phrase = p.index;
    }

    for (PhonemeEvent& e : events)
        if (e.syllable >= 0)
            e.phrase = syllables[static_cast<std::size_t>(e.syllable)].phrase;
}

} // namespace quillmora
