// Thousands of damaged saved states, made from a real one by seeded mutations of its bytes, of its XML text
// (re-wrapped so the damage gets past the container), of single attributes and of the compressed frames,
// restored one after another into one processor. None may crash (this test is meant for the sanitizer
// build too); whatever a restore keeps must save and restore again unchanged, and re-arranging a restored
// timeline must work.

#include "tests/support/LearningTestUtil.h"

#include "app/processor/SavedState.h"

#include <cstring>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// A seeded generator damages copies of one genuine saved state, and the processor has to cope with
// each of them. seedState() fills a processor and saves it; mutated() picks one of five layers of
// that block, damages it and packs it up again. The first test restores each result, saves,
// restores that save and saves again, then compares the two saves. The second replaces the random
// damage with chosen extreme numbers. Both stop the worker before the first restore, so queued
// jobs stay put until the test runs or clears them.
class Mutator {
public:
    // The state must not be 0, since shifts and exclusive-ors would then give 0 for ever. Setting
    // the lowest bit rules that out: seed 0 becomes 1, and seeds 4 and 5 give the same sequence.
    explicit Mutator(std::uint64_t seed) : state_(seed | 1) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        // Only the returned value is multiplied; the state itself keeps the plain shifted form.
        // The product wraps modulo 2^64, which is well defined for unsigned numbers.
        return state_ * 0x2545f4914f6cdd1dull;
    }
    // Gives 0 to n - 1. The test for 0 avoids a division by zero when there is nothing to choose
    // from.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

    void bytes(std::string& s) {
        const int edits = 1 + static_cast<int>(below(6));
        // An erase or a truncation at position 0 can empty the text, and then no valid index is
        // left for another edit.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const std::size_t at = below(s.size());
            switch (below(6)) {
            case 0: s[at] = static_cast<char>(next()); break;
            // Flips exactly one of the eight bits of the byte.
            case 1: s[at] = static_cast<char>(s[at] ^ (1 << below(8))); break;
            // Asks for 1 to 64 bytes; erase() stops at the end of the string, so a position near
            // the end simply removes fewer.
            case 2: s.erase(at, 1 + below(64)); break;
            case 3: s.insert(at, std::string(1 + below(16), static_cast<char>(next()))); break;
            // Repeats a piece of 0 to 255 bytes from elsewhere in the text. substr() makes its own
            // copy, so inserting into the same string is fine.
            case 4: s.insert(at, s.substr(below(s.size()), below(256))); break;
            default: s.resize(at); break;
            }
        }
    }

    const char* interesting() {
        static const char* const kValues[] = {"-1", "0", "nan", "inf", "-inf", "1e999", "-1e999",
                                              "99999999999999999999", "-9223372036854775808", "9223372036854775807",
                                              "", " ", "<", "&", "&#99999999;", "&#x110000;", "&a;", "\"", "2147483648",
                                              "-2147483649", "5.zzzz", "4294967295.AAAA", "0.", "1.", "72", "64",
                                              "96:1:1;", "1:nan:nan;", "95:1e30:-1e30;", "QTL1", "QTL1 0 0 0"};
        // The index range follows the size of the table, so values can be added without touching
        // this line.
        return kValues[below(std::size(kValues))];
    }

    // Never 0: it starts odd, and each of the three shift steps can be undone, so none of them can
    // turn a non-zero value into 0.
    std::uint64_t state_;
};

// Where two texts first differ, with the text around it.
std::string firstDifference(const std::string& a, const std::string& b) {
    // Equal texts give an empty result, so a caller can compare with an empty string and still get
    // the excerpt printed on failure.
    if (a == b)
        return {};
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    // The sizes are unsigned, so i - 100 would wrap round for a small i. A difference at byte 250
    // shows bytes 150 to 349 of both texts; one at byte 40 starts from 0. The start never passes
    // the end of the shorter text, so substr() cannot throw.
    const std::size_t from = i > 100 ? i - 100 : 0;
    return "at byte " + std::to_string(i) + ":\n" + a.substr(from, 200) + "\n" + b.substr(from, 200);
}

std::string xmlOf(const juce::MemoryBlock& block) {
    // The text sits behind 8 bytes of header, four of marker and four of length, and is followed
    // by one closing byte. A block of 109 bytes therefore holds 100 bytes of XML. The block must
    // have at least 9 bytes, or the subtraction wraps.
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

juce::MemoryBlock wrapped(const juce::XmlElement& xml) {
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(xml, out);
    return out;
}

// Builds the container by hand, because copyXmlToBinary() takes a parsed element and damaged text
// may no longer parse. The layout has to agree with the offsets in xmlOf().
juce::MemoryBlock wrappedText(const std::string& xml) {
    juce::MemoryBlock block;
    const auto length = static_cast<std::uint32_t>(xml.size());
    block.append("VC2!", 4);
    // The length goes in with its lowest byte first, whatever the machine's own order: 300 becomes
    // 44, 1, 0, 0.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    block.append(le, 4);
    block.append(xml.data(), xml.size());
    block.append("", 1);
    return block;
}

class SavedStateMutation : public ProcessorSandbox {
protected:
    juce::MemoryBlock seedState() {
        auto p = std::make_unique<QuillmoraProcessor>();
        test::stopWorker(*p); // this test runs the jobs itself
        const std::string wav = test::joined(home.str(), "vocal.wav");
        // The saved path points at a real file, a tenth of a second long, inside the sandbox.
        EXPECT_TRUE(writeWavMono(wav, std::vector<float>(4800, 0.1f), 48000.0));
        p->singerOffsets[3] = {0.5f, -1.25f};
        p->singerOffsets[90] = {2.0f, 0.0f};
        p->setParam("conductor", 0.7f);
        {
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            PhonemeTimeline t = PhonemeTimeline::fromLyrics("sing to the light again", 48000.0, 0.3, 62);
            // The frames give the state its "frames" attribute, which the last branch of mutated()
            // decodes and damages.
            t.synthesizeFramesFromEvents();
            p->timeline = std::make_unique<PhonemeTimeline>(std::move(t));
            p->timelineHostStart = 960;
            p->lyrics = "sing to the light again";
            p->chords = "D G A D";
            p->studioVocalPath = juce::String(wav);
            p->studioVocalTrim = -240;
            // The ampersand makes the saved XML carry an escaped character.
            p->userChoirName = "Fuzz & Co";
        }
        juce::MemoryBlock block;
        p->getStateInformation(block);
        return block;
    }

    juce::MemoryBlock mutated(const juce::MemoryBlock& seed, Mutator& m) {
        switch (m.below(5)) {
        case 0: { // raw bytes, container included
            // Built from pointer and size, as the container's header and end may contain zero
            // bytes that would cut a plain C string short.
            std::string bytes(static_cast<const char*>(seed.getData()), seed.getSize());
            m.bytes(bytes);
            return juce::MemoryBlock(bytes.data(), bytes.size());
        }
        case 1: { // the XML text, in a sound container
            std::string xml = xmlOf(seed);
            m.bytes(xml);
            // The length in the header is worked out anew from the damaged text, so it always
            // agrees with what follows.
            return wrappedText(xml);
        }
        case 2: { // one attribute of the root or the timeline set to an awkward value
            std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(xmlOf(seed).c_str()));
            juce::XmlElement* target = xml.get();
            // About half the time the timeline is chosen; if there were none, the root would stay
            // the target.
            if (m.below(2) == 0)
                if (juce::XmlElement* t = xml->getChildByName("Timeline"))
                    target = t;
            const int n = target->getNumAttributes();
            const int edits = 1 + static_cast<int>(m.below(3));
            // Without attributes there is no name to pick. The count stays right during the loop
            // because existing attributes are overwritten, never added; one picked twice keeps the
            // later value.
            for (int e = 0; e < edits && n > 0; ++e)
                target->setAttribute(target->getAttributeName(static_cast<int>(m.below(static_cast<std::size_t>(n)))),
                                     juce::String::fromUTF8(m.interesting()));
            return wrapped(*xml);
        }
        case 3: { // the timeline's text damaged line by line
            std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(xmlOf(seed).c_str()));
            juce::XmlElement* t = xml->getChildByName("Timeline");
            std::string text = t->getStringAttribute("text").toStdString();
            m.bytes(text);
            t->setAttribute("text", juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
            return wrapped(*xml);
        }
        default: { // the compressed frames damaged, or whole frames of noise in a sound stream
            std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(xmlOf(seed).c_str()));
            juce::XmlElement* t = xml->getChildByName("Timeline");
            juce::MemoryBlock compressed;
            // Decoded first, so the damage falls on the compressed bytes themselves and not on the
            // letters that encode them.
            compressed.fromBase64Encoding(t->getStringAttribute("frames"));
            if (m.below(2) == 0) {
                std::string bytes(static_cast<const char*>(compressed.getData()), compressed.getSize());
                m.bytes(bytes);
                compressed = juce::MemoryBlock(bytes.data(), bytes.size());
                t->setAttribute("frames", compressed.toBase64Encoding());
            } else {
                // Between 1 and 40 whole frames: the length is a proper multiple and the stream is
                // properly encoded, so only the contents of the frames are nonsense.
                std::vector<std::uint8_t> noise(kArticFrameBytes * (1 + m.below(40)));
                for (auto& b : noise)
                    b = static_cast<std::uint8_t>(m.next());
                t->setAttribute("frames", encodeFrames(noise));
            }
            return wrapped(*xml);
        }
        }
    }
};

TEST_F(SavedStateMutation, DamagedStatesNeverCrashAndWhatIsKeptRoundTrips) {
    const juce::MemoryBlock seed = seedState();
    auto owner = std::make_unique<QuillmoraProcessor>();
    QuillmoraProcessor& p = *owner;
    test::stopWorker(p); // this test runs the jobs itself
    juce::AudioFormatManager formats;
    // With a fixed seed, the state number printed by a failure names the same damage on the next
    // run.
    Mutator m(0x5eed);
    int restoredTimelines = 0;
    int told = 0;
    constexpr int kStates = 3000;
    for (int i = 0; i < kStates; ++i) {
        const juce::MemoryBlock block = mutated(seed, m);
        // Cleared so that a status found after the restore comes from this state and not from an
        // earlier one.
        p.setStatus("");
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        told += p.status().isNotEmpty();

        juce::MemoryBlock saved;
        p.getStateInformation(saved);
        p.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        juce::MemoryBlock again;
        p.getStateInformation(again);
        // The two saves are compared with each other, not with the damaged block, because a
        // restore may rightly drop or correct part of that block.
        ASSERT_EQ(firstDifference(xmlOf(saved), xmlOf(again)), "") << "state " << i << " does not restore as saved";

        if (p.timeline != nullptr) {
            ++restoredTimelines;
            // Every tenth state at most goes through the jobs, so no more than 300 of the 3000.
            if (i % 10 == 0)
                test::runLearningJobs(p, formats);
        }
        const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
        // Jobs queued by this state must not pile up or be run later against the timeline of
        // another.
        p.jobQueue.clear();
    }
    // The mutations reach past the container: many keep a timeline, many are told about.
    EXPECT_GT(restoredTimelines, kStates / 4);
    EXPECT_GT(told, kStates / 10);
}

// Numbers at the edges of what a state may hold, carried into a re-arrangement of the restored timeline.
TEST_F(SavedStateMutation, ExtremeNumbersReachTheArrangementSafely) {
    const juce::MemoryBlock seed = seedState();
    auto owner = std::make_unique<QuillmoraProcessor>();
    QuillmoraProcessor& p = *owner;
    test::stopWorker(p); // this test runs the jobs itself
    juce::AudioFormatManager formats;
    // From the smallest number a double can hold to values far beyond any real duration, with
    // 0.001 and one day, 86400, as milder ones. With four positions and two flags this makes 48
    // combinations.
    const char* const seconds[] = {"1e-300", "4.9e-324", "1e300", "9223372036854775807", "0.001", "86400"};
    // 2^53 and its negative mark the range within which a double still holds every whole number
    // exactly.
    const char* const positions[] = {"9007199254740992", "-9007199254740992", "0", "-1"};
    for (const char* perChord : seconds)
        for (const char* position : positions)
            for (const char* lyricsOnly : {"0", "1"}) {
                SCOPED_TRACE(std::string(perChord) + " " + position + " " + lyricsOnly);
                // Parsed afresh for each combination, so no value from the previous one is carried
                // along.
                std::unique_ptr<juce::XmlElement> xml =
                    juce::parseXML(juce::String::fromUTF8(xmlOf(seed).c_str()));
                xml->setAttribute("secondsPerChord", perChord);
                xml->setAttribute("studioVocalTrim", position);
                xml->getChildByName("Timeline")->setAttribute("hostStart", position);
                xml->getChildByName("Timeline")->setAttribute("lyricsOnly", lyricsOnly);
                const juce::MemoryBlock block = wrapped(*xml);
                p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
                // Unlike the random damage, these values must not cost the state its timeline, or
                // there would be nothing to re-arrange.
                ASSERT_NE(p.timeline, nullptr);
                // Each restore must lead to exactly one job, the re-arrangement, and to no other.
                EXPECT_EQ(test::runLearningJobs(p, formats), std::vector<int>{kJobRearrange});
                EXPECT_TRUE(p.performanceReady);
            }
}

} // namespace
} // namespace quillmora
