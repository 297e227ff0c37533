#pragma once
// The decompressing source handed to the XML reader: zlib over one descriptor
// (plain files pass through unchanged), cut off at the expanded-size limit.

#include <cstdint>
#include <string>
#include <zlib.h>

namespace tarq::ableton {

constexpr unsigned kInflateBuffer = 128 * 1024;

class GzipInput {
public:
    // Opens the set once, without blocking, and checks that what was opened is
    // a regular file within the compressed limit. Throws with the reader's
    // messages; nothing stays open on failure.
    explicit GzipInput(const std::string& path);
    ~GzipInput() { close(); }
    GzipInput(const GzipInput&) = delete;
    GzipInput& operator=(const GzipInput&) = delete;

    // Read callback contract: bytes delivered, 0 at the end, -1 on error.
    int read(char* buffer, int length);
    // Closes the handle if still open; a second call does nothing.
    void close();

    bool limitExceeded() const { return limitExceeded_; }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    bool truncated() const;

    gzFile file_ = nullptr;
    std::uint64_t bytesRead_ = 0;
    bool limitExceeded_ = false;
};

// libxml2 I/O callbacks over a GzipInput.
int readGzip(void* context, char* buffer, int length);
int closeGzip(void* context);

} // namespace tarq::ableton
