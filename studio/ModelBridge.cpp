/*
 * Turns a model package into something `run` can evaluate on plain float arrays. loadAiModel
 * decides from file times whether the cached copy must be rebuilt; if so it builds the package
 * once as a check, copies it into the cache and then builds a second object from that copy.
 * Building reads the meta first, settles the declared inputs and output, and then takes one of two
 * routes: a list of layers tied to tensors, or the content encoder. A finished model is only read,
 * so `run` keeps its working values in local buffers. The math routines it calls do no bounds
 * checks, which is why the shapes are settled during the build.
 */
#include "studio/ModelBridge.h"

#include "studio/ContentEncoder.h"
#include "studio/NetworkMath.h"
#include "studio/WeightFile.h"
#include "voices/Json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace quillmora::studio {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxElements = std::int64_t(1) << 31; // per input or output

// One declared input or output. `count` is the product of `shape`, kept so that later steps need
// not multiply it again. An output leaves `isInt32` false, since results are handed out as floats.
struct Declared {
    std::string name;
    std::vector<std::int64_t> shape;
    bool isInt32 = false;
    std::int64_t count = 0;
};

// Gives the form "[1, 4, 8]" used in error messages, so a caller sees the given and the wanted
// shape side by side.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// A fixed shape: one or more whole positive sizes whose product stays within kMaxElements.
bool readShape(const JsonValue& v, const std::string& what, Declared& d, std::string& desc) {
    const JsonValue* shape = v.find("shape", JsonKind::Array);
    if (shape == nullptr || shape->items.empty()) {
        desc = what + " has no fixed shape";
        return false;
    }
    d.count = 1;
    for (const JsonValue& n : shape->items) {
        // The negated comparison also turns away NaN. Each size is held against the limit before
        // it is cast, because casting a double beyond the integer range is undefined, and with
        // both factors at most 2^31 the product stays within 2^62 and cannot overflow. For example
        // [65536, 32768] comes to exactly 2^31 and passes, while a further dimension of 2 fails.
        if (n.kind != JsonKind::Number || !(n.number >= 1.0) || n.number != std::floor(n.number) ||
            n.number > static_cast<double>(kMaxElements) || d.count * static_cast<std::int64_t>(n.number) > kMaxElements) {
            desc = what + " has no fixed shape";
            return false;
        }
        d.shape.push_back(static_cast<std::int64_t>(n.number));
        d.count *= d.shape.back();
    }
    return true;
}

// The meta of a voice-weight file without reading its tensors, to learn how to load the rest.
bool peekMeta(const fs::path& path, JsonValue& meta, std::string& desc) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        desc = "cannot open " + path.string();
        return false;
    }
    char magic[8] = {};
    unsigned char length[4] = {};
    f.read(magic, 8);
    f.read(reinterpret_cast<char*>(length), 4);
    // The eight bytes carry no terminator, hence memcmp rather than a string compare. A file
    // shorter than twelve bytes fails the stream test and gets the same message.
    if (!f || std::memcmp(magic, "QLMRQVW1", 8) != 0) {
        desc = path.string() + " is not a QUILLMORA voice file";
        return false;
    }
    // The length is little-endian: bytes 16, 1, 0, 0 give 16 + 256 = 272. The top byte is widened
    // to unsigned before its shift, as a value of 128 or more would not fit a signed int.
    const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t(length[3]) << 24);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // Twelve bytes have just been read, so the subtraction does not wrap. Testing the length
    // against the file size first keeps a damaged header from asking for a string of up to 4 GiB.
    if (ec || n > size - 12) {
        desc = path.string() + ": truncated header";
        return false;
    }
    std::string header(n, '\0');
    f.read(header.data(), n);
    if (!f) {
        desc = path.string() + ": truncated header";
        return false;
    }
    JsonValue root;
    if (!JsonParser::parse(header, root, desc))
        return false;
    // A header without "meta" is no error at this point: `meta` stays as the caller passed it, and
    // the check of the model kind in `build` has to turn it away.
    if (const JsonValue* m = root.find("meta"))
        meta = *m;
    return true;
}

// Runs both kinds of model behind the AiModel interface. It must stay where it was built: the
// layers hold pointers into the tensor map of `weights_`, so a copied object would still point
// into the first one. loadAiModel therefore builds it on the heap and hands out the pointer.
class PackageModel final : public AiModel {
public:
    // Reads and checks the model in the weight file at `path`; false with `desc` saying what is wrong.
    bool build(const fs::path& path, std::string& desc);

    int inputDim(const std::string& name, int axis) const override {
        for (const Declared& d : inputs_)
            if (d.name == name)
                return axis >= 0 && static_cast<std::size_t>(axis) < d.shape.size()
                           ? static_cast<int>(d.shape[static_cast<std::size_t>(axis)])
                           : 0;
        return 0;
    }
    bool run(const std::vector<Input>& inputs, const std::string& outputName, float* out, std::size_t count,
             std::string& err) const override;
    const std::string& identity() const override { return identity_; }

    // Filled in by loadAiModel after a successful build, since the text comes from the manifest
    // and not from the weight file.
    std::string identity_;

private:
    enum class Op { Linear, Gelu, Norm };
    // One step of a "layers" model. The tensors belong to `weights_`. Gelu leaves both pointers
    // null, a linear layer may have a null bias, and a norm layer has both set.
    struct Layer {
        Op op = Op::Gelu;
        const Tensor* weight = nullptr;
        const Tensor* bias = nullptr;
        float eps = 1e-5f;
        int width = 0; // output width
    };

    bool buildLayers(const JsonValue& meta, const fs::path& path, std::string& desc);
    bool buildContent(const fs::path& path, std::string& desc);

    bool content_ = false;
    std::vector<Declared> inputs_;
    Declared output_;
    // Index into `inputs_` of the input the layers read. The other inputs must still be passed to
    // `run`, where they are checked but not used.
    std::size_t from_ = 0;
    // The source input seen as a matrix: `rows_` times `width_` equals its element count. The row
    // count holds through all layers, and only the width changes.
    std::int64_t rows_ = 0, width_ = 0;
    std::vector<Layer> layers_;
    WeightFile weights_;
    ContentEncoder encoder_;
};

// Expects a fresh object, because inputs and layers are appended to what is there. The meta is
// checked in full before any tensor is read, so a badly declared model fails early. After a false
// return the object is half filled and must be dropped.
bool PackageModel::build(const fs::path& path, std::string& desc) {
    JsonValue meta;
    if (!peekMeta(path, meta, desc))
        return false;
    const std::string kind = meta.stringOr("kind", "");
    if (kind != "layers" && kind != "content") {
        desc = path.string() + ": unknown model kind \"" + kind + "\"";
        return false;
    }
    content_ = kind == "content";
    const std::string at = path.string() + ": ";
    for (const JsonValue& v : meta.itemsOf("inputs")) {
        Declared d;
        d.name = v.stringOr("name", "");
        const std::string type = v.stringOr("type", "");
        if (d.name.empty()) {
            desc = at + "an input has no name";
            return false;
        }
        // `run` matches names to the first declaration that fits, so the slot of a second one with
        // the same name would never be filled and each call would report a missing input.
        for (const Declared& e : inputs_)
            if (e.name == d.name) {
                desc = at + "input " + d.name + " is declared twice";
                return false;
            }
        if (type != "float32" && type != "int32") {
            desc = at + "input " + d.name + " has type \"" + type + "\", not float32 or int32";
            return false;
        }
        d.isInt32 = type == "int32";
        if (!readShape(v, "input " + d.name, d, desc)) {
            desc = at + desc;
            return false;
        }
        inputs_.push_back(std::move(d));
    }
    if (inputs_.empty()) {
        desc = at + "no inputs declared";
        return false;
    }
    const JsonValue* output = meta.find("output", JsonKind::Object);
    if (output == nullptr || output->stringOr("name", "").empty()) {
        desc = at + "no output declared";
        return false;
    }
    output_.name = output->stringOr("name", "");
    if (!readShape(*output, "output " + output_.name, output_, desc)) {
        desc = at + desc;
        return false;
    }
    return content_ ? buildContent(path, desc) : buildLayers(meta, path, desc);
}

// Ties each layer to its tensors while following the row width from input to output. With an input
// [1, 4, 8] there are 32 / 8 = 4 rows of width 8; a linear weight [3, 8] makes the width 3, and an
// output [1, 4, 3] fits because 12 = 4 x 3.
bool PackageModel::buildLayers(const JsonValue& meta, const fs::path& path, std::string& desc) {
    const std::string at = path.string() + ": ";
    const std::string from = meta.stringOr("from", inputs_[0].name);
    // The input count serves as the mark for "not found". Names are unique by now, so at most one
    // index can replace it.
    from_ = inputs_.size();
    for (std::size_t i = 0; i < inputs_.size(); ++i)
        if (inputs_[i].name == from)
            from_ = i;
    if (from_ == inputs_.size() || inputs_[from_].isInt32) {
        desc = at + "the layers read \"" + from + "\", which is no float32 input";
        return false;
    }
    // The tensors must be loaded before the layers are made and not touched afterwards, since each
    // layer keeps addresses inside this map.
    if (!weights_.load(path.string(), desc))
        return false;
    width_ = inputs_[from_].shape.back();
    rows_ = inputs_[from_].count / width_;
    // Looks up the tensor a layer names under `key`. An optional key left out gives a null pointer
    // and succeeds, but a name that is given must exist in the file even when the key is optional.
    auto tensor = [&](const JsonValue& v, const char* key, bool required, const Tensor*& t) {
        const std::string name = v.stringOr(key, "");
        t = nullptr;
        if (name.empty())
            return !required;
        const auto it = weights_.tensors.find(name);
        if (it == weights_.tensors.end()) {
            desc = at + "missing weight " + name;
            return false;
        }
        t = &it->second;
        return true;
    };
    // Compares the stored values as well as the shape, because the math reads through raw pointers
    // and trusts the sizes. Null passes, which covers a linear layer without bias. The layer
    // number in the message counts from 0, as the current layer has not been appended yet.
    auto sized = [&](const Tensor* t, std::vector<std::int32_t> shape) {
        if (t == nullptr)
            return true;
        std::size_t n = 1;
        for (const std::int32_t d : shape)
            n *= static_cast<std::size_t>(d);
        if (t->shape == shape && t->data.size() == n)
            return true;
        desc = at + "a weight of layer " + std::to_string(layers_.size()) + " has the wrong shape";
        return false;
    };
    std::int64_t width = width_;
    for (const JsonValue& v : meta.itemsOf("layers")) {
        Layer l;
        const std::string op = v.stringOr("op", "");
        if (op == "linear") {
            l.op = Op::Linear;
            if (!tensor(v, "weight", true, l.weight) || !tensor(v, "bias", false, l.bias))
                return false;
            // The weight itself sets the output width. One that is not two-dimensional gives 0
            // here and so falls to the range test below.
            const std::int32_t o = l.weight->shape.size() == 2 ? l.weight->shape[0] : 0;
            if (o < 1 || o > 65536) {
                desc = at + "a weight of layer " + std::to_string(layers_.size()) + " has the wrong shape";
                return false;
            }
            if (!sized(l.weight, {o, static_cast<std::int32_t>(width)}) || !sized(l.bias, {o}))
                return false;
            width = o;
        } else if (op == "gelu") {
            l.op = Op::Gelu;
        } else if (op == "layerNorm") {
            l.op = Op::Norm;
            if (!tensor(v, "weight", true, l.weight) || !tensor(v, "bias", true, l.bias))
                return false;
            if (!sized(l.weight, {static_cast<std::int32_t>(width)}) || !sized(l.bias, {static_cast<std::int32_t>(width)}))
                return false;
            l.eps = static_cast<float>(v.numberIn("eps", 1e-5, 0.0, 1.0));
        } else {
            desc = at + "layer " + std::to_string(layers_.size()) + " has the unknown op \"" + op + "\"";
            return false;
        }
        l.width = static_cast<int>(width);
        layers_.push_back(l);
    }
    // Only the last dimension and the total are compared, so the outer dimensions may be grouped
    // freely: 4 rows of 3 can be declared as [4, 3] or as [1, 4, 3].
    if (output_.shape.back() != width || output_.count != rows_ * width) {
        desc = at + "output " + output_.name + " has shape " + shapeText(output_.shape) + ", the layers give " +
               std::to_string(rows_) + " rows of " + std::to_string(width);
        return false;
    }
    return true;
}

// Checks the declaration against the fixed geometry of the encoder before loading its tensors, so
// that the declared output size is what `run` produces.
bool PackageModel::buildContent(const fs::path& path, std::string& desc) {
    const std::string at = path.string() + ": ";
    const Declared& audio = inputs_[0];
    if (inputs_.size() != 1 || audio.name != "audio" || audio.isInt32 || audio.shape.size() != 2 ||
        audio.shape[0] != 1 || audio.shape[1] < ContentEncoder::kMinSamples ||
        audio.shape[1] > ContentEncoder::kWindow) {
        desc = at + "a content model takes one float32 input \"audio\" of shape [1, N], N from 400 to 480000";
        return false;
    }
    // One frame for the first 400 samples and one more for each whole hop after them; samples that
    // do not fill a hop add nothing. An input of exactly 400 samples gives 1 frame.
    const std::int64_t frames = (audio.shape[1] - 400) / ContentEncoder::kHop + 1;
    const std::vector<std::int64_t> want = {1, frames, ContentEncoder::kWidth};
    if (output_.shape != want) {
        desc = at + "output " + output_.name + " has shape " + shapeText(output_.shape) + ", the encoder gives " +
               shapeText(want);
        return false;
    }
    std::string e;
    if (!encoder_.load(path.string(), e)) {
        desc = e;
        return false;
    }
    return true;
}

// Checks every input and the output name before computing, so `out` is untouched when the call
// fails. All working values live in local buffers, which is what lets several threads share one
// model.
bool PackageModel::run(const std::vector<Input>& inputs, const std::string& outputName, float* out,
                       std::size_t count, std::string& err) const {
    std::vector<const Input*> given(inputs_.size(), nullptr);
    for (const Input& in : inputs) {
        std::size_t i = 0;
        while (i < inputs_.size() && inputs_[i].name != in.name)
            ++i;
        if (i == inputs_.size()) {
            err = "unknown input " + in.name;
            return false;
        }
        given[i] = &in;
    }
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        const Declared& d = inputs_[i];
        const Input* in = given[i];
        if (in == nullptr) {
            err = "missing input " + d.name;
            return false;
        }
        if (in->isInt32 != d.isInt32) {
            err = "input " + d.name + " must be " + (d.isInt32 ? "int32" : "float32");
            return false;
        }
        // The dimensions must agree one by one: [4, 8] is refused where [1, 4, 8] is declared,
        // although both hold 32 values.
        if (in->shape != d.shape) {
            err = "input " + d.name + " has shape " + shapeText(in->shape) + ", the model takes " + shapeText(d.shape);
            return false;
        }
        if (in->data == nullptr) {
            err = "input " + d.name + " has no data";
            return false;
        }
    }
    if (outputName != output_.name) {
        err = "no output " + outputName;
        return false;
    }

    std::vector<float> y;
    if (content_) {
        int frames = 0;
        y = encoder_.encode(static_cast<const float*>(given[0]->data), static_cast<int>(inputs_[0].shape[1]), frames);
    } else {
        const auto* x = static_cast<const float*>(given[from_]->data);
        const int rows = static_cast<int>(rows_);
        // A copy, because gelu and layerNorm work in place and the caller's input must not change.
        y.assign(x, x + rows_ * width_);
        int width = static_cast<int>(width_);
        for (const Layer& l : layers_) {
            switch (l.op) {
            case Op::Linear: {
                // A linear layer changes the row width and reads its whole input while writing, so
                // it needs a second buffer. The swap makes the result the input of the next layer.
                std::vector<float> next(static_cast<std::size_t>(rows) * static_cast<std::size_t>(l.width));
                linear(y.data(), rows, width, *l.weight, l.bias, next.data());
                y.swap(next);
                break;
            }
            case Op::Gelu:
                gelu(y.data(), y.size());
                break;
            case Op::Norm:
                layerNorm(y.data(), rows, width, *l.weight, *l.bias, l.eps);
                break;
            }
            // The next layer must see the width this one left, or it would split the buffer into
            // rows at the wrong places.
            width = l.width;
        }
    }
    const std::size_t n = std::min(count, y.size());
    std::copy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), out);
    return true;
}

// Unique among the threads of every process that may share the cache.
std::string threadTag() {
    std::ostringstream s;
    s << ::getpid() << '-' << std::this_thread::get_id();
    return s.str();
}

// Copies the checked package into the cache: a temporary folder first, then one rename onto the compiled
// path, so that the cache never holds half a model.
bool storeCompiled(const fs::path& package, const fs::path& cacheRoot, const fs::path& compiled,
                   std::string& desc) {
    const fs::path tmp = cacheRoot / (compiled.filename().string() + ".tmp-" + threadTag());
    std::error_code ec;
    // Clears what an interrupted run with the same process and thread numbers may have left.
    // create_directory returns false for a folder that already exists, so leftovers would
    // otherwise fail the store.
    fs::remove_all(tmp, ec);
    bool ok = fs::create_directory(tmp, ec) && !ec;
    // After the first failure the remaining copies are skipped, which also keeps `ec` at the error
    // that will be reported.
    for (const char* file : {kModelWeights, kModelManifest})
        ok = ok && fs::copy_file(package / file, tmp / file, fs::copy_options::overwrite_existing, ec) && !ec;
    if (ok) {
        std::error_code ignored;
        // A folder cannot be renamed onto one that still has files in it, so the old model goes
        // first. Until the rename is done there is no compiled model at this path.
        fs::remove_all(compiled, ignored);
        fs::rename(tmp, compiled, ec);
        ok = !ec;
    }
    if (!ok) {
        desc = describe(&ec);
        std::error_code ignored;
        fs::remove_all(tmp, ignored);
    }
    return ok;
}

} // namespace

std::string describe(const std::error_code* error) {
    return error != nullptr && *error ? error->message() : std::string("unknown error");
}

// Either returns a model built from the cached copy or null with `err` set. A package without a
// manifest still loads if a compiled copy exists; its identity is then empty.
std::unique_ptr<AiModel> loadAiModel(const std::string& folder, const std::string& name,
                                     const std::string& cacheRoot, std::string& err) {
    const fs::path package = fs::path(folder) / (name + ".mlpackage");
    const fs::path compiled = fs::path(cacheRoot) / (name + ".mlmodelc");
    const fs::path manifest = package / kModelManifest;
    std::error_code ec;
    // The result is not tested here. A cache folder that cannot be made shows up later, when the
    // copy is stored or loaded.
    fs::create_directories(cacheRoot, ec);

    std::error_code compiledErr, manifestErr;
    const auto compiledTime = fs::last_write_time(compiled, compiledErr);
    const auto manifestTime = fs::last_write_time(manifest, manifestErr);
    // A compiled model that cannot be dated counts as absent. Only the manifest is compared, so
    // replacing the weights alone does not cause a new copy, and neither do equal times.
    if (compiledErr || (!manifestErr && manifestTime > compiledTime)) {
        std::string desc;
        if (manifestErr || !fs::is_regular_file(manifest, ec)) {
            err = name + " could not be prepared: " + package.string() + " has no " + kModelManifest;
            return nullptr;
        }
        {
            // The inner block frees the trial model, with all its tensors, before the files are
            // copied and the model is read a second time.
            PackageModel check;
            if (!check.build(package / kModelWeights, desc)) {
                err = name + " could not be prepared: " + desc;
                return nullptr;
            }
        }
        if (!storeCompiled(package, cacheRoot, compiled, desc)) {
            err = name + " could not be stored: " + desc;
            return nullptr;
        }
    }

    auto model = std::make_unique<PackageModel>();
    std::string desc;
    if (!model->build(compiled / kModelWeights, desc)) {
        err = name + " could not be loaded: " + desc;
        return nullptr;
    }
    // Binary mode keeps the bytes exactly as stored, so the same manifest gives the same identity.
    std::ifstream f(manifest, std::ios::binary);
    if (f)
        model->identity_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return model;
}

} // namespace quillmora::studio
