#pragma once
// A read-only, seekable stream over a descriptor that reads with positioned
// reads only: it never uses or moves the descriptor's offset. A failed read
// is an error, never the end of the file.

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace tarq::platform {

class PreadStreamBuf : public std::streambuf {
public:
    // A read that fails (other than by EINTR) throws the std::system_error
    // systemError(errno, readFailure) out of the buffer's read calls.
    PreadStreamBuf(int fd, std::string readFailure, std::size_t bufferSize = 64 * 1024);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* out, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;

private:
    // Reads up to size bytes at offset, continuing short reads and retrying
    // EINTR; returns the bytes read (fewer only at end of file) or throws.
    std::size_t readAt(char* out, std::size_t size, std::uint64_t offset);
    std::uint64_t position() const;

    int fd_;
    std::string readFailure_;
    std::vector<char> buffer_;
    std::uint64_t bufferStart_ = 0; // file offset of buffer_[0]
};

// An istream over a PreadStreamBuf of its own. Its exception mask holds
// badbit, so that the buffer's read error reaches the caller of read(),
// get() and the like instead of passing for the end of the file. The
// descriptor form leaves the caller's descriptor open; the owning form
// closes its descriptor with the stream.
class PreadIStream : public std::istream {
public:
    explicit PreadIStream(int fd, std::string readFailure = "cannot read file");
    PreadIStream(FileDescriptor owned, std::string readFailure);

private:
    FileDescriptor owned_;
    PreadStreamBuf buffer_;
};

} // namespace tarq::platform
