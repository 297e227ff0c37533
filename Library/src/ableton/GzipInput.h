#pragma once
// The decompressing source handed to the XML reader: zlib over one descriptor
// (plain files pass through unchanged), cut off at the expanded-size limit.
// A second thread inflates a few blocks ahead of the parser, as a pipe from a
// decompressor would; the parser's side only copies out of filled blocks.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace tarq::ableton {

constexpr unsigned kInflateBuffer = 128 * 1024;
constexpr unsigned kAheadBlock = 64 * 1024;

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
    // Stops the inflating thread and closes the handle if still open; a
    // second call does nothing.
    void close();

    bool limitExceeded() const { return limitExceeded_; }
    std::uint64_t bytesRead() const { return bytesRead_; }
    // The share (0 to 1) of the file's own bytes behind what was read so far.
    double progress() const;

private:
    // What one gzread of the inflating thread gave: its bytes, or the end
    // (count 0), and whether it failed (a read error or a cut stream).
    struct Block {
        std::vector<char> bytes = std::vector<char>(kAheadBlock);
        int count = 0;
        std::uint64_t fileOffset = 0; // bytes of the file consumed once it was filled
        bool failed = false;
        bool filled = false;
    };

    bool truncated() const;
    void fill(Block& block);
    void inflateAhead();
    // The block being read, waited for; null once the stream has ended.
    Block* current();
    void releaseCurrent();

    std::array<Block, 3> blocks_;
    std::size_t head_ = 0;   // the block the parser reads next
    std::size_t offset_ = 0; // bytes of it already read
    std::thread inflater_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool started_ = false;

    gzFile file_ = nullptr;
    std::uint64_t fileSize_ = 0;
    std::uint64_t fileOffset_ = 0; // of the block read last
    std::uint64_t bytesRead_ = 0;
    bool limitExceeded_ = false;
};

// libxml2 I/O callbacks over a GzipInput.
int readGzip(void* context, char* buffer, int length);
int closeGzip(void* context);

} // namespace tarq::ableton
