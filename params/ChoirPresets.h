#pragma once

// The built-in choirs: 47 complete settings records with their names, menu groups, descriptions and harmony
// variations, plus the lineup the choir menu offers. Preset numbers are the host's program numbers and the
// morph-target choices. The table is built once, on first use, by thread-safe static initialisation and is
// read-only afterwards; the engine's prepare step touches it so the audio thread never pays for the build.

#include "params/EngineParams.h"
#include "params/HarmonyVariations.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora {

struct ChoirPreset {
    std::string name;
    std::string description;
    std::string group;
    EngineParams params;                     // with the default variation applied
    std::vector<PresetVariation> variations; // possibly empty
    std::int32_t defaultVariation = 0;
    EngineParams variationBase;              // before any variation; each variation applies to a copy
};

struct PresetTable {
    std::vector<ChoirPreset> presets; // index = preset number
    std::vector<int> lineup;          // preset indices in lineup order
    // Texts in the built-in tables that named no parameter or choice label; empty when the preset tables and
    // the parameter table agree.
    std::vector<std::string> unresolved;
};

const PresetTable& presetTable();

int numPresets();

// Preset `i`, clamped into 0..numPresets() - 1.
const ChoirPreset& preset(int i);

} // namespace quillmora
