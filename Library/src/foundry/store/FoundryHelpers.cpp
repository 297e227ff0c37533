// The helpers every foundry operation shares: text binding, ids, paths and
// the bounded reader of small evidence files.

#include "store/FoundryImpl.h"

#include "platform/files/Paths.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tarq::foundry {

// Going through c_str() drops the string's known length, so the view is measured to the first NUL:
// five bytes "ab\0cd" bind as "ab".
void bindText(Statement& statement, int index, const std::string& text) {
    statement.bind(index, std::string_view(text.c_str()));
}

// The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" hash differently, as long
// as a kind holds no newline itself. Changing the separator, the order or the length changes every
// id this returns.
std::string stableId(std::string_view kind, std::string_view value) {
    std::string material;
    material.reserve(kind.size() + 1 + value.size());
    material.append(kind).append(1, '\n').append(value);
    return sha256Text(material).substr(0, 24);
}

std::string readBoundedRegularText(const std::string& path, std::uint64_t maximumBytes) {
    // A FIFO planted at the path must fail at once, not block the open while
    // the handle's mutex is held.
    platform::RegularFileOpen opened = platform::openRegularFile(path, platform::FinalLink::Refuse);
    if (opened.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        platform::throwSystemError(opened.error, "cannot open review evidence " + path);
    }
    const Descriptor file = std::move(opened.descriptor);
    const struct stat before = opened.status;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory;
    // one of exactly maximumBytes is accepted.
    if (!file || before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > maximumBytes) {
        throw std::runtime_error("review evidence must be a bounded regular file: " + path);
    }
    std::string content(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t filled = 0;
    // pread may return less than asked: for 10 bytes, a first read of 6 leaves 4 to fetch at
    // offset 6. An empty file skips the loop.
    while (filled < content.size()) {
        const ssize_t got = platform::env().pread(file.get(), content.data() + filled, content.size() - filled,
                                                  static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end came before the size first seen, so the file shrank; going on would
        // loop forever.
        if (got <= 0) throw std::runtime_error("review evidence changed while reading: " + path);
        filled += static_cast<std::size_t>(got);
    }
    struct stat after {};
    // The loop stops at the first size and cannot notice appended or rewritten bytes, so the same
    // descriptor's metadata is compared with that taken at opening.
    if (::fstat(file.get(), &after) != 0 || !platform::sameFileMetadata(before, after)) {
        throw std::runtime_error("review evidence identity changed while reading: " + path);
    }
    return content;
}

} // namespace tarq::foundry
