// Vocal files read for learning, as the worker's formats open them: every format is read whole across the
// reader's chunks; headers that promise more audio than the file holds, or a rate no device runs at, are
// refused with the reason, quickly and in little memory (these once read as minutes of zeros and succeeded,
// or, for AIFF frames under a byte or wider than the reader's buffer, divided by zero or never ended);
// samples that are not numbers are heard as silence, by the reader and by learning alike. The lying files are
// the fuzz program's seeds, written by tests/fuzz/make_seeds.py.

#include "tests/support/LearningTestUtil.h"
#include "tests/support/ProcessorTestUtil.h"

#include "app/processor/LearnedVocal.h"
#include "wav/Wav.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

juce::File seed(const char* name) {
    return juce::File(juce::String(QUILLMORA_SOURCE_DIR) + "/tests/fuzz/seeds/VocalFile/" + name);
}

struct Usage {
    double cpuSeconds = 0.0;
    double peakMb = 0.0;
};

Usage usageNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), static_cast<double>(u.ru_maxrss) / 1024.0};
}

class VocalFile : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        formats.registerBasicFormats();
    }
    juce::File file(const char* name) const { return juce::File(juce::String(test::joined(home.str(), name))); }

    juce::AudioFormatManager formats;
};

// First in this program, so the process's peak memory before it is only the program's own start.
TEST_F(VocalFile, HeadersThatLieAreRefusedQuicklyInLittleMemory) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"liar-452k.flac", "its sample rate of 452000 Hz is outside the 8000 to 384000 Hz that audio devices run at"},
        {"liar-768k.wav", "its sample rate of 768000 Hz is outside the 8000 to 384000 Hz that audio devices run at"},
        {"liar-44k.flac", "its audio ends before 1.5 s of the 180.0 s its header gives"},
        {"liar-48k.wav", "its audio ends before 1.4 s of the 180.0 s its header gives"},
        {"liar.aiff", "its audio ends before 4.1 s of the 180.0 s its header gives"},
        {"liar.ogg", "its audio ends before 4.1 s of the 180.0 s its header gives"},
        {"aiff-0-bits.aiff", "its samples are 0 bits wide (an AIFF file's are 8 to 32)"},
        {"aiff-400-bits.aiff", "its samples are 400 bits wide (an AIFF file's are 8 to 32)"},
    };
    const Usage start = usageNow();
    for (const auto& c : cases) {
        const Usage before = usageNow();
        std::vector<float> mono{1.0f};
        double rate = 7.0;
        juce::String why;
        EXPECT_FALSE(readVocalFile(seed(c.name), formats, mono, rate, &why)) << c.name;
        EXPECT_TRUE(why.endsWith(c.reason)) << c.name << ": " << why;
        EXPECT_EQ(mono, std::vector<float>{1.0f}) << c.name;
        EXPECT_EQ(rate, 7.0) << c.name;
        // Each was seconds of work once (12.7 s for the first); a refusal is a few chunks of reading.
        EXPECT_LT(usageNow().cpuSeconds - before.cpuSeconds, 1.0) << c.name;
    }
    // They took up to 653 MB once.
    EXPECT_LT(usageNow().peakMb - start.peakMb, 50.0);
}

TEST_F(VocalFile, TheStatusSaysWhatCouldNotBeReadAndWhy) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the job itself
    {
        const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
        p.pendingVocalFile = seed("liar-48k.wav").getFullPathName();
    }
    p.jobLoadVocalFile(48000.0, formats);
    EXPECT_EQ(p.status(), "Could not read liar-48k.wav: its audio ends before 1.4 s of the 180.0 s its header gives");
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    EXPECT_TRUE(p.vocalFile.isEmpty());
    EXPECT_EQ(p.timeline, nullptr);
}

// Long enough for several of the reader's chunks, in every format the worker registers, and every seed the
// fuzz program starts from opens.
TEST_F(VocalFile, EveryFormatIsReadWholeAcrossChunks) {
    const double rate = 8000.0;
    const std::size_t n = 100000; // 12.5 s: four chunks of a stereo file
    std::vector<float> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate));
        right[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 330.0 * static_cast<double>(i) / rate));
    }
    const struct {
        int format;
        const char* name;
        double tolerance; // largest difference from the mix
    } cases[] = {{0, "long.wav", 1e-4}, {1, "long.aiff", 1e-4}, {2, "long.flac", 1e-4}, {3, "long.ogg", 0.05}};
    for (const auto& c : cases) {
        const juce::File f = file(c.name);
        ASSERT_TRUE(test::writeWithJuce(*formats.getKnownFormat(c.format), f, {left, right}, rate, 16, 8)) << c.name;
        std::vector<float> mono;
        double got = 0.0;
        juce::String why;
        ASSERT_TRUE(readVocalFile(f, formats, mono, got, &why)) << c.name << ": " << why;
        EXPECT_EQ(got, rate) << c.name;
        ASSERT_EQ(mono.size(), n) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < n; i += 7)
            worst = std::max(worst, std::abs(static_cast<double>(mono[i]) - 0.5 * (left[i] + right[i])));
        EXPECT_LT(worst, c.tolerance) << c.name;
    }

    for (const char* name : {"tone.wav", "stereo24.wav", "tone.aiff", "tone.flac", "silence.ogg"}) {
        std::vector<float> mono;
        double got = 0.0;
        juce::String why;
        EXPECT_TRUE(readVocalFile(seed(name), formats, mono, got, &why)) << name << ": " << why;
        EXPECT_EQ(got, 16000.0) << name;
        EXPECT_FALSE(mono.empty()) << name;
    }
}

// The framework's WAV reader types every channel of an extensible file while it opens it; past 128 channels that
// type left its enumeration (a fuzz finding under UndefinedBehaviorSanitizer). Such a file is refused before that
// reader sees it, wherever its "fmt " chunk sits; 128 channels are still read.
TEST_F(VocalFile, ExtensibleFilesOfTooManyChannelsAreRefusedBeforeTheyAreOpened) {
    std::vector<float> mono;
    double rate = 0.0;
    juce::String why;
    ASSERT_TRUE(readVocalFile(seed("channels-128.wav"), formats, mono, rate, &why)) << why;
    ASSERT_EQ(mono.size(), 1u);
    EXPECT_NEAR(mono[0], 0.1f, 1e-3f);

    const juce::File crash = file("fuzz-finding.wav");
    ASSERT_TRUE(seed("channels-248.wav").copyFileTo(crash));
    // The same file behind a chunk of its own, and its count where a fuzzer put it: a header whose "fmt " chunk
    // claims a huge length.
    juce::MemoryBlock bytes;
    ASSERT_TRUE(crash.loadFileAsData(bytes));
    const juce::File behind = file("behind-junk.wav");
    {
        juce::MemoryOutputStream out;
        out.write(bytes.getData(), 12);
        out.write("junk\x04\0\0\0abcd", 12);
        out.write(static_cast<const char*>(bytes.getData()) + 12, bytes.getSize() - 12);
        ASSERT_TRUE(behind.replaceWithData(out.getData(), out.getDataSize()));
    }
    const juce::File finding = file("finding.wav");
    {
        const unsigned char head[] = {'R', 'I', 'F', 'F', 0xec, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      0x10, 0, 0, 3, 0xfe, 0xff, 0xf8, 0, 0x80, 0xbb, 0, 0, 0, 0x77, 1, 0,
                                      2, 0, 0x10, 0, 'd', 'a', 't', 'a', 0xf0, 0xff, 0xff, 0xff};
        juce::MemoryBlock data(head, sizeof head);
        data.append(std::string(200, '\x10').data(), 200);
        ASSERT_TRUE(finding.replaceWithData(data.getData(), data.getSize()));
    }
    for (const juce::File& f : { crash, behind, finding }) {
        mono = { 1.0f };
        rate = 7.0;
        why.clear();
        EXPECT_FALSE(readVocalFile(f, formats, mono, rate, &why)) << f.getFileName();
        EXPECT_EQ(why, "it has 248 channels (at most 128 are read)") << f.getFileName();
        EXPECT_EQ(mono, std::vector<float>{1.0f});
        EXPECT_EQ(rate, 7.0);
    }
}

// A FLAC frame holds at most 65536 samples per channel in at least 8 bytes and one per channel. This 468-byte
// file's header promises 539 million samples and its decoder stops at once; it was read as 3 minutes of zeros
// (51 million samples at 284 kHz, from 7 channels).
TEST_F(VocalFile, AFlacFileGivesNoMoreThanItsBytesCanHold) {
    const juce::File f = seed("flac-lost-decoder.flac");
    std::vector<float> mono;
    double rate = 0.0;
    juce::String why;
    ASSERT_TRUE(readVocalFile(f, formats, mono, rate, &why)) << why;
    EXPECT_EQ(rate, 284262.0);
    EXPECT_LE(static_cast<juce::int64>(mono.size()), (f.getSize() / (8 + 7) + 1) * 65536);
    EXPECT_EQ(std::count(mono.begin(), mono.end(), 0.0f), static_cast<std::ptrdiff_t>(mono.size()));
}

TEST_F(VocalFile, SamplesThatAreNotNumbersAreSilence) {
    std::vector<float> mono;
    double rate = 0.0;
    ASSERT_TRUE(readVocalFile(seed("not-numbers.wav"), formats, mono, rate));
    EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(rate, 48000.0);

    // Learning a sung take with such samples sprinkled through it is learning the take with silence there.
    std::vector<float> damaged = test::demoLead(48000.0);
    std::vector<float> silenced = damaged;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 500, k = 0; i < damaged.size(); i += 997, ++k) {
        damaged[i] = bad[k % 3];
        silenced[i] = 0.0f;
    }
    const auto learned = [&](const char* name, const std::vector<float>& samples) {
        const std::string path = test::joined(home.str(), name);
        EXPECT_TRUE(writeWavMono(path, samples, 48000.0));
        auto p = std::make_unique<QuillmoraProcessor>();
        test::stopWorker(*p);
        {
            const std::lock_guard<std::recursive_mutex> lock(p->jobLock);
            p->pendingVocalFile = juce::String(path);
        }
        p->jobLoadVocalFile(48000.0, formats);
        return p;
    };
    const auto a = learned("damaged.wav", damaged);
    const auto b = learned("silenced.wav", silenced);
    const std::lock_guard<std::recursive_mutex> lockA(a->stateLock);
    const std::lock_guard<std::recursive_mutex> lockB(b->stateLock);
    ASSERT_NE(a->timeline, nullptr) << a->status();
    ASSERT_NE(b->timeline, nullptr) << b->status();
    EXPECT_EQ(a->timeline->toText(), b->timeline->toText());
    EXPECT_EQ(a->studioVocalSamples, b->studioVocalSamples);
    for (const float v : a->studioVocalSamples)
        ASSERT_TRUE(std::isfinite(v));
}

} // namespace
} // namespace quillmora
