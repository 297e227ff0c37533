#pragma once
// A hidden partial file that a writer creates exclusively beside its final
// name, fills, syncs and installs without replacement. While the writer owns
// it, every way out removes it, so a failed write leaves no litter behind and
// never blocks the next attempt; the name is removed only while it still is
// the file that was created, since after an install it may belong to another
// writer.
//
// A writer that is killed cannot remove its partial. So the writer holds an
// exclusive flock(2) on it for as long as it owns it; the kernel drops that
// lock when the process ends, however it ends. A partial of the writer's
// family that nobody holds locked is a leftover: the next writer in the
// folder removes it before it creates its own, so a leftover never blocks a
// later write, even one by a new process that happens to have the old pid.

#include "platform/files/FileIdentity.h"

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarq::platform {

class ExclusivePartial {
public:
    // Removes the abandoned partials of the family from the folder (see
    // removeAbandonedPartials), then creates name, which starts with family,
    // with O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode 0600, and the given
    // access mode (O_WRONLY or O_RDWR), and locks it. A failure throws
    // std::system_error with the errno and failureMessage; an existing name
    // that a running writer holds is such a failure (EEXIST).
    ExclusivePartial(int directory, std::string name, std::string_view family, int accessMode,
                     const char* failureMessage);
    ~ExclusivePartial() { remove(); }
    ExclusivePartial(const ExclusivePartial&) = delete;
    ExclusivePartial& operator=(const ExclusivePartial&) = delete;

    // Open, and locked, until the name is installed or removed.
    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }
    // The name was installed (or removed) by the writer: no longer ours.
    // Closes the descriptor.
    void forget();
    // Unlinks the name while it is still the created file, then closes;
    // failures are ignored. Afterwards nothing is owned.
    void remove();

private:
    bool create(int accessMode);

    int directory_;
    std::string name_;
    FileDescriptor file_;
    struct stat created_ {};
};

// Removes from the folder every entry named family + text + "-" + digits
// (a process id) that is a regular file with one link, owned by this
// effective user, and that no process holds an flock on: its writer has
// ended without installing or removing it. Anything else stays. Never throws.
void removeAbandonedPartials(int directory, std::string_view family);

} // namespace tarq::platform
