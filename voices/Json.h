#pragma once

// A small read-only JSON reader for bank descriptions, unit manifests and weight-file headers. It is lenient
// (numbers are whatever strtod accepts, \u escapes become '?', text after the first value is ignored) and
// reports the first problem as "JSON error near offset <n>: <reason>".
//
// The tree is kept small because its text comes from outside: a value is 40 bytes, and every text, array and
// object is one block of exactly its size behind a single pointer (the parser counts the elements of each
// list before it fills them). A parsed tree takes at most about 26 times the bytes of its text, whatever
// shape the text has (an array of single-element arrays is the worst case).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmora {

enum class JsonKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// A byte string in one heap block of its exact length; empty text holds no block. Reads as a string view,
// converts to std::string, and assigns from any string.
class JsonText {
public:
    JsonText() noexcept = default;
    JsonText(std::string_view s) { assign(s); }
    JsonText(const JsonText& other) { assign(other.view()); }
    JsonText(JsonText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    JsonText& operator=(const JsonText& other) {
        if (this != &other)
            assign(other.view());
        return *this;
    }
    JsonText& operator=(JsonText&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    JsonText& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    ~JsonText() { release(); }

    std::size_t size() const noexcept { return block_ != nullptr ? head()->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return block_ != nullptr ? block_ + sizeof(Head) : ""; }
    std::string_view view() const noexcept { return {data(), size()}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }

    friend bool operator==(const JsonText& a, const JsonText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const JsonText& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const JsonText& t);

private:
    struct Head {
        std::size_t size;
    };
    const Head* head() const noexcept { return reinterpret_cast<const Head*>(block_); }
    void assign(std::string_view s) {
        char* fresh = nullptr;
        if (!s.empty()) {
            fresh = static_cast<char*>(::operator new(sizeof(Head) + s.size()));
            ::new (fresh) Head{s.size()};
            std::memcpy(fresh + sizeof(Head), s.data(), s.size());
        }
        release();
        block_ = fresh;
    }
    void release() noexcept {
        ::operator delete(block_);
        block_ = nullptr;
    }

    char* block_ = nullptr; // a Head, then the bytes (no terminating NUL)
};

// A sequence in one heap block: a head with size and capacity, then the elements. The parser sizes it exactly;
// push_back and emplace_back grow it geometrically for trees built by hand. An empty list holds no block.
// T may be incomplete where the list is declared, so a value can hold lists of values.
template <typename T>
class JsonList {
public:
    JsonList() noexcept = default;
    JsonList(const JsonList& other) {
        reserve(other.size());
        for (const T& v : other)
            push_back(v);
    }
    JsonList(JsonList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    JsonList& operator=(const JsonList& other) {
        if (this != &other) {
            JsonList copy(other);
            swap(copy);
        }
        return *this;
    }
    JsonList& operator=(JsonList&& other) noexcept {
        if (this != &other) {
            JsonList gone(std::move(*this));
            swap(other);
        }
        return *this;
    }
    ~JsonList() { destroy(); }

    std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
    std::size_t capacity() const noexcept { return block_ != nullptr ? block_->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    T* begin() noexcept { return elements(); }
    T* end() noexcept { return elements() + size(); }
    const T* begin() const noexcept { return elements(); }
    const T* end() const noexcept { return elements() + size(); }
    T& operator[](std::size_t i) noexcept { return elements()[i]; }
    const T& operator[](std::size_t i) const noexcept { return elements()[i]; }
    T& front() noexcept { return elements()[0]; }
    const T& front() const noexcept { return elements()[0]; }
    T& back() noexcept { return elements()[size() - 1]; }
    const T& back() const noexcept { return elements()[size() - 1]; }

    // Room for exactly n elements (never shrinks).
    void reserve(std::size_t n) {
        if (n <= capacity())
            return;
        Block* fresh = static_cast<Block*>(::operator new(sizeof(Block) + n * sizeof(T)));
        fresh->size = 0;
        fresh->capacity = n;
        T* to = reinterpret_cast<T*>(fresh + 1);
        for (T& v : *this)
            ::new (static_cast<void*>(to + fresh->size++)) T(std::move(v));
        destroy();
        block_ = fresh;
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size() == capacity()) {
            // Built aside first: an argument may refer into this list.
            T v(std::forward<Args>(args)...);
            reserve(capacity() < 4 ? 4 : capacity() * 2);
            ::new (static_cast<void*>(end())) T(std::move(v));
        } else {
            ::new (static_cast<void*>(end())) T(std::forward<Args>(args)...);
        }
        ++block_->size;
        return back();
    }
    void push_back(const T& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    void clear() noexcept { destroy(); }
    void swap(JsonList& other) noexcept { std::swap(block_, other.block_); }

private:
    struct Block {
        std::size_t size;
        std::size_t capacity;
    };
    T* elements() noexcept { return block_ != nullptr ? reinterpret_cast<T*>(block_ + 1) : nullptr; }
    const T* elements() const noexcept { return block_ != nullptr ? reinterpret_cast<const T*>(block_ + 1) : nullptr; }
    void destroy() noexcept {
        if (block_ == nullptr)
            return;
        for (T& v : *this)
            v.~T();
        ::operator delete(block_);
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

struct JsonMember;

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false; // beside the kind, in what would otherwise be padding
    double number = 0.0;
    JsonText text;
    JsonList<JsonValue> items;
    JsonList<JsonMember> members; // in text order, duplicate keys kept

    // Member lookup: the first member whose key matches byte for byte decides; a later duplicate is never
    // consulted. Null when there is no such member.
    const JsonValue* find(std::string_view key) const noexcept;
    // As find, but null also when that first member's value is not of `kind`.
    const JsonValue* find(std::string_view key, JsonKind kind) const noexcept;

    // Typed reads by the lookup rule: the fallback when the member is absent or of another kind.
    std::string stringOr(std::string_view key, std::string_view fallback) const;
    double numberOr(std::string_view key, double fallback) const noexcept;
    bool boolOr(std::string_view key, bool fallback) const noexcept;
    // Truncated toward zero and clamped to the 32-bit range; a NaN gives the fallback.
    std::int32_t intOr(std::string_view key, std::int32_t fallback) const noexcept;
    // For rates, pitches and other quantities with a sane range: a non-finite number gives the fallback,
    // a finite one is clamped to lo..hi.
    double numberIn(std::string_view key, double fallback, double lo, double hi) const noexcept;
    // The items of the first member with that key; empty when it is absent or not an array.
    const JsonList<JsonValue>& itemsOf(std::string_view key) const noexcept;
};

struct JsonMember {
    JsonText first; // the key
    JsonValue second;

    JsonMember() = default;
    JsonMember(std::string_view key, JsonValue value) : first(key), second(std::move(value)) {}
};

// A double truncated toward zero into the 32-bit range (infinities clamp); NaN gives the fallback.
std::int32_t truncateToInt32(double v, std::int32_t fallback) noexcept;

class JsonParser {
public:
    // Arrays and objects nested deeper than this fail with "nesting too deep", so hostile input cannot
    // exhaust the stack.
    static constexpr int kMaxDepth = 256;

    // Parses the first JSON value of `text` into `out` (which should be a default value). On failure returns
    // false and replaces `error`; `out` is then left as it was. `error` is untouched on success.
    static bool parse(const std::string& text, JsonValue& out, std::string& error);

private:
    JsonParser(const std::string& text, bool counting) noexcept : text_(text), counting_(counting) {}

    bool value(JsonValue& out);
    bool object(JsonValue& out);
    bool array(JsonValue& out);
    bool string(JsonText* out);
    // After a member or element: a comma (more follows) or the closing bracket, else fails with message.
    bool separator(char close, const char* message, bool& more);

    std::size_t takeCount() noexcept;
    void skipWhitespace() noexcept;
    bool atEnd() const noexcept { return pos_ >= text_.size(); }
    bool fail(const char* message);

    const std::string& text_;
    // The first pass only checks the text and counts the elements of every non-empty array and object, in the
    // order they open; the second builds the tree with each list sized from those counts.
    const bool counting_;
    std::vector<std::size_t>* counts_ = nullptr;
    std::size_t nextCount_ = 0;
    std::uint64_t pos_ = 0;
    std::string error_;
    std::string scratch_; // a string's bytes while it is read
    int depth_ = 0;
};

} // namespace quillmora
