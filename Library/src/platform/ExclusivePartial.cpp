#include "platform/ExclusivePartial.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarq::platform {

ExclusivePartial::ExclusivePartial(int directory, std::string name, int accessMode, const char* failureMessage)
    : directory_(directory), name_(std::move(name)) {
    file_.reset(::openat(directory_, name_.c_str(), accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_) {
        const int error = errno;
        name_.clear(); // someone else's file, or nothing at all
        throw std::system_error(error, std::generic_category(), failureMessage);
    }
    if (::fstat(file_.get(), &created_) != 0) {
        const int error = errno;
        // Without its identity the name cannot be told apart from a later
        // writer's file; it was created a moment ago, so remove it by name.
        file_.reset();
        ::unlinkat(directory_, name_.c_str(), 0);
        name_.clear();
        throw std::system_error(error, std::generic_category(), failureMessage);
    }
}

void ExclusivePartial::remove() {
    file_.reset();
    if (name_.empty()) return;
    struct stat current {};
    if (::fstatat(directory_, name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == created_.st_dev && current.st_ino == created_.st_ino) {
        ::unlinkat(directory_, name_.c_str(), 0);
    }
    name_.clear();
}

} // namespace tarq::platform
