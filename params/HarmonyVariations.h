#pragma once

// Harmony variations of the built-in choirs and the curated choir lineup. A variation writes only harmony fields
// (mode, stack, style, melody voice, register, call and response, drone, and per section enable, follow interval
// and custom steps), so a choir can change how it harmonises without changing how it sounds. The variation lists
// and the lineup are attached while the preset table is built and never change afterwards.

#include "params/EngineParams.h"
#include "params/ParamTable.h"

#include <string>
#include <vector>

namespace quillmora {

struct ChoirPreset;

// One parameter value in host units, written through its row's setter so the table's conversions apply.
struct ParamSetting {
    const ParamSpec* spec = nullptr;
    float value = 0.0f;
};

// A setting as the built-in tables spell it: a parameter id with a host value, or with one of its choice labels.
struct SettingText {
    const char* id = nullptr;
    float value = 0.0f;
    const char* label = nullptr;

    SettingText(const char* paramId, int v) : id(paramId), value(static_cast<float>(v)) {}
    SettingText(const char* paramId, double v) : id(paramId), value(static_cast<float>(v)) {}
    SettingText(const char* paramId, const char* choiceLabel) : id(paramId), label(choiceLabel) {}
};

// Resolves texts against the parameter table in order. A text whose id names no row, or whose label is not one
// of its row's choices, is left out and described in `unresolved`.
std::vector<ParamSetting> resolveSettings(const std::vector<SettingText>& texts,
                                          std::vector<std::string>& unresolved);

void applySettings(const std::vector<ParamSetting>& settings, EngineParams& p);

struct PresetVariation {
    std::string name;
    std::string description;
    std::vector<ParamSetting> settings;

    // Writes the variation's harmony settings into `p`; every field it does not name is left as it is.
    void apply(EngineParams& p) const { applySettings(settings, p); }
};

// Preset `presetIndex` (clamped as preset() does) with variation `variation` (clamped into its list) applied to a
// copy of the preset's variation base; a preset without variations gives a copy of its params.
EngineParams presetVariation(int presetIndex, int variation);

// Preset indices in the order the choir menu offers them.
const std::vector<int>& choirLineup();

// Construction steps of the preset table, run once by its one-time build; texts that resolve to nothing are
// appended to `unresolved`. attachVariations gives every preset its variation list and applies the default;
// offerLineup regroups, renames and adjusts the lineup's presets and returns their indices in lineup order.
void attachVariations(std::vector<ChoirPreset>& presets, std::vector<std::string>& unresolved);
std::vector<int> offerLineup(std::vector<ChoirPreset>& presets, std::vector<std::string>& unresolved);

} // namespace quillmora
