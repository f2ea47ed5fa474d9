// How one source is heard: the direct path to every capsule (distance, source directivity, capsule pattern,
// air and head-shadow low-pass), the focus tap, and the six first-order wall reflections.

#include "spatial/SpatialRenderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmora {

namespace {

constexpr float kSqrt2 = std::numbers::sqrt2_v<float>;
constexpr float kFocusAzimuthSpan = 0.959931076f; // 55 degrees in radians
// Below this the direct-path floor stops protecting the division by the distance.
constexpr float kSmallestDistance = 1e-3f;

// Travel time in whole samples, rounded half away from zero and capped; a distance too large (or not a number)
// to convert stops at the cap before any conversion happens.
int delaySamples(float distance, double sampleRate, int cap) {
    const double samples = static_cast<double>(distance) / kSpeedOfSound * sampleRate;
    // The test is negated because any comparison with NaN is false: NaN takes this branch too, and
    // lround only sees values below the cap.
    if (!(samples < static_cast<double>(cap)))
        return cap;
    return std::max(0, static_cast<int>(std::lround(samples)));
}

// One-pole low-pass coefficient, 1 - exp(-2 pi fc / fs). It nears 1, almost no filtering, as the
// cutoff rises: at 48000, 800 Hz gives about 0.10 and 20000 Hz about 0.93.
float onePoleCoef(float cutoff, double sampleRate) {
    return 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / static_cast<float>(sampleRate));
}

// The constant-power pan, unity at the centre, that a focused source gives its room taps and reflections.
void focusPanGains(float focusPan, float& left, float& right) {
    SpatialRenderer::panGains(focusPan, left, right);
    left *= kSqrt2;
    right *= kSqrt2;
}

} // namespace

// Works along the direction from source to capsule: its dot product with the source's facing gives
// the directivity, and with the capsule's facing the pickup angle. The tap's previous values and
// filter state are left alone for the change-over; computeTaps then overrides some delays and
// gains.
void SpatialRenderer::computeDirectTap(Tap& tap, const SingerState& slot, const Capsule& capsule, float gainScale,
                                       float* outDistance, float* outGain, float* outCutoff) const {
    const Vec3 d = capsule.pos - slot.pos;
    const float floor = minDistance > kSmallestDistance ? minDistance : kSmallestDistance;
    // The floor keeps 3 / distance finite. Inside it u is shorter than a unit vector, and for a
    // source exactly on the capsule it is zero, which makes h 0.5 and cosAngle 0.
    const float distance = std::max(floor, length(d));
    const Vec3 u = d / distance;
    const float h = 0.5f + 0.5f * dot(slot.facing, u);
    const float cosAngle = -dot(u, capsule.facing);
    const float response = patternResponse(capsule.pattern, cosAngle);
    // The distance gain is 1 at 3 m, and turning away costs 0.3 of the level: at 6 m a source
    // gives 0.5 facing the capsule and 0.35 facing away, before the pattern.
    const float g = gainScale * (0.3f * h + 0.7f) * (3.0f / distance) * response;

    // The cutoff falls with distance: 10000 Hz at 9 m and the 2500 Hz floor from 63 m on. Turning
    // away lowers it further, to 0.35 of that.
    const float c0 = std::clamp(20000.0f / (distance / 9.0f + 1.0f), 2500.0f, 20000.0f);
    float c = (0.65f * h + 0.35f) * c0;
    if (capsule.headShadow)
        c *= 0.25f + 0.75f * (0.5f + 0.5f * cosAngle);
    c = c < 800.0f ? 800.0f : std::min(c, 0.45f * static_cast<float>(sampleRate));

    const int delay = delaySamples(distance, sampleRate, maxDelay());
    tap.delayL = delay;
    tap.delayR = delay;
    tap.gainL = g * capsule.gainL;
    tap.gainR = g * capsule.gainR;
    tap.lpCoef = onePoleCoef(c, sampleRate);
    tap.active = true;
    if (outDistance != nullptr)
        *outDistance = distance;
    if (outGain != nullptr)
        *outGain = std::abs(g);
    if (outCutoff != nullptr)
        *outCutoff = c;
}

// Later steps read what earlier ones left: the focus needs the main gains and delays, the close
// mics need the alignment and the focused main gains, the room pair and the reflections need
// focusPan, and the delay shift comes last.
void SpatialRenderer::computeTaps(SingerState& slot) {
    Tap* taps = slot.taps;
    // Saved before anything is overwritten: a change-over starts from these values, and the silent
    // branches below copy the previous delays back.
    for (int t = 0; t < kTaps; ++t) {
        taps[t].prevDelayL = taps[t].delayL;
        taps[t].prevDelayR = taps[t].delayR;
        taps[t].prevGainL = taps[t].gainL;
        taps[t].prevGainR = taps[t].gainR;
    }
    const float f = slot.focus;
    const Vec3 p = slot.pos;

    // Main array. A capsule the array no longer has keeps its delay with no gain, so it fades out.
    const int count = std::clamp(mainArray.count, 1, 3);
    float sumGain = 0.0f;
    float lastCutoff = 20000.0f;
    for (int k = 0; k < 3; ++k) {
        Tap& tap = taps[k];
        if (k < count) {
            float gain = 0.0f;
            computeDirectTap(tap, slot, mainArray.capsules[k], 1.0f, nullptr, &gain, &lastCutoff);
            sumGain += gain;
        } else {
            tap.gainL = 0.0f;
            tap.gainR = 0.0f;
            tap.delayL = tap.prevDelayL;
            tap.delayR = tap.prevDelayR;
            tap.active = true;
        }
    }

    // The loudest capsule on each side is the reference the focus and close taps line up with.
    int kL = 0;
    int kR = 0;
    int nearest = taps[0].delayL;
    for (int k = 1; k < count; ++k) {
        if (std::abs(taps[k].gainL) > std::abs(taps[kL].gainL))
            kL = k;
        if (std::abs(taps[k].gainR) > std::abs(taps[kR].gainR))
            kR = k;
        nearest = std::min(nearest, taps[k].delayL);
    }
    const int alignL = compensateDelay ? nearest : taps[kL].delayL;
    const int alignR = compensateDelay ? nearest : taps[kR].delayL;

    Tap& focusTap = taps[kFocusTap];
    if (f > 0.0f) {
        // w, the mean level per main capsule, and x, the mean filter coefficient, must be taken
        // before the loop below changes what they come from. At focus 1 the main taps keep 0.4 of
        // their gain and the focus tap gets 0.95 w.
        float w = 0.0f;
        for (int k = 0; k < count; ++k)
            w += std::abs(taps[k].gainL) + std::abs(taps[k].gainR);
        w /= static_cast<float>(count);
        const float x = 0.5f * (taps[kL].lpCoef + taps[kR].lpCoef);
        const float keep = 1.0f - 0.6f * f;
        for (int k = 0; k < count; ++k) {
            taps[k].gainL *= keep;
            taps[k].gainR *= keep;
            if (compensateDelay) {
                // The spaced array collapses to a single arrival.
                taps[k].delayL = nearest;
                taps[k].delayR = nearest;
                taps[k].lpCoef = x;
            }
        }
        // The absolute depth, at least 0.05 m, keeps the angle within a quarter turn, so sources
        // in front of and behind the array pan alike. 5 m across and 5 m away is 45 degrees, or
        // 0.82.
        const float azimuth =
            std::clamp(std::atan2(p.x - mainArray.x, std::max(std::abs(p.y - mainArray.y), 0.05f)) /
                           kFocusAzimuthSpan,
                       -1.0f, 1.0f);
        const float level = 0.95f * f * w;
        float panL = 0.0f;
        float panR = 0.0f;
        panGains(azimuth, panL, panR);
        focusTap.gainL = level * panL;
        focusTap.gainR = level * panR;
        focusTap.delayL = alignL;
        focusTap.delayR = alignR;
        focusTap.lpCoef = x;
        focusTap.active = true;
        slot.focusPan = 0.45f * f * azimuth;
    } else {
        focusTap.gainL = 0.0f;
        focusTap.gainR = 0.0f;
        focusTap.delayL = focusTap.prevDelayL;
        focusTap.delayR = focusTap.prevDelayR;
        focusTap.active = true;
        slot.focusPan = 0.0f;
    }

    // Measured to the array's centre without the distance floor; the growth of the reflections
    // below also depends on it.
    slot.mainDistance = length(p - Vec3{mainArray.x, mainArray.y, mainArray.height});
    slot.mainGain = sumGain / static_cast<float>(count);
    slot.cutoff = lastCutoff;

    // Close mics, every one time-aligned with the main array's loudest capsules.
    for (int q = 0; q < kSections; ++q) {
        Tap& tap = taps[3 + q];
        float distance = 0.0f;
        computeDirectTap(tap, slot, closeMics[q], 1.0f, &distance, nullptr, nullptr);
        tap.delayL = alignL;
        tap.delayR = alignR;
        if (q == slot.section)
            slot.closeDistance = distance;
    }
    if (f > 0.0f) {
        // With compensation, any focus above 0 mutes the close taps completely; otherwise focus 1
        // halves them.
        const float keep = compensateDelay ? 0.0f : 1.0f - 0.5f * f;
        for (int q = 0; q < kSections; ++q) {
            taps[3 + q].gainL *= keep;
            taps[3 + q].gainR *= keep;
        }
    }
    // The close mics add in phase with the reference capsule; their gains are matched so that the sum of
    // the two levels grows like a power sum instead of piling up.
    if (!compensateDelay) {
        for (int channel = 0; channel < 2; ++channel) {
            auto gainOf = [channel](Tap& t) -> float& { return channel == 0 ? t.gainL : t.gainR; };
            float j = 0.0f;
            float squares = 0.0f;
            for (int q = 0; q < kSections; ++q) {
                const float g = mics.closelevel * gainOf(taps[3 + q]);
                j += std::abs(g);
                squares += g * g;
            }
            if (j > 1e-9f) {
                const float y = mics.mainlevel * std::abs(gainOf(taps[channel == 0 ? kL : kR]));
                // k solves y + k j = sqrt(y^2 + squares). With a main level of 1 and one close mic
                // at 1 it is 0.414, so the sum is 1.414 rather than 2. Both mic levels enter here,
                // so the taps must be recomputed when either changes.
                const float k = std::clamp((std::sqrt(y * y + squares) - y) / j, 0.0f, 1.0f);
                for (int q = 0; q < kSections; ++q)
                    gainOf(taps[3 + q]) *= k;
            }
        }
    }

    // Room pair.
    float panL = 1.0f;
    float panR = 1.0f;
    if (slot.focusPan != 0.0f)
        focusPanGains(slot.focusPan, panL, panR);
    for (int k = 0; k < 2; ++k) {
        Tap& tap = taps[7 + k];
        computeDirectTap(tap, slot, roomArray.capsules[k], 1.0f, nullptr, nullptr, nullptr);
        if (slot.focusPan != 0.0f) {
            tap.gainL *= panL;
            tap.gainR *= panR;
        }
    }

    // First-order image sources in the six boundaries, heard by the main pair and the room pair.
    const Vec3 images[kReflections] = {
        {2.0f * geometry.xMin - p.x, p.y, p.z}, {2.0f * geometry.xMax - p.x, p.y, p.z},
        {p.x, 2.0f * geometry.yMin - p.y, p.z}, {p.x, 2.0f * geometry.yMax - p.y, p.z},
        {p.x, p.y, -p.z},                       {p.x, p.y, 2.0f * geometry.ceiling - p.z}};
    const Capsule* hearers[4] = {&mainArray.capsules[0], &mainArray.capsules[1], &roomArray.capsules[0],
                                 &roomArray.capsules[1]};
    const int cap = maxDelay();
    float reflectionSum = 0.0f;
    for (int r = 0; r < kReflections; ++r) {
        // This vector is perpendicular to the wall, so v points at it: with xMax 10 and the source
        // at x 2 the image lies at x 18. A source on the wall itself has no such direction and
        // takes the fallback.
        const Vec3 toImage = images[r] - p;
        const float span = length(toImage);
        const Vec3 v = span > 1e-6f ? toImage / span : Vec3{0.0f, -1.0f, 0.0f};
        const float wall = r == 4 ? 0.6f : 1.0f;
        // Facing the wall sends it the full level, facing away 0.6 of it. The floor, index 4, gets
        // another factor of 0.6.
        const float a = wall * geometry.reflection * (0.6f + 0.4f * (0.5f + 0.5f * dot(slot.facing, v)));
        for (int c = 0; c < 4; ++c) {
            const Capsule& capsule = *hearers[c];
            const Vec3 d = capsule.pos - images[r];
            const float distance = std::max(1.0f, length(d));
            const float cosAngle = -dot(d / distance, capsule.facing);
            const float g = a * patternResponse(capsule.pattern, cosAngle) * 3.0f / distance;
            Tap& tap = taps[kFirstReflectionTap + 4 * r + c];
            const int delay = delaySamples(distance, sampleRate, cap);
            tap.delayL = delay;
            tap.delayR = delay;
            tap.gainL = g * capsule.gainL;
            tap.gainR = g * capsule.gainR;
            tap.active = true;
            if (c < 2)
                reflectionSum += std::abs(g);
        }
    }
    slot.reflectionGain = 0.5f * reflectionSum;

    float reflectionScaleL = 1.0f;
    float reflectionScaleR = 1.0f;
    if (slot.focusPan != 0.0f) {
        reflectionScaleL = panL;
        reflectionScaleR = panR;
    }
    if (distanceReflections) {
        // Grows with the square root of the distance: 1 up to 3 m, 2 at 12 m and 3 from 27 m on.
        const float grow = std::clamp(std::sqrt(slot.mainDistance / 3.0f), 1.0f, 3.0f);
        reflectionScaleL *= grow;
        reflectionScaleR *= grow;
    }
    if (reflectionScaleL != 1.0f || reflectionScaleR != 1.0f) {
        for (int t = kFirstReflectionTap; t < kTaps; ++t) {
            taps[t].gainL *= reflectionScaleL;
            taps[t].gainR *= reflectionScaleR;
        }
    }

    const float absorb = room.roomabsorb < 0.0f ? 0.0f : std::min(1.0f, room.roomabsorb);
    // One filter serves all the reflections of a slot: 11000 Hz without absorption, 2500 Hz at
    // full absorption.
    const float reflectionCutoff =
        std::min(11000.0f - 8500.0f * absorb, 0.45f * static_cast<float>(sampleRate));
    slot.reflectionCoef = onePoleCoef(reflectionCutoff, sampleRate);

    if (compensateDelay) {
        // Taking the nearest main arrival off the slot removes the common latency but keeps the
        // spacing: main delays of 500 and 520 and a room delay of 900 become 0, 20 and 400. A tap
        // earlier than that arrival stops at 0.
        int m = taps[0].delayL;
        for (int k = 1; k < count; ++k)
            m = std::min(m, taps[k].delayL);
        auto shift = [m](Tap& t) {
            t.delayL = std::max(0, t.delayL - m);
            t.delayR = std::max(0, t.delayR - m);
        };
        // Capsules beyond count, like an unused focus tap below, hold their previous delay;
        // shifting it would move them while they fade out.
        for (int k = 0; k < count; ++k)
            shift(taps[k]);
        for (int t = 3; t <= 8; ++t)
            shift(taps[t]);
        if (f > 0.0f)
            shift(focusTap);
        for (int t = kFirstReflectionTap; t < kTaps; ++t)
            shift(taps[t]);
    }
    slot.dirty = false;
}

} // namespace quillmora
