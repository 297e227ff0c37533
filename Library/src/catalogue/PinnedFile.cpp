#include "PinnedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarq {

using catalogue::FileDescriptor;
using catalogue::sameFileMetadata;

PinnedFile openPinnedRegularFile(const std::filesystem::path& path) {
    const std::string text = path.string();
    // O_NONBLOCK: a FIFO at a source path must fail the type check below, not
    // hang the open waiting for a writer.
    FileDescriptor descriptor(::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!descriptor) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "cannot safely open audio source: " + text);
    }

    PinnedFile pinned;
    if (::fstat(descriptor.get(), &pinned.metadata) != 0 || !S_ISREG(pinned.metadata.st_mode)) {
        throw std::runtime_error("audio source is not a regular file: " + text);
    }
    struct stat named {};
    if (::lstat(text.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !sameFileMetadata(named, pinned.metadata)) {
        throw std::runtime_error("audio source path changed while it was opened: " + text);
    }
    pinned.descriptor = std::move(descriptor);
    return pinned;
}

struct stat verifyPinnedRegularFile(const std::filesystem::path& path, int descriptor, const struct stat& pinned) {
    const std::string text = path.string();
    struct stat current {};
    struct stat named {};
    if (::fstat(descriptor, &current) != 0 || !sameFileMetadata(current, pinned) ||
        ::lstat(text.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !sameFileMetadata(named, current)) {
        throw std::runtime_error("audio source changed during analysis: " + text);
    }
    return current;
}

} // namespace tarq
