/*
 * Turns a lead at its capture rate into encoder features at 16 kHz, either ahead of time or in one
 * go. The step method appends full windows in order as the take grows, and finish compares them
 * with the final window list, encodes what is missing in parallel and assembles all of it. Both
 * paths resample from the same absolute positions, which is why a held window can stand in for a
 * newly encoded one.
 */
#include "studio/LeadContent.h"

#include "studio/Resample.h"
#include "studio/StudioVoices.h"
#include "studio/StudioWorkers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

namespace quillmora::studio {

namespace {

constexpr double kContentRate = 16000.0;
constexpr double kKernelReach = 32.0; // zero crossings of the resampling kernel either side
constexpr double kCutoff = 0.97;

} // namespace

// The render's own counts, so the content and the render choose alike.
int defaultStudioThreads(unsigned hc) { return defaultWorkerCount(static_cast<int>(std::min(hc, 4096u))); }

int defaultStudioThreads() { return defaultWorkerCount(hardwareThreads()); }

// The count is limited before the cast, so a huge unsigned value cannot become a negative int.
int studioThreadsWaiting(unsigned hc) { return waitingWorkerCount(static_cast<int>(std::min(hc, 4096u))); }

int studioThreadsWaiting() { return waitingWorkerCount(hardwareThreads()); }

// Encodes at most one window per call, the one after those held, so a caller that is behind has to
// call again while it returns true. The samples must begin at the start of the take, because
// positions are absolute.
bool ContentAhead::step(const StudioVoices& voices, const float* samples, std::int64_t n) {
    if (!voices.encoder.loaded() || samples == nullptr || !usableResampleRate(rate))
        return false;
    const double k = static_cast<double>(windows.size());
    const double start = ContentEncoder::kWindowStep * k;
    const double r = kContentRate / rate;
    // Last capture sample the window depends on, plus a margin of 2. The kernel widens when
    // downsampling: at 48 kHz the first window needs 479999 x 3 + 98.97 + 2 = 1440097.97, so it
    // waits for 1440098 samples, just over 30 s.
    const double need = (start + (ContentEncoder::kWindow - 1)) / r + kKernelReach / (std::min(r, 1.0) * kCutoff) + 2.0;
    if (need >= static_cast<double>(n))
        return false;
    const std::vector<float> window = resampleRange(samples, n, rate, kContentRate, static_cast<std::int64_t>(start),
                                                    ContentEncoder::kWindow);
    ContentEncoder::Window w;
    w.features = voices.encoder.encode(window.data(), static_cast<int>(window.size()), w.frames);
    windows.push_back(std::move(w));
    return true;
}

std::vector<float> ContentAhead::finish(const StudioVoices& voices, const std::vector<float>& lead, int& frames,
                                        int threads) {
    frames = 0;
    if (!voices.encoder.loaded() || lead.empty() || !usableResampleRate(rate))
        return {};
    const auto n = static_cast<std::int64_t>(lead.size());
    // Length at 16 kHz, rounded up: 1500000 samples at 44.1 kHz give 544218. It stays a double
    // until the check against INT_MAX, since converting an oversized value to int is undefined.
    const double length = std::ceil(kContentRate / rate * static_cast<double>(n));
    if (length <= ContentEncoder::kWindow)
        return leadContent(voices, lead, rate, frames, threads);
    if (length > static_cast<double>(INT_MAX))
        return {};
    const int m = static_cast<int>(length);

    const ContentEncoder::WindowList list = ContentEncoder::windowsFor(m);
    std::vector<ContentEncoder::Window> slots(list.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A held window is reused only if the final list has a full-length window at the same
        // position. One without frames is encoded again.
        const bool held = i < windows.size() && windows[i].frames > 0 &&
                          list[i].first == static_cast<int>(i) * ContentEncoder::kWindowStep &&
                          list[i].second == ContentEncoder::kWindow;
        if (held)
            slots[i] = windows[i];
        else
            todo.push_back(i);
    }

    int workers = threads >= 1 ? threads : defaultStudioThreads();
    // With nothing left to do this is 1, and the caller's own pass ends at once.
    workers = std::min(workers, std::max(static_cast<int>(todo.size()), 1));
    std::atomic<std::size_t> next{0};
    // A failure inside a worker (memory exhaustion) is raised again here once every thread has been joined.
    auto work = [&](std::exception_ptr& mine) {
        try {
            // The atomic increment gives each index to one worker, so the slots need no lock.
            for (std::size_t t; (t = next.fetch_add(1)) < todo.size();) {
                const std::size_t i = todo[t];
                const std::vector<float> part =
                    resampleRange(lead.data(), n, rate, kContentRate, list[i].first, list[i].second);
                slots[i].features = voices.encoder.encode(part.data(), static_cast<int>(part.size()), slots[i].frames);
            }
        } catch (...) {
            mine = std::current_exception();
        }
    };
    // Sized before any thread starts, because the workers hold references to its elements.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(work, std::ref(errors[static_cast<std::size_t>(w)]));
        } catch (const std::system_error&) {
            break; // no more threads to be had: the ones running and the caller share the windows
        }
    }
    // The caller works too, so the job completes even if no thread could be started.
    work(errors[0]);
    for (std::thread& t : pool)
        t.join();
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
    return ContentEncoder::assemble(list, slots, m, frames);
}

std::vector<float> leadContent(const StudioVoices& voices, const std::vector<float>& lead, double rate, int& frames,
                               int threads) {
    frames = 0;
    if (!voices.encoder.loaded() || lead.empty() || !usableResampleRate(rate))
        return {};
    const std::vector<float> resampled = resample(lead, rate, kContentRate);
    if (resampled.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    return voices.encoder.encodeLong(resampled, frames, threads >= 1 ? threads : defaultStudioThreads());
}

} // namespace quillmora::studio
