// The voice-weight reader on any bytes: a file it accepts holds tensors whose data matches their shapes and
// takes at most its budget (a multiple of the file) in memory, whatever its entries share; a file it refuses
// says why, in the format's words.

#include "FuzzSupport.h"

#include "studio/WeightFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const std::string path = fuzz::ScratchFolder::instance().fillOne("input.qvw", fuzz::asText(data, size));
    studio::WeightFile file;
    std::string err;
    const bool ok = file.load(path, err);
    fuzz::check(ok == err.empty(), "a refusal without a reason, or a reason without a refusal");
    if (!ok)
        fuzz::check(err.rfind(path, 0) == 0 || err.rfind("cannot open ", 0) == 0 ||
                        err.rfind("JSON error near offset ", 0) == 0,
                    "a refusal that names neither the file nor the header's JSON");
    std::size_t held = 0;
    for (const auto& [name, tensor] : file.tensors) {
        std::uint64_t count = 1;
        bool positive = true;
        for (const std::int32_t d : tensor.shape) {
            positive = positive && d > 0;
            if (positive)
                count *= static_cast<std::uint64_t>(d);
        }
        if (positive && !tensor.shape.empty())
            fuzz::check(tensor.data.size() == count, "a tensor whose data does not match its shape");
        held += tensor.data.size() * sizeof(float);
    }
    fuzz::check(held <= studio::kMaxSharing * size, "tensors that take more memory than their budget");
    return 0;
}
