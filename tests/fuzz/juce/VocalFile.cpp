// The vocal-file reader on any bytes, through every format the worker registers (WAV, AIFF, FLAC, Ogg Vorbis;
// the file is named after the format its first bytes suggest, and read by content otherwise): a file it
// accepts gives finite samples at a rate a device runs at, at most three minutes of them; a file it refuses
// says why and leaves its outputs alone. A header that promises more than the file holds and is read as
// minutes of zeros shows as a slow input or a memory blow-up, which the run's limits report.

#include "tests/fuzz/FuzzSupport.h"

#include "app/processor/LearnedVocal.h"

#include <cmath>
#include <cstring>

namespace {

const char* nameFor(const std::uint8_t* data, std::size_t size) {
    const auto starts = [&](const char* magic) {
        const std::size_t n = std::strlen(magic);
        return size >= n && std::memcmp(data, magic, n) == 0;
    };
    if (starts("fLaC"))
        return "vocal.flac";
    if (starts("OggS"))
        return "vocal.ogg";
    if (starts("FORM"))
        return "vocal.aiff";
    return "vocal.wav";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    static juce::AudioFormatManager* formats = [] {
        auto* f = new juce::AudioFormatManager();
        f->registerBasicFormats();
        return f;
    }();
    const std::string path = fuzz::ScratchFolder::instance().fillOne(nameFor(data, size), fuzz::asText(data, size));
    std::vector<float> mono;
    double rate = 0.0;
    juce::String why;
    if (!readVocalFile(juce::File(juce::String(path)), *formats, mono, rate, &why)) {
        fuzz::check(why.isNotEmpty(), "a refusal without a reason");
        fuzz::check(mono.empty() && rate == 0.0, "a refusal that changed its outputs");
        return 0;
    }
    fuzz::check(rate >= kLowestVocalFileRate && rate <= kHighestVocalFileRate, "a rate no device runs at");
    fuzz::check(static_cast<double>(mono.size()) <= std::trunc(rate * kMaxVocalSeconds), "more than three minutes");
    for (const float v : mono)
        fuzz::check(std::isfinite(v), "a sample that is not a finite number");
    return 0;
}
