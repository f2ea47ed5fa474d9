// A processor built with a temporary HOME: its start-up state, the environment switches and the jobs they
// queue, the search of the Banks folder, the host-facing answers, and the process-wide studio voices.

#include "tests/support/ProcessorTestUtil.h"

#include "params/ChoirPresets.h"
#include "params/ParamTable.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;
using test::joined;
using test::writeBytes;

// Every code queued so far, in order: the worker runs from construction on, so those it already took off the
// queue come first.
std::vector<int> queued(QuillmoraProcessor& p) {
    // Held while both the records and the queue are read. The mutex is recursive, so a test that
    // already holds it can still call this function.
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    std::vector<std::pair<std::uint64_t, int>> taken;
    // The index into jobRecords is the job code. A code that ran several times is added once for
    // each run, but every copy carries the order of its last run, so earlier runs are listed at
    // that later place.
    for (std::size_t code = 0; code < p.jobRecords.size(); ++code)
        for (int run = 0; run < p.jobRecords[code].runs.load(); ++run)
            taken.emplace_back(p.jobRecords[code].lastOrder.load(), static_cast<int>(code));
    // Pairs sort by order first and by code second, which puts the finished jobs in the sequence
    // they were taken.
    std::sort(taken.begin(), taken.end());
    std::vector<int> out;
    for (const auto& [order, code] : taken)
        out.push_back(code);
    // What is still waiting comes after everything already taken, in queue order.
    out.insert(out.end(), p.jobQueue.begin(), p.jobQueue.end());
    return out;
}

// The returned string is built before the lock is released, so the caller holds its own value and
// not a reference to guarded data.
juce::String pendingBank(QuillmoraProcessor& p) {
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    return p.pendingBankFolder;
}

class ProcessorConstruction : public ProcessorSandbox {};

// Pins the whole state right after construction when no switch is set and the Banks folder has
// nothing to load. Since no job is queued and no loader exists, the worker has nothing to do that
// could change these values while they are checked.
TEST_F(ProcessorConstruction, WithoutSwitchesOrBanksItIsReadyWithTheDevelopmentBank) {
    QuillmoraProcessor p;
    EXPECT_EQ(p.status(), "Ready. Development bank active.");
    EXPECT_EQ(p.bankName, "QUILLMORA Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section");
    EXPECT_TRUE(queued(p).empty());
    // The loader thread object exists only once there is a bank to load, so null here means the
    // search found none.
    EXPECT_EQ(p.bankLoader, nullptr);
    EXPECT_FALSE(p.bankLoading.load());
    EXPECT_EQ(p.statusFile, juce::File());
    EXPECT_TRUE(p.engine.cacheOnly);
    EXPECT_TRUE(p.isThreadRunning());
    EXPECT_EQ(p.getThreadName(), "Quillmora worker");
    EXPECT_TRUE(p.isTimerRunning());
    EXPECT_EQ(p.getTimerInterval(), 200);
    // The seed starts from a fixed value instead of a random one, so every new processor begins
    // the same way.
    EXPECT_EQ(p.seed.load(), 0x5b9f3e26u);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.currentVariation.load(), preset(0).defaultVariation);
    // Room for 512 events is reserved at construction, before any MIDI has arrived.
    EXPECT_EQ(p.midiEvents.capacity(), 512u);
    auto* quality = dynamic_cast<juce::AudioParameterChoice*>(p.parameters.getParameter("quality"));
    ASSERT_NE(quality, nullptr);
    // Index 1 is STUDIO, the host default that differs from the plain rule for choice rows.
    EXPECT_EQ(quality->getIndex(), 1);
}

TEST_F(ProcessorConstruction, EveryTableRowHasARawValueOfItsOwnHostParameter) {
    QuillmoraProcessor p;
    EXPECT_TRUE(p.missingParams().empty());
    const auto& table = paramTable();
    ASSERT_EQ(p.rawParams.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].id);
        ASSERT_NE(p.rawParams[i], nullptr);
        // Compares addresses, not values: each entry has to point at the parameter's own atomic,
        // or later host changes would not be seen through it.
        EXPECT_EQ(p.rawParams[i], p.parameters.getRawParameterValue(juce::String(table[i].id)));
    }
}

TEST(RawParamBinding, AMissingHostParameterIsNamedAndReadsItsDefaultInsteadOfNull) {
    std::atomic<float> other{0.25f};
    std::vector<juce::String> missing;
    // The lookup is a stand-alone function, so a missing parameter can be simulated without a
    // processor: two ids give null and all others share one atomic.
    const auto bound = bindRawParams(
        [&other](const juce::String& id) { return id == "blend" || id == "reverbtime" ? nullptr : &other; }, missing);
    ASSERT_EQ(missing.size(), 2u);
    // Both ids are missing, but which is reported first depends on their order in the table, so
    // either place is accepted for "blend".
    EXPECT_TRUE(missing[0] == "blend" || missing[1] == "blend");
    const auto& table = paramTable();
    const EngineParams defaults;
    // The two missing rows must point at an atomic holding their default, 2.0 for "reverbtime" and
    // the value of a default EngineParams for "blend". Rows that were found must keep the very
    // pointer the lookup gave, so nothing is copied.
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_NE(bound[i], nullptr);
        if (table[i].id == "reverbtime")
            EXPECT_FLOAT_EQ(bound[i]->load(), 2.0f);
        else if (table[i].id == "blend")
            EXPECT_FLOAT_EQ(bound[i]->load(), table[i].get(defaults));
        else
            EXPECT_EQ(bound[i], &other);
    }
}

TEST_F(ProcessorConstruction, StatusFileSwitchNamesTheFileWithHomeExpanded) {
    ::setenv("QUILLMORA_STATUS_FILE", "~/status.txt", 1);
    // The switches are read while the processor is being constructed, so they have to be set
    // before this line; the same holds in the tests below.
    QuillmoraProcessor p;
    // The leading ~ becomes HOME, which here is the sandbox's temporary folder.
    EXPECT_EQ(p.statusFile.getFullPathName(), juce::String(home.str()) + "/status.txt");
}

TEST_F(ProcessorConstruction, EmptySwitchesCountAsUnset) {
    for (const char* name : test::kProcessorSwitches)
        ::setenv(name, "", 1);
    // Gives the search something to find; with an empty Banks folder a search that never ran would
    // look the same.
    bankInBanksFolder("only");
    QuillmoraProcessor p;
    EXPECT_EQ(p.statusFile, juce::File());
    EXPECT_TRUE(queued(p).empty());
    // An empty bank switch does not stop the search of the Banks folder.
    EXPECT_NE(p.bankLoader, nullptr);
}

TEST_F(ProcessorConstruction, DemoAndVocalFileQueueTheDemoFirstAndStoreThePath) {
    const std::string vocal = joined(home.str(), "Lead Take.WAV");
    // The file has to exist, but its content is not examined before the job is queued.
    writeBytes(vocal, "not even audio; only the name counts here");
    ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
    ::setenv("QUILLMORA_AUTOLOAD_FILE", vocal.c_str(), 1);
    QuillmoraProcessor p;
    // The learned demo asks for its render in turn, whenever the worker gets there.
    std::vector<int> asked = queued(p);
    // Learning the demo can add a render job at a moment that depends on the worker, so that code
    // is removed before the order is compared.
    asked.erase(std::remove(asked.begin(), asked.end(), static_cast<int>(kJobStudioRender)), asked.end());
    // 6 is the demo and 2 the vocal file. The order matters: the demo has to be taken first and
    // the file after it.
    EXPECT_EQ(asked, (std::vector<int>{6, 2}));
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    EXPECT_EQ(p.pendingVocalFile, juce::String(vocal));
}

TEST_F(ProcessorConstruction, EveryListedExtensionInAnyCaseQueuesTheFile) {
    for (const char* name : {"a.wav", "b.WAVE", "c.aif", "d.Aiff", "e.aifc", "f.flac", "g.mp3", "h.m4a", "i.AAC",
                             "j.caf", "k.ogg"}) {
        SCOPED_TRACE(name);
        const std::string path = joined(home.str(), name);
        writeBytes(path, "x");
        ::setenv("QUILLMORA_AUTOLOAD_FILE", path.c_str(), 1);
        // A new processor for each name, since the switch is only looked at during construction.
        QuillmoraProcessor p;
        // The content "x" is not audio, but that only concerns the job itself; queued() counts it
        // whether it is still waiting or has already been taken.
        EXPECT_EQ(queued(p), std::vector<int>{2});
    }
}

TEST_F(ProcessorConstruction, AFolderAMissingFileOrAnotherExtensionQueuesNothing) {
    const std::string folder = home.sub("take.wav");
    const std::string text = joined(home.str(), "take.txt");
    writeBytes(text, "x");
    const std::string noExtension = joined(home.str(), "wav");
    writeBytes(noExtension, "x");
    // Four ways to be refused: a folder that carries a valid extension, a path that does not
    // exist, an extension that is not listed, and a file called "wav" that has no extension at
    // all.
    for (const std::string& path : std::vector<std::string>{folder, joined(home.str(), "missing.wav"), text, noExtension}) {
        SCOPED_TRACE(path);
        ::setenv("QUILLMORA_AUTOLOAD_FILE", path.c_str(), 1);
        QuillmoraProcessor p;
        EXPECT_TRUE(queued(p).empty());
        // A refused path is passed over silently, so no new status text is waiting to be written
        // either.
        EXPECT_FALSE(p.statusDirty.load());
        const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
        EXPECT_TRUE(p.pendingVocalFile.isEmpty());
    }
}

TEST_F(ProcessorConstruction, TheFirstBankFolderByPathIgnoringCaseWithABankJsonFileIsLoaded) {
    // Created before "Alpha", so the order of creation differs from the order by path that has to
    // decide.
    bankInBanksFolder("beta", "Beta");
    const std::string alpha = bankInBanksFolder("Alpha", "Alpha");
    // This folder and the next both sort before "Alpha" and must be passed over: the first has no
    // bank.json, and in the second bank.json is a directory and not a file.
    banksFolder().getChildFile("Aaa without bank").createDirectory();
    banksFolder().getChildFile("Aab folder as bank.json").getChildFile("bank.json").createDirectory();
    QuillmoraProcessor p;
    EXPECT_EQ(pendingBank(p), juce::String(alpha));
    // Loading runs on other threads, so the status and the bank are only checked once the
    // processor reports idle.
    ASSERT_TRUE(ProcessorSandbox::waitFor([&p] { return ProcessorSandbox::idle(p); }));
    EXPECT_EQ(p.status(), "The singers are ready.");
    // The bank and its names are shared with those threads, so they are read under stateLock.
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    ASSERT_NE(p.bank, nullptr);
    EXPECT_EQ(p.bank->name, "Alpha");
    EXPECT_EQ(p.bankFolder, juce::String(alpha));
    // The displayed name is the bank's summary text, not the bare name checked above.
    EXPECT_EQ(p.bankName, juce::String(p.bank->summary()));
    EXPECT_EQ(p.bankLoader->getThreadName(), "Quillmora bank loader");
}

TEST_F(ProcessorConstruction, TheBanksFolderFollowsTheXdgDataHome) {
    // Without XDG_DATA_HOME the base is .local/share below HOME, as the XDG standard lays down.
    EXPECT_EQ(banksFolder().getFullPathName(), juce::String(home.str()) + "/.local/share/Tarnwell/Quillmora/Banks");
    // Declared before the processor, so it is destroyed after it, and the folder still exists
    // while the processor shuts down.
    const test::TempFolder elsewhere;
    ::setenv("XDG_DATA_HOME", elsewhere.str().c_str(), 1);
    const std::string there = bankInBanksFolder("there", "There");
    // Once the variable is set it replaces the whole HOME/.local/share part; only the folders
    // below it stay the same.
    EXPECT_EQ(juce::String(there), juce::String(elsewhere.str()) + "/Tarnwell/Quillmora/Banks/there");
    QuillmoraProcessor p;
    EXPECT_EQ(pendingBank(p), juce::String(there));
    EXPECT_TRUE(ProcessorSandbox::waitFor([&p] { return ProcessorSandbox::idle(p); }));
}

TEST_F(ProcessorConstruction, TheBankSwitchSkipsTheSearchEvenWhenItsFolderIsMissing) {
    // A valid bank lies in the Banks folder on purpose: if a wrong path in the switch fell back to
    // the search, this one would be loaded.
    bankInBanksFolder("found");
    ::setenv("QUILLMORA_AUTOLOAD_BANK", joined(home.str(), "no such bank").c_str(), 1);
    QuillmoraProcessor p;
    EXPECT_EQ(p.bankLoader, nullptr);
    EXPECT_FALSE(p.bankLoading.load());
    EXPECT_TRUE(pendingBank(p).isEmpty());
    EXPECT_EQ(p.status(), "Ready. Development bank active.");
}

TEST_F(ProcessorConstruction, TheBankSwitchLoadsItsFolder) {
    bankInBanksFolder("found", "Found");
    // Lies outside the Banks folder, so only the switch can lead to it, and it has to win over
    // "Found".
    const std::string named = home.sub("named");
    writeSmallBank(named, "Named");
    ::setenv("QUILLMORA_AUTOLOAD_BANK", named.c_str(), 1);
    QuillmoraProcessor p;
    EXPECT_EQ(pendingBank(p), juce::String(named));
    ASSERT_TRUE(ProcessorSandbox::waitFor([&p] { return ProcessorSandbox::idle(p); }));
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    ASSERT_NE(p.bank, nullptr);
    EXPECT_EQ(p.bank->name, "Named");
}

TEST_F(ProcessorConstruction, HostFacingAnswers) {
    QuillmoraProcessor p;
    EXPECT_EQ(p.getName(), "Tarnwell Pellavine");
    // The tail tells the host how long sound may go on after the input has ended.
    EXPECT_DOUBLE_EQ(p.getTailLengthSeconds(), 8.0);
    EXPECT_TRUE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());

    const char* inputs[] = {"Input", "Sidechain"};
    const char* outputs[] = {"Choir", "Soprano", "Alto", "Tenor", "Bass", "Room", "Lead"};
    ASSERT_EQ(p.getBusCount(true), 2);
    ASSERT_EQ(p.getBusCount(false), 7);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.getBus(true, i)->getName(), inputs[i]);
        EXPECT_EQ(p.getBus(true, i)->getDefaultLayout(), juce::AudioChannelSet::stereo());
        // In both directions only the first bus starts enabled; the side chain and the separate
        // outputs have to be switched on by the host.
        EXPECT_EQ(p.getBus(true, i)->isEnabledByDefault(), i == 0);
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(p.getBus(false, i)->getName(), outputs[i]);
        EXPECT_EQ(p.getBus(false, i)->getDefaultLayout(), juce::AudioChannelSet::stereo());
        EXPECT_EQ(p.getBus(false, i)->isEnabledByDefault(), i == 0);
    }
}

TEST_F(ProcessorConstruction, BusLayoutRules) {
    QuillmoraProcessor p;
    using Set = juce::AudioChannelSet;
    const Set mono = Set::mono(), stereo = Set::stereo(), off = Set::disabled();
    struct Case {
        const char* what;
        juce::Array<Set> in, out;
        bool ok;
    };
    // Taken together, the cases say that the main output must be mono or stereo and the main input
    // no wider than it, or absent. A side chain may be mono but not LCR, and a separate output is
    // either stereo or off, never mono.
    const Case cases[] = {
        {"stereo out, mono in", {mono}, {stereo}, true},
        {"stereo out, stereo in", {stereo}, {stereo}, true},
        {"mono out, stereo in", {stereo}, {mono}, false},
        {"mono out, mono in", {mono}, {mono}, true},
        {"mono out, no input", {off}, {mono}, true},
        {"no output bus", {stereo}, {}, false},
        {"five-channel output", {stereo}, {Set::create5point0()}, false},
        {"three-channel input", {Set::createLCR()}, {stereo}, false},
        {"mono side chain", {stereo, mono}, {stereo}, true},
        {"LCR side chain", {stereo, Set::createLCR()}, {stereo}, false},
        {"mono soprano", {stereo, off}, {stereo, mono}, false},
        {"disabled soprano", {stereo, off}, {stereo, off, stereo}, true},
        {"no input bus at all", {}, {stereo}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        juce::AudioProcessor::BusesLayout layout;
        // The layout is only put to the processor as a question; its own buses are not changed, so
        // one processor serves all cases.
        layout.inputBuses = c.in;
        layout.outputBuses = c.out;
        EXPECT_EQ(p.isBusesLayoutSupported(layout), c.ok);
    }
}

TEST_F(ProcessorConstruction, ProgramsAreThePresetsWithClampedIndices) {
    QuillmoraProcessor p;
    ASSERT_EQ(p.getNumPrograms(), numPresets());
    EXPECT_EQ(p.getProgramName(0), juce::String(preset(0).name));
    EXPECT_EQ(p.getProgramName(-3), juce::String(preset(0).name));
    EXPECT_EQ(p.getProgramName(1000), juce::String(preset(numPresets() - 1).name));
    // Programs take their names from the preset table, so a rename by the host has no effect.
    p.changeProgramName(0, "Renamed");
    EXPECT_EQ(p.getProgramName(0), juce::String(preset(0).name));
    // The index is limited like a preset index, and the choice is really applied, which the status
    // text shows.
    p.setCurrentProgram(1000);
    EXPECT_EQ(p.getCurrentProgram(), numPresets() - 1);
    EXPECT_TRUE(p.status().startsWith("Choir: " + juce::String(preset(numPresets() - 1).name) + " - "));
}

TEST_F(ProcessorConstruction, TheLastProcessorToGoReleasesTheSharedStudioVoices) {
    auto first = std::make_unique<QuillmoraProcessor>();
    auto second = std::make_unique<QuillmoraProcessor>();
    const int before = QuillmoraProcessor::liveProcessors().load();
    // The counter covers the whole process, so this asks for at least two instead of exactly two.
    EXPECT_GE(before, 2);
    auto voices = std::make_shared<const studio::StudioVoices>();
    // A weak pointer watches the object without keeping it alive.
    const std::weak_ptr<const studio::StudioVoices> watch = voices;
    {
        const std::lock_guard<std::mutex> lock(QuillmoraProcessor::studioVoicesLock());
        // Moved, not copied, so the shared holder becomes the only owner; a local copy would keep
        // the voices alive and expired() could never turn true.
        QuillmoraProcessor::studioVoicesHolder() = std::move(voices);
    }
    // With two processors alive the count goes from 2 to 1 and the voices stay. Only the second
    // reset brings it to 0 and empties the holder, so no other processor may be alive during this
    // test.
    first.reset();
    EXPECT_EQ(QuillmoraProcessor::liveProcessors().load(), before - 1);
    EXPECT_FALSE(watch.expired());
    second.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(QuillmoraProcessor::studioVoicesHolder(), nullptr);
}

TEST_F(ProcessorConstruction, QueuedJobsKeepTheirPlaceWithoutDuplicates) {
    QuillmoraProcessor p;
    // Held off the queue, so the worker cannot take the first 7 before the second arrives.
    const std::lock_guard<std::recursive_mutex> hold(p.jobLock);
    // The second 7 finds the first still waiting and adds nothing, so the queue is 7, 3 and not 3,
    // 7 or 7, 3, 7.
    p.queueJob(7);
    p.queueJob(3);
    p.queueJob(7);
    EXPECT_EQ(queued(p), (std::vector<int>{7, 3}));
}

TEST_F(ProcessorConstruction, ForgetRenderDropsRendersAndCancelsARunningOne) {
    QuillmoraProcessor p;
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        // The same cache is held as the current render and in the kept list, so forgetting has to
        // clear both places to let go of it.
        p.currentRender = std::make_shared<const PhraseCache>();
        p.keptRenders.push_back(p.currentRender);
    }
    // The two states are set by hand to look like work in progress; no job stands behind them, so
    // the reset to 0 below comes from forgetRender alone.
    p.studioState.store(1);
    p.exportState.store(2);
    p.forgetRender();
    // Cancelling is a flag the render has to look at; forgetRender raises it and still clears the
    // states itself.
    EXPECT_EQ(p.studioProgress.cancel.load(), 1);
    EXPECT_EQ(p.currentRender, nullptr);
    EXPECT_TRUE(p.keptRenders.empty());
    EXPECT_EQ(p.studioState.load(), 0);
    EXPECT_EQ(p.exportState.load(), 0);
}

} // namespace
} // namespace quillmora
