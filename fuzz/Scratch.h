#pragma once
// The scratch files a target hands its input to the readers through: the
// readers under test take paths and descriptors, not memory.

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tarq::fuzz {

// A new folder for one target's scratch files, memory-backed where possible:
// rewriting a file on a disk file system can cost milliseconds per input.
inline std::string scratchFolder(const std::string& target) {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/tarq-fuzz-" + target + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    }
    std::abort();
}

// The file at path, created or emptied, holding exactly size bytes of data;
// the descriptor is returned open for reading and writing, at the end.
inline int rewrite(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t got = ::write(fd, bytes + written, size - written);
        if (got <= 0) std::abort();
        written += static_cast<std::size_t>(got);
    }
    return fd;
}

} // namespace tarq::fuzz
