/*
 * Turns the results of stat into signed 64-bit values and compares two of them, from the same
 * device and inode up to unchanged metadata.
 */
#include "platform/files/FileIdentity.h"

namespace tarq::platform {

// Keeps the bits, not the number: an id of 2^63 or more is stored as a negative value, and casting
// back to unsigned restores it.
std::int64_t storedDevice(const struct stat& status) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(status.st_dev));
}

std::int64_t storedInode(const struct stat& status) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(status.st_ino));
}

StoredIdentity storedIdentity(const struct stat& status) { return {storedDevice(status), storedInode(status)}; }

std::int64_t modificationTimeNs(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

std::int64_t changeTimeNs(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameObjectAndType(const struct stat& a, const struct stat& b) {
    return sameObject(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Access time is left out, so reading a file doesn't count. Change time also catches a write whose
// modification time was set back afterwards.
bool sameFileMetadata(const struct stat& a, const struct stat& b) {
    return sameObject(a, b) && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           modificationTimeNs(a) == modificationTimeNs(b) && changeTimeNs(a) == changeTimeNs(b);
}

} // namespace tarq::platform
