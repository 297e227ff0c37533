#pragma once
// One place that turns a struct stat into the values every subsystem stores
// and compares, so that stored rows and later checks always agree, and that
// says when two struct stats describe the same file.

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarq::platform {

// Device and inode as stored: the 64-bit Linux values reinterpreted as signed.
struct StoredIdentity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
};

StoredIdentity storedIdentity(const struct stat& status);
std::int64_t storedDevice(const struct stat& status);
std::int64_t storedInode(const struct stat& status);

// Nanoseconds since the epoch (never std::filesystem clocks).
std::int64_t modificationTimeNs(const struct stat& status);
std::int64_t changeTimeNs(const struct stat& status);

// True when a and b (each from stat, lstat or fstat) describe one file-system
// object: same device and inode. A hard link is the same object; a file at
// the same inode number on another device is not. Says nothing of the type,
// mode or contents.
bool sameObject(const struct stat& a, const struct stat& b);

// sameObject, and the same file type (the S_IFMT bits of st_mode; permission
// bits are not compared).
bool sameObjectAndType(const struct stat& a, const struct stat& b);

// sameObject, and the same whole mode, size, modification and change time.
bool sameFileMetadata(const struct stat& a, const struct stat& b);

// Owns one descriptor; closes it once. Movable, not copyable.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tarq::platform
