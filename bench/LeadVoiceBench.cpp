// Cost of one lead voice re-singing a recorded lead, and in the same run the rubberband command shifting the
// same audio with its default engine. The take is streamed as the engine streams it, in blocks of 128
// samples: each block is pushed into the lead source, analysed (the lead analysis that the voice follows) and
// then sung, so the voice never sees a take analysed ahead. Both parts are measured as thread CPU time per
// second of audio: "cpu_ms_per_audio_s" is the voice alone, "analysis_ms_per_audio_s" the lead analysis and
// "with_analysis_ms_per_audio_s" their sum; "x_realtime" is seconds of audio per CPU second of the voice and
// "x_realtime_with_analysis" of both. The rubberband row gives both ratios of its CPU time per audio second:
// "voice_cheaper_by" against the voice alone and "voice_with_analysis_cheaper_by" against the voice with its
// analysis (words, 5 semitones down). The lead is /usr/share/sounds/alsa/Front_Center.wav repeated to 60 s,
// long enough that rubberband's start-up weighs little.

#include "analysis/VocalAnalyzer.h"
#include "wav/Wav.h"
#include "tests/support/LeadTestUtil.h"
#include "voices/LeadSource.h"
#include "voices/LeadVoice.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace quillmora;

namespace {

constexpr const char* kVoiceFile = "/usr/share/sounds/alsa/Front_Center.wav";
constexpr int kBlock = 128;
constexpr double kTakeSeconds = 60.0;

struct Lead {
    bool ok = false;
    double rate = 48000.0;
    std::vector<float> audio;
    int latency = 0;
};

// The recording repeated (with a short gap between copies) to the take's length.
const Lead& lead() {
    static const std::unique_ptr<Lead> built = [] {
        auto l = std::make_unique<Lead>();
        WavData wav;
        if (!readWav(kVoiceFile, wav) || wav.channels.empty())
            return l;
        l->rate = wav.sampleRate;
        const std::vector<float>& once = wav.channels[0];
        const auto gap = static_cast<std::size_t>(0.05 * l->rate);
        const auto length = static_cast<std::size_t>(kTakeSeconds * l->rate);
        if (once.empty())
            return l;
        while (l->audio.size() < length) {
            l->audio.insert(l->audio.end(), once.begin(), once.end());
            l->audio.insert(l->audio.end(), gap, 0.0f);
        }
        l->audio.resize(length);
        l->latency = static_cast<int>(0.09 * l->rate);
        l->ok = true;
        return l;
    }();
    return *built;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Cost {
    double voice = 0.0;    // CPU seconds of the voice's rendering
    double analysis = 0.0; // CPU seconds of pushing, analysing and updating the lead source
};

// One voice over the whole lead in engine blocks, following the lead's pitch transposed by `semitones`; the
// lead source and its analysis are fed block by block just before the voice renders the block.
Cost sing(LeadVoice& voice, const Lead& l, double semitones, SingOn on, std::vector<float>& out) {
    VocalAnalyzer analyzer;
    analyzer.prepare(l.rate);
    auto source = std::make_unique<LeadSource>();
    source->prepare(l.rate, analyzer.hop());
    test::LeadFrameSink sink(*source);
    Cost cost;
    const auto ratio = static_cast<float>(std::exp2(semitones / 12.0));
    LeadVoice::Control c;
    c.pitchHz = 150.0f * ratio;
    c.voicedGain = 1.0f;
    c.unvoicedGain = 0.8f;
    c.formantRatio = 1.0f;
    c.jitter = 0.0025f;
    c.breathiness = 0.02f;
    c.singOn = static_cast<std::uint8_t>(on);
    c.voiceKind = static_cast<std::uint8_t>(VoiceKind::Men);
    c.holdSeconds = 0.16f;
    c.holdLevel = 0.4f;
    for (std::size_t start = 0; start < out.size(); start += kBlock) {
        const int n = static_cast<int>(std::min<std::size_t>(kBlock, out.size() - start));
        const double t0 = threadCpuSeconds();
        source->pushAudio(l.audio.data() + start, n);
        analyzer.process(l.audio.data() + start, n, sink);
        source->update();
        const double t1 = threadCpuSeconds();
        const float f0 = source->frameAt(static_cast<double>(start) - l.latency).f0;
        if (f0 > 0.0f)
            c.pitchHz = f0 * ratio;
        voice.render(out.data() + start, n, static_cast<std::int64_t>(start), l.latency, *source, c);
        const double t2 = threadCpuSeconds();
        cost.analysis += t1 - t0;
        cost.voice += t2 - t1;
    }
    return cost;
}

// Words, 5 semitones down: the voice's CPU seconds per audio second, alone and with its analysis.
double g_voiceCpuPerAudioSecond = 0.0;
double g_voiceWithAnalysisCpuPerAudioSecond = 0.0;

void BM_LeadVoice(benchmark::State& state) {
    const Lead& l = lead();
    if (!l.ok) {
        state.SkipWithError("the recorded voice could not be read");
        return;
    }
    const auto semitones = static_cast<double>(state.range(0));
    const auto on = static_cast<SingOn>(state.range(1));
    LeadVoice voice;
    voice.prepare(l.rate);
    std::vector<float> out(l.audio.size());
    const double seconds = static_cast<double>(out.size()) / l.rate;
    Cost cost;
    std::int64_t runs = 0;
    for (auto _ : state) {
        voice.reset(0x1234);
        voice.setColour(0x1234, 1.5f, VoiceKind::Men, 0.2f);
        const Cost run = sing(voice, l, semitones, on, out);
        cost.voice += run.voice;
        cost.analysis += run.analysis;
        ++runs;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double audio = static_cast<double>(runs) * seconds;
    const double perSecond = cost.voice / audio;
    const double analysisPerSecond = cost.analysis / audio;
    state.counters["x_realtime"] = 1.0 / perSecond;
    state.counters["x_realtime_with_analysis"] = 1.0 / (perSecond + analysisPerSecond);
    state.counters["cpu_ms_per_audio_s"] = 1000.0 * perSecond;
    state.counters["analysis_ms_per_audio_s"] = 1000.0 * analysisPerSecond;
    state.counters["with_analysis_ms_per_audio_s"] = 1000.0 * (perSecond + analysisPerSecond);
    if (semitones == -5.0 && on == SingOn::Words) {
        g_voiceCpuPerAudioSecond = perSecond;
        g_voiceWithAnalysisCpuPerAudioSecond = perSecond + analysisPerSecond;
    }
}
BENCHMARK(BM_LeadVoice)
    ->ArgNames({"semitones", "singOn"})
    ->Args({-5, 0})
    ->Args({-10, 0})
    ->Args({7, 0})
    ->Args({-5, 1})
    ->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) of one child process, or a negative value when it cannot be run.
double runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_Rubberband(benchmark::State& state) {
    const Lead& l = lead();
    if (!l.ok) {
        state.SkipWithError("the recorded voice could not be read");
        return;
    }
    const std::string stem = "/tmp/quillmora-leadvoice-bench-" + std::to_string(getpid());
    const std::string in = stem + "-in.wav", out = stem + "-out.wav";
    if (!writeWavMono(in, l.audio, l.rate)) {
        state.SkipWithError("could not write the input file");
        return;
    }
    const double seconds = static_cast<double>(l.audio.size()) / l.rate;
    double cpu = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const double used = runChild({"rubberband", "-p", "-5", in, out});
        if (used < 0.0) {
            state.SkipWithError("rubberband did not run (is rubberband-cli installed?)");
            break;
        }
        state.SetIterationTime(used);
        cpu += used;
        ++runs;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    if (runs == 0)
        return;
    const double perSecond = cpu / (static_cast<double>(runs) * seconds);
    state.counters["x_realtime"] = 1.0 / perSecond;
    state.counters["cpu_ms_per_audio_s"] = 1000.0 * perSecond;
    if (g_voiceCpuPerAudioSecond > 0.0) {
        state.counters["voice_cheaper_by"] = perSecond / g_voiceCpuPerAudioSecond;
        state.counters["voice_with_analysis_cheaper_by"] = perSecond / g_voiceWithAnalysisCpuPerAudioSecond;
    }
}
BENCHMARK(BM_Rubberband)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
