// The worker thread and its job queue. Other threads queue job codes; the worker runs them one at a time, in
// order, each with the device rate copied as it starts. With nothing queued it follows a LEARN VOCAL take as it
// grows (sung span, live analysis, content encoded ahead), hands a take the audio thread ended to the analysis
// job, and keeps the status file current. It stops only when asked, between jobs, and is never killed: the
// destructor waits for it (PluginProcessor.cpp).

#include "app/processor/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace quillmora {

namespace {

constexpr int kCapturingPollMs = 100;
constexpr int kIdlePollMs = 500;
constexpr double kLiveRateTolerance = 0.5;

bool isJob(int code) noexcept {
    switch (code) {
    case kJobAnalyseCapture:
    case kJobLoadVocalFile:
    case kJobRearrange:
    case kJobDemoVocal:
    case kJobStudioRender:
    case kJobExport:
    case kJobLoadStudioVoices: return true;
    default: return false;
    }
}

// Jobs whose vocal or performance is made at the device rate.
bool madeAtDeviceRate(int code) noexcept {
    return code == kJobLoadVocalFile || code == kJobRearrange || code == kJobDemoVocal;
}

// The line a job opens with, where it has one (blank otherwise): what the status says while the job starts.
juce::String openingStatus(int code) {
    switch (code) {
    case kJobStudioRender: return "Rendering the choir...";
    case kJobExport: return "EXPORT: rendering the choir...";
    case kJobDemoVocal: return "Synthesising the development demo vocal...";
    default: return {};
    }
}

} // namespace

void QuillmoraProcessor::queueJob(int code) {
    {
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        if (std::find(jobQueue.begin(), jobQueue.end(), code) == jobQueue.end())
            jobQueue.push_back(code);
    }
    statusDirty.store(true);
    jobEvent.signal();
}

void QuillmoraProcessor::run() {
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    while (!threadShouldExit()) {
        int code = 0;
        double rate = 48000.0;
        std::function<void(int)> starting;
        {
            const std::lock_guard<std::recursive_mutex> lock(jobLock);
            if (!jobQueue.empty()) {
                code = jobQueue.front();
                jobQueue.erase(jobQueue.begin());
            }
            rate = sampleRate;
            if (isJob(code)) {
                JobRecord& record = jobRecords[static_cast<std::size_t>(code)];
                record.lastRate.store(rate);
                record.lastOrder.store(++jobsTaken);
                record.runs.fetch_add(1);
                starting = jobStarting;
            }
            if (!deviceRateKnown && madeAtDeviceRate(code) &&
                std::none_of(guessedRateJobs.begin(), guessedRateJobs.end(),
                             [code](const auto& job) { return job.first == code; }))
                guessedRateJobs.emplace_back(code, rate);
        }

        if (code != 0) {
            // Outside observers see the processor busy while the job runs, and no line saying that the choir
            // is ready beside it: the job's own opening line stands in for such a line from the start.
            withdrawChoirAnnouncement(openingStatus(code));
            statusDirty.store(true);
            writeStatusFile(false);
            if (starting)
                starting(code);
            runJob(code, rate, formats);
            if (isJob(code))
                jobRecords[static_cast<std::size_t>(code)].ends.fetch_add(1);
            // A job's working memory (a render's stages, an export's engine) is handed back once it is over.
            studio::returnFreeMemory();
            continue;
        }

        // A take the audio thread ended is analysed once nothing else is queued.
        int ended = 3;
        if (learnState.compare_exchange_strong(ended, 2)) {
            queueJob(kJobAnalyseCapture);
            continue;
        }

        if (learnState.load() == 1)
            followTake();

        if (statusDirty.exchange(false))
            writeStatusFile(true);

        jobEvent.wait(learnState.load() == 1 ? kCapturingPollMs : kIdlePollMs);
    }
}

void QuillmoraProcessor::followTake() {
    double rate = 48000.0;
    {
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        rate = sampleRate;
    }

    if (captureRestart.exchange(false) || liveAnalysis == nullptr || contentAhead == nullptr || leadSpan == nullptr) {
        liveAnalysis = std::make_unique<TimelineAnalysis>(rate);
        contentAhead = std::make_unique<studio::ContentAhead>(rate);
        leadSpan = std::make_unique<studio::LeadSpan>(rate);
        trimmedLead.clear();
    }

    // Never past the buffer, whatever the length says.
    const int n = std::min(captureLength.load(), static_cast<int>(captureBuffer.size()));
    if (n <= 0 || std::abs(liveAnalysis->sampleRate() - rate) > kLiveRateTolerance)
        return;

    leadSpan->scan(captureBuffer.data(), n);
    studio::growSpan(trimmedLead, captureBuffer.data(), n, *leadSpan);
    if (trimmedLead.empty())
        return;

    const int trimmed = static_cast<int>(trimmedLead.size());
    liveAnalysis->feed(trimmedLead.data(), trimmed);
    juce::String message;
    if (const auto voices = sharedStudioVoices(message, true))
        contentAhead->step(*voices, trimmedLead.data(), trimmed);
}

void QuillmoraProcessor::runJob(int code, double deviceRate, juce::AudioFormatManager& formats) {
    // A job reports its own failures; one that throws instead must not end the worker (an exception leaving
    // the thread would end the whole program), so it is reported here and the queue goes on.
    try {
        switch (code) {
        case kJobAnalyseCapture: jobAnalyseCapture(deviceRate); break;
        case kJobLoadVocalFile: jobLoadVocalFile(deviceRate, formats); break;
        case kJobRearrange: jobRearrange(deviceRate); break;
        case kJobDemoVocal: jobDemoVocal(deviceRate); break;
        case kJobStudioRender: jobStudioRender(deviceRate); break;
        case kJobExport: jobExport(deviceRate); break;
        case kJobLoadStudioVoices: jobLoadStudioVoices(); break;
        default: break; // not a job: taken off the queue and ignored
        }
    } catch (const std::exception& failure) {
        setStatus("The work stopped with an error: " + juce::String::fromUTF8(failure.what()) + ".");
        statusDirty.store(true);
    }
}

} // namespace quillmora
