/*
 * Decides how many threads a render gets and runs index ranges on them. Each thread keeps its own
 * class and current scope in thread-local variables, and parallelFor hands the caller's urgency
 * byte to its workers, whose followers read it again before each task. One shared atomic counter
 * deals out the indices and also serves as the stop signal after a failure.
 */
#include "studio/StudioWorkers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace quillmora::studio {

namespace {

thread_local int tClass = kUtilityClass;
thread_local const UrgencyScope* tScope = nullptr;

} // namespace

void applyThreadClass(int cls) noexcept { tClass = cls; }

int threadClass() noexcept { return tClass; }

std::uint8_t readUrgency(const std::uint8_t* urgency) noexcept {
    if (urgency == nullptr)
        return 0;
    // The byte is the caller's and is written by its other threads while the render reads it.
    return std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t*>(urgency)).load(std::memory_order_relaxed);
}

int hardwareThreads() noexcept {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(std::min(h, 4096u));
}

// Examples: 4 hardware threads give 1, 6 give 2, and 8 or more give 3.
int defaultWorkerCount(int h) noexcept { return h < 4 ? 1 : std::min(h / 2, 4) - 1; }

// With 8 hardware threads this is max(3, 6) = 6; with 2 it is max(1, 0) = 1, so the result stays
// at least 1.
int waitingWorkerCount(int h) noexcept { return std::max(defaultWorkerCount(h), std::min(h - 2, 6)); }

int renderWorkerCount(int threads, const std::uint8_t* urgency, int h) noexcept {
    if (threads >= 1)
        return threads;
    if (urgency != nullptr && readUrgency(urgency) != 0)
        return waitingWorkerCount(h);
    return defaultWorkerCount(h);
}

UrgencyScope::UrgencyScope(const std::uint8_t* byte) noexcept
    : urgency(byte), applied(readUrgency(byte)), saved_(tScope) {
    applyThreadClass(urgencyClass(applied));
    tScope = this;
}

UrgencyScope::~UrgencyScope() {
    // Scopes nest like a stack, so they must end in reverse order on the thread that began them.
    tScope = saved_;
    applyThreadClass(kUtilityClass);
}

const UrgencyScope* currentUrgency() noexcept { return tScope; }

UrgencyFollower::UrgencyFollower(const std::uint8_t* urgency) noexcept
    : urgency_(urgency), applied_(readUrgency(urgency)) {
    applyThreadClass(urgencyClass(applied_));
}

void UrgencyFollower::refresh() noexcept {
    if (urgency_ == nullptr)
        return;
    const std::uint8_t now = readUrgency(urgency_);
    if (now != applied_) {
        applied_ = now;
        applyThreadClass(urgencyClass(now));
    }
}

void parallelFor(int n, int workers, const std::function<void(int)>& task) {
    // Read here, on the caller, because a new thread starts with a null scope of its own.
    const UrgencyScope* scope = currentUrgency();
    const std::uint8_t* urgency = scope != nullptr ? scope->urgency : nullptr;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure; // written once, by the first worker to fail; read after the joins

    const auto fail = [&](std::exception_ptr e) noexcept {
        // Later fetches then yield n or more and end their loops; tasks already running finish
        // normally.
        next.store(n, std::memory_order_relaxed); // no further index for anyone
        // The exchange lets one thread write failure, and the joins make that write visible to the
        // caller.
        if (!failed.exchange(true))
            failure = std::move(e);
    };
    const auto work = [&]() noexcept {
        try {
            UrgencyFollower follower(urgency);
            for (;;) {
                const int i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n)
                    break;
                follower.refresh();
                task(i);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> threads;
    try {
        // A count of 0 or less becomes 1, which leaves the caller to do all the work.
        const int extra = std::max(workers, 1) - 1;
        threads.reserve(static_cast<std::size_t>(extra));
        for (int k = 0; k < extra; ++k)
            threads.emplace_back(work);
    } catch (...) {
        // Too few threads (or no memory for them): the ones started and the caller share the work.
    }
    work();
    // The workers hold references to this function's locals, so they must end before it returns or
    // throws.
    for (std::thread& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillmora::studio
