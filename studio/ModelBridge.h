#pragma once

// The bridge between the studio render and its neural models (the AI singer model "sing" and the content
// model "content"). A model arrives as a package folder "<name>.mlpackage" in the voices folder; the bridge
// "compiles" it into a cached compiled model "<cache>/<name>.mlmodelc", loads that, and hands it out through
// the small interface `AiModel`: named inputs of fixed shapes in, one named output out as floats.
//
// The back end is our own. A package holds
//   Manifest.json  any text; it is the model's identity, and a manifest newer than the compiled model makes
//                  the next load compile again;
//   model.qvw      a voice-weight file whose meta declares the model:
//                  {"kind": "layers" | "content",
//                   "inputs": [{"name": "x", "shape": [1, 4, 8], "type": "float32" | "int32"}, ...],
//                   "output": {"name": "y", "shape": [1, 4, 3]},
//                   "from": "x", "layers": [{"op": "linear", "weight": "w0", "bias": "b0"}, {"op": "gelu"},
//                                           {"op": "layerNorm", "weight": "g", "bias": "b", "eps": 1e-5}]}
//                  A "layers" model runs its layers over the rows of the float input "from" (default: the
//                  first input), each row the input's last dimension wide. A "content" model runs the
//                  studio's own content encoder, whose tensors the file holds, on its input "audio" [1, N]
//                  and gives "content" [1, T, 768], T being the encoder's frame count for N samples.
// Compiling checks the package whole (meta, every tensor a layer reads and its shape, the shapes from input to
// output) and copies it into the cache through a temporary folder and a rename, so a compiled model in the
// cache is always complete. Loading reads the compiled copy only.
//
// `run` takes no lock and only reads the model: any number of threads may run one model at once, though the
// callers serialise their calls to match the platform runtime this stands in for. Loading runs on the loading
// thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace quillmora::studio {

class AiModel {
public:
    // One named input over the caller's memory, dense and row-major, valid during `run`.
    struct Input {
        std::string name;
        const void* data = nullptr;       // floats, or 32-bit signed integers when isInt32
        std::vector<std::int64_t> shape;  // outermost first
        bool isInt32 = false;
    };

    virtual ~AiModel() = default;
    // The fixed size of axis `axis` of the named input; 0 when the model declares no such input or axis.
    virtual int inputDim(const std::string& name, int axis) const = 0;
    // One prediction: every declared input given once with its declared shape and type (a later input of the
    // same name replaces an earlier one). Writes min(count, output size) floats to `out` and leaves the rest;
    // false with `err` set otherwise.
    virtual bool run(const std::vector<Input>& inputs, const std::string& outputName, float* out,
                     std::size_t count, std::string& err) const = 0;
    // The text of the package's Manifest.json when the model was loaded; empty when it could not be read.
    virtual const std::string& identity() const = 0;
};

inline constexpr const char* kModelManifest = "Manifest.json";
inline constexpr const char* kModelWeights = "model.qvw";

// Loads `folder`/<name>.mlpackage, compiling it first into `cacheRoot`/<name>.mlmodelc when there is no
// compiled model or the manifest is newer. Null on failure with `err` = name + " could not be prepared: ",
// " could not be stored: " or " could not be loaded: " + what went wrong.
std::unique_ptr<AiModel> loadAiModel(const std::string& folder, const std::string& name,
                                     const std::string& cacheRoot, std::string& err);

// The error's text, or "unknown error" without one.
std::string describe(const std::error_code* error);

} // namespace quillmora::studio
