#include "PinnedFile.h"

#include "platform/files/RegularFile.h"
#include "platform/os/SystemError.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarq {

using catalogue::FileDescriptor;
using catalogue::sameFileMetadata;

namespace {

PinnedFile openPinned(const std::string& text, const struct stat* named) {
    platform::RegularFileOpen file = platform::openRegularFile(text, platform::FinalLink::Refuse);
    if (file.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        platform::throwSystemError(file.error, "cannot safely open audio source: " + text);
    }
    if (!file.opened()) throw std::runtime_error("audio source is not a regular file: " + text);

    PinnedFile pinned;
    pinned.metadata = file.status;
    FileDescriptor descriptor = std::move(file.descriptor);
    // The path named this file just before the open as well as just after
    // it; either shows that the open did not land on something else.
    if (named == nullptr || !S_ISREG(named->st_mode) || !sameFileMetadata(*named, pinned.metadata)) {
        struct stat after {};
        if (::lstat(text.c_str(), &after) != 0 || !S_ISREG(after.st_mode) || !sameFileMetadata(after, pinned.metadata)) {
            throw std::runtime_error("audio source path changed while it was opened: " + text);
        }
    }
    pinned.descriptor = std::move(descriptor);
    return pinned;
}

[[noreturn]] void changedDuringAnalysis(const std::string& text) {
    throw std::runtime_error("audio source changed during analysis: " + text);
}

} // namespace

PinnedFile openPinnedRegularFile(const std::string& path) { return openPinned(path, nullptr); }

PinnedFile openPinnedRegularFile(const std::string& path, const struct stat& named) {
    return openPinned(path, &named);
}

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
    struct stat named {};
    if (::fstat(descriptor, &current) != 0 || !sameFileMetadata(current, pinned) ||
        ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !sameFileMetadata(named, current)) {
        changedDuringAnalysis(path);
    }
    return current;
}

} // namespace tarq
