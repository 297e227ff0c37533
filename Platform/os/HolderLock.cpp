#include "platform/os/HolderLock.h"

#include "platform/os/SideFile.h"
#include "platform/os/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::platform {
namespace {

constexpr std::uint64_t idRange = std::uint64_t{1} << 62;

struct flock byteRange(short type, std::int64_t id) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(id);
    range.l_len = 1;
    range.l_pid = 0; // required of open file description locks
    return range;
}

// A random id in [1, 2^62); 0 with errno set when the kernel gave none.
std::int64_t randomId() {
    std::uint64_t value = 0;
    ssize_t got;
    while ((got = ::getrandom(&value, sizeof value, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof value)) {
        if (got >= 0) errno = EIO;
        return 0;
    }
    return static_cast<std::int64_t>(value % (idRange - 1) + 1);
}

// What stands at a name in place of a regular file, in words.
std::string notRegular(const std::string& path, mode_t mode) {
    const char* kind = S_ISLNK(mode)    ? "a symbolic link"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : nullptr;
    return kind ? path + " is " + kind + ", not a regular file" : path + " is not a regular file";
}

// Looks (no link followed) before it opens, so that nothing but a regular
// file is ever opened: opening a device can act on it. A name made, removed
// or replaced between the look and the open is looked at again; what was
// opened must be what was looked at.
FileDescriptor openLockFile(const std::string& path, mode_t mode, const std::string& failureMessage,
                            const LockFileOwner* owner) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    constexpr int looks = 8;
    for (int look = 1;; ++look) {
        struct stat named {};
        const bool exists = ::lstat(path.c_str(), &named) == 0;
        if (!exists && errno != ENOENT) throwSystemError(errno, failureMessage);
        if (exists && !S_ISREG(named.st_mode))
            throw std::runtime_error(failureMessage + ": " + notRegular(path, named.st_mode));
        // Told by name first for a clear word where it could not be opened;
        // the descriptor is what is checked.
        if (exists && owner && named.st_uid != owner->owner)
            throw std::runtime_error(failureMessage + ": " + notTheOwnersSideFile(path, named.st_uid, owner->owner));
        if (!exists && owner && !owner->mayCreate)
            throw std::runtime_error(failureMessage + ": " + path +
                                     " is absent, and only the store file's owner may create it");
        FileDescriptor file(exists ? ::open(path.c_str(), flags)
                                   : ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
        if (!file) {
            // The name changed since the look (made, removed, replaced).
            const bool changed = errno == ENOENT || errno == EEXIST || errno == ELOOP || errno == EISDIR;
            if (changed && look < looks) continue;
            throwSystemError(errno, failureMessage);
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) throwSystemError(errno, failureMessage);
        if (!S_ISREG(opened.st_mode))
            throw std::runtime_error(failureMessage + ": " + notRegular(path, opened.st_mode));
        if (exists && !sameObject(opened, named))
            throw std::runtime_error(failureMessage + ": " + path + " was replaced while it was opened");
        if (owner) {
            if (!exists && ::geteuid() == 0) (void)::fchown(file.get(), owner->owner, owner->group);
            const std::string refusal = foreignSideFile(file.get(), path, owner->owner, opened);
            if (!refusal.empty()) throw std::runtime_error(failureMessage + ": " + refusal);
            followStoreMode(file.get(), opened, mode);
        }
        return file;
    }
}

} // namespace

HolderLock::HolderLock(const std::string& path, unsigned int mode, const char* failureMessage)
    : file_(openLockFile(path, static_cast<mode_t>(mode), failureMessage, nullptr)), failureMessage_(failureMessage) {
    hold();
}

HolderLock::HolderLock(const std::string& path, unsigned int mode, const char* failureMessage,
                       const LockFileOwner& owner)
    : file_(openLockFile(path, static_cast<mode_t>(mode), failureMessage, &owner)), failureMessage_(failureMessage) {
    hold();
}

void HolderLock::hold() {
    // Another live holder drew the same byte: draw again. A handful of draws
    // out of 2^62 bytes never all meet one.
    for (int draw = 0; draw < 16; ++draw) {
        const std::int64_t id = randomId();
        if (id == 0) throwSystemError(errno, failureMessage_);
        struct flock range = byteRange(F_WRLCK, id);
        if (::fcntl(file_.get(), F_OFD_SETLK, &range) == 0) {
            id_ = id;
            return;
        }
        if (errno != EAGAIN && errno != EACCES) throwSystemError(errno, failureMessage_);
    }
    throwSystemError(EAGAIN, failureMessage_);
}

bool HolderLock::heldElsewhere(std::int64_t id) const {
    if (id < 1 || static_cast<std::uint64_t>(id) >= idRange) return false;
    struct flock range = byteRange(F_WRLCK, id);
    if (::fcntl(file_.get(), F_OFD_GETLK, &range) != 0) throwSystemError(errno, failureMessage_);
    return range.l_type != F_UNLCK;
}

} // namespace tarq::platform
