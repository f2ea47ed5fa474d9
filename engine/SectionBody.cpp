/*
 * Plays a pitched ensemble sample and crossfades to another when vowel, note or level selects a
 * different unit. `render` picks the unit, moves the old one from `current` to `previous`, steps
 * both fades and mixes both through `play` under one gain ramp. Unit pointers are kept between
 * calls, so the units must outlive them unless `reset` runs first.
 */
#include "engine/SectionBody.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

void SectionBodyVoice::reset() noexcept {
    current = {};
    previous = {};
    lastSelected = nullptr;
    outputGain = 0.0f;
}

void SectionBodyVoice::render(float* out, int n, const VocalUnitIndex* units, int vowel, float note, float level,
                              float gain) noexcept {
    if (n <= 0)
        return;
    std::fill(out, out + n, 0.0f);
    if (!std::isfinite(note))
        note = 60.0f;
    if (!std::isfinite(gain))
        gain = 0.0f;
    // Gain 0 still renders one block while `outputGain` is above the threshold: from 0.5 it ramps
    // to 0, and the next call returns here.
    if (units == nullptr || units->ensemble.empty() || (gain <= 0.0f && outputGain <= 0.0001f)) {
        outputGain = 0.0f;
        return;
    }

    const float f = 440.0f * std::exp2((note - 69.0f) / 12.0f);
    const VocalUnit* unit = UnitSelector::selectEnsemble(units, vowel, f, level);
    if (unit != nullptr && unit != lastSelected && unit->data && !unit->data->samples.empty()) {
        const bool wasPlaying = current.unit != nullptr;
        previous = current;
        previous.target = 0.0f;
        current.unit = unit;
        current.target = 1.0f;
        // The first unit starts at its beginning with full fade gain; a later one enters at its
        // loop start from 0 while the old one fades.
        current.gain = wasPlaying ? 0.0f : 1.0f;
        current.position = wasPlaying ? static_cast<double>(std::max(0, unit->data->loopStart)) : 0.0;
        lastSelected = unit;
    }

    // An 80 ms fade stepped once per block: 480 samples at 48000 Hz move it by 0.125, so it takes
    // eight blocks.
    const float fadeStep = static_cast<float>(n / (0.08 * sampleRate));
    for (Playing* p : {&current, &previous}) {
        if (p->gain < p->target)
            p->gain = std::min(p->target, p->gain + fadeStep);
        else
            p->gain = std::max(p->target, p->gain - fadeStep);
    }

    const float from = outputGain;
    play(current, out, n, note, from, gain);
    play(previous, out, n, note, from, gain);
    for (Playing* p : {&current, &previous})
        if (p->unit != nullptr && p->gain <= 0.0f && p->target <= 0.0f)
            *p = {};
    outputGain = gain;
}

void SectionBodyVoice::play(Playing& p, float* out, int n, float note, float fromGain,
                            float toGain) const noexcept {
    if (p.unit == nullptr || !p.unit->data)
        return;
    const SampleData& d = *p.unit->data;
    const auto size = static_cast<double>(d.samples.size());
    // A unit at 220 Hz is note 57; played at note 60 its ratio is 2^(3/12), about 1.19.
    const double u = 12.0 * std::log2(std::max(static_cast<double>(p.unit->pitchHz), 0.000001) / 440.0) + 69.0;
    const double ratio = std::exp2((note - u) / 12.0);
    double step = d.sampleRate / sampleRate * ratio;
    if (!std::isfinite(step) || step <= 0.0)
        return;
    // Scales the sample to an RMS of 0.1; the floor caps the boost at 1000.
    const float normaliser = 0.1f / std::max(d.rms, 0.0001f);
    const double loopStart = d.loopStart, loopEnd = std::min(static_cast<double>(d.loopEnd), size);
    const bool loops = loopEnd > loopStart && loopStart >= 0.0;
    const float ramp = (toGain - fromGain) / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        const double k = std::floor(p.position);
        if (k >= 0.0 && k + 1.0 < size) {
            const auto ki = static_cast<std::size_t>(k);
            const float frac = static_cast<float>(p.position - k);
            const float s = d.samples[ki] + (d.samples[ki + 1] - d.samples[ki]) * frac;
            out[i] += s * p.gain * normaliser * (fromGain + ramp * static_cast<float>(i + 1));
        }
        p.position += step;
        // Subtracting the loop length instead of jumping to `loopStart` keeps the fractional
        // position.
        if (loops && p.position + step >= loopEnd)
            p.position -= loopEnd - loopStart;
    }
}

} // namespace quillmora
