/*
 * Opens files for reading and hands out a descriptor only when fstat on it shows a regular file.
 * The type is checked after the open, on the descriptor itself, so a swap at the path can't come
 * between check and use. The pinned variants also require the path to name that same file, with
 * the same metadata, just before or just after the open.
 */
#include "platform/files/RegularFile.h"

#include <cerrno>
#include <fcntl.h>

namespace tarq::platform {
namespace {

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer, since the type is known only
// afterwards. O_NOFOLLOW refuses a link in the last component only; links earlier in the path are
// still followed.
int readFlags(FinalLink link) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    return link == FinalLink::Refuse ? flags | O_NOFOLLOW : flags;
}

// Takes ownership of fd, and must be called straight after the open because it reads that call's
// errno.
RegularFileOpen checked(int fd) {
    RegularFileOpen result;
    FileDescriptor descriptor(fd);
    if (!descriptor) {
        result.error = errno;
        return result;
    }
    if (::fstat(descriptor.get(), &result.status) != 0) {
        result.error = errno;
        result.outcome = RegularFileOpen::Outcome::StatFailed;
        return result;
    }
    if (!S_ISREG(result.status.st_mode)) {
        result.outcome = RegularFileOpen::Outcome::NotRegular;
        return result;
    }
    result.outcome = RegularFileOpen::Outcome::Opened;
    result.descriptor = std::move(descriptor);
    return result;
}

// lstat doesn't follow a link, so a link at path is a mismatch even if it leads to the same file.
bool namesSameRegularFile(const std::string& path, const struct stat& status) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && sameFileMetadata(named, status);
}

// The path named this file just before the open (named) or just after it;
// either shows that the open did not land on something else.
RegularFileOpen pinned(const std::string& path, const struct stat* named) {
    RegularFileOpen file = openRegularFile(path, FinalLink::Refuse);
    if (!file.opened()) return file;
    const bool agrees = named != nullptr && S_ISREG(named->st_mode) && sameFileMetadata(*named, file.status);
    if (!agrees && !namesSameRegularFile(path, file.status)) {
        file.descriptor.reset();
        file.outcome = RegularFileOpen::Outcome::PathChanged;
    }
    return file;
}

} // namespace

int openForReading(int directory, const std::string& name, FinalLink link) {
    return ::openat(directory, name.c_str(), readFlags(link));
}

RegularFileOpen openRegularFile(const std::string& path, FinalLink link) {
    return checked(openForReading(AT_FDCWD, path, link));
}

RegularFileOpen openRegularFileAt(int directory, const std::string& name, FinalLink link) {
    return checked(openForReading(directory, name, link));
}

RegularFileOpen openPinnedRegularFile(const std::string& path) { return pinned(path, nullptr); }

RegularFileOpen openPinnedRegularFile(const std::string& path, const struct stat& named) {
    return pinned(path, &named);
}

// Needs both checks: the first notices a change to the open file, the second a path that now names
// another one. current is filled once fstat succeeds, even if the answer is false.
bool pinnedFileUnchanged(const std::string& path, int descriptor, const struct stat& pinnedStatus,
                         struct stat& current) {
    return ::fstat(descriptor, &current) == 0 && sameFileMetadata(current, pinnedStatus) &&
           namesSameRegularFile(path, current);
}

} // namespace tarq::platform
