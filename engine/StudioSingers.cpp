/*
 * Keeps one process-wide flag, false until set, in a relaxed atomic that any thread can read or
 * write.
 */
#include "engine/StudioSingers.h"

#include <atomic>

namespace quillmora {

namespace {
std::atomic<bool> trainedSingers{false};
} // namespace

bool studioTrainedSingers() noexcept { return trainedSingers.load(std::memory_order_relaxed); }

void setStudioTrainedSingers(bool trained) noexcept { trainedSingers.store(trained, std::memory_order_relaxed); }

} // namespace quillmora
