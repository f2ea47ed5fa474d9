/*
 * Replaces the global allocation operators so that allocations through new can be measured per
 * thread. The throwing forms call one function that updates thread-local tallies while counting is
 * on, and the non-throwing forms wrap it. A counter object turns counting on and reads the tallies
 * as differences from its start, so counters can nest if destroyed in reverse order. Create, read
 * and destroy each on one thread.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;
thread_local std::size_t tLargest = 0;

void* countedAlloc(std::size_t size, std::size_t align) {
    // Tallied before the memory is requested, so a failed attempt counts too, and a zero-byte
    // request counts with size 0.
    if (tCounting) {
        ++tAllocations;
        if (size > tLargest)
            tLargest = size;
    }
    // malloc(0) may return null, which would be taken for a failure below.
    if (size == 0)
        size = 1;
    void* p = nullptr;
    // Larger alignments need the size rounded up to a multiple: 100 bytes at 64 become 128. Memory
    // from either branch is released with free, so every delete can be the same.
    if (align <= alignof(std::max_align_t))
        p = std::malloc(size);
    else
        p = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size) { return countedAlloc(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return countedAlloc(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAlloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlloc(size, static_cast<std::size_t>(a)); }
// The non-throwing forms too (temporary buffers of the standard algorithms use them): left to the library,
// they would allocate with its own new and free through the replaced delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the program, so failure becomes null.
    try {
        return countedAlloc(size, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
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

namespace quillmora::test {

// The initializers must save the outer state before the body overwrites it.
AllocationCounter::AllocationCounter() : start_(tAllocations), outerLargest_(tLargest), wasCounting_(tCounting) {
    tCounting = true;
    tLargest = 0;
}
AllocationCounter::~AllocationCounter() {
    tCounting = wasCounting_;
    // An outer counter also covers the inner one's allocations: with 4096 before and 100 inside,
    // it gets 4096 back; with 8000 inside, it keeps 8000.
    if (outerLargest_ > tLargest)
        tLargest = outerLargest_;
}
std::size_t AllocationCounter::count() const { return tAllocations - start_; }
std::size_t AllocationCounter::largest() const { return tLargest; }

} // namespace quillmora::test
