#pragma once

// Helpers for the parameter tests: host values and whole records that differ from the defaults in every row.

#include "params/ParamTable.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmora::test {

// The row with this id; a test naming a missing id fails loudly instead of dereferencing null.
inline const ParamSpec& paramRow(std::string_view id) {
    const ParamSpec* r = findParam(id);
    if (r == nullptr)
        throw std::runtime_error("no parameter row " + std::string(id));
    return *r;
}

// A host value inside the row's range that differs from its default: the end of the range farther away.
inline float awayFromDefault(const ParamSpec& row) {
    return (row.maxValue - row.defaultValue) >= (row.defaultValue - row.minValue) ? row.maxValue : row.minValue;
}

// A record in which every parameter row reads differently from a default record, and the fields that no
// parameter reaches are changed too.
inline EngineParams recordAwayFromDefaults() {
    EngineParams p;
    for (const ParamSpec& row : paramTable())
        row.set(p, awayFromDefault(row));
    p.homeMicSet = true;
    p.homeMicX = 1.25f;
    p.homeMicY = -2.5f;
    p.mics.closeMicHeight = 1.7f;
    p.seed = 0x1234abcd5678ull;
    return p;
}

} // namespace quillmora::test
