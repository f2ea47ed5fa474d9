#pragma once

// The instrument's 143 parameters in host order. Each row ties a stable text id (the host automation id and the
// saved-state key) to its host range and default, its choice labels and a getter/setter pair that converts
// between the host value and the stored field of EngineParams. Getters and setters neither clamp nor validate
// ranges; a setter given NaN or infinity stores the row's default instead, so no NaN reaches the audio.
//
// The table is built once, on first use, by thread-safe static initialisation; after that it is immutable and
// may be read from any thread. Reading rows and calling get/set allocates nothing (audio-thread safe).

#include "params/EngineParams.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmora {

enum class ParamType : std::uint8_t { Float = 0, Int = 1, Bool = 2, Choice = 3 };

inline constexpr int kNumParams = 143;

struct ParamSpec {
    std::string id;
    std::string name;
    ParamType type = ParamType::Float;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;
    std::vector<std::string> choices; // labels of a Choice row, index 0 first
    std::int32_t numChoices = 0;
    float (*get)(const EngineParams&) = nullptr;    // stored field -> host value
    void (*set)(EngineParams&, float) = nullptr;    // host value -> stored field
    bool morphable = false;
    std::string unit; // "", "%", "s", "dB", "m" or "x"
};

// All rows in host order.
const std::vector<ParamSpec>& paramTable();

// The first row whose id equals `id` exactly (case-sensitive), or null.
const ParamSpec* findParam(std::string_view id);

} // namespace quillmora
