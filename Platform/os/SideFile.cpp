/*
 * Checks an open side file and brings its permissions into line with the store's. foreignSideFile
 * returns an empty string on acceptance or the refusal text, and fills the status that
 * followStoreMode takes.
 */
#include "platform/os/SideFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarq::platform {

std::string foreignSideFile(int fd, const std::string& path, uid_t owner, struct stat& status) {
    if (::fstat(fd, &status) != 0) return foreignSideFileMessage + path + ": " + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return foreignSideFileMessage + path + " is not a regular file";
    // A count of 0 means the name was removed after the open; above 1, another name reaches the
    // same file.
    if (status.st_nlink != 1)
        return foreignSideFileMessage + path + " has " + std::to_string(status.st_nlink) + " links, not one";
    if (status.st_uid != owner) return notTheOwnersSideFile(path, status.st_uid, owner);
    return {};
}

std::string notTheOwnersSideFile(const std::string& path, uid_t found, uid_t owner) {
    return foreignSideFileMessage + path + " is owned by user " + std::to_string(found) +
           ", not by the store file's owner " + std::to_string(owner);
}

void followStoreMode(int fd, const struct stat& status, mode_t storeMode) noexcept {
    const mode_t wanted = storeMode & 0777;
    if ((status.st_mode & 0777) == wanted) return;
    const uid_t self = ::geteuid();
    // Changing the mode takes the file's owner or root, so other users leave it alone.
    if (self != 0 && self != status.st_uid) return;
    (void)::fchmod(fd, wanted);
}

} // namespace tarq::platform
