#include "analysis/PhonemeTimeline.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <queue>
#include <type_traits>
#include <limits>

namespace quillmora {

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;

i64 satAdd(i64 a, i64 b) noexcept { return addSamples(a, b); }
i64 satSub(i64 a, i64 b) noexcept { return subtractSamples(a, b); }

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

// Nearest syllable for every note: the smallest distance d from the note's start s to syllable j, the first
// syllable on ties, where d = start_j - s before the syllable, 0 from its start until its nucleus ends, and
// s - nucleusEnd_j + 1 after that. Syllables need not be in time order (restored text can hold anything), so
// the notes are swept in time order against three kinds of syllable, each answered by an ordered structure:
// those still ahead (the nearest start wins), those holding s (the lowest index wins) and those passed (the
// latest nucleus end wins). n log n in notes plus syllables; distances are compared without overflow.
std::vector<i32> nearestSyllables(const std::vector<LeadNote>& notes, const std::vector<Syllable>& syllables) {
    const std::size_t n = syllables.size();
    std::vector<i64> starts(n), ends(n);
    for (std::size_t j = 0; j < n; ++j) {
        starts[j] = syllables[j].start;
        ends[j] = satAdd(syllables[j].nucleus.start, syllables[j].nucleus.length);
    }
    const auto ordered = [](const std::vector<i64>& key) {
        std::vector<i32> order(key.size());
        for (std::size_t j = 0; j < order.size(); ++j)
            order[j] = static_cast<i32>(j);
        std::stable_sort(order.begin(), order.end(), [&key](i32 a, i32 b) {
            return key[static_cast<std::size_t>(a)] < key[static_cast<std::size_t>(b)];
        });
        return order;
    };
    // By start (a syllable is reached when its start is at or before s) and by the sample from which it lies
    // behind s (both its start and its nucleus end at or before s). Equal keys keep index order.
    const std::vector<i32> byStart = ordered(starts);
    std::vector<i64> passedFrom(n);
    for (std::size_t j = 0; j < n; ++j)
        passedFrom[j] = std::max(starts[j], ends[j]);
    const std::vector<i32> byPassed = ordered(passedFrom);

    std::vector<i32> noteOrder(notes.size());
    for (std::size_t i = 0; i < noteOrder.size(); ++i)
        noteOrder[i] = static_cast<i32>(i);
    std::stable_sort(noteOrder.begin(), noteOrder.end(), [&notes](i32 a, i32 b) {
        return notes[static_cast<std::size_t>(a)].start < notes[static_cast<std::size_t>(b)].start;
    });

    // Syllables reached whose nucleus may still be sounding, lowest index on top; those whose nucleus has
    // ended by s are dropped when they come to the top (s only grows).
    std::priority_queue<i32, std::vector<i32>, std::greater<i32>> holding;
    std::size_t reached = 0;
    std::size_t passed = 0;
    i32 latest = -1; // passed syllable with the latest nucleus end, lowest index among equal ends

    std::vector<i32> result(notes.size(), -1);
    for (const i32 noteIndex : noteOrder) {
        const i64 s = notes[static_cast<std::size_t>(noteIndex)].start;
        for (; reached < n && starts[static_cast<std::size_t>(byStart[reached])] <= s; ++reached) {
            const i32 j = byStart[reached];
            if (ends[static_cast<std::size_t>(j)] > starts[static_cast<std::size_t>(j)])
                holding.push(j);
        }
        for (; passed < n && passedFrom[static_cast<std::size_t>(byPassed[passed])] <= s; ++passed) {
            const i32 j = byPassed[passed];
            const i64 e = ends[static_cast<std::size_t>(j)];
            if (latest < 0 || e > ends[static_cast<std::size_t>(latest)] ||
                (e == ends[static_cast<std::size_t>(latest)] && j < latest))
                latest = j;
        }
        while (!holding.empty() && ends[static_cast<std::size_t>(holding.top())] <= s)
            holding.pop();

        i32 pick = -1;
        if (!holding.empty()) {
            pick = holding.top(); // distance 0
        } else {
            // The nearest syllable ahead is the first not yet reached; compare it with the latest passed one.
            // Both distances are positive; as unsigned differences they are exact.
            const i32 ahead = reached < n ? byStart[reached] : -1;
            if (ahead < 0) {
                pick = latest;
            } else if (latest < 0) {
                pick = ahead;
            } else {
                const std::uint64_t toAhead = static_cast<std::uint64_t>(starts[static_cast<std::size_t>(ahead)]) -
                                              static_cast<std::uint64_t>(s);
                const std::uint64_t sinceEnd = static_cast<std::uint64_t>(s) -
                                               static_cast<std::uint64_t>(ends[static_cast<std::size_t>(latest)]);
                // The distance behind is sinceEnd + 1, which need not fit, so it is compared through sinceEnd.
                if (toAhead <= sinceEnd)
                    pick = ahead;
                else if (toAhead - 1 == sinceEnd)
                    pick = std::min(ahead, latest);
                else
                    pick = latest;
            }
        }
        result[static_cast<std::size_t>(noteIndex)] = pick;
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
