// The stored articulation frames on any bytes: a whole number of frames is taken and stored again byte for
// byte; any other size is refused with the frames left as they were.

#include "FuzzSupport.h"

#include "analysis/PhonemeTimeline.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    PhonemeTimeline timeline;
    timeline.frames.resize(2);
    const bool whole = size > 0 && size % kArticFrameBytes == 0;
    const bool taken = timeline.setFrameImage(size > 0 ? data : nullptr, size);
    fuzz::check(taken == whole, "frame image taken or refused against its size");
    if (!taken) {
        fuzz::check(timeline.frames.size() == 2, "refused frame image changed the frames");
        return 0;
    }
    fuzz::check(timeline.frames.size() == size / kArticFrameBytes, "frame count differs from the image");
    const std::vector<std::uint8_t> image = timeline.frameImage();
    fuzz::check(image.size() == size && std::memcmp(image.data(), data, size) == 0,
                "frames do not store back to the same bytes");
    return 0;
}
