#include "studio/LeadSpan.h"

#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace quillmora;
using namespace quillmora::studio;

namespace {

constexpr double kRate = 48000.0;

// A take of silence with a sung stretch from..to - 1 (a 220 Hz tone at amplitude 0.3).
std::vector<float> takeWithSinging(std::size_t length, std::size_t from, std::size_t to) {
    std::vector<float> take(length, 0.0f);
    const auto tone = test::sineTone(kRate, static_cast<double>(to - from) / kRate + 0.01, 220.0, 0.3f);
    for (std::size_t i = from; i < to && i < length; ++i)
        take[i] = tone[i - from];
    return take;
}

// Scans a take in blocks of the given size, as the worker does after each captured block, and grows the buffer.
struct LiveRun {
    LeadSpan span;
    std::vector<float> buffer;
};

LiveRun runLive(const std::vector<float>& take, std::int64_t block, double rate = kRate) {
    LiveRun run{LeadSpan(rate), {}};
    const auto n = static_cast<std::int64_t>(take.size());
    for (std::int64_t end = 0; end < n;) {
        end = std::min(end + block, n);
        run.span.scan(take.data(), end);
        growSpan(run.buffer, take.data(), end, run.span);
    }
    return run;
}

} // namespace

TEST(LeadSpan, ConstantsFollowTheRate) {
    struct Case {
        double rate;
        int window;
        double threshold;
        std::int64_t pre, post;
    };
    for (const Case c : {Case{48000.0, 480, 0.0048, 24000, 48000}, Case{44100.0, 441, 0.00441, 22050, 44100},
                         Case{100.0, 1, 1e-5, 50, 100}, Case{150.0, 2, 2e-5, 75, 150},
                         Case{40.0, 1, 1e-5, 20, 40}}) {
        const LeadSpan s(c.rate);
        EXPECT_EQ(s.window, c.window) << c.rate;
        EXPECT_DOUBLE_EQ(s.threshold, c.threshold) << c.rate;
        EXPECT_EQ(s.pre, c.pre) << c.rate;
        EXPECT_EQ(s.post, c.post) << c.rate;
        EXPECT_EQ(s.scanned, 0);
        EXPECT_EQ(s.sum, 0.0);
        EXPECT_EQ(s.first, -1);
        EXPECT_EQ(s.last, -1);
        EXPECT_TRUE(s.usable);
    }
}

TEST(LeadSpan, SilenceKeepsTheWholeTake) {
    const std::vector<float> take(30000, 0.0f);
    const LiveRun run = runLive(take, 4096);
    EXPECT_EQ(run.span.first, -1);
    EXPECT_EQ(run.span.scanned, 30000);
    EXPECT_TRUE(run.buffer.empty());
    std::int64_t offset = 99;
    EXPECT_EQ(spanOfLead(take.data(), 30000, kRate, offset), take);
    EXPECT_EQ(offset, 0);
}

TEST(LeadSpan, EarlySingingStartsTheSpanWithZerosBeforeTheTake) {
    const auto take = takeWithSinging(150000, 1000, 60000);
    std::int64_t offset = 0;
    const auto span = spanOfLead(take.data(), 150000, kRate, offset);
    // The gate opens once the window holds enough energy, a little after the first sung sample.
    const LiveRun run = runLive(take, 512);
    ASSERT_GE(run.span.first, 1000);
    EXPECT_LT(run.span.first, 1000 + 480);
    EXPECT_EQ(offset, run.span.first - 24000);
    EXPECT_LT(offset, 0);
    const std::int64_t lead = -offset;
    for (std::int64_t i = 0; i < lead; ++i)
        ASSERT_EQ(span[static_cast<std::size_t>(i)], 0.0f) << i;
    for (std::int64_t i = lead; i < static_cast<std::int64_t>(span.size()); ++i)
        ASSERT_EQ(span[static_cast<std::size_t>(i)], take[static_cast<std::size_t>(i + offset)]) << i;
    // The gate closes once the window holds too little: the span ends a second after the last sung sample.
    EXPECT_GE(run.span.last, 59000);
    EXPECT_LT(run.span.last, 60000 + 480);
    EXPECT_EQ(static_cast<std::int64_t>(span.size()), run.span.last + 1 + 48000 - offset);
}

TEST(LeadSpan, LiveSpanAndFinalSpanAgreeWhateverTheBlockSize) {
    const auto take = takeWithSinging(200000, 40000, 90000);
    std::int64_t offset = 0;
    const auto final = spanOfLead(take.data(), 200000, kRate, offset);
    for (std::int64_t block : {1, 37, 480, 512, 4096, 200000}) {
        const LiveRun run = runLive(take, block);
        EXPECT_EQ(run.span.first - run.span.pre, offset) << block;
        EXPECT_EQ(run.buffer, final) << block;
        EXPECT_EQ(run.span.scanned, 200000);
    }
}

TEST(LeadSpan, SingingToTheLastSampleReachesBeyondTheTake) {
    const auto take = takeWithSinging(60000, 20000, 60000);
    std::int64_t offset = 0;
    const auto span = spanOfLead(take.data(), 60000, kRate, offset);
    // The gate holds open into the drain past the take's end, and the span pads with zeros after the take.
    const std::int64_t stop = offset + static_cast<std::int64_t>(span.size());
    EXPECT_GE(stop, 60000 + 48000);
    for (std::int64_t i = 60000; i < stop; ++i)
        ASSERT_EQ(span[static_cast<std::size_t>(i - offset)], 0.0f);
    // The growing buffer stops at the samples captured.
    const LiveRun run = runLive(take, 1024);
    EXPECT_EQ(run.span.first - run.span.pre, offset);
    EXPECT_EQ(static_cast<std::int64_t>(run.buffer.size()), 60000 - offset);
    for (std::size_t k = 0; k < run.buffer.size(); ++k)
        ASSERT_EQ(run.buffer[k], span[k]) << k;
}

// Steady noise of a given mean square: far from the threshold the running sum decides; within a factor of two
// of it the exact sum does, so the gate opens just above a mean square of 1e-5 and stays closed just below.
TEST(LeadSpan, GateOpensAboveTheThresholdEnergy) {
    struct Case {
        double meanSquare;
        bool open;
    };
    for (const Case c : {Case{0.3e-5, false}, Case{0.45e-5, false}, Case{0.55e-5, false}, Case{0.95e-5, false},
                         Case{1.05e-5, true}, Case{1.9e-5, true}, Case{2.1e-5, true}, Case{1e-3, true}}) {
        // A square wave of amplitude a has mean square a^2 in every window, so the exact sum is known.
        const auto a = static_cast<float>(std::sqrt(c.meanSquare));
        std::vector<float> take(20000);
        for (std::size_t i = 0; i < take.size(); ++i)
            take[i] = (i % 2 == 0) ? a : -a;
        LeadSpan span(kRate);
        span.scan(take.data(), 20000);
        EXPECT_EQ(span.first >= 0, c.open) << c.meanSquare;
        std::int64_t offset = 0;
        const auto cut = spanOfLead(take.data(), 20000, kRate, offset);
        EXPECT_EQ(offset != 0 || cut.size() != take.size(), c.open) << c.meanSquare;
    }
}

TEST(LeadSpan, RunningSumNearTheThresholdIsCheckedExactly) {
    // 480 samples at mean square 1.3e-5: the window's energy passes 0.5 x threshold at 185 sung samples, but
    // the gate opens only where the exact sum passes the threshold, at 370 (370 x 1.3e-5 > 0.0048 > 369 x
    // 1.3e-5), and closes again where fewer than 370 remain in the window.
    const auto a = static_cast<float>(std::sqrt(1.3e-5));
    std::vector<float> take(2000, 0.0f);
    for (std::size_t i = 100; i < 580; ++i)
        take[i] = a;
    LeadSpan span(kRate);
    span.scan(take.data(), 2000);
    EXPECT_EQ(span.first, 100 + 369);
    EXPECT_EQ(span.last, 579 + 480 - 370);
    std::int64_t offset = 0;
    const auto cut = spanOfLead(take.data(), 2000, kRate, offset);
    EXPECT_EQ(offset, 100 + 369 - 24000);
    EXPECT_EQ(static_cast<std::int64_t>(cut.size()), (579 + 480 - 370) + 1 + 48000 - offset);
}

TEST(LeadSpan, NonFiniteSamplesCountAsSilence) {
    auto take = takeWithSinging(120000, 50000, 70000);
    take[10000] = std::numeric_limits<float>::quiet_NaN();
    take[10001] = std::numeric_limits<float>::infinity();
    auto clean = take;
    clean[10000] = clean[10001] = 0.0f;
    const LiveRun dirty = runLive(take, 777);
    const LiveRun ref = runLive(clean, 777);
    EXPECT_EQ(dirty.span.first, ref.span.first);
    EXPECT_EQ(dirty.span.last, ref.span.last);
    std::int64_t a = 0, b = 0;
    const auto cutDirty = spanOfLead(take.data(), 120000, kRate, a);
    const auto cutClean = spanOfLead(clean.data(), 120000, kRate, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(cutDirty.size(), cutClean.size());
}

TEST(LeadSpan, UnusableRatesAndEmptyTakesAreDefined) {
    const auto take = takeWithSinging(30000, 5000, 20000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -48000.0, nan, inf, -inf, 1e15}) {
        LeadSpan span(bad);
        EXPECT_FALSE(span.usable) << bad;
        span.scan(take.data(), 30000);
        EXPECT_EQ(span.first, -1) << bad;
        EXPECT_EQ(span.scanned, 30000);
        std::vector<float> buffer;
        growSpan(buffer, take.data(), 30000, span);
        EXPECT_TRUE(buffer.empty());
        std::int64_t offset = 5;
        EXPECT_EQ(spanOfLead(take.data(), 30000, bad, offset), take) << bad;
        EXPECT_EQ(offset, 0);
    }
    std::int64_t offset = 5;
    EXPECT_TRUE(spanOfLead(nullptr, 100, kRate, offset).empty());
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(spanOfLead(take.data(), 0, kRate, offset).empty());
    EXPECT_TRUE(spanOfLead(take.data(), -7, kRate, offset).empty());
    LeadSpan span(kRate);
    span.scan(nullptr, 100);
    span.scan(take.data(), -1);
    EXPECT_EQ(span.scanned, 0);
    span.scan(take.data(), 30000);
    span.scan(take.data(), 20000); // a shorter end than scanned: nothing
    EXPECT_EQ(span.scanned, 30000);
}
