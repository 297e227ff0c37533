/*
 * Computes SHA-256 through OpenSSL's EVP interface. A constructed object is ready for update;
 * finish yields the 32 bytes. digestText calls finish itself, so restart must come before the same
 * object is fed again. Library failures are thrown as std::runtime_error.
 */
#include "Sha256.h"

#include <algorithm>
#include <cstdint>
#include <openssl/evp.h>
#include <stdexcept>

namespace tarq::digest {

namespace {

// Fetched once: an implicit fetch on every initialisation costs more than
// hashing a short text.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

} // namespace

Sha256::Sha256() {
    context_ = EVP_MD_CTX_new();
    const EVP_MD* algorithm = sha256Algorithm();
    if (context_ == nullptr || algorithm == nullptr || EVP_DigestInit_ex(context_, algorithm, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
        throw std::runtime_error("cannot initialize the system SHA-256 implementation");
    }
}

void Sha256::restart() {
    if (EVP_DigestInit_ex(context_, sha256Algorithm(), nullptr) != 1) {
        throw std::runtime_error("cannot initialize the system SHA-256 implementation");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* bytes, std::size_t size) {
    // Slices of at most 2^32 - 1 bytes, like the 32-bit length of the
    // interface this contract was first written against.
    constexpr std::size_t slice = 4294967295u;
    const auto* cursor = static_cast<const unsigned char*>(bytes);
    // A size of zero skips the loop, so bytes is then never read.
    while (size > 0) {
        std::size_t n = std::min(size, slice);
        if (EVP_DigestUpdate(context_, cursor, n) != 1) throw std::runtime_error("system SHA-256 update failed");
        cursor += n;
        size -= n;
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> result{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, result.data(), &length) != 1 || length != result.size()) {
        throw std::runtime_error("system SHA-256 finalization failed");
    }
    return result;
}

void digestText(Sha256& context, char (&text)[64]) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto bytes = context.finish();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xa7 is 167, 167 >> 4 is 10 and 167 & 15 is 7, which gives
        // "a7".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
}

std::string digestText(Sha256& context) {
    char text[64];
    digestText(context, text);
    // The array has no terminating zero, so its length of 64 is passed along.
    return std::string(text, sizeof text);
}

} // namespace tarq::digest
