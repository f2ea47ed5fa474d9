// Cost of one lead voice re-singing a recorded lead, and in the same run the rubberband command shifting the
// same audio with its default engine. Both are measured as CPU time per second of audio; "x_realtime" is
// seconds of audio per CPU second (how many such voices one core sings in real time) and the rubberband row's
// "voice_cheaper_by" is its CPU time per audio second divided by the lead voice's (words, 5 semitones down).
// The lead is /usr/share/sounds/alsa/Front_Center.wav repeated to about ten seconds.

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
constexpr int kCopies = 7;

struct Lead {
    bool ok = false;
    double rate = 48000.0;
    std::vector<float> audio;
    LeadSource source;
    int latency = 0;
};

// The repeated recording, analysed and pushed into a lead source once; the voices then read it.
const Lead& lead() {
    static const std::unique_ptr<Lead> built = [] {
        auto l = std::make_unique<Lead>();
        WavData wav;
        if (!readWav(kVoiceFile, wav) || wav.channels.empty())
            return l;
        l->rate = wav.sampleRate;
        const std::vector<float>& once = wav.channels[0];
        const auto gap = static_cast<std::size_t>(0.05 * l->rate);
        for (int c = 0; c < kCopies; ++c) {
            l->audio.insert(l->audio.end(), once.begin(), once.end());
            l->audio.insert(l->audio.end(), gap, 0.0f);
        }
        l->latency = static_cast<int>(0.09 * l->rate);
        VocalAnalyzer analyzer;
        analyzer.prepare(l->rate);
        l->source.prepare(l->rate, analyzer.hop());
        test::LeadFrameSink sink(l->source);
        for (std::size_t start = 0; start < l->audio.size(); start += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, l->audio.size() - start));
            l->source.pushAudio(l->audio.data() + start, n);
            analyzer.process(l->audio.data() + start, n, sink);
            l->source.update();
        }
        l->ok = l->audio.size() < static_cast<std::size_t>(LeadSource::kAudioLength);
        return l;
    }();
    return *built;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One voice over the whole lead in engine blocks, following the lead's pitch transposed by `semitones`.
void sing(LeadVoice& voice, const Lead& l, double semitones, SingOn on, std::vector<float>& out) {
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
        const float f0 = l.source.frameAt(static_cast<double>(start) - l.latency).f0;
        if (f0 > 0.0f)
            c.pitchHz = f0 * ratio;
        voice.render(out.data() + start, n, static_cast<std::int64_t>(start), l.latency, l.source, c);
    }
}

double g_voiceCpuPerAudioSecond = 0.0; // words, 5 semitones down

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
    double cpu = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        voice.reset(0x1234);
        voice.setColour(0x1234, 1.5f, VoiceKind::Men, 0.2f);
        const double t0 = threadCpuSeconds();
        sing(voice, l, semitones, on, out);
        cpu += threadCpuSeconds() - t0;
        ++runs;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double perSecond = cpu / (static_cast<double>(runs) * seconds);
    state.counters["x_realtime"] = 1.0 / perSecond;
    state.counters["cpu_ms_per_audio_s"] = 1000.0 * perSecond;
    if (semitones == -5.0 && on == SingOn::Words)
        g_voiceCpuPerAudioSecond = perSecond;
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
    if (g_voiceCpuPerAudioSecond > 0.0)
        state.counters["voice_cheaper_by"] = perSecond / g_voiceCpuPerAudioSecond;
}
BENCHMARK(BM_Rubberband)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
