#pragma once
// A read-only, seekable stream over a caller's descriptor that reads with
// positioned reads only: it never uses or moves the descriptor's offset and
// never closes the descriptor.

#include <cstdint>
#include <istream>
#include <streambuf>
#include <vector>

namespace tarq::platform {

class PreadStreamBuf : public std::streambuf {
public:
    explicit PreadStreamBuf(int fd, std::size_t bufferSize = 64 * 1024);

    // errno of the last failed read, 0 when none failed.
    int lastError() const { return lastError_; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* out, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;

private:
    // Reads up to size bytes at offset, continuing short reads and retrying
    // EINTR; returns the bytes read (fewer only at end of file or on error).
    std::size_t readAt(char* out, std::size_t size, std::uint64_t offset);
    std::uint64_t position() const;

    int fd_;
    std::vector<char> buffer_;
    std::uint64_t bufferStart_ = 0; // file offset of buffer_[0]
    int lastError_ = 0;
};

// An istream that owns its PreadStreamBuf.
class PreadIStream : public std::istream {
public:
    explicit PreadIStream(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }
    int lastError() const { return buffer_.lastError(); }

private:
    PreadStreamBuf buffer_;
};

} // namespace tarq::platform
