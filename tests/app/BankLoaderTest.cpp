// The bank loader thread: requests coalesce, results are shared through the process-wide cache, failures keep
// the previous bank, and a processor destroyed in the middle of a long load stops it at the next record
// instead of being killed.

#include "tests/support/ProcessorTestUtil.h"

#include "voices/BankDiscovery.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace quillmora {
namespace {

using test::ProcessorSandbox;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const SingerSourceBank> bankOf(QuillmoraProcessor& p) {
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    return p.bank;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class BankLoader : public ProcessorSandbox {
protected:
    std::string folder(const std::string& name, int units = 1) {
        const std::string path = home.sub(name);
        writeSmallBank(path, name, units);
        return path;
    }
    bool settle(QuillmoraProcessor& p) {
        return waitFor([&p] { return idle(p) && !p.bankRequested.load(); });
    }
    // A bank whose whole load takes about `seconds` on this machine (sized from a small one, at most the
    // largest bank allowed), so that a load that ends within a fraction of it was stopped.
    std::string longBank(double seconds) {
        const int probeUnits = 200;
        const std::string probe = folder("probe", probeUnits);
        std::string error;
        const auto start = Clock::now();
        const auto loaded = loadAnyBankFolder(probe, error, {});
        const double perUnit = secondsSince(start) / probeUnits;
        EXPECT_NE(loaded, nullptr) << error;
        const int units = static_cast<int>(std::min(120000.0, std::max(5000.0, seconds / std::max(perUnit, 1e-7))));
        const std::string path = folder("long", units);
        // The whole load, timed once here under the same conditions as the test's own.
        const auto whole = Clock::now();
        EXPECT_NE(loadAnyBankFolder(path, error, {}), nullptr) << error;
        expectedFullLoad_ = secondsSince(whole);
        return path;
    }
    std::chrono::milliseconds intoTheLoad() const {
        return std::chrono::milliseconds(static_cast<int>(std::clamp(expectedFullLoad_ * 0.05, 0.0, 0.2) * 1000.0));
    }
    // A load that ran to its end would have left its bank in the process-wide cache, where a later request for
    // the folder finds it whatever the folder now holds. So the folder is made a small bank of another name and
    // asked for again: that name comes back only if the earlier load was stopped. Timing alone cannot tell,
    // since the folder's index is read whole before the first record can be refused, and on a busy machine
    // that part stretches as far as the rest.
    bool stoppedBeforeItsEnd(const std::string& path) {
        writeSmallBank(path, "Reloaded");
        QuillmoraProcessor again;
        again.loadBankFolder(juce::File(juce::String(path)));
        if (!settle(again) || bankOf(again) == nullptr)
            return false;
        return bankOf(again)->name == "Reloaded";
    }
    double expectedFullLoad_ = 0.0;
};

TEST_F(BankLoader, AFolderThatIsNotADirectoryIsIgnored) {
    QuillmoraProcessor p;
    const std::string file = test::joined(home.str(), "bank.json");
    test::writeBytes(file, "{}");
    p.loadBankFolder(juce::File());
    p.loadBankFolder(juce::File(juce::String(file)));
    p.loadBankFolder(juce::File(juce::String(home.str()) + "/missing"));
    EXPECT_EQ(p.bankLoader, nullptr);
    EXPECT_FALSE(p.bankLoading.load());
    EXPECT_FALSE(p.bankRequested.load());
}

TEST_F(BankLoader, ALoadedBankReachesTheProcessorAndTheEngine) {
    QuillmoraProcessor p;
    const std::string a = folder("Alpha");
    p.loadBankFolder(juce::File(juce::String(a)));
    ASSERT_TRUE(settle(p));
    EXPECT_EQ(p.status(), "The singers are ready.");
    const auto bank = bankOf(p);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->name, "Alpha");
    EXPECT_EQ(p.bankName, juce::String(bank->summary()));
    EXPECT_EQ(p.bankFolder, juce::String(a));
    // The engine holds a share of its own, handed over through its swap.
    EXPECT_GE(bank.use_count(), 3);
}

TEST_F(BankLoader, ASecondRequestForTheSameFolderIsServedFromTheCache) {
    QuillmoraProcessor p;
    const std::string a = folder("Same");
    p.loadBankFolder(juce::File(juce::String(a)));
    ASSERT_TRUE(settle(p));
    const auto first = bankOf(p);
    p.setStatus("something else");
    p.loadBankFolder(juce::File(juce::String(a)));
    ASSERT_TRUE(settle(p));
    EXPECT_EQ(bankOf(p), first);
    EXPECT_EQ(p.status(), "The singers are ready.");
}

TEST_F(BankLoader, AFailedLoadKeepsTheEarlierBankActiveAndCached) {
    QuillmoraProcessor p;
    const std::string good = folder("Good");
    p.loadBankFolder(juce::File(juce::String(good)));
    ASSERT_TRUE(settle(p));
    const auto kept = bankOf(p);
    const juce::String keptName = p.bankName;

    const std::string bad = home.sub("Bad");
    test::writeBytes(test::joined(bad, "bank.json"), "{ not json");
    p.loadBankFolder(juce::File(juce::String(bad)));
    ASSERT_TRUE(settle(p));
    EXPECT_TRUE(p.status().startsWith("Bank not loaded: ")) << p.status();
    EXPECT_GT(p.status().length(), juce::String("Bank not loaded: ").length());
    EXPECT_EQ(bankOf(p), kept);
    EXPECT_EQ(p.bankName, keptName);
    EXPECT_EQ(p.bankFolder, juce::String(good));

    // Still cached: another processor gets the very same bank.
    QuillmoraProcessor other;
    other.loadBankFolder(juce::File(juce::String(good)));
    ASSERT_TRUE(settle(other));
    EXPECT_EQ(bankOf(other), kept);
}

TEST_F(BankLoader, QuickRequestsEndWithTheLastFolderAndLoadingClearedOnlyThen) {
    QuillmoraProcessor p;
    const std::string a = folder("A", 400);
    const std::string b = folder("B");
    const std::string c = folder("C");
    // The loader may serve a small cached folder before this thread looks again, so the loading flag is
    // watched where it cannot be outrun (ARequestNeverLeavesLoadingClearedWhileItWaits), not here.
    for (int round = 0; round < 20; ++round)
        p.loadBankFolder(juce::File(juce::String(round % 2 == 0 ? a : b)));
    p.loadBankFolder(juce::File(juce::String(c)));
    ASSERT_TRUE(settle(p));
    EXPECT_EQ(bankOf(p)->name, "C");
    EXPECT_EQ(p.bankFolder, juce::String(c));
}

TEST_F(BankLoader, ARequestNeverLeavesLoadingClearedWhileItWaits) {
    // Requests land at every moment of the loader's cycle, including between its end-of-requests check and
    // its clearing of the flag; a waiting request must always be reported as loading.
    QuillmoraProcessor p;
    const std::string a = folder("Quick");
    p.loadBankFolder(juce::File(juce::String(a)));
    ASSERT_TRUE(settle(p));
    int violations = 0;
    for (int round = 0; round < 400; ++round) {
        p.loadBankFolder(juce::File(juce::String(a)));
        // Only the loader clears the request flag and only this thread sets it, so a flag seen set before and
        // after a look at the loading flag was set all along: loading must be seen set in between.
        const auto until = Clock::now() + std::chrono::milliseconds(round % 7);
        while (Clock::now() < until) {
            const bool requestedBefore = p.bankRequested.load();
            const bool loading = p.bankLoading.load();
            const bool requestedAfter = p.bankRequested.load();
            if (requestedBefore && requestedAfter && !loading)
                ++violations;
        }
    }
    ASSERT_TRUE(settle(p));
    EXPECT_EQ(violations, 0);
    EXPECT_FALSE(p.bankLoading.load());
}

TEST_F(BankLoader, TwoProcessorsAskingForOneFolderShareOneLoad) {
    const std::string shared = folder("Shared", 1500);
    ::setenv("QUILLMORA_AUTOLOAD_BANK", shared.c_str(), 1);
    QuillmoraProcessor first;
    QuillmoraProcessor second;
    ASSERT_TRUE(settle(first));
    ASSERT_TRUE(settle(second));
    ASSERT_NE(bankOf(first), nullptr);
    EXPECT_EQ(bankOf(first), bankOf(second));
    EXPECT_EQ(first.status(), "The singers are ready.");
    EXPECT_EQ(second.status(), "The singers are ready.");
}

TEST_F(BankLoader, DestroyingAProcessorDuringALongLoadStopsTheLoadPromptly) {
    const std::string big = longBank(20.0);
    ::setenv("QUILLMORA_AUTOLOAD_BANK", big.c_str(), 1);
    auto p = std::make_unique<QuillmoraProcessor>();
    ASSERT_TRUE(waitFor([&p] { return p->status().startsWith("Loading source bank long"); }));
    // Well into the load but far from its end, however fast this machine reads banks.
    std::this_thread::sleep_for(intoTheLoad());
    EXPECT_TRUE(p->bankLoading.load());
    const auto start = Clock::now();
    p.reset();
    EXPECT_LT(secondsSince(start), 3.0) << "the whole load takes about " << expectedFullLoad_ << " s";
    EXPECT_TRUE(stoppedBeforeItsEnd(big));
}

TEST_F(BankLoader, AProcessorWaitingForAnothersLoadOfTheSameFolderStopsPromptly) {
    const std::string big = longBank(20.0);
    ::setenv("QUILLMORA_AUTOLOAD_BANK", big.c_str(), 1);
    auto loading = std::make_unique<QuillmoraProcessor>();
    ASSERT_TRUE(waitFor([&loading] { return loading->status().startsWith("Loading source bank long"); }));
    auto waiting = std::make_unique<QuillmoraProcessor>();
    ASSERT_TRUE(waitFor([&waiting] { return waiting->status().startsWith("Loading source bank long"); }));
    std::this_thread::sleep_for(intoTheLoad());
    auto start = Clock::now();
    waiting.reset();
    EXPECT_LT(secondsSince(start), 1.0);
    start = Clock::now();
    loading.reset();
    EXPECT_LT(secondsSince(start), 3.0) << "the whole load takes about " << expectedFullLoad_ << " s";
    EXPECT_TRUE(stoppedBeforeItsEnd(big));
}

} // namespace
} // namespace quillmora
