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
        Opened,     // descriptor open read-only on a regular file; status is its fstat
        OpenFailed, // the open failed; error is its errno
        StatFailed, // fstat of the opened descriptor failed; error is its errno
        NotRegular, // something else than a regular file (FIFO, device, folder...); status is its fstat
    };
    Outcome outcome = Outcome::OpenFailed;
    int error = 0;
    FileDescriptor descriptor; // open only when Opened
    struct stat status {};

    bool opened() const { return outcome == Outcome::Opened; }
};

// Opens path read-only, close-on-exec, without blocking and without making
// a terminal the controlling one, then requires a regular file. The
// descriptor keeps O_NONBLOCK, which a regular file ignores.
RegularFileOpen openRegularFile(const std::string& path, FinalLink link);
// The same for name relative to an open folder (openat).
RegularFileOpen openRegularFileAt(int directory, const std::string& name, FinalLink link);

} // namespace tarq::platform
