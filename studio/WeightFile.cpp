#include "studio/WeightFile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace quillmora::studio {

static_assert(std::endian::native == std::endian::little, "voice-weight files are read in place as little-endian");

namespace {

constexpr char kMagic[8] = {'Q', 'L', 'M', 'R', 'Q', 'V', 'W', '1'};

// What a header entry asks for, worked out without touching the data area.
struct EntryPlan {
    std::vector<std::int32_t> shape;
    bool half = false;
    bool fits = true;            // false: the entry's data cannot lie inside the file
    std::uint64_t count = 0;     // element count, valid when fits
    std::uint64_t position = 0;  // absolute file position of the first element, valid when fits
};

// One shape number as an unsigned element factor. Non-integral values count by their whole part; a value
// that no real file can hold (negative, NaN, beyond 64 bits) is reported as unusable.
bool dimensionFactor(double v, std::uint64_t& out) noexcept {
    if (!(v > -1.0)) // negative dimensions (and NaN) describe no data a file can hold
        return false;
    if (v >= 18446744073709551616.0)
        return false;
    out = v < 1.0 ? 0 : static_cast<std::uint64_t>(v);
    return true;
}

// The entry's shape, element count and place, checked against a data area of `dataSize` bytes at `base`.
EntryPlan planEntry(const JsonValue& entry, std::uint64_t base, std::uint64_t dataSize) {
    EntryPlan p;
    const auto& dims = entry.itemsOf("shape");
    p.shape.reserve(dims.size());
    bool zero = false;
    bool usable = true;
    std::uint64_t count = 1;
    for (const JsonValue& d : dims) {
        p.shape.push_back(truncateToInt32(d.number, 0));
        std::uint64_t f = 0;
        if (!dimensionFactor(d.number, f)) {
            usable = false;
            continue;
        }
        if (f == 0) {
            zero = true;
            continue;
        }
        if (count > std::numeric_limits<std::uint64_t>::max() / f)
            usable = false;
        else
            count *= f;
    }
    if (const JsonValue* dt = entry.find("dtype", JsonKind::String))
        p.half = dt->text == "f16";
    if (zero) { // no elements: nothing is read, wherever the offset points
        p.count = 0;
        p.position = base;
        return p;
    }
    const std::uint64_t elementSize = p.half ? 2 : 4;
    double offset = 0.0;
    if (const JsonValue* o = entry.find("offset", JsonKind::Number))
        offset = std::trunc(o->number);
    // Offsets count from the end of the header; one before it, or past the data area, cannot hold the data.
    if (!usable || !(offset >= 0.0) || offset >= 9223372036854775808.0 || count > dataSize / elementSize) {
        p.fits = false;
        return p;
    }
    const auto off = static_cast<std::uint64_t>(offset);
    const std::uint64_t bytes = count * elementSize;
    if (off > dataSize || bytes > dataSize - off) {
        p.fits = false;
        return p;
    }
    p.count = count;
    p.position = base + off;
    return p;
}

} // namespace

float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13); // infinity, or NaN with its payload on top
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the leading one up into the implicit bit, lowering the exponent as we go.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

bool WeightFile::load(const std::string& path, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff endPos = in.tellg();
    in.seekg(0, std::ios::beg);
    if (endPos < 0 || !in) {
        err = "cannot open " + path;
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(endPos);

    char magic[8] = {};
    in.read(magic, 8);
    if (in.gcount() != 8 || std::memcmp(magic, kMagic, 8) != 0) {
        err = path + " is not a QUILLMORA voice file";
        return false;
    }

    unsigned char lengthBytes[4] = {};
    in.read(reinterpret_cast<char*>(lengthBytes), 4);
    std::uint32_t headerLength = 0;
    if (in.gcount() == 4)
        headerLength = static_cast<std::uint32_t>(lengthBytes[0]) | (static_cast<std::uint32_t>(lengthBytes[1]) << 8) |
                       (static_cast<std::uint32_t>(lengthBytes[2]) << 16) |
                       (static_cast<std::uint32_t>(lengthBytes[3]) << 24);
    // A header longer than the rest of the file is refused before its buffer is made.
    if (!in || headerLength > fileSize - 12) {
        err = path + ": truncated header";
        return false;
    }
    std::string header(headerLength, '\0');
    in.read(header.data(), static_cast<std::streamsize>(headerLength));
    if (!in) {
        err = path + ": truncated header";
        return false;
    }

    JsonValue root;
    if (!JsonParser::parse(header, root, err))
        return false;

    const std::uint64_t base = 12 + static_cast<std::uint64_t>(headerLength);
    const std::uint64_t dataSize = fileSize - base;

    if (const JsonValue* m = root.find("meta"))
        meta = *m;

    const JsonValue* list = root.find("tensors", JsonKind::Array);
    if (list == nullptr) {
        err = path + ": no tensor list";
        return false;
    }

    // First every entry is planned and checked, up to the first that fails; the entries before it are read.
    struct Planned {
        std::string name;
        EntryPlan plan;
    };
    std::vector<Planned> planned;
    std::string failure;
    // Entries may share bytes, and our own STUDIO encoder does (its layers read a few seeded blocks, about
    // 33 times the file as separate tensors); many more entries over one block are an attack, not a network.
    const std::uint64_t budget = kMaxSharing * dataSize;
    std::uint64_t taken = 0;
    for (const JsonValue& entry : list->items) {
        std::string name;
        if (const JsonValue* n = entry.find("name", JsonKind::String))
            name = n->text;
        EntryPlan plan = planEntry(entry, base, dataSize);
        if (!plan.fits) {
            failure = path + ": truncated tensor " + name;
            break;
        }
        const std::uint64_t bytes = plan.count * sizeof(float); // count fits the data area: no overflow
        if (bytes > budget - taken) {
            failure = path + ": tensor " + name + " shares data past " + std::to_string(kMaxSharing) +
                      " times the file's data area";
            break;
        }
        taken += bytes;
        planned.push_back({std::move(name), std::move(plan)});
    }

    // Entries of one element type and alignment whose bytes overlap are read once, into one block they share.
    // A block starts at its first entry in the list, so the blocks are read in list order, and a failure leaves
    // every entry before it read.
    struct Block {
        std::uint64_t begin = 0, end = 0; // file positions
        bool half = false;
        std::size_t first = 0;            // the earliest entry in the list that reads it
        std::shared_ptr<std::vector<float>> values;
    };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (planned[i].plan.count > 0)
            order.push_back(i);
    const auto kind = [&](std::size_t i) {
        const EntryPlan& e = planned[i].plan;
        return std::pair<bool, std::uint64_t>(e.half, e.position % (e.half ? 2 : 4));
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::make_pair(kind(a), planned[a].plan.position) < std::make_pair(kind(b), planned[b].plan.position);
    });
    std::vector<Block> blocks;
    std::vector<std::size_t> blockOf(planned.size(), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        const EntryPlan& e = planned[i].plan;
        const std::uint64_t end = e.position + e.count * (e.half ? 2 : 4);
        if (k == 0 || kind(order[k - 1]) != kind(i) || e.position >= blocks.back().end)
            blocks.push_back({e.position, end, e.half, i, nullptr});
        Block& b = blocks.back();
        b.end = std::max(b.end, end);
        b.first = std::min(b.first, i);
        blockOf[i] = blocks.size() - 1;
    }
    std::vector<std::size_t> readOrder(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b)
        readOrder[b] = b;
    std::sort(readOrder.begin(), readOrder.end(),
              [&](std::size_t a, std::size_t b) { return blocks[a].first < blocks[b].first; });

    std::size_t readable = planned.size();
    std::vector<std::uint16_t> staging;
    for (const std::size_t b : readOrder) {
        Block& block = blocks[b];
        const std::string& name = planned[block.first].name;
        const std::uint64_t count = (block.end - block.begin) / (block.half ? 2 : 4);
        try {
            block.values = std::make_shared<std::vector<float>>(count);
            if (block.half)
                staging.resize(count);
        } catch (const std::bad_alloc&) {
            failure = path + ": not enough memory for tensor " + name;
            readable = block.first;
            break;
        }
        in.clear();
        in.seekg(static_cast<std::streamoff>(block.begin), std::ios::beg);
        if (block.half)
            in.read(reinterpret_cast<char*>(staging.data()), static_cast<std::streamsize>(count * 2));
        else
            in.read(reinterpret_cast<char*>(block.values->data()), static_cast<std::streamsize>(count * 4));
        if (!in) {
            failure = path + ": truncated tensor " + name;
            readable = block.first;
            break;
        }
        if (block.half)
            for (std::uint64_t j = 0; j < count; ++j)
                (*block.values)[j] = halfToFloat(staging[j]);
    }

    for (std::size_t i = 0; i < readable; ++i) {
        Tensor t;
        t.shape = std::move(planned[i].plan.shape);
        const EntryPlan& e = planned[i].plan;
        if (e.count > 0) {
            const Block& b = blocks[blockOf[i]];
            t.data = TensorData(b.values, (e.position - b.begin) / (e.half ? 2 : 4), e.count);
        }
        tensors.insert_or_assign(std::move(planned[i].name), std::move(t));
    }
    if (!failure.empty()) {
        err = failure;
        return false;
    }
    return true;
}

const Tensor& WeightFile::get(const std::string& name) const {
    const auto it = tensors.find(name);
    if (it == tensors.end())
        throw std::runtime_error("missing weight " + name);
    return it->second;
}

} // namespace quillmora::studio
