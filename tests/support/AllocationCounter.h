#pragma once

#include <cstddef>

namespace quillmora::test {

// Counts heap allocations made on the calling thread while an instance is alive.
// Linked into every test program, which replaces the global operator new to feed it.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::size_t count() const;
    // Size in bytes of the largest single allocation made while this instance was alive.
    std::size_t largest() const;

private:
    std::size_t start_;
    std::size_t outerLargest_;
    bool wasCounting_;
};

} // namespace quillmora::test
