#pragma once

// For tests of learning and the saved state: runs a processor's queued learning jobs on the test's thread
// the way its worker would (so a test needs no running worker), reads the status file into a map, and writes
// vocal files with JUCE's own writers.

#include "tests/support/ProcessorTestUtil.h"

#include "voices/DemoVocal.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::test {

inline bool isLearningJob(int code) {
    return code == kJobAnalyseCapture || code == kJobLoadVocalFile || code == kJobRearrange ||
           code == kJobDemoVocal || code == kJobLoadStudioVoices;
}

// Stops the processor's own worker (after the job it may be running, which it finishes), so that a test runs
// the rest of the queue itself; returns the learning jobs the worker ran, in order.
inline std::vector<int> stopWorker(QuillmoraProcessor& p) {
    p.signalThreadShouldExit();
    p.jobEvent.signal();
    p.waitForThreadToExit(-1);
    std::vector<std::pair<std::uint64_t, int>> taken;
    const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
    for (std::size_t code = 0; code < p.jobRecords.size(); ++code)
        if (p.jobRecords[code].runs.load() > 0 && isLearningJob(static_cast<int>(code)))
            taken.emplace_back(p.jobRecords[code].lastOrder.load(), static_cast<int>(code));
    std::sort(taken.begin(), taken.end());
    std::vector<int> codes;
    for (const auto& [order, code] : taken)
        codes.push_back(code);
    return codes;
}

// The codes each learning job ran, in order (the worker's own first, when it was still running); codes of other
// flows are taken off the queue and left alone.
inline std::vector<int> runLearningJobs(QuillmoraProcessor& p, juce::AudioFormatManager& formats,
                                        double deviceRate = 48000.0) {
    std::vector<int> ran;
    if (p.isThreadRunning())
        ran = stopWorker(p);
    for (;;) {
        int code = 0;
        {
            const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
            if (p.jobQueue.empty())
                break;
            code = p.jobQueue.front();
            p.jobQueue.erase(p.jobQueue.begin());
        }
        switch (code) {
        case kJobAnalyseCapture: p.jobAnalyseCapture(deviceRate); break;
        case kJobLoadVocalFile: p.jobLoadVocalFile(deviceRate, formats); break;
        case kJobRearrange: p.jobRearrange(deviceRate); break;
        case kJobDemoVocal: p.jobDemoVocal(deviceRate); break;
        case kJobLoadStudioVoices: p.jobLoadStudioVoices(); break;
        default: continue;
        }
        ran.push_back(code);
    }
    return ran;
}

inline std::map<std::string, std::string> statusValues(const std::string& path) {
    std::map<std::string, std::string> out;
    const std::string text = readBytes(path);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 2;
    }
    return out;
}

// The demo lead at a rate, rendered once per rate and process.
inline const std::vector<float>& demoLead(double rate) {
    static std::map<double, std::vector<float>> cache;
    auto it = cache.find(rate);
    if (it == cache.end())
        it = cache.emplace(rate, renderDemoVocal(demoWeWillRiseAgain(), rate).audio).first;
    return it->second;
}

// Writes `channels` (equal lengths) with the given JUCE format; false when the format refuses.
inline bool writeWithJuce(juce::AudioFormat& format, const juce::File& file,
                          const std::vector<std::vector<float>>& channels, double rate, int bits, int quality = 0) {
    file.deleteFile();
    std::unique_ptr<juce::FileOutputStream> out = file.createOutputStream();
    if (out == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(
        out.get(), rate, static_cast<unsigned>(channels.size()), bits, {}, quality));
    if (writer == nullptr)
        return false;
    out.release();
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    return writer->writeFromFloatArrays(pointers.data(), static_cast<int>(pointers.size()),
                                        static_cast<int>(channels.front().size()));
}

} // namespace quillmora::test
