// The end of every engine block: an adaptive shelf that keeps the choir's air band in proportion to its body,
// the lead delayed into step with the singers (dry, or faded onto the stage), a tempo-synchronised ping-pong
// echo, the output gains ramped per sample from the last block's values, and a two-knee soft clip of the main
// pair. Every written sample is finite. Audio thread; nothing allocates; `tanh` runs only above the knees.

#include "engine/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace quillmora {

namespace {

// Echo delay in beats, by the echo-time choice: 1/16, 1/8, dotted 1/8, 1/4, dotted 1/4, 1/2.
constexpr double kEchoBeats[6] = {0.25, 0.5, 0.75, 1.0, 1.5, 2.0};

constexpr float kQ = 0.7071f;

// Turns NaN and infinities into silence, so one bad value cannot stay in a gain state or the echo
// ring.
float finiteOr0(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// A gain from dB, where -59.9 dB or less is silence.
float levelGain(float db) noexcept { return db <= -59.9f ? 0.0f : std::pow(10.0f, db / 20.0f); }

float flushed(float x) noexcept { return std::fabs(x) < kDenormalFloor ? 0.0f : x; }

float knee(float y, float at, float width) noexcept {
    const float a = std::fabs(y);
    if (a <= at)
        return y;
    return std::copysign(at + width * std::tanh((a - at) / width), y);
}

} // namespace

// Measures air against body on `dryChoir` but cuts on `choirBus`, so the cut does not feed back
// into its own measurement. The shelf only ever lowers the air, by at most 12 dB.
void ChoirEngine::applyChoirAir(const EngineParams& p, int count) noexcept {
    const int n = std::clamp(count, 0, blockSize);
    const float sr = static_cast<float>(sampleRate);
    // The gain target never exceeds 0 dB, so an applied value above 0.5 is a mark that the
    // measuring filters need designing for this sample rate.
    if (airAppliedDb > 0.5f) {
        airBands[0].c = BiquadCoefs::highPass(sr, std::min(0.49f * sr, 150.0f), kQ);
        airBands[1].c = BiquadCoefs::lowPass(sr, std::min(0.49f * sr, 3000.0f), kQ);
        airBands[2].c = BiquadCoefs::highPass(sr, std::min(0.49f * sr, 5000.0f), kQ);
        // The top of the air band stays below Nyquist: 12000 Hz at 48 kHz, but 7200 Hz at 16 kHz.
        float airTop = std::min({0.49f * sr, 0.45f * sr, 12000.0f});
        if (airTop < 5.0f)
            airTop = 5.0f;
        airBands[3].c = BiquadCoefs::lowPass(sr, airTop, kQ);
    }

    double eBody = 0.0;
    double eAir = 0.0;
    for (int k = 0; k < n; ++k) {
        const float x = dryChoir[static_cast<std::size_t>(k)];
        const float body = airBands[1].process(airBands[0].process(x));
        const float air = airBands[3].process(airBands[2].process(x));
        eBody += static_cast<double>(body) * body;
        eAir += static_cast<double>(air) * air;
    }
    // The whole buffer is cleared, not just the `n` samples read, so nothing measured here is
    // counted again in a later block.
    std::fill(dryChoir.begin(), dryChoir.end(), 0.0f);
    for (Biquad& b : airBands)
        b.flush();

    const float fn = static_cast<float>(n);
    // Blocks whose body has a mean square of 1e-6 or less leave the averages alone, so rests do
    // not disturb the measured balance.
    if (eBody > static_cast<double>(n) * 1e-6) {
        airSeconds += fn / sr;
        // The averaging time grows from 0.3 s to 3 s of audible singing: quick to settle at first,
        // steady later. A first block of 512 samples at 48 kHz gives a k of about 0.034.
        const float k = 1.0f - std::exp(-fn / (std::min(0.3f + airSeconds, 3.0f) * sr));
        airEnergy[0] += k * (static_cast<float>(eBody) - airEnergy[0]);
        airEnergy[1] += k * (static_cast<float>(eAir) - airEnergy[1]);
    }
    // Before any audible block both energies may still be zero, which would read as a tilt of 0 dB
    // and pull the shelf down to its full cut.
    if (airSeconds > 0.0f) {
        const float tilt = 10.0f * std::log10(std::max(airEnergy[1], 1e-20f) / std::max(airEnergy[0], 1e-20f));
        // The wanted tilt runs from -30 dB at power 0 to -24 dB at power 1. At 0.5 it is -27, so a
        // measured -23 asks for -4 / 0.8 = -5 dB.
        const float wanted = p.power < 0.0f ? -30.0f : (std::min(p.power, 1.0f) - 0.5f) * 6.0f - 27.0f;
        const float target = std::clamp((wanted - tilt) / 0.8f, -12.0f, 0.0f);
        airGainDb += (target - airGainDb) * (1.0f - std::exp(-fn / (0.4f * sr)));
    }
    // The shelf is redesigned only after the smoothed gain has moved by more than 0.05 dB, which
    // spares the coefficient work in most steady blocks.
    if (std::fabs(airGainDb - airAppliedDb) > 0.05f) {
        const BiquadCoefs shelf = BiquadCoefs::highShelf(sr, std::min(0.49f * sr, 5000.0f), kQ, airGainDb);
        for (Biquad& b : airShelves)
            b.c = shelf;
        airAppliedDb = airGainDb;
    }
    if (airGainDb < -0.01f)
        for (int b = 0; b < kAirShelves; ++b) {
            airShelves[static_cast<std::size_t>(b)].processInPlace(choirBus[static_cast<std::size_t>(b)].data(), n);
            airShelves[static_cast<std::size_t>(b)].flush();
        }
}

void ChoirEngine::mixOutput(int count) noexcept {
    const int n = std::clamp(count, 0, blockSize);
    // An empty block must leave here, because the ramp steps below divide by the block length.
    if (n == 0)
        return;
    const float fn = static_cast<float>(n);
    const float sr = static_cast<float>(sampleRate);
    const EngineParams& p = params;

    // Gains of the block; each ramps from where the last block left it.
    int total = 0;
    for (const ChoirSection& section : choir.sections)
        total += section.active;
    const float out = std::pow(10.0f, p.outgain / 20.0f);
    // At a blend of 0.5 both parts are at full level; 0.25 halves the choir only and 0.75 halves
    // the lead only.
    const float choirBlend = p.blend < 0.5f ? 2.0f * p.blend : 1.0f;
    const float leadBlend = p.blend > 0.5f ? 2.0f * (1.0f - p.blend) : 1.0f;
    // The level per singer falls as the choir grows: 16 active singers give 16^-0.42, about 0.31.
    // The floor of 1 keeps an empty choir from producing an infinite gain.
    float gTarget = p.leadsolo ? 0.0f
                               : out * 0.6f * std::pow(static_cast<float>(std::max(1, total)), -0.42f) *
                                     levelGain(p.choirlevel) * conductor.gain * choirBlend;
    float lTarget = p.leadmute ? 0.0f : levelGain(p.drylevel) * leadBlend * out;
    float sTarget = std::clamp(p.reverb, 0.0f, 1.5f);
    gTarget = finiteOr0(gTarget);
    lTarget = finiteOr0(lTarget);
    sTarget = finiteOr0(sTarget);
    // Sample 0 uses the last block's gain and the ramp would reach its target at sample `n`, which
    // is the next block's first sample, so blocks join without a step.
    const float g0 = choirGainState, l0 = leadGainState, s0 = roomSendState;
    const float gStep = (gTarget - g0) / fn, lStep = (lTarget - l0) / fn, sStep = (sTarget - s0) / fn;

    // The lead, 0.09 s late so that it sounds with the singers' scheduled events.
    const auto lineLength = static_cast<std::int32_t>(leadDelayLine.size());
    for (int k = 0; k < n; ++k) {
        leadDelayLine[static_cast<std::size_t>(leadDelayPos)] = leadBlock[static_cast<std::size_t>(k)];
        // The current sample is already written, so a delay of 0 would return it. One wrap is
        // enough only while `leadDelay` is no longer than the line.
        std::int32_t r = leadDelayPos - leadDelay;
        if (r < 0)
            r += lineLength;
        leadOut[static_cast<std::size_t>(k)] = leadDelayLine[static_cast<std::size_t>(r)];
        if (++leadDelayPos >= lineLength)
            leadDelayPos = 0;
    }

    const float radius = std::hypot(p.leadx, p.leady);
    float amount = 0.0f;
    // A smooth S-curve from the microphone at the origin to fully staged at a radius of 1.2; a
    // radius of 0.6 gives 0.5.
    if (radius >= 0.005f) {
        const float x = radius / 1.2f;
        amount = x < 1.0f ? x * x * (3.0f - 2.0f * x) : 1.0f;
    }
    amount = finiteOr0(amount);
    const bool staged = leadPlaced && !captureOnly;
    if (staged) {
        // The stage is fed the delayed lead, so the dry and staged signals start from the same
        // timing when they are crossfaded below.
        leadSpatial.renderSinger(0, leadOut.data(), n);
        float* sections[4][2];
        for (int s = 0; s < kSections; ++s)
            for (int c = 0; c < 2; ++c)
                sections[s][c] = leadSectionBus[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)].data();
        float* room[2] = {leadRoomBus[0].data(), leadRoomBus[1].data()};
        leadSpatial.finishBlock(sections, room, n);
    }

    // Echo set-up.
    const auto ringLength = static_cast<std::int32_t>(echoRing[0].size());
    const double bpm = tempoAnchorValid && anchorBpm > 20.0 ? anchorBpm : 120.0;
    const double beats = kEchoBeats[std::clamp(p.echotime, 0, 5)];
    // A dotted eighth at 120 bpm and 48 kHz is 0.75 * 0.5 s, or 18000 samples. The limits keep the
    // delay between 1 and the ring length less one, since the ring is read before it is written.
    std::int64_t delay = std::llround(beats * 60.0 / bpm * sampleRate);
    delay = std::min<std::int64_t>(delay, ringLength - 1);
    if (delay <= 0)
        delay = 1;
    const auto d = static_cast<std::int32_t>(delay);
    const float feedback = std::clamp(p.echofeedback, 0.0f, 0.85f);
    const float echoLevel = std::clamp(p.echo, 0.0f, 1.0f);
    const float aHi = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 3500.0f / sr);
    const float aLo = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 250.0f / sr);
    std::vector<float>& ringL = echoRing[0];
    std::vector<float>& ringR = echoRing[1];
    // The band of a repeat: 3.5 kHz low-pass into a 250 Hz low-pass, the difference kept.
    const auto band = [aHi, aLo](std::array<float, 2>& state, float x) noexcept {
        state[0] += aHi * (x - state[0]);
        state[1] += aLo * (state[0] - state[1]);
        return state[0] - state[1];
    };

    float peak = 0.0f;
    for (int k = 0; k < n; ++k) {
        const auto u = static_cast<std::size_t>(k);
        const float fk = static_cast<float>(k);
        const float g = g0 + fk * gStep;
        const float l = l0 + fk * lStep;
        const float send = s0 + fk * sStep;

        // Channels 2 to 9 carry the choir buses with the choir gain alone: no echo, lead or soft
        // clip.
        for (int c = 0; c < 8; ++c)
            channelBlock[static_cast<std::size_t>(2 + c)][u] = finiteOr0(g * choirBus[static_cast<std::size_t>(c)][u]);

        // The echo is fed before the choir gain, so a gain change or a lead solo also acts on
        // repeats that are already ringing.
        float mL = choirBus[0][u] + choirBus[2][u] + choirBus[4][u] + choirBus[6][u] + send * choirBus[8][u];
        float mR = choirBus[1][u] + choirBus[3][u] + choirBus[5][u] + choirBus[7][u] + send * choirBus[9][u];

        std::int32_t r = echoPos - d;
        if (r < 0)
            r += ringLength;
        const float dL = ringL[static_cast<std::size_t>(r)];
        const float dR = ringR[static_cast<std::size_t>(r)];
        // Each side's repeat returns on the other side.
        const float bandL = band(echoLowpass[0], dR);
        const float bandR = band(echoLowpass[1], dL);
        float writeL = mL + feedback * bandL;
        float writeR = mR + feedback * bandR;
        // A non-finite filter state would feed itself forever, so it is cleared and this sample's
        // echo input dropped.
        if (!std::isfinite(bandL)) {
            echoLowpass[0] = {};
            writeL = 0.0f;
        }
        if (!std::isfinite(bandR)) {
            echoLowpass[1] = {};
            writeR = 0.0f;
        }
        ringL[static_cast<std::size_t>(echoPos)] = finiteOr0(writeL);
        ringR[static_cast<std::size_t>(echoPos)] = finiteOr0(writeR);
        if (++echoPos >= ringLength)
            echoPos = 0;
        // Added after the ring is written, so the echo level sets what is heard and not how long
        // the repeats last.
        mL += echoLevel * dL;
        mR += echoLevel * dR;

        // The lead pair, faded from the dry lead onto its place on the stage.
        float leadL = leadOut[u];
        float leadR = leadL;
        if (staged) {
            // Unlike the gains, this fade reaches its target on the block's last sample, which
            // lets the lead leave the stage right after the loop.
            const float t = leadStageAmount + (fk + 1.0f) * (amount - leadStageAmount) / fn;
            const float stagedL = 0.5f * (leadSectionBus[0][0][u] + send * leadRoomBus[0][u]);
            const float stagedR = 0.5f * (leadSectionBus[0][1][u] + send * leadRoomBus[1][u]);
            leadL += t * (stagedL - leadL);
            leadR += t * (stagedR - leadR);
        }
        leadL = finiteOr0(leadL);
        leadR = finiteOr0(leadR);

        // The choir is held below 1.0 first, then its sum with the lead: a choir at 1.0 becomes
        // about 0.952, and adding a lead of 0.3 gives 1.252, which comes out at about 1.0.
        const float zL = knee(knee(g * mL, 0.8f, 0.2f) + l * leadL, 0.95f, 0.05f);
        const float zR = knee(knee(g * mR, 0.8f, 0.2f) + l * leadR, 0.95f, 0.05f);
        channelBlock[0][u] = finiteOr0(zL);
        channelBlock[1][u] = finiteOr0(zR);
        channelBlock[10][u] = finiteOr0(g * send * choirBus[8][u]);
        channelBlock[11][u] = finiteOr0(g * send * choirBus[9][u]);
        // The lead pair goes out before the lead gain, so mute, level and blend do not affect
        // channels 12 and 13.
        channelBlock[12][u] = leadL;
        channelBlock[13][u] = leadR;
        peak = std::max({peak, std::fabs(channelBlock[0][u]), std::fabs(channelBlock[1][u])});
    }
    // Decaying filter states are set to zero once tiny, because denormal numbers can slow the
    // audio thread.
    for (auto& state : echoLowpass)
        for (float& v : state)
            v = flushed(v);

    choirGainState = gTarget;
    leadGainState = lTarget;
    roomSendState = sTarget;
    debugWork.outputPeak = peak;

    leadStageAmount = amount;
    // The fade has just ended on the dry lead, so the spatial state can be reset without a jump in
    // the output.
    if (staged && amount <= 0.0f) {
        // The lead is back at the microphone: it leaves the stage.
        leadPlaced = false;
        leadSpatial.reset();
    }
}

} // namespace quillmora
