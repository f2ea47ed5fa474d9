// The timeline's text form on any text: a timeline it accepts is described, and its own text form reads
// back to the same text (what is saved once comes back unchanged on every later save).

#include "FuzzSupport.h"

#include "analysis/PhonemeTimeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    PhonemeTimeline timeline;
    if (!timeline.fromText(std::string(fuzz::asText(data, size))))
        return 0;
    (void)timeline.describe();
    const std::string saved = timeline.toText();
    PhonemeTimeline again;
    fuzz::check(again.fromText(saved), "saved text of an accepted timeline is refused");
    fuzz::check(again.toText() == saved, "saved text does not read back to itself");
    return 0;
}
