/*
 * Turns the processor's current choir into an XML file and back. Saving collects the state into
 * XML, picks a file from the current listing, writes it, removes other files of the same name and
 * only then sets the processor's choir name and status text. Loading finds the file by its choir
 * name and sets preset, variation, single parameters, seed and singer offsets in that order, so
 * the later, more exact values override what the earlier steps set. Text from the file goes
 * through leadingInteger or finiteNumber before it becomes a number.
 */
#include "ui/editor/UserChoirFile.h"

#include "app/processor/UserChoirs.h"
#include "params/ChoirPresets.h"
#include "params/Morph.h"
#include "params/ParamTable.h"
#include "ui/JuceCompat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace quillmora::ui {

namespace {

constexpr const char* kRootTag = "PELLAVINE_CHOIR";

// What the file keeps of the parameters: everything a preset sets, and the lead's place on the stage.
bool keptInChoirFile(const std::string& id) { return id == "leadx" || id == "leady" || !isSessionParam(id); }

// %g keeps six significant digits, so 0.123456789 becomes 0.123457, and the longest float text
// stays well inside the 32 bytes.
juce::String shortNumber(float v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v));
    return juce::String(buffer);
}

// File and name must match in the same entry. A file at the wanted path that is not listed under
// this name counts as belonging to something else.
bool holdsChoirNamed(const std::vector<std::pair<juce::String, juce::File>>& listed, const juce::File& file,
                     const juce::String& name) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const auto& entry) { return entry.second == file && entry.first == name; });
}

// The file the choir `name` is written to: its legal file name, or the first "<legal name> n" that is free or
// already holds this very choir, so that a choir whose name only differs in illegal characters is never replaced.
juce::File fileForChoir(const juce::File& folder, const juce::String& name,
                        const std::vector<std::pair<juce::String, juce::File>>& listed) {
    // Illegal characters are dropped, so "A:B" and "AB" both give "AB". If "AB" was saved first it
    // owns "AB.xml"; "A:B" then fails the ownership test there and goes to "AB 2.xml", and saving
    // "A:B" again stops at that same file.
    const juce::String base = juce::File::createLegalFileName(name);
    juce::File candidate = folder.getChildFile(base + ".xml");
    for (int n = 2; candidate.exists() && !holdsChoirNamed(listed, candidate, name); ++n)
        candidate = folder.getChildFile(base + " " + juce::String(n) + ".xml");
    return candidate;
}

}  // namespace

std::int64_t leadingInteger(const juce::String& text, std::int64_t lo, std::int64_t hi) {
    // A leading plus is not accepted: "+5" gives 0, while "  -12abc" gives -12.
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative) ++p;
    // The magnitude saturates just past the int64 range, so any run of digits stays defined.
    constexpr std::uint64_t kCap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1u;
    std::uint64_t magnitude = 0;
    for (juce::juce_wchar c = *p; c >= '0' && c <= '9'; c = *++p) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication so that the unsigned product cannot wrap. Once
        // the magnitude is kCap it is above (kCap - digit) / 10 for any digit and stays there.
        magnitude = magnitude > (kCap - digit) / 10u ? kCap : magnitude * 10u + digit;
    }
    // kCap is one more than the largest int64, so it cannot be cast and negated; both signs take
    // their limit directly instead.
    std::int64_t value = 0;
    if (negative)
        value = magnitude >= kCap ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    else
        value = magnitude >= kCap ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
    // std::clamp needs lo <= hi. Text without digits is clamped as well, so limits of 1 to 5 would
    // turn it into 1.
    return std::clamp(value, lo, hi);
}

bool finiteNumber(const juce::String& text, double& out) {
    // Text that is no number reads as 0 and passes. `out` is written even when the result is
    // false, so use it only after a true result.
    out = text.getDoubleValue();
    return std::isfinite(out);
}

juce::String singerOffsetsText(const QuillmoraProcessor& processor) {
    juce::String text;
    for (std::size_t i = 0; i < processor.singerOffsets.size(); ++i) {
        const auto [x, y] = processor.singerOffsets[i].load();
        // Singer 3 moved by 0.25 and -0.1 gives "3:0.25:-0.1;"; with nobody moved the text is
        // empty.
        if (x == 0.0f && y == 0.0f) continue;
        text << static_cast<int>(i) << ":" << shortNumber(x) << ":" << shortNumber(y) << ";";
    }
    return text;
}

std::unique_ptr<juce::XmlElement> userChoirXml(QuillmoraProcessor& processor, const juce::String& name) {
    auto root = std::make_unique<juce::XmlElement>(kRootTag);
    root->setAttribute("name", name);
    root->setAttribute("preset", processor.currentPreset.load());
    root->setAttribute("variation", processor.currentVariation.load());
    // The unsigned seed is written as a signed number: the largest 64-bit seed becomes "-1".
    // Loading reads the full int64 range and casts back, which restores the same bits.
    root->setAttribute("seed", juce::String(static_cast<juce::int64>(processor.seed.load())));
    root->setAttribute("singerOffsets", singerOffsetsText(processor));
    for (const ParamSpec& row : paramTable()) {
        if (!keptInChoirFile(row.id)) continue;
        // This is the value in the parameter's own units, not 0 to 1, and loadUserChoir clamps it
        // against the range's start and end accordingly.
        const std::atomic<float>* raw = processor.parameters.getRawParameterValue(juce::String(row.id));
        if (raw == nullptr) continue;
        auto* param = root->createNewChildElement("PARAM");
        param->setAttribute("id", juce::String(row.id));
        param->setAttribute("value", compat::serialiseDouble(static_cast<double>(raw->load())));
    }
    return root;
}

bool saveUserChoir(QuillmoraProcessor& processor, const juce::String& text) {
    const juce::String name = text.trim();
    if (name.isEmpty()) return false;
    const auto xml = userChoirXml(processor, name);

    const juce::File folder = userChoirFolder();
    if (!folder.isDirectory() && !folder.createDirectory()) return false;
    // Listed before writing, for two uses: choosing a file that belongs to no other choir, and
    // finding older files with this name afterwards.
    const auto listed = userChoirFiles();
    const juce::File target = fileForChoir(folder, name, listed);
    if (!xml->writeTo(target)) return false;

    // Written first and only then the older files of the same name go, so a failed write loses nothing.
    for (const auto& [listedName, file] : listed)
        if (listedName == name && file != target) file.deleteFile();

    // The lock covers just the two strings, and they are set last so that the early returns above
    // leave them as they were.
    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
    processor.userChoirName = name;
    processor.statusText = "Saved in MY CHOIRS: " + name;
    return true;
}

bool loadUserChoir(QuillmoraProcessor& processor, const juce::String& name) {
    const auto listed = userChoirFiles();
    // The comparison is exact, case included, and the first match wins.
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == name; });
    if (found == listed.end()) return false;
    // Read again through the same checks: the file may have changed since it was listed.
    juce::String error;
    const std::unique_ptr<juce::XmlElement> root = readUserChoir(found->second, error);
    if (root == nullptr) return false;

    constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
    constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
    // A missing preset attribute reads as 0. The limits make the cast to int lossless.
    processor.applyPreset(static_cast<int>(leadingInteger(root->getStringAttribute("preset"), kIntMin, kIntMax)));
    // Without a stored variation the preset's default is used. It is looked up through
    // currentPreset, so this has to come after applyPreset.
    if (root->hasAttribute("variation"))
        processor.applyVariation(
            static_cast<int>(leadingInteger(root->getStringAttribute("variation"), kIntMin, kIntMax)));
    else
        processor.applyVariation(preset(processor.currentPreset.load()).defaultVariation);

    for (auto* child : root->getChildIterator()) {
        if (!child->getTagName().equalsIgnoreCase("PARAM")) continue;
        const juce::String id = child->getStringAttribute("id");
        // Ids that the table or the processor does not know are passed over, and the rest of the
        // file still loads.
        if (findParam(id.toStdString()) == nullptr) continue;
        juce::RangedAudioParameter* parameter = processor.parameters.getParameter(id);
        if (parameter == nullptr) continue;
        double value = 0.0;
        if (!finiteNumber(child->getStringAttribute("value", "0"), value)) continue;  // NaN or infinity: skipped
        const auto& range = parameter->getNormalisableRange();
        // Clamped while still a double: 1e300 becomes the range's end before the cast, instead of
        // overflowing the float.
        value = std::clamp(value, static_cast<double>(range.start), static_cast<double>(range.end));
        processor.setParam(id, static_cast<float>(value));
    }

    if (root->hasAttribute("seed"))
        processor.seed.store(static_cast<std::uint64_t>(
            leadingInteger(root->getStringAttribute("seed"), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max())));

    const auto pieces = juce::StringArray::fromTokens(root->getStringAttribute("singerOffsets"), ";", "");
    for (const juce::String& piece : pieces) {
        const auto parts = juce::StringArray::fromTokens(piece, ":", "");
        if (parts.size() != 3) continue;
        // The limits lie one step outside the valid indices on purpose: "-7" becomes -1 and a too
        // large index becomes kSingers, so both are rejected below rather than moved onto a real
        // singer.
        const std::int64_t i = leadingInteger(parts[0], -1, ChoirEngine::kSingers);
        double x = 0.0, y = 0.0;
        // An offset must be a finite number a float can hold; anything else would reach the engine as infinity.
        if (i < 0 || i >= ChoirEngine::kSingers || !finiteNumber(parts[1], x) || !finiteNumber(parts[2], y) ||
            std::abs(x) > FLT_MAX || std::abs(y) > FLT_MAX)
            continue;
        const auto fx = static_cast<float>(x);
        const auto fy = static_cast<float>(y);
        // The processor's copy is what singerOffsetsText saves later, and the engine is told
        // separately; the two must stay equal.
        processor.singerOffsets[static_cast<std::size_t>(i)] = { fx, fy };
        processor.engine.setSingerOffset(static_cast<int>(i), fx, fy);
    }

    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
    processor.userChoirName = name;
    processor.statusText = "Choir: " + name + " (MY CHOIRS)";
    return true;
}

}  // namespace quillmora::ui
