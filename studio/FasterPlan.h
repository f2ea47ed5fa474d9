#pragma once

// A big choir sung by fewer neural singers. The parts of a section are grouped into lines (parts that sing the
// same notes); only some members of each line are sung by their AI singers, and every other member is made by
// reading a sung member's raw output through a time map, at the made part's own pitch and moments, then
// shaping it with the made part's own timbre and level. A second sung member of the line fills in where the
// first is silent.
//
// The plan is made on the render's thread after every part is prepared. Without streaming, sung parts run
// first on the pool and made parts wait (under one mutex, with short timed waits so that cancellation is seen)
// for their sources; each task writes only its own results.

#include "studio/AiParts.h"
#include "studio/TimbreProfiles.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmora::studio {

struct StudioProgress;

struct FasterPlan {
    std::vector<int> sourceOf;   // -1: sung itself
    std::vector<int> fallbackOf; // -1: none
    std::vector<std::uint8_t> sourceNeeded;
    std::vector<double> meanTrail; // seconds
    std::vector<std::vector<int>> lines;
    std::array<int, 4> sectionQuota{};
};

// One made part's reading of its source (and fallback).
struct Made {
    int source = -1;
    int fallback = -1;
    std::vector<double> readMap;     // seconds in the source, one per 10 ms frame plus one
    std::vector<double> fallbackMap;
    std::vector<float> fallbackBlend; // 0..1 per 10 ms frame
    std::vector<float> timbre;        // 128 x mel frames, band-major
};

// What the plan and the made parts read besides the preparations.
struct PlanInputs {
    const std::vector<Part>* parts = nullptr;
    const std::vector<SingerInfo>* singers = nullptr;
    const TimbreProfiles* profiles = nullptr;
    const std::vector<std::int32_t>* classes = nullptr; // per lead content frame
    double guideRate = 48000.0;
};

// Seconds by which x's singing trails the lead at its time tau (0 unless it reads the lead's words).
double trailOf(const AiPrep* x, double tau, double guideRate);
// Where the source is singing when the made part sings its time t.
double sourceTime(const AiPrep* m, const AiPrep* s, double t, double guideRate);
// The made part's read positions in the source (seconds), one per 10 ms frame plus one.
std::vector<double> readMapOf(const AiPrep& m, const AiPrep& s, double guideRate);
// Samples from..to-1 at 48 kHz of `src` (whose samples first .. first + held - 1 are given) read through `map`.
std::vector<float> readAtRange(const float* src, std::int64_t first, std::int64_t held, const std::vector<double>& map,
                               std::int64_t from, std::int64_t to);
// Whether the line test puts parts a and b on the same notes, and the default test's apart / common share.
bool sameLine(const std::vector<float>& a, const std::vector<float>& b, double apartLimit, bool oldRead);
double apartShare(const std::vector<float>& a, const std::vector<float>& b);

// Lines, quotas and sources for `aiSung` sung parts over the prepared parts; with `profile` the plan prints.
FasterPlan makeFasterPlan(const AiPreparation& prep, const PlanInputs& in, int aiSung, bool profile);

// Sets up made part m; false when it has to be sung itself.
bool setUpMade(Made& made, int m, const FasterPlan& plan, const AiPreparation& prep, const PlanInputs& in,
               bool sourceRaw, bool fallbackRaw);
// The made part's samples from..to-1 at 48 kHz.
std::vector<float> readMade(const Made& made, const std::vector<float>& source, const std::vector<float>& fallback,
                            std::int64_t from, std::int64_t to);
// Raw 48 kHz output of which only samples first .. first + held - 1 are still held (a stream drops what it no
// longer needs).
struct MadeInput {
    const float* samples = nullptr;
    std::int64_t first = 0;
    std::int64_t held = 0;
};
// The same reading out of partly held outputs.
std::vector<float> readMadeAt(const Made& made, const MadeInput& source, const MadeInput& fallback, std::int64_t from,
                              std::int64_t to);

} // namespace quillmora::studio
