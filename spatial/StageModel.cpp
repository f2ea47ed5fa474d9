/*
 * Turns four section sizes and the stage settings into a position and a facing for each singer and
 * a centre for each section. A formation first writes raw seats, mostly through the grid and arc
 * helpers, with x running across, y away from the origin and z up. The layout then reshapes them
 * in a fixed order: spread and depth, section width and shifts, stage size, hall bounds. Facings
 * and centres come last because they depend on the final positions. Seats beyond a section's count
 * are not written, so a reader must go by the counts.
 */
#include "spatial/StageModel.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr Vec3 kDefaultSeat{0.0f, 3.0f, 1.6f};
constexpr Vec3 kDefaultFacing{0.0f, -1.0f, 0.0f};
constexpr float kHallHalfWidth = 22.0f;
constexpr float kHallDepth = 45.0f;

// Bounds v into [lo, hi]; a NaN takes the lower bound so a bad setting cannot spread into every seat.
float bounded(float v, float lo, float hi) noexcept {
    if (!(v > lo))
        return lo;
    return v < hi ? v : hi;
}

// Rows of seats, front row first, each row filled in increasing x and centred on centreX. Odd rows that are
// full move by the stagger so that singers look between the heads in front.
struct Grid {
    float c;       // shape: more columns for a larger c
    float spacing; // metres between neighbours in a row
    // Sideways shift of a full odd row, a quarter of the spacing in all the grids below.
    float stagger;
    float y0, dy;
    float z0, dz;
};

// For 12 singers and c = 2 the root of 24 rounds up to 5 columns, which gives rows of 5, 5 and 2.
// At least one column remains, as callers divide by the result.
int gridColumns(float c, int m) noexcept {
    const int cols = static_cast<int>(std::ceil(std::sqrt(c * static_cast<float>(m))));
    return cols > 1 ? cols : 1;
}

int gridRows(float c, int m) noexcept {
    if (m <= 0)
        return 0;
    const int cols = gridColumns(c, m);
    return (m + cols - 1) / cols;
}

void placeGrid(Vec3* seats, int m, const Grid& g, float centreX) noexcept {
    if (m <= 0)
        return;
    const int cols = gridColumns(g.c, m);
    for (int i = 0; i < m; ++i) {
        const int r = i / cols;
        const int j = i % cols;
        // Seats from this row to the end, so q is the number actually in this row. A short last
        // row is therefore centred on its own width and not lined up with the left edge.
        const int left = m - r * cols;
        const int q = left < cols ? left : cols;
        float x = centreX + (static_cast<float>(j) - static_cast<float>(q - 1) * 0.5f) * g.spacing;
        // A partly filled last row is not shifted; it stays centred.
        if (r % 2 == 1 && left >= cols)
            x += g.stagger;
        seats[i] = {x, g.y0 + g.dy * static_cast<float>(r), g.z0 + g.dz * static_cast<float>(r)};
    }
}

// The first half (rounded up) stands left, the rest right, each group its own grid.
void placeTwoGroups(Vec3* seats, int n, const Grid& g, float leftX, float rightX) noexcept {
    // Five singers split into three and two. Each group works out its columns from its own size,
    // and an empty right group places nothing.
    const int first = (n + 1) / 2;
    placeGrid(seats, first, g, leftX);
    placeGrid(seats + first, n - first, g, rightX);
}

// Rows of `perRow` seats on concentric arcs around the origin; angles in degrees from +y toward +x.
struct Arc {
    int perRow;
    float start, span;
    float r0, dr;
    float z0, dz;
};

void placeArc(Vec3* seats, int n, const Arc& a) noexcept {
    const int p = a.perRow > 1 ? a.perRow : 1;
    for (int i = 0; i < n; ++i) {
        const int r = i / p;
        const int j = i % p;
        const int left = n - r * p;
        const int q = left < p ? left : p;
        // Spreads the row from one end of the span to the other; a lone singer has no spacing to
        // divide and stands in the middle.
        const float t = q >= 2 ? static_cast<float>(j) / static_cast<float>(q - 1) : 0.5f;
        const float angle = (a.start + t * a.span) * (kPi / 180.0f);
        const float radius = a.r0 + a.dr * static_cast<float>(r);
        seats[i] = {radius * std::sin(angle), radius * std::cos(angle), a.z0 + a.dz * static_cast<float>(r)};
    }
}

int totalSeats(const int counts[4]) noexcept { return counts[0] + counts[1] + counts[2] + counts[3]; }

void classical(const int n[4], Vec3 pos[4][24]) {
    const Grid front{2.0f, 0.75f, 0.1875f, 3.0f, 0.9f, 1.6f, 0.2f};
    placeGrid(pos[0], n[0], front, -2.4f);
    placeGrid(pos[1], n[1], front, 2.4f);
    // Tenors and basses stand behind the deeper of the two front sections.
    const int rows = std::max(gridRows(2.0f, n[0]), gridRows(2.0f, n[1]));
    // The back grid starts one row step behind the last front row. With 12 singers in front there
    // are 3 rows, the last at y 4.8 and height 2.0, so the back starts at 5.7 and 2.2. With no one
    // in front it still starts at 3.9.
    Grid back = front;
    back.y0 = 3.0f + 0.9f * static_cast<float>(rows > 1 ? rows : 1);
    back.z0 = 1.6f + 0.2f * static_cast<float>(rows);
    placeGrid(pos[2], n[2], back, -2.2f);
    placeGrid(pos[3], n[3], back, 2.2f);
}

void cinematic(const int n[4], Vec3 pos[4][24]) {
    const Grid g{1.2f, 0.85f, 0.2125f, 5.0f, 1.0f, 1.6f, 0.25f};
    const float centres[4] = {-6.0f, -2.0f, 2.0f, 6.0f};
    for (int s = 0; s < 4; ++s)
        placeGrid(pos[s], n[s], g, centres[s]);
}

void stadium(const int n[4], Vec3 pos[4][24]) {
    const Grid g{2.5f, 1.2f, 0.3f, 9.0f, 1.4f, 1.6f, 0.5f};
    const float centres[4] = {-10.0f, -3.5f, 3.5f, 10.0f};
    for (int s = 0; s < 4; ++s)
        placeGrid(pos[s], n[s], g, centres[s]);
}

void angel(const int n[4], Vec3 pos[4][24]) {
    placeTwoGroups(pos[0], n[0], {1.5f, 0.8f, 0.2f, 7.5f, 0.9f, 3.2f, 0.3f}, -7.0f, 7.0f);
    placeTwoGroups(pos[1], n[1], {1.5f, 0.8f, 0.2f, 6.0f, 0.9f, 2.4f, 0.3f}, -4.5f, 4.5f);
    const Grid low{1.5f, 0.7f, 0.175f, 3.5f, 0.9f, 1.6f, 0.2f};
    placeGrid(pos[2], n[2], low, -1.3f);
    placeGrid(pos[3], n[3], low, 1.3f);
}

void underworld(const int n[4], Vec3 pos[4][24]) {
    placeGrid(pos[0], n[0], {3.0f, 1.0f, 0.25f, 11.0f, 0.9f, 1.6f, 0.3f}, 0.0f);
    placeGrid(pos[1], n[1], {3.0f, 0.9f, 0.225f, 7.5f, 0.9f, 1.6f, 0.3f}, 0.0f);
    placeTwoGroups(pos[2], n[2], {1.2f, 0.7f, 0.175f, 2.8f, 0.9f, 1.6f, 0.2f}, -3.0f, 3.0f);
    placeArc(pos[3], n[3], {4, -35.0f, 70.0f, 1.9f, 0.75f, 1.6f, 0.1f});
}

void gospel(const int n[4], Vec3 pos[4][24]) {
    placeArc(pos[0], n[0], {4, -76.0f, 46.0f, 2.6f, 0.8f, 1.6f, 0.2f});
    placeArc(pos[1], n[1], {3, -20.0f, 40.0f, 2.6f, 0.8f, 1.6f, 0.2f});
    placeArc(pos[2], n[2], {4, 30.0f, 46.0f, 2.6f, 0.8f, 1.6f, 0.2f});
    // The basses' arc wraps around the altos' rows, with as many seats as fit at 0.62 m over 60 degrees.
    int altoRows = 1;
    if (n[1] > 0) {
        const int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<float>(n[1])))));
        altoRows = std::max(1, (n[1] + cols - 1) / cols);
    }
    const float rB = 2.9f + 0.8f * static_cast<float>(altoRows);
    // The floor counts the gaps that fit and the added one turns gaps into seats. Nine altos make
    // 3 rows, so the radius is 5.3 m, the arc 5.55 m long, and 8 gaps give 9 seats.
    const int pB = std::max(0, static_cast<int>(std::floor(rB * (kPi / 3.0f) / 0.62f))) + 1;
    placeArc(pos[3], n[3], {pB, -30.0f, 60.0f, rB, 0.8f, 1.6f, 0.2f});
}

void circle(const int n[4], Vec3 pos[4][24]) {
    // Each arc covers 84 of its 90 degrees, which leaves 6 between neighbours. The sections centre
    // on 0, 90, 180 and 270 degrees, so the third stands at negative y.
    const float starts[4] = {-42.0f, 48.0f, 138.0f, 228.0f};
    for (int s = 0; s < 4; ++s)
        placeArc(pos[s], n[s], {9, starts[s], 84.0f, 3.5f, 0.9f, 1.6f, 0.0f});
}

void chamber(const int n[4], Vec3 pos[4][24]) {
    // The sections share the arc from -52 to +52 degrees in proportion to their sizes, 4.5 degrees apart.
    const int total = totalSeats(n);
    float boundary = -52.0f;
    for (int s = 0; s < 4; ++s) {
        const float share = total > 0 ? 104.0f * static_cast<float>(n[s]) / static_cast<float>(total) : 26.0f;
        const float next = boundary + share;
        // Takes 4.5 degrees off both ends. A share under 9 degrees makes the span negative, yet a
        // lone singer still lands in the middle of the share; the seat count below uses the
        // absolute value.
        const float span = next - boundary - 9.0f;
        const float spanRadians = std::fabs(span) * (kPi / 180.0f);
        const int perRow = std::max(0, static_cast<int>(std::floor(spanRadians * 2.2f / 0.55f))) + 1;
        placeArc(pos[s], n[s], {perRow, boundary + 4.5f, span, 2.2f, 0.75f, 1.6f, 0.15f});
        boundary = next;
    }
}

void wall(const int n[4], Vec3 pos[4][24]) {
    const int total = totalSeats(n);
    if (total <= 0)
        return;
    // 24 singers get 10.8 m, of which each section takes its proportional part.
    const float wallWidth = bounded(0.45f * static_cast<float>(total), 8.0f, 24.0f);
    float leftEdge = -0.5f * wallWidth;
    for (int s = 0; s < 4; ++s) {
        const float w = wallWidth * static_cast<float>(n[s]) / static_cast<float>(total);
        const float centre = leftEdge + 0.5f * w;
        leftEdge += w;
        // Rounding up limits a section to three rows: 7 singers stand as 3, 3 and 1.
        const int perThird = (n[s] + 2) / 3;
        const int cols = std::max(1, perThird);
        const float spacing = perThird >= 2 ? std::min(w / static_cast<float>(cols), 0.9f) : 0.7f;
        for (int i = 0; i < n[s]; ++i) {
            const int r = i / cols;
            const int j = i % cols;
            const int q = std::min(n[s] - r * cols, cols);
            const float x = centre + (static_cast<float>(j) - static_cast<float>(q - 1) * 0.5f) * spacing;
            pos[s][i] = {x, 4.0f + 0.8f * static_cast<float>(r), 1.6f + 0.3f * static_cast<float>(r)};
        }
    }
}

int seatCount(int requested) noexcept {
    return requested < 0 ? 0 : (requested > StageModel::kSeats ? StageModel::kSeats : requested);
}

} // namespace

StageModel::StageModel() {
    for (int s = 0; s < kSections; ++s) {
        for (int k = 0; k < kSeats; ++k) {
            positions[s][k] = kDefaultSeat;
            facings[s][k] = kDefaultFacing;
        }
        centres[s] = Vec3{};
        counts[s] = 0;
    }
    for (Offset& o : offsets)
        o = Offset{};
}

void StageModel::baseFormation(Formation formation, const int requested[4], Vec3 positions[4][24]) {
    // A section has 24 seats whatever it is asked for; more would write into the next section's.
    const int counts[4] = {seatCount(requested[0]), seatCount(requested[1]), seatCount(requested[2]),
                           seatCount(requested[3])};
    switch (formation) {
    case Formation::Classical: classical(counts, positions); break;
    case Formation::Cinematic: cinematic(counts, positions); break;
    case Formation::Gospel: gospel(counts, positions); break;
    case Formation::Chamber: chamber(counts, positions); break;
    case Formation::Wall: wall(counts, positions); break;
    case Formation::Circle: circle(counts, positions); break;
    case Formation::Stadium: stadium(counts, positions); break;
    case Formation::Angel: angel(counts, positions); break;
    // Underworld, and any value not named above.
    default: underworld(counts, positions); break;
    }
}

void StageModel::layout(const int requested[4], const StageSettings& settings) {
    for (int s = 0; s < kSections; ++s)
        counts[s] = seatCount(requested[s]);

    baseFormation(settings.formation, counts, positions);

    int placed = 0;
    float smallestY = 1e9f;
    for (int s = 0; s < kSections; ++s) {
        for (int k = 0; k < counts[s]; ++k) {
            ++placed;
            smallestY = std::min(smallestY, positions[s][k].y);
        }
    }
    // With nobody placed there is no front row to scale from, and facings and centres stay as the
    // last call left them.
    if (placed == 0)
        return;

    const bool free = settings.stagemode == kStageFree;
    const float spread = bounded(settings.spread, 0.0f, 1.0f);
    const float depth = bounded(settings.depth, 0.0f, 1.0f);
    float lowestY = 0.5f;
    if (settings.formation == Formation::Circle) {
        // The ring scales about the listener, who stands inside it.
        const float scale = (1.3f * depth + 0.6f) * (spread + 0.4f);
        for (int s = 0; s < kSections; ++s) {
            for (int k = 0; k < counts[s]; ++k) {
                positions[s][k].x *= scale;
                positions[s][k].y *= scale;
            }
        }
        // Part of the ring lies behind the listener, so the lower bound must admit negative y.
        lowestY = -22.0f;
    } else {
        const float widthScale = 1.25f * spread + 0.25f;
        const float depthScale = (0.5f * depth + 0.85f) * (0.65f * spread + 0.6f);
        // A depth of 0.3 leaves the front row where the formation put it; 0 brings it 4.2 m closer
        // and 1 moves it 9.8 m back. Outside free mode it stops 1 m from the origin. The rows
        // behind are scaled from this line.
        float front = (depth - 0.3f) * 14.0f + smallestY;
        if (!free && front < 1.0f)
            front = 1.0f;
        for (int s = 0; s < kSections; ++s) {
            for (int k = 0; k < counts[s]; ++k) {
                Vec3& p = positions[s][k];
                p.x *= widthScale;
                p.y = depthScale * (p.y - smallestY) + front;
            }
        }
    }

    const bool scaled = settings.stagesize != 0.5f;
    float across = 1.0f;
    if (scaled) {
        const float m = bounded(settings.stagesize, 0.0f, 1.0f);
        // Both branches give 1 at the middle setting; the ends are 0.45 and 2.5, and 0.75 gives
        // about 1.58. Depth changes only by the square root of this.
        across = m >= 0.5f ? std::pow(2.5f, 2.0f * (m - 0.5f)) : std::pow(0.45f, 2.0f * (0.5f - m));
    }
    const float inDepth = std::sqrt(across);

    for (int s = 0; s < kSections; ++s) {
        const int n = counts[s];
        if (n == 0)
            continue;
        // The centre is summed before any seat of the section moves, so the width scales all of
        // them about the same point.
        float cx = 0.0f;
        float cy = 0.0f;
        for (int k = 0; k < n; ++k) {
            cx += positions[s][k].x;
            cy += positions[s][k].y;
        }
        cx /= static_cast<float>(n);
        cy /= static_cast<float>(n);
        const float w = settings.width[static_cast<std::size_t>(s)];
        for (int k = 0; k < n; ++k) {
            Vec3& p = positions[s][k];
            const Offset& o = offsets[s * kSeats + k];
            // The width does not scale the section shift or the seat's own offset, but the stage
            // size below does, since it is applied after them.
            p.x = (p.x - cx) * w + cx + settings.posx[static_cast<std::size_t>(s)] + o.x;
            p.y = (p.y - cy) * w + cy + settings.posy[static_cast<std::size_t>(s)] + o.y;
            if (scaled) {
                p.x = settings.mainx + across * (p.x - settings.mainx);
                p.y = settings.mainy + inDepth * (p.y - settings.mainy);
            }
            // Bounding comes after all the shifts, so none of them can carry a seat out of the
            // hall again. Free mode skips it.
            if (!free) {
                p.x = bounded(p.x, -kHallHalfWidth, kHallHalfWidth);
                p.y = bounded(p.y, lowestY, kHallDepth);
            }
            // Singers face the origin horizontally: a seat at (3, 4) gets (-0.6, -0.8, 0). At the
            // origin itself the direction is undefined and the default is used.
            const float d = std::sqrt(p.x * p.x + p.y * p.y);
            facings[s][k] = d > 1e-6f ? Vec3{-p.x / d, -p.y / d, 0.0f} : kDefaultFacing;
        }
    }

    // Averages the final, bounded seats; an empty section gets the default seat so that its centre
    // is still a usable point.
    for (int s = 0; s < kSections; ++s) {
        const int n = counts[s];
        if (n == 0) {
            centres[s] = kDefaultSeat;
            continue;
        }
        Vec3 sum{};
        for (int k = 0; k < n; ++k)
            sum += positions[s][k];
        centres[s] = sum / static_cast<float>(n);
    }
}

} // namespace quillmora
