// Command-line front end to the choir core, the main job until the standalone application exists:
// it renders the built-in demo lead, analyses sung leads into phoneme timelines, and arranges them (or typed
// lyrics with a chord list) into a captured performance with key, chords and four scored rehearsal takes, and
// listens to an export folder the way a mix engineer would.

#include "analysis/PhonemeTimeline.h"
#include "analysis/TimelineAnalysis.h"
#include "app/tool/ListenerCheck.h"
#include "wav/Wav.h"
#include "harmony/CapturedPerformance.h"
#include "voices/DemoVocal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quillmora;

void usage() {
    std::puts("usage: quillmora-tool demo [out.wav] [rate]    render the built-in demo lead vocal\n"
              "       quillmora-tool analyse <in.wav>          analyse and arrange a sung lead\n"
              "       quillmora-tool lyrics <text> [chords]    arrange typed lyrics over a chord list\n"
              "       quillmora-tool listen <export folder> [lead.wav [trim]]\n"
              "                                                measure every stem of an export against its bounds;\n"
              "                                                trim: the export's studioTrim (samples)\n"
              "With no arguments it renders the demo lead to quillmora-demo-lead.wav and analyses it back.");
}

// Timeline positions and lengths are sample counts, so they are divided by the timeline's rate to
// print seconds: a note starting at sample 24000 at 48000 Hz shows as 0.500 s. The total length
// prints as 0.000 s when the rate is not positive.
void printTimeline(const char* title, const PhonemeTimeline& t) {
    std::printf("%s: %.3f s at %.0f Hz, %zu events, %zu notes, %zu syllables, %zu phrases\n", title,
                t.sampleRate > 0 ? double(t.totalSamples) / t.sampleRate : 0.0, t.sampleRate, t.events.size(),
                t.notes.size(), t.syllables.size(), t.phrases.size());
    std::printf("  %s\n", t.describe().c_str());
    for (const auto& n : t.notes)
        std::printf("  note %3d at %7.3f s for %6.3f s\n", int(n.note), double(n.start) / t.sampleRate,
                    double(n.length) / t.sampleRate);
}

// Folds the file to mono, lists the timeline found in it, then arranges that timeline and prints
// the summary. Returns false only when the file cannot be read or holds no channels.
bool analyseFile(const std::string& path) {
    WavData wav;
    if (!readWav(path, wav) || wav.channels.empty()) {
        std::fprintf(stderr, "Could not read %s as a WAV file.\n", path.c_str());
        return false;
    }
    const auto& ch = wav.channels;
    std::vector<float> mono(ch[0].size(), 0.0f);
    // Each channel is divided by the channel count before it is added, so the mix is an average
    // and cannot exceed the loudest input: 0.8 and 0.4 in stereo give 0.6. The first channel sets
    // the length; a shorter channel adds nothing past its end, and a longer one is cut.
    for (const auto& c : ch)
        for (std::size_t i = 0; i < mono.size() && i < c.size(); ++i)
            mono[i] += c[i] / float(ch.size());
    const PhonemeTimeline t = analyzeToTimeline(mono.data(), int(mono.size()), wav.sampleRate);
    printTimeline(("Analysed " + path).c_str(), t);
    std::printf("%s\n", buildPerformanceFromTimeline(t, PerformanceBuildOptions{}, false)->summary().c_str());
    return true;
}

// Stops at the first step that fails, so the success line appears only after the file is written.
// The timeline printed here comes from the renderer, not from analysis, so it can be compared with
// what analyseFile finds in the same audio.
bool renderDemo(const std::string& out, double rate) {
    const DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), rate);
    if (demo.audio.empty()) {
        std::fprintf(stderr, "The demo lead could not be rendered at %.0f Hz.\n", rate);
        return false;
    }
    if (!writeWavMono(out, demo.audio, rate)) {
        std::fprintf(stderr, "Could not write %s.\n", out.c_str());
        return false;
    }
    printTimeline("Demo lead", demo.timeline);
    std::printf("Wrote %s\n", out.c_str());
    return true;
}

// Exit status 0 when every checked figure is within its bounds, 1 when one is not, 2 when nothing could be read.
int listenTo(const std::string& folder, const std::string& lead, long long trim) {
    std::vector<listen::StemFigures> stems;
    std::string error;
    if (!listen::measureFolder(folder, lead, trim, stems, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    // The count is reduced to 0 or 1 because an exit status commonly keeps only its low eight
    // bits, where 256 figures out of bounds would read as success. An empty lead path means no
    // lead was given.
    return listen::report(stems, !lead.empty()) == 0 ? 0 : 1;
}

// A missing argument gives 48000; text that does not start with a number gives 0.
double rateArg(int argc, char** argv, int i) {
    return argc > i ? std::atof(argv[i]) : 48000.0;
}


} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        const std::string out = "quillmora-demo-lead.wav";
        // The file is analysed only if it was written, since && skips analyseFile after a failed
        // render.
        return renderDemo(out, 48000.0) && analyseFile(out) ? 0 : 1;
    }
    const std::string cmd = argv[1];
    // Each command also tests its argument count, so one lacking a required argument falls through
    // to the usage text and exit status 2.
    if (cmd == "demo")
        return renderDemo(argc > 2 ? argv[2] : "quillmora-demo-lead.wav", rateArg(argc, argv, 3)) ? 0 : 1;
    if (cmd == "analyse" && argc > 2)
        return analyseFile(argv[2]) ? 0 : 1;
    // Arguments are positional, so a trim can only follow a lead; it may be negative.
    if (cmd == "listen" && argc > 2)
        return listenTo(argv[2], argc > 3 ? argv[3] : "", argc > 4 ? std::atoll(argv[4]) : 0);
    if (cmd == "lyrics" && argc > 2) {
        PerformanceBuildOptions options;
        options.lyrics = argv[2];
        if (argc > 3)
            options.chordText = argv[3];
        const auto performance = buildPerformanceFromLyrics(argv[2], 48000.0, options);
        printTimeline("Lyrics", performance->timeline);
        std::printf("%s\n", performance->summary().c_str());
        return 0;
    }
    usage();
    return cmd == "help" || cmd == "--help" ? 0 : 2;
}
