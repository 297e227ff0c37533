/*
 * Tells whether a name in an open folder leads to a regular file of the expected size and digest.
 * The name's status, the opened file's status and both read again after hashing must agree, so a
 * file swapped or altered meanwhile gives false.
 */
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "tarq/FileDigest.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarq {

bool fileInFolderMatches(int directory, const std::string& name, const std::string& expectedDigest,
                         std::uint64_t expectedSize) {
    struct stat named {};
    // The size is compared first, so a file of the wrong length is refused without being opened or
    // hashed.
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_size < 0 || static_cast<std::uint64_t>(named.st_size) != expectedSize) {
        return false;
    }
    platform::RegularFileOpen opened = platform::openRegularFileAt(directory, name, platform::FinalLink::Refuse);
    const platform::FileDescriptor file = std::move(opened.descriptor);
    const struct stat before = opened.status;
    if (!file || !platform::sameFileMetadata(named, before)) return false;
    if (sha256FileDescriptor(file.get(), expectedSize) != expectedDigest) return false;
    struct stat after {};
    struct stat again {};
    return ::fstat(file.get(), &after) == 0 && platform::sameFileMetadata(before, after) &&
           ::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
           platform::sameFileMetadata(after, again);
}

} // namespace tarq
