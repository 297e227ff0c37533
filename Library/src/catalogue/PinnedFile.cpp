/*
 * Opens audio sources through the platform layer and turns each outcome into either a PinnedFile
 * or an exception with the catalogue's wording. The metadata recorded at opening is the reference
 * for the later check: a caller opens, reads, then calls verifyPinnedRegularFile, which throws if
 * the file no longer matches that record.
 */
#include "PinnedFile.h"

#include "platform/files/RegularFile.h"
#include "platform/os/SystemError.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tarq {

using catalogue::FileDescriptor;
using catalogue::sameFileMetadata;

namespace {

// The platform's pinned open, with the catalogue's own texts.
PinnedFile pinnedOrThrow(const std::string& text, platform::RegularFileOpen file) {
    using Outcome = platform::RegularFileOpen::Outcome;
    if (file.outcome == Outcome::OpenFailed) {
        platform::throwSystemError(file.error, "cannot safely open audio source: " + text);
    }
    if (file.outcome == Outcome::PathChanged) {
        throw std::runtime_error("audio source path changed while it was opened: " + text);
    }
    // Comes after the two outcomes with their own message, so whatever else is not opened is
    // reported as not a regular file.
    if (!file.opened()) throw std::runtime_error("audio source is not a regular file: " + text);
    PinnedFile pinned;
    pinned.metadata = file.status;
    pinned.descriptor = std::move(file.descriptor);
    return pinned;
}

// lstat does not follow a link at the end of the path, so a symbolic link fails the S_ISREG test
// even when it leads to the same file.
bool namesRegularFile(const std::string& path, const struct stat& status) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && sameFileMetadata(named, status);
}

[[noreturn]] void changedDuringAnalysis(const std::string& text) {
    throw std::runtime_error("audio source changed during analysis: " + text);
}

} // namespace

PinnedFile openPinnedRegularFile(const std::string& path) {
    return pinnedOrThrow(path, platform::openPinnedRegularFile(path));
}

PinnedFile openPinnedRegularFile(const std::string& path, const struct stat& named) {
    return pinnedOrThrow(path, platform::openPinnedRegularFile(path, named));
}

PinnedFile openPinnedRegularFileAt(int folder, const std::string& name, const std::string& path,
                                   const struct stat* named) {
    platform::RegularFileOpen file = platform::openRegularFileAt(folder, name, platform::FinalLink::Refuse);
    if (file.opened()) {
        // When the caller's record agrees, the short circuit below saves the lstat; a missing or
        // differing record falls back to it.
        const bool agrees = named != nullptr && S_ISREG(named->st_mode) && sameFileMetadata(*named, file.status);
        if (!agrees && !namesRegularFile(path, file.status)) {
            // Closes the file before the outcome is changed, so pinnedOrThrow throws with no
            // descriptor left open.
            file.descriptor.reset();
            file.outcome = platform::RegularFileOpen::Outcome::PathChanged;
        }
    }
    return pinnedOrThrow(path, std::move(file));
}

// An empty descriptor is rejected before the path is looked up. The status returned comes from
// lstat on the path, not from the descriptor.
struct stat verifyPinnedRegularFile(const std::string& path, const PinnedFile& pinned) {
    struct stat named {};
    if (!pinned.descriptor || ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        !sameFileMetadata(named, pinned.metadata)) {
        changedDuringAnalysis(path);
    }
    return named;
}

struct stat verifyPinnedRegularFile(const std::string& path, int descriptor, const struct stat& pinned) {
    struct stat current {};
    if (!platform::pinnedFileUnchanged(path, descriptor, pinned, current)) changedDuringAnalysis(path);
    return current;
}

} // namespace tarq
