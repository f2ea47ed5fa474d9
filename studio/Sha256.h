#pragma once

// SHA-256 as the standard defines it, for the keys of the chunk cache and the AI singer's identity. The hashing
// itself is OpenSSL's libcrypto; this class only gives it the shape the studio feeds it in: reset, feed any
// number of byte runs, take the 32-byte digest.
//
// One object serves one thread at a time; separate objects may hash on any number of threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace quillmora {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256(); // throws std::bad_alloc when the library cannot make its context
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts a new message.
    void reset();
    // Appends n bytes to the message.
    void feed(const void* data, std::size_t n);
    // The digest of everything fed since the last reset; the object is then reset for the next message.
    Digest final();

    static Digest of(const void* data, std::size_t n);
    // 64 lower-case hexadecimal digits, the digest bytes in order.
    static std::string hex(const Digest& d);

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

} // namespace quillmora
