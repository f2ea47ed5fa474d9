/*
 * Implements the blend between two parameter records and the id lists that decide which settings a
 * morph, a preset or a harmony choice may touch. The lists match the parameter table by exact id,
 * so a row renamed there silently changes its treatment here. Morphing works through each row's
 * getter and setter, while copyHarmony assigns fields directly and has to stay in step with
 * harmonyParamIds.
 */
#include "params/Morph.h"

#include "params/ParamTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace quillmora {
namespace {

constexpr std::string_view kMorphExcluded[] = {"morph",  "morphtarget", "mode",     "source",   "key",
                                               "scale",  "take",        "drylevel", "blend",    "outgain",
                                               "leadx",  "leady",       "bypass",   "leadmute", "leadsolo",
                                               "answertime", "copyruns"};

// Session ids beyond the morph-excluded ones.
constexpr std::string_view kSessionExtra[] = {"melody", "followdiatonic", "quality"};


bool listed(std::span<const std::string_view> ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Resolved once so the per-block morph compares no strings.
const std::array<bool, kNumParams>& morphedRows() {
    static const std::array<bool, kNumParams> rows = [] {
        std::array<bool, kNumParams> r{};
        const std::vector<ParamSpec>& table = paramTable();
        // Flag i belongs to table row i. A flag without a row stays false.
        for (std::size_t i = 0; i < r.size() && i < table.size(); ++i)
            r[i] = !listed(kMorphExcluded, table[i].id);
        return r;
    }();
    return rows;
}

} // namespace

EngineParams morphParams(const EngineParams& a, const EngineParams& b, float t) {
    EngineParams out = a;
    if (!(t > 0.0f)) // also catches NaN
        return out;
    t = std::min(t, 1.0f);

    const std::vector<ParamSpec>& table = paramTable();
    const std::array<bool, kNumParams>& morphed = morphedRows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!morphed[i])
            continue;
        const ParamSpec& row = table[i];
        const float va = row.get(a);
        const float vb = row.get(b);
        float v;
        if (row.morphable) {
            // Going from 24 to 64 people at t = 0.33 gives 37.2, stored as 37. Microphone levels
            // blend in dB: halfway from 0 dB to a muted mic, which reads as -60, is -30 dB.
            v = va + (vb - va) * t;
            if (row.type == ParamType::Int)
                v = std::round(v);
        } else {
            v = t < 0.5f ? va : vb;
        }
        row.set(out, v);
    }
    return out;
}

// The extra ids (melody, followdiatonic, quality) are kept by presets yet still take part in a
// morph, where they switch at the halfway point.
bool isSessionParam(std::string_view id) {
    return listed(kMorphExcluded, id) || listed(kSessionExtra, id);
}

const std::vector<std::string>& harmonyParamIds() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v = {"mode",           "followstack", "style",  "melody",
                                      "followdiatonic", "register",    "answer", "drone"};
        // Four prefixes times three fields add 12 ids to the eight above. The spelling must match
        // the section rows, for example s_enable.
        for (const char* prefix : {"s", "a", "t", "b"})
            for (const char* field : {"_enable", "_follow", "_followcustom"})
                v.push_back(std::string(prefix) + field);
        return v;
    }();
    return ids;
}

void copyHarmony(EngineParams& dst, const EngineParams& src) {
    // A choir played from MIDI stays in MIDI mode, and a harmony choice never switches one into it.
    if (dst.mode != choice::kMidiMode && src.mode != choice::kMidiMode)
        dst.mode = src.mode;
    dst.followstack = src.followstack;
    dst.style = src.style;
    dst.melody = src.melody;
    dst.followdiatonic = src.followdiatonic;
    dst.register_ = src.register_;
    dst.answer = src.answer;
    dst.drone = src.drone;
    for (int s = 0; s < kNumSections; ++s) {
        dst.sections[s].enable = src.sections[s].enable;
        dst.sections[s].follow = src.sections[s].follow;
        dst.sections[s].followcustom = src.sections[s].followcustom;
    }
}

} // namespace quillmora
