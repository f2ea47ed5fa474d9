#pragma once

// Which parameters travel together: blending the live settings toward another record, the parameters that
// belong to the user's session rather than to a choir sound, and the fields that make up a harmony choice.

#include "params/EngineParams.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillmora {

// Blends `a` toward `b` by `t` (clamped to 0..1) row by row in host units; switches and choices jump at
// t = 0.5. Session controls (mode, key, lead level and position, bypass, the morph pair itself...) and the
// fields no parameter reaches keep `a`'s value. Allocation-free once the parameter table exists.
EngineParams morphParams(const EngineParams& a, const EngineParams& b, float t);

// True for the ids that preset application leaves alone (exact, case-sensitive match).
bool isSessionParam(std::string_view id);

// The 20 ids of an arrangement choice, in their fixed order.
const std::vector<std::string>& harmonyParamIds();

// Copies the arrangement choice from `src` into `dst`, leaving every sound setting of `dst` as it was.
// The mode is copied only when neither record is in MIDI mode.
void copyHarmony(EngineParams& dst, const EngineParams& src);

} // namespace quillmora
