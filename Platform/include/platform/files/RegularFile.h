#pragma once
// The one open, for reading, of a file that outside input names (audio
// sources, property lists, Live Sets, review files, pack items): it never
// blocks, since a FIFO or a device put at the path must fail at once instead
// of hanging the caller (often with a handle's mutex held), and it answers a
// descriptor only for a regular file. Callers keep their own message texts:
// these calls say what happened, never why in words.

#include "platform/files/FileIdentity.h"

#include <string>
#include <sys/stat.h>

namespace tarq::platform {

// Whether a symbolic link at the final component is followed or refused (the
// open then fails with ELOOP).
enum class FinalLink { Refuse, Follow };

struct RegularFileOpen {
    enum class Outcome {
        Opened,      // descriptor open read-only on a regular file; status is its fstat
        OpenFailed,  // the open failed; error is its errno
        StatFailed,  // fstat of the opened descriptor failed; error is its errno
        NotRegular,  // something else than a regular file (FIFO, device, folder...); status is its fstat
        PathChanged, // a pinned open only: the path no longer names the opened file; status is its fstat
    };
    Outcome outcome = Outcome::OpenFailed;
    int error = 0;
    FileDescriptor descriptor; // open only when Opened
    struct stat status {};

    bool opened() const { return outcome == Outcome::Opened; }
};

// The open below the calls that follow, for a caller that takes what it
// finds and lets its first read judge it (a digest): name relative to
// directory (AT_FDCWD for a path) opened read-only, close-on-exec, without
// blocking and without making a terminal the controlling one. The
// descriptor, or -1 with errno.
int openForReading(int directory, const std::string& name, FinalLink link);

// Opens path read-only, close-on-exec, without blocking and without making
// a terminal the controlling one, then requires a regular file. The
// descriptor keeps O_NONBLOCK, which a regular file ignores.
RegularFileOpen openRegularFile(const std::string& path, FinalLink link);
// The same for name relative to an open folder (openat).
RegularFileOpen openRegularFileAt(int directory, const std::string& name, FinalLink link);

// The one pinned open of a source: openRegularFile with the final link
// refused, and then the path must still name that same, unchanged regular
// file (lstat), so that whatever a caller reads through the descriptor is the
// file the path names. PathChanged otherwise; the descriptor is then closed.
RegularFileOpen openPinnedRegularFile(const std::string& path);
// The same, for a caller that has just taken lstat of path itself (named):
// when the descriptor agrees with that record, the path is not looked up
// again. A file is only pinned this way when something later checks the
// path again before anything comes of it.
RegularFileOpen openPinnedRegularFile(const std::string& path, const struct stat& named);

// After reading: true when the descriptor still holds the file as pinned and
// the path still names that regular file unchanged. current receives the
// descriptor's status.
bool pinnedFileUnchanged(const std::string& path, int descriptor, const struct stat& pinned, struct stat& current);

} // namespace tarq::platform
