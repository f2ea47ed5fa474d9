// Typed lyrics on any text: parsed into syllables, laid out as a timeline of their own, and laid onto a
// short analysed take.

#include "FuzzSupport.h"

#include "analysis/LyricParser.h"
#include "analysis/PhonemeTimeline.h"

namespace {

using namespace quillmora;

// Three sung syllables ("la", "mee", "soat") of about a second each at 48 kHz, as an analysis leaves them.
const PhonemeTimeline& analysedTake() {
    static const PhonemeTimeline take = [] {
        PhonemeTimeline t;
        const bool ok = t.fromText("QTL1 48000 192 144000\n"
                                   "E 0 0\nE 17 4800\nE 2 9600\nE 0 48000\nE 21 52800\nE 9 57600\n"
                                   "E 0 96000\nE 29 100800\nE 10 105600\nE 37 134400\nE 0 139200\n"
                                   "N 4800 43200 60\nN 52800 43200 62\nN 100800 38400 64\n");
        if (!ok || t.syllables.size() != 3)
            fuzz::fail("the fixed take does not load as three syllables");
        return t;
    }();
    return take;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    (void)LyricParser::parse(text);

    PhonemeTimeline typed = PhonemeTimeline::fromLyrics(text, 48000.0, 0.5, 60);
    (void)typed.describe();

    PhonemeTimeline take = analysedTake();
    const int laid = take.applyLyrics(text);
    fuzz::check(laid >= 0 && laid <= 3, "more syllables given lyrics than the take has");
    return 0;
}
