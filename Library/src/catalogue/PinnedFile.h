#pragma once
// Audio sources are read only through descriptors pinned to the file they were
// opened on: the path must keep naming that same, unchanged regular file
// while it is read.

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace tarq {
// The generic names live in catalogue:: so that they never meet the archive's
// helpers of the same names.
namespace catalogue {

// Owns one descriptor; -1 when empty. Movable, not copyable.
using FileDescriptor = platform::FileDescriptor;

// Same device, inode, whole mode, size, modification and change time.
using platform::sameFileMetadata;

// Nanoseconds since the epoch, from st_mtim and st_ctim.
inline std::int64_t modifiedNanoseconds(const struct stat& status) { return platform::modificationTimeNs(status); }
inline std::int64_t changedNanoseconds(const struct stat& status) { return platform::changeTimeNs(status); }

} // namespace catalogue

struct PinnedFile {
    catalogue::FileDescriptor descriptor; // read-only
    struct stat metadata {};              // fstat of the descriptor at open
};

// Opens path read-only without following a final link through the
// platform's one non-blocking open, requires a regular file (a FIFO or
// device fails at once instead of blocking) and requires the
// path to name the same file as the descriptor. Throws std::system_error
// "cannot safely open audio source: PATH" when the open fails, otherwise
// std::runtime_error "audio source is not a regular file: PATH" or "audio
// source path changed while it was opened: PATH".
PinnedFile openPinnedRegularFile(const std::string& path);
// The same, for a caller that has just taken lstat of path itself (named):
// when the descriptor agrees with that record, the path is not looked up
// again; otherwise it is, as above. A file is only pinned this way when
// something later checks the path again before anything comes of it.
PinnedFile openPinnedRegularFile(const std::string& path, const struct stat& named);

// The same for a file the caller found by name in a folder it holds open
// (and knows to be the folder it listed): name is opened relative to folder,
// without following a link at it, and path, the file's full name for the
// messages, must name that same file. named, when given, is the caller's
// lstat of path just taken; a descriptor that agrees with it needs no second
// look at the path. Throws as above.
PinnedFile openPinnedRegularFileAt(int folder, const std::string& name, const std::string& path,
                                   const struct stat* named);

// Checks, after reading, that the descriptor still matches pinned and that
// the path still names that regular file unchanged; returns the descriptor's
// current status. Throws std::runtime_error "audio source changed during
// analysis: PATH" otherwise.
struct stat verifyPinnedRegularFile(const std::string& path, int descriptor, const struct stat& pinned);
// The same check for a file still held as it was pinned: its descriptor is
// open on the inode its metadata describes, so a path whose lstat shows that
// same inode unchanged shows the descriptor's current state as well, and the
// descriptor needs no fstat of its own. Throws as above, also for an empty
// descriptor.
struct stat verifyPinnedRegularFile(const std::string& path, const PinnedFile& pinned);

} // namespace tarq
