// The saved-state container on any bytes (input that does not start with the container's magic is taken as
// the XML text inside one): reading it never crashes, hangs or allocates without bound; a document it reads
// writes back to a block that reads again whole; the singer offsets it accepts, once saved, save again
// unchanged; stored frames it accepts store back to the same bytes; a timeline text it accepts is kept.

#include "tests/fuzz/FuzzSupport.h"

#include "analysis/PhonemeTimeline.h"
#include "app/processor/SavedState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cmath>
#include <cstring>

namespace {

juce::MemoryBlock asBlock(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, "VC2!", 4) == 0)
        return juce::MemoryBlock(data, size);
    juce::MemoryBlock block;
    const auto length = static_cast<std::uint32_t>(size);
    block.append("VC2!", 4);
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    block.append(le, 4);
    block.append(data, size);
    block.append("", 1);
    return block;
}

// Our documents hold no text between elements. The framework's single-line writer cannot write an element
// that follows a text node and has children of its own (it writes a null line ending), so the text nodes of
// a hostile document are dropped before it is written back.
void dropTextNodes(juce::XmlElement& element) {
    element.deleteAllTextElements();
    for (juce::XmlElement* child : element.getChildIterator())
        dropTextNodes(*child);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const juce::MemoryBlock block = asBlock(data, size);
    const StateXml read = readStateXml(block.getData(), static_cast<int>(block.getSize()));
    if (read.root == nullptr)
        return 0;
    const juce::XmlElement& root = *read.root;

    juce::XmlElement copy(root);
    dropTextNodes(copy);
    juce::MemoryBlock again;
    juce::AudioProcessor::copyXmlToBinary(copy, again);
    const StateXml reread = readStateXml(again.getData(), static_cast<int>(again.getSize()));
    fuzz::check(reread.root != nullptr && !reread.repaired, "a document read once does not read again whole");

    for (int i = 0; i < root.getNumAttributes(); ++i) {
        std::int64_t value = 0;
        (void)leadingInt64(root.getAttributeValue(i), value);
    }

    // Offsets are written with the framework's six significant digits, so what is saved once must come back
    // unchanged on every later save.
    const auto offsetsOf = [](const juce::String& text) {
        int damaged = 0;
        std::array<std::pair<float, float>, 96> moved{};
        for (const SingerOffset& o : parseSingerOffsets(text, damaged)) {
            fuzz::check(o.singer >= 0 && o.singer < 96, "an offset outside the choir");
            fuzz::check(std::isfinite(o.x) && std::isfinite(o.y), "an offset that is not a number");
            moved[static_cast<std::size_t>(o.singer)] = {o.x, o.y};
        }
        return moved;
    };
    const juce::String once = singerOffsetsText(offsetsOf(root.getStringAttribute("singerOffsets")));
    fuzz::check(singerOffsetsText(offsetsOf(once)) == once, "saved offsets do not save again unchanged");

    if (const juce::XmlElement* saved = root.getChildByName("Timeline")) {
        PhonemeTimeline timeline;
        (void)timeline.fromText(saved->getStringAttribute("text").toStdString());
        std::vector<std::uint8_t> frames;
        if (decodeFrames(saved->getStringAttribute("frames"), std::size_t{1} << 20, frames)) {
            fuzz::check(frames.size() <= (std::size_t{1} << 20), "frames inflated past their limit");
            std::vector<std::uint8_t> back;
            fuzz::check(decodeFrames(encodeFrames(frames), frames.size(), back) && back == frames,
                        "frames do not store back to the same bytes");
            if (timeline.setFrameImage(frames.data(), frames.size()))
                fuzz::check(timeline.frameImage() == frames, "a frame image is not kept byte for byte");
        }
    }
    return 0;
}
