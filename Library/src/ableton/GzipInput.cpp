#include "GzipInput.h"

#include "Limits.h"
#include "platform/FileIdentity.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace tarq::ableton {

GzipInput::GzipInput(const std::string& path) {
    // A set swapped for a FIFO after the status check by path must not hang
    // the open: it is refused as not a regular file.
    platform::RegularFileOpen opened = platform::openRegularFile(path, platform::FinalLink::Follow);
    using Outcome = platform::RegularFileOpen::Outcome;
    if (opened.outcome == Outcome::OpenFailed) throw std::runtime_error(kCannotOpen + path);
    if (opened.outcome == Outcome::StatFailed) throw std::runtime_error(kCannotSize + path);
    if (opened.outcome == Outcome::NotRegular) throw std::runtime_error(kNotRegularFile + path);
    platform::FileDescriptor fd = std::move(opened.descriptor);
    const struct stat& status = opened.status;
    if (static_cast<std::uint64_t>(status.st_size) > kCompressedLimit)
        throw std::runtime_error(kCompressedExceeded + path);
    file_ = ::gzdopen(fd.get(), "rb");
    if (file_ == nullptr) throw std::runtime_error(kCannotOpen + path);
    fd.release();  // gzclose closes it from now on
    // Larger reads and inflation steps than zlib's 8 KiB default; set before
    // the first read, which is when zlib allocates its buffers.
    ::gzbuffer(file_, kInflateBuffer);
}

void GzipInput::close() {
    if (file_ != nullptr) {
        ::gzclose(file_);
        file_ = nullptr;
    }
}

// zlib reports a stream that ends early (a cut trailer, a cut deflate block)
// only through its error state: gzread itself returns the data and then 0,
// which would read as a complete set.
bool GzipInput::truncated() const {
    int code = Z_OK;
    ::gzerror(file_, &code);
    return code == Z_BUF_ERROR;
}

int GzipInput::read(char* buffer, int length) {
    if (file_ == nullptr || length <= 0) return 0;
    if (bytesRead_ < kExpandedLimit) {
        const auto wanted = static_cast<unsigned>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kExpandedLimit - bytesRead_));
        const int count = ::gzread(file_, buffer, wanted);
        if (count < 0 || truncated()) return -1;
        bytesRead_ += static_cast<std::uint64_t>(count);
        return count;
    }
    // At the limit: one more byte, or an error, means the data goes on.
    char probe = 0;
    const int count = ::gzread(file_, &probe, 1);
    if (count != 0) {
        limitExceeded_ = true;
        return -1;
    }
    return truncated() ? -1 : 0;
}

int readGzip(void* context, char* buffer, int length) {
    return static_cast<GzipInput*>(context)->read(buffer, length);
}

int closeGzip(void* context) {
    static_cast<GzipInput*>(context)->close();
    return 0;
}

} // namespace tarq::ableton
