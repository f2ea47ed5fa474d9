#pragma once

// Hands heap objects from control threads to the one thread that consumes them (the audio thread, or the
// thread driving an engine offline) without the consumer ever allocating, freeing, locking or waiting.
//
// A swap holds at most one object waiting to be taken (`pending`), the object the consumer uses (`current`)
// and a ring of 32 slots for objects the consumer has finished with. Retired objects are freed by `collect`
// on a control thread, never by the consumer. The swap owns every object it holds.
//
// Threads: `publish` and `collect` from any number of control threads; `adopt` and `current` from exactly one
// consumer thread. The ring never holds more than 30 objects awaiting freeing: while it does, adoption waits
// for the next `collect`, so an unfreed slot is never overwritten.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quillmora {

template <typename T>
class RealtimeSwap {
public:
    static constexpr int kRetireSlots = 32;
    // Adoption pauses once this many retired objects await freeing (the next one would make 30).
    static constexpr std::uint64_t kAdoptLimit = 29;

    RealtimeSwap() = default;
    RealtimeSwap(const RealtimeSwap&) = delete;
    RealtimeSwap& operator=(const RealtimeSwap&) = delete;

    ~RealtimeSwap() {
        delete pending_.exchange(nullptr, std::memory_order_acq_rel);
        collect();
        delete current_;
    }

    // Control thread. Takes ownership; a pending object the consumer never saw is freed here, on the
    // publisher. Null withdraws a pending object and leaves the current one in use.
    void publish(std::unique_ptr<T> object) {
        T* older = pending_.exchange(object.release(), std::memory_order_seq_cst);
        delete older;
        collect();
    }

    // Consumer thread only: once at the start of each block, before `current` is read. Costs one exchange
    // and at most one ring store; never frees.
    void adopt() noexcept {
        const std::uint64_t written = retiredWritten_.load(std::memory_order_relaxed);
        if (written - retiredFreed_.load(std::memory_order_acquire) > kAdoptLimit)
            return;
        T* next = pending_.exchange(nullptr, std::memory_order_acq_rel);
        if (next == nullptr)
            return;
        if (current_ != nullptr) {
            retired_[written & (kRetireSlots - 1)] = current_;
            retiredWritten_.store(written + 1, std::memory_order_release);
        }
        current_ = next;
    }

    // Control thread: frees every retired object. Serialised, so no entry is freed twice.
    void collect() {
        std::lock_guard<std::mutex> lock(retireMutex_);
        std::uint64_t freed = retiredFreed_.load(std::memory_order_relaxed);
        while (freed != retiredWritten_.load(std::memory_order_acquire)) {
            T* old = retired_[freed & (kRetireSlots - 1)];
            ++freed;
            // Release: the consumer may reuse the slot only after this read of it.
            retiredFreed_.store(freed, std::memory_order_release);
            delete old;
        }
    }

    // Consumer thread only: the adopted object, null before the first adoption.
    T* current() const noexcept { return current_; }

    // Retired objects not yet freed. Exact on the consumer, or whenever neither side is running.
    std::uint64_t retiredWaiting() const noexcept {
        return retiredWritten_.load(std::memory_order_acquire) - retiredFreed_.load(std::memory_order_acquire);
    }

    // Whether an object waits to be adopted; a hint only while publishers run.
    bool hasPending() const noexcept { return pending_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<T*> pending_{nullptr};
    T* retired_[kRetireSlots] = {};
    std::atomic<std::uint64_t> retiredWritten_{0};
    std::atomic<std::uint64_t> retiredFreed_{0};
    std::mutex retireMutex_;
    T* current_ = nullptr;
};

} // namespace quillmora
