/*
 * Computes SHA-256 digests by holding one libcrypto digest context for the object's lifetime. The
 * constructor leaves it ready for a message, and taking the digest re-arms it, so an object can
 * hash message after message without a new allocation.
 */
#include "studio/Sha256.h"

#include <openssl/evp.h>

#include <new>

namespace quillmora {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr)
        throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::reset() {
    // With the built-in digest and a context of our own this cannot fail short of memory exhaustion.
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::feed(const void* data, std::size_t n) {
    // An empty run adds nothing to the message, so data may be null when n is 0.
    if (n > 0)
        EVP_DigestUpdate(ctx_, data, n);
}

Sha256::Digest Sha256::final() {
    Digest d{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &length);
    reset();
    return d;
}

Sha256::Digest Sha256::of(const void* data, std::size_t n) {
    Sha256 h;
    h.feed(data, n);
    return h.final();
}

// High nibble first: byte 0xa5 becomes "a5".
std::string Sha256::hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (const std::uint8_t b : d) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

} // namespace quillmora
