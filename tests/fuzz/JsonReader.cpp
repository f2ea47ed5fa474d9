// The JSON reader on any text: a refusal names the offset, and every typed read of the tree it builds keeps
// its documented range.

#include "FuzzSupport.h"

#include "voices/Json.h"

#include <cmath>

namespace {

using namespace quillmora;

// Recurses depth first through arrays and object members; scalars end a branch, as their typed
// reads are made from the object holding them.
void walk(const JsonValue& v) {
    if (v.kind == JsonKind::Array) {
        for (const JsonValue& item : v.items)
            walk(item);
        return;
    }
    if (v.kind != JsonKind::Object)
        return;
    for (const auto& [key, value] : v.members) {
        const JsonValue* first = v.find(key);
        fuzz::check(first != nullptr, "member not found by its own key");
        // With a repeated key, find may return a different member than value, so the kind comes
        // from the member found; comparing pointers demands the same node, not merely an equal
        // one.
        fuzz::check(v.find(key, first->kind) == first, "typed lookup disagrees with plain lookup");
        (void)v.stringOr(key, "");
        (void)v.numberOr(key, 0.0);
        (void)v.boolOr(key, false);
        (void)v.intOr(key, 7);
        // The fallback 0.5 lies inside -2 to 3, so the bounds must hold whatever the member's
        // kind; a NaN fails them too.
        const double in = v.numberIn(key, 0.5, -2.0, 3.0);
        fuzz::check(in >= -2.0 && in <= 3.0, "numberIn outside its range");
        (void)v.itemsOf(key);
        // Descends into value rather than first, so members sharing a key are each walked.
        walk(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    JsonValue root;
    std::string error;
    if (!JsonParser::parse(text, root, error)) {
        fuzz::check(error.starts_with("JSON error near offset "), "refusal without its offset");
        return 0;
    }
    // error started empty, so this shows that a successful parse left it untouched.
    fuzz::check(error.empty(), "error text set on success");
    walk(root);
    return 0;
}
