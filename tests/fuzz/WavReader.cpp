// The WAV reader on any bytes: a file it accepts has at least one channel, all channels of one length, and a
// positive rate; anything else is a refusal, never a crash or an allocation beyond the file's size.

#include "FuzzSupport.h"

#include "wav/Wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const std::string path = fuzz::ScratchFolder::instance().fillOne("input.wav", fuzz::asText(data, size));
    WavData wav;
    if (!readWav(path, wav))
        return 0;
    fuzz::check(!wav.channels.empty(), "accepted file without channels");
    for (const std::vector<float>& channel : wav.channels)
        fuzz::check(channel.size() == wav.channels.front().size(), "channels of different lengths");
    fuzz::check(wav.sampleRate > 0.0, "accepted file without a rate");
    // Every sample came from the file's own bytes.
    fuzz::check(wav.channels.size() * wav.channels.front().size() * 2 <= size, "more samples than bytes");
    return 0;
}
