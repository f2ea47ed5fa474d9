#pragma once

// Singer stage offsets queued by the one control thread that drives an engine (the message thread for the
// processor's engine, the worker for an export's engine) and drained by the audio thread at the start of each
// engine block. A fixed ring of 4096 commands without a lock: the producer fills a slot and then advances
// `written` (release); the consumer reads `written` (acquire), uses the slots and then advances `read`
// (release); the producer reads `read` (acquire) for its room test.
//
// A full ring drops a single offset command. A clear-all command that finds the ring full is not dropped:
// it is kept as a pending clear stamped with its place in the stream, and the consumer applies it after the
// commands queued before it and before any queued after it. A later clear that also finds the ring full
// replaces one still pending; the offsets come out the same once both would have been applied.

#include <array>
#include <atomic>
#include <cstdint>

namespace quillmora {

struct SingerCommand {
    enum Kind : std::int32_t { SetOffset = 0, ClearOffsets = 1 };

    std::int32_t kind = SetOffset;
    std::int32_t singer = 0;
    float x = 0.0f; // metres
    float y = 0.0f;
};

class SingerCommandRing {
public:
    static constexpr std::uint64_t kSize = 4096;
    static constexpr std::uint64_t kMask = kSize - 1;

    SingerCommandRing() = default;
    SingerCommandRing(const SingerCommandRing&) = delete;
    SingerCommandRing& operator=(const SingerCommandRing&) = delete;

    // Producer. False when the ring is full and the command was dropped.
    bool push(const SingerCommand& command) noexcept {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= kSize)
            return false;
        slots_[w & kMask] = command;
        written_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Producer. Never lost: queued when there is room, else kept pending at its place in the stream.
    void clearAll() noexcept {
        if (push({SingerCommand::ClearOffsets, 0, 0.0f, 0.0f}))
            return;
        // Everything before index w was queued before this clear.
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        clearBefore_.store(w + 1, std::memory_order_release);
    }

    // Consumer: applies every command queued so far, in order, through apply(const SingerCommand&), with a
    // pending clear in its place. Returns the number applied (a pending clear counts as one).
    template <typename Apply>
    int drain(Apply&& apply) noexcept {
        const std::uint64_t end = written_.load(std::memory_order_acquire);
        std::uint64_t r = read_.load(std::memory_order_relaxed);
        int applied = 0;
        const SingerCommand clear{SingerCommand::ClearOffsets, 0, 0.0f, 0.0f};
        auto applyPendingClearBefore = [&](std::uint64_t index) {
            std::uint64_t stamp = clearBefore_.load(std::memory_order_acquire);
            // stamp - 1 is the index of the first command queued after the clear.
            if (stamp != 0 && stamp - 1 <= index &&
                clearBefore_.compare_exchange_strong(stamp, 0, std::memory_order_acq_rel)) {
                apply(clear);
                ++applied;
            }
        };
        for (; r != end; ++r) {
            applyPendingClearBefore(r);
            const SingerCommand command = slots_[r & kMask];
            read_.store(r + 1, std::memory_order_release);
            apply(command);
            ++applied;
        }
        applyPendingClearBefore(end);
        return applied;
    }

    // Commands queued and not yet drained; exact only while neither side runs.
    std::uint64_t queued() const noexcept {
        return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }
    bool clearPending() const noexcept { return clearBefore_.load(std::memory_order_acquire) != 0; }

private:
    std::array<SingerCommand, kSize> slots_{};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    // 0 none; else 1 + the index of the first command queued after a clear that found the ring full.
    std::atomic<std::uint64_t> clearBefore_{0};
};

} // namespace quillmora
