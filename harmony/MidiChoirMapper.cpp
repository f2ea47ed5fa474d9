#include "harmony/MidiChoirMapper.h"

#include "harmony/ArrangementStyles.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace quillmora {
namespace {

constexpr int kMaxHeld = 12;
constexpr float kUnreachable = 1e9f;
constexpr int kFoldLow = 36;
constexpr int kFoldHigh = 86;

// Cost of giving a note to a section; a note near one the section sang before is cheaper there.
float fitCost(int note, int section, const SectionNotes* previous) noexcept {
    const int s = std::clamp(section, 0, kNumSections - 1);
    const SectionRange& r = sectionRange(s);
    if (!r.contains(note))
        return 100.0f + static_cast<float>(std::min(std::abs(note - r.lowest), std::abs(note - r.highest)));
    float cost = 3.0f * r.excursion(note) + static_cast<float>(std::abs(note - r.centre())) * 0.15f / 12.0f;
    if (previous != nullptr) {
        const auto& prev = previous->notes[static_cast<std::size_t>(s)];
        for (int i = 0; i < previous->count[static_cast<std::size_t>(s)] && i < SectionNotes::kMaxNotes; ++i)
            if (std::abs(prev[static_cast<std::size_t>(i)] - note) < 8) {
                cost -= 2.5f;
                break;
            }
    }
    return cost;
}

// Moves a note by the fewest octaves that bring it into 36..86.
int foldIntoRange(int note) noexcept {
    std::int64_t n = note;
    if (n < kFoldLow)
        n += 12 * ((kFoldLow - n + 11) / 12);
    else if (n > kFoldHigh)
        n -= 12 * ((n - kFoldHigh + 11) / 12);
    return static_cast<int>(n);
}

// Fills one empty section from its nearest sounding neighbour (below first), the note moved by whole octaves
// to sit as near the section's centre as its range allows.
void borrowNote(int section, const std::uint8_t (&sounding)[kNumSections], SectionNotes& out) noexcept {
    static constexpr int kOffsets[6] = {1, -1, 2, -2, 3, -3}; // positive: a lower section
    int source = -1;
    int offset = 0;
    for (int o : kOffsets) {
        const int src = section + o;
        if (src >= 0 && src < kNumSections && sounding[src] > 0) {
            source = src;
            offset = o;
            break;
        }
    }
    if (source < 0)
        return;
    const auto& srcNotes = out.notes[static_cast<std::size_t>(source)];
    int note = srcNotes[0];
    for (int i = 1; i < sounding[source]; ++i) {
        const int n = srcNotes[static_cast<std::size_t>(i)];
        note = offset > 0 ? std::max(note, n) : std::min(note, n);
    }

    const SectionRange& r = sectionRange(section);
    int best = -1;
    int bestScore = 0;
    for (int shift = -36; shift <= 36; shift += 12) {
        const int cand = note + shift;
        if (!r.contains(cand))
            continue;
        const int score = std::abs(cand - r.centre()) + (r.comfortable(cand) ? 0 : 12);
        if (best < 0 || score < bestScore) {
            best = cand;
            bestScore = score;
        }
    }
    if (best >= 0)
        out.add(section, best);
}

} // namespace

void MidiChoirMapper::map(const int* notes, std::int32_t count, const MidiMapSettings& settings, SectionNotes& out,
                          const SectionNotes* previous) noexcept {
    out.clear();
    if (notes == nullptr || count <= 0)
        return;

    int held[kMaxHeld];
    int n = 0;
    if (count <= kMaxHeld) {
        for (int i = 0; i < count; ++i)
            held[n++] = foldIntoRange(notes[i]);
    } else {
        for (int i = 0; i < kMaxHeld / 2; ++i)
            held[n++] = foldIntoRange(notes[i]);
        for (int i = count - kMaxHeld / 2; i < count; ++i)
            held[n++] = foldIntoRange(notes[i]);
    }
    for (int i = 1; i < n; ++i) // at most twelve notes: insertion sort
        for (int j = i; j > 0 && held[j - 1] > held[j]; --j)
            std::swap(held[j - 1], held[j]);

    const int m = std::clamp(settings.maxNotes, 1, SectionNotes::kMaxNotes);

    // States are (section counted from the bass, notes taken so far - 1); every note joins the section of the note
    // below it or opens a higher one.
    float cost[kMaxHeld][kNumSections][SectionNotes::kMaxNotes];
    std::int8_t predSection[kMaxHeld][kNumSections][SectionNotes::kMaxNotes];
    std::int8_t predCount[kMaxHeld][kNumSections][SectionNotes::kMaxNotes];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < kNumSections; ++j)
            for (int c = 0; c < SectionNotes::kMaxNotes; ++c) {
                cost[i][j][c] = kUnreachable;
                predSection[i][j][c] = -1;
                predCount[i][j][c] = -1;
            }
    const auto sectionOf = [](int fromBass) { return kNumSections - 1 - fromBass; };

    for (int j = 0; j < kNumSections; ++j)
        cost[0][j][0] = fitCost(held[0], sectionOf(j), previous);

    for (int i = 1; i < n; ++i) {
        for (int j = 0; j < kNumSections; ++j) {
            const float fit = fitCost(held[i], sectionOf(j), previous);
            for (int c = 1; c < m; ++c) {
                if (cost[i - 1][j][c - 1] < kUnreachable) {
                    cost[i][j][c] = cost[i - 1][j][c - 1] + fit + 1.2f;
                    predSection[i][j][c] = static_cast<std::int8_t>(j);
                    predCount[i][j][c] = static_cast<std::int8_t>(c - 1);
                }
            }
            int bestJ = -1;
            int bestC = -1;
            float best = kUnreachable;
            for (int pj = 0; pj < j; ++pj)
                for (int pc = 0; pc < m; ++pc)
                    if (cost[i - 1][pj][pc] < best) {
                        best = cost[i - 1][pj][pc];
                        bestJ = pj;
                        bestC = pc;
                    }
            if (bestJ >= 0) {
                cost[i][j][0] = best + fit;
                predSection[i][j][0] = static_cast<std::int8_t>(bestJ);
                predCount[i][j][0] = static_cast<std::int8_t>(bestC);
            }
        }
    }

    int endJ = -1;
    int endC = -1;
    float endCost = kUnreachable;
    for (int j = 0; j < kNumSections; ++j)
        for (int c = 0; c < m; ++c)
            if (cost[n - 1][j][c] < endCost) {
                endCost = cost[n - 1][j][c];
                endJ = j;
                endC = c;
            }

    int section[kMaxHeld];
    const bool assigned = endJ >= 0;
    if (assigned) {
        int j = endJ;
        int c = endC;
        for (int i = n - 1; i >= 0; --i) {
            section[i] = sectionOf(j);
            const int pj = predSection[i][j][c];
            const int pc = predCount[i][j][c];
            j = pj;
            c = pc;
        }
    } else {
        // More notes than the sections can take: spread them evenly from the bass up.
        for (int k = 0; k < n; ++k)
            section[k] = sectionOf(std::min(4 * k / n, kNumSections - 1));
    }

    // Upper sections list their notes from the top down and the bass from the bottom up, so each section's
    // first slot is its outer note; the fallback keeps ascending order.
    for (int s = 0; s < kNumSections; ++s) {
        const bool descending = assigned && s != kBass;
        for (int k = 0; k < n; ++k) {
            const int i = descending ? n - 1 - k : k;
            if (section[i] == s)
                out.add(s, held[i]);
        }
    }

    if (!settings.fill)
        return;
    std::uint8_t sounding[kNumSections];
    for (int s = 0; s < kNumSections; ++s)
        sounding[s] = out.count[static_cast<std::size_t>(s)];
    for (int s = 0; s < kNumSections; ++s)
        if (sounding[s] == 0)
            borrowNote(s, sounding, out);
}

} // namespace quillmora
