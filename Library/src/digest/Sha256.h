#pragma once
// One SHA-256 context of the system digest service, created, fed and
// finished within one call.

#include <array>
#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace tarq::digest {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t size);
    std::array<unsigned char, 32> finish();
    // Starts a new digest on the same context, after finish.
    void restart();

private:
    evp_md_ctx_st* context_ = nullptr;
};

// Finishes the context and writes its 32 bytes as lower-case hexadecimal.
std::string digestText(Sha256& context);
void digestText(Sha256& context, char (&text)[64]);

} // namespace tarq::digest
