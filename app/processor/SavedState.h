#pragma once

// The parts of the saved state that are plain data: the XML container read from a block of bytes, the
// stored articulation frames, the singer-offsets text and the numbers read from attributes. The block comes
// back from a settings file that may be damaged, old or written by someone else, so everything here is read
// distrustfully: the XML is checked before the framework's parser sees it (no document type, so no entity
// expansion; a bounded number of elements, so a bounded parser recursion; well-formed UTF-8 and no
// processing instruction but the declaration, since the parser loops for ever on one followed by text), a
// truncated document is cut back
// to its last whole element, frames inflate only up to a limit, and numbers are read without overflow.
// Message thread (the state calls) or any thread; nothing is shared.

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmora {

// Elements a state document may hold (ours holds a few hundred); more is damage, not a session.
inline constexpr int kMaxStateElements = 4096;

// An XML text from outside read through the checks above (well-formed UTF-8, no processing instruction but
// the declaration, no document type, at most kMaxStateElements elements) and then the framework's parser.
struct CheckedXml {
    std::unique_ptr<juce::XmlElement> root; // null when the text was refused or does not parse
    bool mendedText = false;                // bytes that were not UTF-8, or a stray "<?", were replaced by '?'
    juce::String error;                     // why there is no root, as a short phrase ("it is not XML: ...")
};

// With `mend` false, damaged UTF-8 or a stray processing instruction refuses the text instead of being
// replaced. Every file of ours that is XML goes through here (the saved state through readStateXml).
CheckedXml readCheckedXml(std::string_view text, bool mend);

struct StateXml {
    std::unique_ptr<juce::XmlElement> root; // null when nothing could be read
    bool stateBlock = false;                // the block carried the state container's magic and a length
    bool repaired = false;                  // the document was cut short and closed after its last whole element
    bool mendedText = false;                // bytes that were not UTF-8, or a stray "<?", were replaced by '?'
};

// Reads the framework's XML state container ("VC2!", length, UTF-8 text). A block without the container's
// header gives no root and stateBlock false; a block with it whose text cannot be read safely gives no root.
StateXml readStateXml(const void* data, int size);

// The frames as stored: a zlib stream (level 6) of the raw bytes in the framework's memory-block Base64 form.
juce::String encodeFrames(const std::vector<std::uint8_t>& image);
// The inverse; false for text that is not that form, a stream that is damaged or does not end, or more than
// maxBytes of inflated data. `out` holds the inflated bytes on success.
bool decodeFrames(const juce::String& text, std::size_t maxBytes, std::vector<std::uint8_t>& out);

// "i:x:y;" for every singer not at (0, 0) (a coordinate that is not a number counts as moved).
juce::String singerOffsetsText(const std::array<std::pair<float, float>, 96>& offsets);

struct SingerOffset {
    int singer = 0;
    float x = 0.0f, y = 0.0f;
};
// The usable pieces of an offsets text. `damaged` counts non-empty pieces left out: not three fields, an
// index outside 0..95, or a coordinate that is not a finite float.
std::vector<SingerOffset> parseSingerOffsets(const juce::String& text, int& damaged);

// The leading signed decimal of a text (after white space), as JUCE reads one, but false instead of
// wrapping when it does not fit and false when there is no digit at all.
bool leadingInt64(const juce::String& text, std::int64_t& value);

} // namespace quillmora
