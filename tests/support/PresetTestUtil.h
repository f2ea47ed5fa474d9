#pragma once

// Helpers for the preset tests: records written and compared in host units through the parameter table, so an
// expectation reads like the settings list it comes from (levels in dB, choices by index).

#include "params/EngineParams.h"
#include "params/ParamTable.h"
#include "tests/support/ParamsTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quillmora::test {

using HostValues = std::initializer_list<std::pair<const char*, float>>;

inline float host(const EngineParams& p, const char* id) { return paramRow(id).get(p); }

// `base` with the given host values written through the rows' setters.
inline EngineParams withHost(EngineParams base, HostValues values) {
    for (const auto& [id, v] : values) paramRow(id).set(base, v);
    return base;
}

// Ids whose host values differ by more than `tol` (dB rows compare in dB, so the tolerance is in host units).
inline std::vector<std::string> differingIds(const EngineParams& a, const EngineParams& b, float tol = 1e-4f) {
    std::vector<std::string> ids;
    for (const ParamSpec& spec : paramTable())
        if (std::fabs(spec.get(a) - spec.get(b)) > tol) ids.push_back(spec.id);
    return ids;
}

// Every parameter and every field no parameter reaches agree.
inline void expectSameRecord(const EngineParams& actual, const EngineParams& expected, const std::string& what) {
    SCOPED_TRACE(what);
    for (const ParamSpec& spec : paramTable())
        EXPECT_NEAR(spec.get(actual), spec.get(expected), 1e-4f) << spec.id;
    EXPECT_EQ(actual.homeMicSet, expected.homeMicSet);
    EXPECT_EQ(actual.homeMicX, expected.homeMicX);
    EXPECT_EQ(actual.homeMicY, expected.homeMicY);
    EXPECT_EQ(actual.mics.closeMicHeight, expected.mics.closeMicHeight);
    EXPECT_EQ(actual.seed, expected.seed);
}

} // namespace quillmora::test
