#pragma once

// How many threads a studio render uses and how they run: the worker count fixed at the start of a render,
// short-lived pools that run one index range and are joined before they return (`parallelFor`), and the
// caller's urgency byte, which every studio thread follows between tasks.
//
// The urgency selects a thread class (17 + 8 x urgency: background-ish utility, user-initiated,
// user-interactive). Linux has no such classes and the studio threads do not need real-time priorities, so
// applying a class only records it on the calling thread, where tests can read it back; nothing else changes.
//
// Nothing thrown by a task reaches std::terminate: a worker that catches an exception stops the pool from
// handing out further indices, every thread is joined, and the first exception is raised again on the calling
// thread, which ends the render with a message.

#include <cstdint>
#include <functional>

namespace quillmora::studio {

inline constexpr int kUtilityClass = 17;

// The thread class of an urgency value: 17, 25 or 33 for 0, 1 or 2.
constexpr int urgencyClass(std::uint8_t urgency) noexcept { return kUtilityClass + 8 * urgency; }

// Records `threadClass` as the calling thread's class. Does nothing else (see above).
void applyThreadClass(int threadClass) noexcept;
// The class last applied on the calling thread; utility on a thread that never applied one.
int threadClass() noexcept;

// The caller's urgency byte, which another thread may change at any time; 0 without one.
std::uint8_t readUrgency(const std::uint8_t* urgency) noexcept;

// The number of hardware threads the system reports, at least 1.
int hardwareThreads() noexcept;
// Default worker count for h hardware threads: 1 below 4, else min(h / 2, 4) - 1.
int defaultWorkerCount(int hardwareThreads) noexcept;
// Worker count while the user waits: max(default, min(h - 2, 6)).
int waitingWorkerCount(int hardwareThreads) noexcept;
// A render's worker count: `threads` when it is 1 or more, else the waiting count when the urgency byte is set
// and not 0, else the default.
int renderWorkerCount(int threads, const std::uint8_t* urgency, int hardwareThreads) noexcept;

// The urgency in force on the render's thread while the render runs. Beginning applies the byte's class to the
// thread and makes this scope the thread's current one; ending restores the previous scope and sets the thread
// to utility, whatever it was before.
class UrgencyScope {
public:
    explicit UrgencyScope(const std::uint8_t* urgency) noexcept;
    ~UrgencyScope();
    UrgencyScope(const UrgencyScope&) = delete;
    UrgencyScope& operator=(const UrgencyScope&) = delete;

    const std::uint8_t* urgency = nullptr;
    std::uint8_t applied = 0;

private:
    const UrgencyScope* saved_ = nullptr;
};

// The scope in force on the calling thread; null outside a render.
const UrgencyScope* currentUrgency() noexcept;

// Follows an urgency byte on one thread: applies its class at the start and again whenever it changed.
class UrgencyFollower {
public:
    explicit UrgencyFollower(const std::uint8_t* urgency) noexcept;
    void refresh() noexcept;

private:
    const std::uint8_t* urgency_;
    std::uint8_t applied_ = 0;
};

// Runs task(i) for every i in 0..n-1 on `workers` threads (workers - 1 new ones and the caller), indices taken
// in increasing order by whichever worker asks next, and returns when all have finished. The workers follow
// the urgency of the calling thread's current scope (utility with none). If a task throws, or a thread cannot
// be started, no further index is handed out, every thread is joined, and the first exception is rethrown here
// (a thread that could not start leaves its share to the others).
void parallelFor(int n, int workers, const std::function<void(int)>& task);

} // namespace quillmora::studio
