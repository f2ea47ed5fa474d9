// The status line and the status file: its keys in order, CR LF lines, escapes, the ready rule, and a write
// that never leaves a partial file.

#include "tests/support/ProcessorTestUtil.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// Each test runs one short loop: make a processor, set its fields directly, call writeStatusFile,
// then parse the file again from disk. The processor's fields are reachable here, so a test can
// put it into a state that would otherwise need a learned vocal or a finished render. Nothing
// parsed is cached, so values() shows the file as it is at that moment.
class StatusFile : public ProcessorSandbox {
protected:
    std::string statusPath() const { return test::joined(home.str(), "status.txt"); }
    // The path goes into the environment first, so it is already there while the processor is
    // constructed.
    std::unique_ptr<QuillmoraProcessor> processorWithFile() {
        ::setenv("QUILLMORA_STATUS_FILE", statusPath().c_str(), 1);
        return std::make_unique<QuillmoraProcessor>();
    }
    // The file's lines without their CR LF; fails when a line lacks it.
    std::vector<std::pair<std::string, std::string>> lines() const {
        const std::string text = test::readBytes(statusPath());
        std::vector<std::pair<std::string, std::string>> out;
        std::size_t at = 0;
        while (at < text.size()) {
            // For "ready=1\r\nkept=0\r\n" the first end is 7, giving the pair ready and 1, and the
            // next line starts at 9.
            const std::size_t end = text.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "line without CR LF";
            // EXPECT_NE only records the failure and goes on. Without this break, npos + 2 would
            // wrap round to 1 and the loop would parse the text again without end.
            if (end == std::string::npos)
                break;
            const std::string line = text.substr(at, end - at);
            // Lines are split at CR LF only, so a lone LF that slipped through from a value would
            // stay inside the line and show up here.
            EXPECT_EQ(line.find('\n'), std::string::npos);
            const std::size_t eq = line.find('=');
            // Only the first '=' separates, so a value may contain more of them. A line without
            // one becomes a key with an empty value.
            out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
            at = end + 2;
        }
        return out;
    }
    // The map loses the order of the keys, and a repeated key keeps its last value. Tests of order
    // or of duplicates must use lines().
    std::map<std::string, std::string> values() const {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : lines())
            out[k] = v;
        return out;
    }
};

TEST_F(StatusFile, WithoutTheSwitchNoFileIsTouched) {
    QuillmoraProcessor p;
    p.writeStatusFile(true);
    // The search goes down through the whole sandbox home, so a file written under another name or
    // in a subfolder would be found too.
    EXPECT_TRUE(juce::File(juce::String(home.str())).findChildFiles(juce::File::findFiles, true, "*").isEmpty());
}

TEST_F(StatusFile, AFreshProcessorWritesEveryKeyInOrder) {
    auto p = processorWithFile();
    p->writeStatusFile(true);
    const auto got = lines();
    // Comparing whole vectors also fails on an extra, missing or repeated key, not only on a wrong
    // value. The empty digests still have their lines.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ready", "0"},
        {"style", "4"},
        {"seed", "1537162790"},
        {"arrangement", ""},
        {"timeline", ""},
        {"bank", "QUILLMORA Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section"},
        {"studio", "none"},
        {"studioStart", "0"},
        {"studioTrim", "0"},
        {"studioLength", "0"},
        {"studioKey", "0"},
        {"studioRender", "0"},
        {"kept", "0"},
        {"message", "Ready. Development bank active."}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(test::readBytes(statusPath()).substr(0, 3), "rea"); // no byte-order mark
}

TEST_F(StatusFile, TextsAreEscapedAndFiguresWritten) {
    auto p = processorWithFile();
    {
        // The lock covers the plain fields and is released before the write. studioState below is
        // atomic and is set without it.
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->bankName = "First line\nsecond line";
        p->arrangementDigest = "0f1e";
        p->timelineDigest = "beef";
        p->performanceOptions.style = static_cast<ArrangementStyle>(7);
        // All 64 bits set is written as "-1", because the file shows the seed as a signed number.
        p->performanceOptions.seed = 0xffffffffffffffffull;
        p->studioVocalStart = -480;
        p->studioVocalTrim = 12;
        p->studioVocalSamples.assign(1000, 0.0f);
        auto render = std::make_shared<PhraseCache>();
        // 171 is 10 * 16 + 11, so the file must show it in hexadecimal as "ab", without a prefix.
        render->key = 171;
        p->currentRender = render;
        // The current render is also one of the two kept ones, and "kept" still counts both
        // entries.
        p->keptRenders = {render, std::make_shared<const PhraseCache>()};
    }
    p->studioState.store(2);
    // CR and LF each turn into a space, hence the two spaces expected in the message. The bank
    // name is treated differently: it is cut at its first line break.
    p->setStatus("Two\r\nlines");
    p->writeStatusFile(true);
    auto v = values();
    EXPECT_EQ(v["bank"], "First line");
    EXPECT_EQ(v["message"], "Two  lines");
    EXPECT_EQ(v["style"], "7");
    EXPECT_EQ(v["seed"], "-1");
    EXPECT_EQ(v["arrangement"], "0f1e");
    EXPECT_EQ(v["timeline"], "beef");
    EXPECT_EQ(v["studio"], "ready");
    EXPECT_EQ(v["studioStart"], "-480");
    EXPECT_EQ(v["studioTrim"], "12");
    EXPECT_EQ(v["studioLength"], "1000");
    EXPECT_EQ(v["studioRender"], "ab");
    EXPECT_EQ(v["kept"], "2");

    // State 2 was checked above as "ready". The values 9 and -1 name no state and must fall back
    // to "none".
    for (const auto& [state, name] : std::vector<std::pair<int, std::string>>{
             {0, "none"}, {1, "rendering"}, {3, "failed"}, {9, "none"}, {-1, "none"}}) {
        p->studioState.store(state);
        p->writeStatusFile(true);
        EXPECT_EQ(values()["studio"], name) << state;
    }
}

TEST_F(StatusFile, TheStudioKeyIsThePerformancesPhraseCacheKey) {
    auto p = processorWithFile();
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->performance = std::make_unique<CapturedPerformance>();
    }
    p->writeStatusFile(true);
    EngineParams snapshot;
    p->snapshotParams(snapshot);
    const std::uint64_t key = ChoirEngine::phraseCacheKey(*p->performance, snapshot, nullptr);
    // A 64-bit key has at most 16 hexadecimal digits, so 24 characters hold it with its
    // terminator.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(key));
    EXPECT_EQ(values()["studioKey"], hex);
    // "0" is what the file shows without a performance, so equality alone could pass with both
    // sides at zero.
    EXPECT_NE(values()["studioKey"], "0");
}

TEST_F(StatusFile, ReadyNeedsThePerformanceTheCallerAndNoBankLoad) {
    auto p = processorWithFile();
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // The flag is all the ready rule needs from the performance here; no performance object is
        // set.
        p->performanceReady = true;
    }
    p->writeStatusFile(true);
    EXPECT_EQ(values()["ready"], "1");
    p->writeStatusFile(false);
    EXPECT_EQ(values()["ready"], "0");
    p->bankLoading.store(true);
    p->writeStatusFile(true);
    EXPECT_EQ(values()["ready"], "0");
    p->bankLoading.store(false);
}

// An observer never reads a line saying that the choir is ready beside a state that says otherwise: not while
// a job starts (ready=0), and not once the render it announced is gone (studio=none).
TEST_F(StatusFile, AReadyChoirIsNeverAnnouncedBesideAStateThatSaysOtherwise) {
    auto p = processorWithFile();
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->performanceReady = true;
        p->currentRender = std::make_shared<const PhraseCache>();
    }
    // Starting rfind at position 0 makes it a test of the beginning of the text, with no search
    // further in.
    const auto announced = [](const std::string& message) { return message.rfind("The choir is ready", 0) == 0; };
    // Any other message passes whatever the state. A missing key makes at() throw, which fails the
    // test.
    const auto consistent = [&](const std::map<std::string, std::string>& v) {
        return !announced(v.at("message")) || (v.at("ready") == "1" && v.at("studio") == "ready");
    };

    // The 2 is the studio state that the file shows as "ready", so message and state arrive in one
    // call.
    p->announceChoirReady("The choir is ready: 24 singers rendered in 9.0 s.", 2);
    p->writeStatusFile(true);
    EXPECT_EQ(values()["message"], "The choir is ready: 24 singers rendered in 9.0 s.");
    EXPECT_TRUE(consistent(values()));

    // The worker's busy write as an export starts, read from inside the job.
    auto seen = std::make_shared<std::map<std::string, std::string>>();
    auto started = std::make_shared<juce::WaitableEvent>();
    {
        const std::lock_guard<std::recursive_mutex> lock(p->jobLock);
        p->jobStarting = [this, seen, started](int) {
            *seen = values();
            started->signal();
        };
    }
    // Set before the job is queued: stored afterwards, it could overwrite the job's result, and
    // the wait below would run its full 10 s.
    p->exportState.store(1);
    p->queueJob(kJobExport);
    ASSERT_TRUE(started->wait(20000));
    {
        const std::lock_guard<std::recursive_mutex> lock(p->jobLock);
        p->jobStarting = nullptr;
    }
    EXPECT_EQ((*seen)["ready"], "0");
    EXPECT_EQ((*seen)["message"], "EXPORT: rendering the choir...");
    EXPECT_TRUE(consistent(*seen));
    // The export has nothing to export here; it ends with its own line.
    for (int i = 0; i < 2000 && p->exportState.load() == 1; ++i)
        juce::Thread::sleep(5);
    EXPECT_EQ(p->exportState.load(), 3);

    // Another line is never replaced: only an announcement is withdrawn.
    p->setStatus("Arrangement updated (CHURCH).");
    // The argument is the line that would take the announcement's place; the current line is no
    // announcement, so it is dropped.
    p->withdrawChoirAnnouncement("EXPORT: rendering the choir...");
    EXPECT_EQ(p->status(), "Arrangement updated (CHURCH).");

    // Dropping the render withdraws its announcement with it.
    p->announceChoirReady("The choir is back as it was rendered (nothing to sing again).", 2);
    p->forgetRender();
    p->writeStatusFile(true);
    auto v = values();
    EXPECT_EQ(v["studio"], "none");
    EXPECT_TRUE(consistent(v)) << v["message"];
}

TEST_F(StatusFile, AFileThatCannotBeWrittenLeavesTheTargetAndNoTemporaryBehind) {
    const std::string folder = home.sub("no such place");
    const std::string target = test::joined(folder, "status.txt");
    ::setenv("QUILLMORA_STATUS_FILE", target.c_str(), 1);
    QuillmoraProcessor p;
    // This has to happen before the folder loses its write permission. The target itself stays
    // writable, so a writer that opened it in place would get through and change the text.
    test::writeBytes(target, "ready=1\r\n");
    ::chmod(folder.c_str(), 0500);
    const bool enforced = ::access(folder.c_str(), W_OK) != 0; // not when the tests run as root
    p.writeStatusFile(true);
    ::chmod(folder.c_str(), 0700);
    if (enforced) {
        EXPECT_EQ(test::readBytes(target), "ready=1\r\n");
    }
    // Whatever happened, only the target remains: no hidden temporary beside it.
    EXPECT_EQ(juce::File(juce::String(folder)).getNumberOfChildFiles(juce::File::findFiles | 0, "*"), 1);

    // A folder that does not exist: nothing is created.
    const std::string missing = test::joined(home.str(), "gone/status.txt");
    p.statusFile = juce::File(juce::String(missing));
    p.writeStatusFile(true);
    EXPECT_FALSE(juce::File(juce::String(missing)).exists());
    EXPECT_FALSE(juce::File(juce::String(test::joined(home.str(), "gone"))).exists());
}

TEST_F(StatusFile, AWriteThatFailsHalfwayKeepsTheEarlierFile) {
    auto p = processorWithFile();
    p->setStatus("first");
    p->writeStatusFile(true);
    const std::string before = test::readBytes(statusPath());
    ASSERT_NE(before.find("message=first"), std::string::npos);

    // A file-size limit makes the write fail after its first bytes, as a full disk would.
    p->setStatus(juce::String::repeatedString("much longer text ", 4000));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // processor can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit is kept, so the old value can be restored
    // without privileges.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    p->writeStatusFile(true);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler comes back after the limit, so no write in between can meet the small limit with
    // the default action.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(test::readBytes(statusPath()), before);
    // The one file is the earlier status file; a temporary left by the failed write would make it
    // two.
    EXPECT_EQ(juce::File(juce::String(home.str())).getNumberOfChildFiles(juce::File::findFiles, "*"), 1);
}

TEST_F(StatusFile, EachWriteReplacesTheWholeFile) {
    auto p = processorWithFile();
    p->setStatus(juce::String::repeatedString("long ", 2000));
    p->writeStatusFile(true);
    // The message alone is 10,000 characters here. Writing the short one over it in place would
    // leave the old end behind and keep the size.
    const auto longSize = test::readBytes(statusPath()).size();
    p->setStatus("short");
    p->writeStatusFile(true);
    EXPECT_LT(test::readBytes(statusPath()).size(), longSize);
    EXPECT_EQ(values()["message"], "short");
}

} // namespace
} // namespace quillmora
