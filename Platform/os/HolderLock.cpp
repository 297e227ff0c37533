#include "platform/os/HolderLock.h"

#include "platform/os/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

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

} // namespace

HolderLock::HolderLock(const std::string& path, unsigned int mode, const char* failureMessage)
    : failureMessage_(failureMessage) {
    file_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       static_cast<mode_t>(mode)));
    if (!file_) throwSystemError(errno, failureMessage_);
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) throwSystemError(errno, failureMessage_);
    if (!S_ISREG(status.st_mode)) throwSystemError(EINVAL, failureMessage_);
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
