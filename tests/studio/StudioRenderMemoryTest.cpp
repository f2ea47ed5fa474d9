// A studio render whose guide threads run out of memory ends with a message, after joining every thread,
// instead of reaching std::terminate; the next render runs normally.
//
// This program replaces the global allocation functions itself (every form, so the shared allocation counter
// of tests/support is never linked in): while armed, any allocation of 1 MB or more on a thread other than the
// test's own fails as memory exhaustion does.

#include "studio/StudioRender.h"

#include "tests/support/StudioTestVoices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

std::atomic<bool> gArmed{false};
thread_local bool tExempt = false;
constexpr std::size_t kLimit = 1u << 20;

void* allocate(std::size_t size, std::size_t align) {
    if (gArmed.load(std::memory_order_relaxed) && !tExempt && size >= kLimit)
        throw std::bad_alloc();
    if (size == 0)
        size = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                 : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* allocateNoThrow(std::size_t size) noexcept {
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quillmora::studio {
namespace {

TEST(StudioRenderMemoryTest, GuideThreadsOutOfMemoryEndTheRenderWithAMessage) {
    tExempt = true;
    std::string err;
    const auto voices = test::generatedStudioVoices({{"w", "woman", 62.0f, ""}, {"m", "man", 50.0f, ""}}, err);
    ASSERT_NE(voices, nullptr) << err;

    PerformanceBuildOptions options;
    options.chordText = "C F";
    options.secondsPerChord = 0.5;
    const auto performance = buildPerformanceFromLyrics("we rise", 48000.0, options);
    StudioJob job;
    job.params.source = 1;
    job.params.mode = 1;
    job.lead.assign(48000, 0.0f);
    job.threads = 8; // six guide threads

    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(4, 0x91));
    gArmed = true;
    StudioProgress progress;
    StudioResult r = renderStudio(*voices, job, std::make_unique<CapturedPerformance>(*performance), bank, &progress);
    gArmed = false;
    EXPECT_EQ(r.message, "the render ran out of memory");
    EXPECT_EQ(r.cache, nullptr);

    // Nothing of the failed render is left running: the same render goes through now.
    r = renderStudio(*voices, job, std::make_unique<CapturedPerformance>(*performance), bank, &progress);
    EXPECT_EQ(r.message, "");
    EXPECT_NE(r.cache, nullptr);
}

} // namespace
} // namespace quillmora::studio
