// The saved state: its container and attributes, a bit-for-bit round trip with the timeline's frames, the
// singer offsets, the seed and indices, the learned vocal and the device rate, and states that are old,
// truncated, damaged or hostile, which restore what they can and say what they left out.

#include "tests/support/LearningTestUtil.h"

#include "app/processor/LearnedVocal.h"
#include "app/processor/SavedState.h"
#include "params/ChoirPresets.h"

#include <zlib.h>

#include <cstring>

#include <sys/stat.h>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

std::string bytesOf(const juce::MemoryBlock& block) {
    return {static_cast<const char*>(block.getData()), block.getSize()};
}

// A state block around an XML text, as the framework writes one.
juce::MemoryBlock container(const std::string& xml) {
    juce::MemoryBlock block;
    const auto length = static_cast<std::uint32_t>(xml.size());
    block.append("VC2!", 4);
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    block.append(le, 4);
    block.append(xml.data(), xml.size());
    block.append("", 1);
    return block;
}

// Where two states first differ, with the text around it (gtest's own diff of long texts is very slow).
std::string firstDifference(const std::string& a, const std::string& b) {
    if (a == b)
        return {};
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    const std::size_t from = i > 80 ? i - 80 : 0;
    return "at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
           ":\n" + a.substr(from, 160) + "\n" + b.substr(from, 160);
}

std::string xmlOf(const juce::MemoryBlock& block) {
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

void restore(QuillmoraProcessor& p, const juce::MemoryBlock& block) {
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

// The jobs asked for so far: those the processor's worker already ran (it is stopped here) and those still queued.
std::vector<int> queued(QuillmoraProcessor& p) {
    std::vector<int> codes = p.isThreadRunning() ? test::stopWorker(p) : std::vector<int>{};
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    codes.insert(codes.end(), p.jobQueue.begin(), p.jobQueue.end());
    return codes;
}

class SavedState : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        formats.registerBasicFormats();
    }
    // A processor that has learned the demo and has some of everything the state holds.
    std::unique_ptr<QuillmoraProcessor> learnedProcessor() {
        auto p = std::make_unique<QuillmoraProcessor>();
        test::stopWorker(*p); // this test runs the jobs itself
        p->seed.store(0xffffffffffffffffull);
        p->currentPreset.store(3);
        p->currentVariation.store(1);
        p->setParam("conductor", 0.8f);
        {
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            p->userChoirName = "Night & \"Day\" <choir>";
            p->lyrics = "we will rise\nagain";
            p->chords = "C G Am F";
            p->secondsPerChord = 1.25;
        }
        EXPECT_TRUE(p->learnTake(test::demoLead(48000.0), 0, false, "demo", nullptr, nullptr, 0, 48000.0));
        p->singerOffsets[7] = {1.5f, -2.0f};
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->vocalFile = "/somewhere/take.wav";
        return p;
    }
    juce::MemoryBlock stateOf(QuillmoraProcessor& p) {
        juce::MemoryBlock block;
        p.getStateInformation(block);
        return block;
    }
    // The block with one root attribute replaced (or removed when value is null).
    juce::MemoryBlock edited(const juce::MemoryBlock& block, const char* name, const char* value,
                             const char* child = nullptr) {
        std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(xmlOf(block).c_str()));
        juce::XmlElement* target = child != nullptr ? xml->getChildByName(child) : xml.get();
        if (target == nullptr)
            return block;
        if (value == nullptr)
            target->removeAttribute(name);
        else
            target->setAttribute(name, juce::String::fromUTF8(value));
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
        return out;
    }

    juce::AudioFormatManager formats;
};

TEST_F(SavedState, TheContainerAndItsAttributesInOrder) {
    auto p = learnedProcessor();
    const juce::MemoryBlock block = stateOf(*p);
    const std::string bytes = bytesOf(block);
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_EQ(bytes.substr(0, 4), "VC2!");
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 4, 4);
    EXPECT_EQ(length, bytes.size() - 9);
    EXPECT_EQ(bytes.back(), '\0');
    const std::string xml = xmlOf(block);
    EXPECT_EQ(xml.find('\n'), xml.rfind('\n')) << "the declaration, then one line";

    std::unique_ptr<juce::XmlElement> root = juce::parseXML(juce::String::fromUTF8(xml.c_str()));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->hasTagName("QUILLMORA"));
    const char* names[] = {"version", "seed", "preset", "variation", "userChoir", "lyrics", "chords",
                           "secondsPerChord", "vocalFile", "studioVocal", "studioVocalStart", "studioVocalTrim",
                           "bankFolder", "arrangement", "singerOffsets"};
    ASSERT_EQ(root->getNumAttributes(), static_cast<int>(std::size(names)));
    for (int i = 0; i < root->getNumAttributes(); ++i)
        EXPECT_EQ(root->getAttributeName(i), names[i]);
    EXPECT_EQ(root->getStringAttribute("version"), "1");
    EXPECT_EQ(root->getStringAttribute("seed"), "-1");
    EXPECT_EQ(root->getStringAttribute("singerOffsets"), "7:1.5:-2;");
    EXPECT_EQ(root->getStringAttribute("arrangement"), p->arrangementDigest);

    ASSERT_EQ(root->getNumChildElements(), 2);
    EXPECT_TRUE(root->getChildElement(0)->hasTagName("PARAMS"));
    const juce::XmlElement* timeline = root->getChildElement(1);
    ASSERT_TRUE(timeline->hasTagName("Timeline"));
    const char* timelineNames[] = {"text", "hostStart", "lyricsOnly", "frameSize", "frames"};
    ASSERT_EQ(timeline->getNumAttributes(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(timeline->getAttributeName(i), timelineNames[i]);
    EXPECT_EQ(timeline->getStringAttribute("hostStart"), "0");
    EXPECT_EQ(timeline->getStringAttribute("lyricsOnly"), "0");
    EXPECT_EQ(timeline->getStringAttribute("frameSize"), "72");

    // The frames: the framework's Base64 of a zlib stream (header 0x78) of the raw frame bytes.
    juce::MemoryBlock compressed;
    ASSERT_TRUE(compressed.fromBase64Encoding(timeline->getStringAttribute("frames")));
    ASSERT_GT(compressed.getSize(), 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(compressed[0]), 0x78);
    const std::vector<std::uint8_t> image = p->timeline->frameImage();
    std::vector<std::uint8_t> inflated(image.size());
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, static_cast<const Bytef*>(compressed.getData()),
                         static_cast<uLong>(compressed.getSize())),
              Z_OK);
    EXPECT_EQ(size, image.size());
    EXPECT_EQ(inflated, image);
}

TEST_F(SavedState, ARoundTripIsBitForBit) {
    auto p = learnedProcessor();
    const juce::MemoryBlock first = stateOf(*p);

    QuillmoraProcessor q;
    test::stopWorker(q); // this test runs the jobs itself
    restore(q, first);
    EXPECT_EQ(queued(q), std::vector<int>{kJobRearrange});
    test::runLearningJobs(q, formats);
    EXPECT_EQ(firstDifference(bytesOf(stateOf(q)), bytesOf(first)), "");
    {
        const std::lock_guard<std::recursive_mutex> lock(q.stateLock);
        ASSERT_NE(q.timeline, nullptr);
        EXPECT_EQ(q.timeline->toText(), p->timeline->toText());
        EXPECT_EQ(q.timeline->frameImage(), p->timeline->frameImage());
        EXPECT_EQ(q.studioVocalSamples, p->studioVocalSamples);
        EXPECT_EQ(q.studioVocalTrim, p->studioVocalTrim);
        EXPECT_EQ(q.timelineDigest, p->timelineDigest);
        EXPECT_EQ(q.userChoirName, p->userChoirName);
        EXPECT_EQ(q.lyrics, p->lyrics);
        EXPECT_TRUE(q.performanceReady);
    }
    EXPECT_EQ(q.seed.load(), 0xffffffffffffffffull);
    EXPECT_EQ(q.currentPreset.load(), 3);
    EXPECT_EQ(q.currentVariation.load(), 1);
    EXPECT_NEAR(q.parameters.getRawParameterValue("conductor")->load(), 0.8f, 1e-6f);
    EXPECT_EQ(q.singerOffsets[7], std::make_pair(1.5f, -2.0f));
}

TEST_F(SavedState, SingerOffsetPieces) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    p.singerOffsets[20] = {3.0f, 3.0f};
    const juce::MemoryBlock base = stateOf(p);

    struct Case {
        const char* text;
        std::vector<std::pair<int, std::pair<float, float>>> moved;
        bool damaged;
    };
    const Case cases[] = {
        {"7:1.5:-2;", {{7, {1.5f, -2.0f}}}, false},
        {"96:1:1;-1:2:2;3:1;", {}, true},
        {"3:0.5:0.25", {{3, {0.5f, 0.25f}}}, false},
        {"4:1:2:3;5:nan:1;6:1e999:0;2:0.5:1;", {{2, {0.5f, 1.0f}}}, true},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        p.setStatus("before");
        restore(p, edited(base, "singerOffsets", c.text));
        for (int i = 0; i < 96; ++i) {
            std::pair<float, float> expected{0.0f, 0.0f};
            for (const auto& [singer, xy] : c.moved)
                if (singer == i)
                    expected = xy;
            EXPECT_EQ(p.singerOffsets[static_cast<std::size_t>(i)], expected) << "singer " << i;
        }
        EXPECT_EQ(p.status().contains("singer positions"), c.damaged) << p.status();
    }
    EXPECT_EQ(singerOffsetsText({}), "");
}

TEST_F(SavedState, SeedPresetAndVariation) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    const juce::MemoryBlock base = stateOf(p);
    restore(p, edited(edited(base, "preset", "5"), "variation", nullptr));
    EXPECT_EQ(p.currentPreset.load(), 5);
    EXPECT_EQ(p.currentVariation.load(), preset(5).defaultVariation);

    p.seed.store(77);
    restore(p, edited(base, "seed", "-9223372036854775808"));
    EXPECT_EQ(p.seed.load(), 0x8000000000000000ull);
    restore(p, edited(base, "seed", "99999999999999999999"));
    EXPECT_EQ(p.seed.load(), 0x8000000000000000ull) << "an overflowing seed keeps the current one";
    EXPECT_TRUE(p.status().contains("some numbers"));
    restore(p, edited(base, "seed", "  42 and more"));
    EXPECT_EQ(p.seed.load(), 42u);
}

TEST_F(SavedState, WithoutATimelineTheEngineGetsAnEmptyPerformance) {
    auto p = learnedProcessor();
    juce::MemoryBlock block = stateOf(*p);
    {
        std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(xmlOf(block).c_str()));
        xml->removeChildElement(xml->getChildByName("Timeline"), true);
        juce::AudioProcessor::copyXmlToBinary(*xml, block);
    }
    QuillmoraProcessor q;
    test::stopWorker(q); // this test runs the jobs itself
    restore(q, block);
    EXPECT_TRUE(queued(q).empty());
    const std::lock_guard<std::recursive_mutex> lock(q.stateLock);
    EXPECT_EQ(q.timeline, nullptr);
    EXPECT_FALSE(q.performanceReady);
    EXPECT_EQ(q.lyrics, "we will rise\nagain");
    EXPECT_FALSE(q.studioVocalSamples.empty());
}

TEST_F(SavedState, FramesThatCannotBeUsedAreRebuiltFromTheEvents) {
    auto p = learnedProcessor();
    const juce::MemoryBlock base = stateOf(*p);
    PhonemeTimeline rebuilt = *p->timeline;
    rebuilt.synthesizeFramesFromEvents();

    struct Case {
        const char* name;
        const char* value;
        bool told;
    };
    const Case cases[] = {
        {"frameSize", "64", false},
        {"frames", nullptr, false},
        {"frames", "-5.AAAA", true},
        {"frames", "99999999999.A", true},
        {"frames", "4.zzzzzz", true},
        {"frames", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(none)"));
        QuillmoraProcessor q;
        test::stopWorker(q); // this test runs the jobs itself
        restore(q, edited(base, c.name, c.value, "Timeline"));
        const std::lock_guard<std::recursive_mutex> lock(q.stateLock);
        ASSERT_NE(q.timeline, nullptr);
        EXPECT_EQ(q.timeline->frameImage(), rebuilt.frameImage());
        EXPECT_EQ(q.status().contains("frames"), c.told) << q.status();
    }

    // A stream that inflates beyond its limit, and one that stops short, are refused.
    std::vector<std::uint8_t> bytes(7200, 3);
    const juce::String encoded = encodeFrames(bytes);
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(decodeFrames(encoded, bytes.size(), out));
    EXPECT_EQ(out, bytes);
    EXPECT_FALSE(decodeFrames(encoded, bytes.size() - 1, out));
    juce::MemoryBlock compressed;
    compressed.fromBase64Encoding(encoded);
    compressed.setSize(compressed.getSize() - 4);
    EXPECT_FALSE(decodeFrames(compressed.toBase64Encoding(), bytes.size(), out));
}

TEST_F(SavedState, ATimelineTextThatDoesNotParseIsLeftOut) {
    auto p = learnedProcessor();
    QuillmoraProcessor q;
    test::stopWorker(q); // this test runs the jobs itself
    restore(q, edited(stateOf(*p), "text", "no header here", "Timeline"));
    EXPECT_TRUE(queued(q).empty());
    EXPECT_EQ(q.timeline, nullptr);
    EXPECT_TRUE(q.status().contains("the timeline")) << q.status();
    const std::lock_guard<std::recursive_mutex> lock(q.stateLock);
    EXPECT_EQ(q.lyrics, "we will rise\nagain");
}

TEST_F(SavedState, ALearnedVocalAtAnotherRateWaitsForTheDevice) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    const std::vector<float> vocal(44100, 0.25f);
    const std::string path = test::joined(home.str(), "vocal44.wav");
    ASSERT_TRUE(writeWavMono(path, vocal, 44100.0));
    juce::MemoryBlock block = stateOf(p);
    block = edited(block, "studioVocal", path.c_str());
    block = edited(block, "studioVocalStart", "44100");
    block = edited(block, "studioVocalTrim", "-22050");

    QuillmoraProcessor q;
    test::stopWorker(q); // this test runs the jobs itself
    restore(q, block);
    EXPECT_TRUE(q.studioVocalSamples.empty()) << "not played at the wrong rate";
    q.adoptDeviceRate(48000.0);
    EXPECT_EQ(q.studioVocalSamples.size(), 48000u);
    ASSERT_EQ(q.vocalOverview.peaks.size(), 1200u) << "the editor gets the vocal's outline once it is there";
    EXPECT_NEAR(q.vocalOverview.peaks[600], 0.25f, 1e-3f);
    EXPECT_NEAR(q.studioVocalSamples[1000], 0.25f, 1e-6f);
    EXPECT_EQ(q.studioVocalStart, 48000);
    EXPECT_EQ(q.studioVocalTrim, -24000);
    EXPECT_EQ(q.studioVocalPath, juce::String(path));

    // Once a device has prepared the processor, a restore brings the vocal to its rate at once.
    restore(q, block);
    EXPECT_EQ(q.studioVocalSamples.size(), 48000u);
    // A vocal at the device rate is taken as it is.
    QuillmoraProcessor r;
    test::stopWorker(r); // this test runs the jobs itself
    r.sampleRate = 44100.0; // as prepareToPlay leaves it
    r.adoptDeviceRate(44100.0);
    restore(r, block);
    EXPECT_EQ(r.studioVocalSamples, vocal);
    EXPECT_EQ(r.studioVocalStart, 44100);

    // A missing file, a folder and a file that is not a WAV leave no learned vocal and say nothing.
    // A pipe would block a reader until someone writes to it; it is never opened.
    const std::string pipe = test::joined(home.str(), "pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& bad : {test::joined(home.str(), "missing.wav"), home.str(),
                                   test::joined(home.str(), "status.txt"), pipe}) {
        test::writeBytes(test::joined(home.str(), "status.txt"), "text");
        r.setStatus("before");
        restore(r, edited(block, "studioVocal", bad.c_str()));
        EXPECT_TRUE(r.studioVocalSamples.empty());
        EXPECT_EQ(r.status(), "before");
    }
}

TEST_F(SavedState, OldAndTruncatedStatesLoadWhatTheyCan) {
    auto pOwner = std::make_unique<QuillmoraProcessor>(); // a processor is too big for many on the stack
    QuillmoraProcessor& p = *pOwner;
    test::stopWorker(p); // this test runs the jobs itself
    p.setStatus("before");
    restore(p, container("<?xml version=\"1.0\"?><QUILLMORA version=\"0\" lyrics=\"old words\"/>"));
    EXPECT_EQ(p.lyrics, "old words");
    EXPECT_EQ(p.status(), "before");
    EXPECT_EQ(p.currentPreset.load(), 0);

    // Cut inside the parameters: the root's attributes and the parameters before the cut are restored.
    auto learned = learnedProcessor();
    const std::string xml = xmlOf(stateOf(*learned));
    const std::size_t conductor = xml.find("id=\"conductor\"");
    ASSERT_NE(conductor, std::string::npos);
    const std::size_t cut = xml.find("/>", conductor) + 2 + 7;
    auto qOwner = std::make_unique<QuillmoraProcessor>(); // a processor is too big for many on the stack
    QuillmoraProcessor& q = *qOwner;
    restore(q, container(xml.substr(0, cut)));
    EXPECT_EQ(q.lyrics, "we will rise\nagain");
    EXPECT_EQ(q.seed.load(), 0xffffffffffffffffull);
    EXPECT_NEAR(q.parameters.getRawParameterValue("conductor")->load(), 0.8f, 1e-6f);
    EXPECT_EQ(q.timeline, nullptr);
    EXPECT_TRUE(q.status().startsWith("Part of the saved session could not be read")) << q.status();

    // The length field may promise more than the block holds.
    juce::MemoryBlock shortBlock = container(xml);
    shortBlock.setSize(shortBlock.getSize() / 2);
    auto rOwner = std::make_unique<QuillmoraProcessor>(); // a processor is too big for many on the stack
    QuillmoraProcessor& r = *rOwner;
    restore(r, shortBlock);
    EXPECT_EQ(r.lyrics, "we will rise\nagain");

    // Cut inside the root's own tag: the attributes before the cut, less the last one (it may be cut too).
    auto sOwner = std::make_unique<QuillmoraProcessor>(); // a processor is too big for many on the stack
    QuillmoraProcessor& s = *sOwner;
    restore(s, container(xml.substr(0, xml.find("lyrics=\"we wi") + 12)));
    EXPECT_EQ(s.seed.load(), 0xffffffffffffffffull);
    EXPECT_TRUE(s.lyrics.isEmpty());
    EXPECT_TRUE(s.status().contains("the end of the session")) << s.status();

    // Text that is no document at all inside a state container.
    auto tOwner = std::make_unique<QuillmoraProcessor>(); // a processor is too big for many on the stack
    QuillmoraProcessor& t = *tOwner;
    restore(t, container("not xml at all"));
    EXPECT_EQ(t.status(), "The saved session could not be read; starting afresh.");
}

TEST_F(SavedState, BlocksThatAreNoStateAreIgnoredQuietly) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    p.setStatus("before");
    const std::string cases[] = {"", "VC2!", std::string("VC2!\0\0\0\0<x/>", 12), "<QUILLMORA lyrics=\"x\"/>",
                                 std::string("VC2!\xff\xff\xff\xff<QUILLMORA/>", 20)};
    for (const std::string& c : cases)
        p.setStateInformation(c.data(), static_cast<int>(c.size()));
    p.setStateInformation(nullptr, 100);
    restore(p, container("<?xml version=\"1.0\"?><OTHER lyrics=\"x\"/>"));
    EXPECT_EQ(p.status(), "before");
    EXPECT_TRUE(p.lyrics.isEmpty());
}

TEST_F(SavedState, HostileDocumentsAreRefusedBeforeParsing) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY a \"&a;&a;\">]><QUILLMORA lyrics=\"&a;\"/>";
    std::string nested = "<?xml version=\"1.0\"?><QUILLMORA lyrics=\"deep\">";
    for (int i = 0; i < 200000; ++i)
        nested += "<a>";
    // A text that ends inside a hexadecimal character reference would take the parser past its buffer.
    const std::string reference = "<?xml version=\"1.0\"?><QUILLMORA lyrics=\"x\"><PARAMS/>&#x4";
    const std::string inAttribute = "<?xml version=\"1.0\"?><QUILLMORA lyrics=\"&#X";
    for (const std::string& xml : {laughs, nested, reference, inAttribute}) {
        p.setStatus("before");
        restore(p, container(xml));
        EXPECT_TRUE(p.lyrics.isEmpty());
        EXPECT_EQ(p.status(), "The saved session could not be read; starting afresh.");
    }

    // The framework's parser never finishes on a processing instruction followed by text inside an element;
    // such a one becomes text, and bytes that are not UTF-8 become '?', with the rest kept and the user told.
    const std::string stray = "<?xml version=\"1.0\"?><QUILLMORA lyrics=\"kept\"><<?pi x?>text<a/></QUILLMORA>";
    const std::string bytes = "<?xml version=\"1.0\"?><QUILLMORA lyrics=\"kept\" chords=\"C\xff\xfe G\"><T a=\"\x88\"/>"
                              "<?pi?>\x88</QUILLMORA>";
    for (const std::string& xml : {stray, bytes}) {
        p.setStatus("before");
        restore(p, container(xml));
        EXPECT_EQ(p.lyrics, "kept");
        EXPECT_TRUE(p.status().contains("some damaged characters")) << p.status();
    }
    EXPECT_EQ(p.chords, "C?? G");

    // Settings that are not settings are left out; the good ones are kept.
    restore(p, container("<?xml version=\"1.0\"?><QUILLMORA><PARAMS><PARAM id=\"conductor\" value=\"0.25\"/>"
                         "<PARAM id=\"nothing\" value=\"1\"/><PARAM id=\"density\" value=\"abc\"/>"
                         "<PARAM id=\"density\" value=\"nan\"/><NOTPARAM id=\"human\" value=\"0.1\"/>"
                         "</PARAMS></QUILLMORA>"));
    EXPECT_NEAR(p.parameters.getRawParameterValue("conductor")->load(), 0.25f, 1e-6f);
    EXPECT_TRUE(p.status().contains("some settings")) << p.status();
}

} // namespace
} // namespace quillmora
