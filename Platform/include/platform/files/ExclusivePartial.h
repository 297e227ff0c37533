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
//
// Every file a user keeps is installed the same way, whether its partial is
// one of these or a writer's own: the partial's data synced, the writer's own
// check of what was written (its digest, its size), a rename that never
// replaces what is at the final name, and a sync of the folder so that the
// new name outlives a crash. The steps below are that protocol, written once;
// each writer passes its own texts.

#include "platform/files/FileIdentity.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarq::platform {

// A writer's texts for the steps of an install.
struct InstallMessages {
    std::string sync;       // the partial's data could not be synced
    std::string rename;     // the rename failed, other than by an existing final name
    std::string folderSync; // the folder could not be synced
};

// fsync of a partial's descriptor (through the environment's syncFile), or
// systemError(errno, failure).
void syncPartial(int fd, const std::string& failure);

// renameat2(..., RENAME_NOREPLACE), for a file or a folder: true when from
// now has the name to; false when to already exists (nothing moved). Any
// other failure, a file system that refuses the flag among them, throws
// systemError(errno, failure): there is never a plain rename.
bool renameNoReplace(int fromDirectory, const std::string& from, int toDirectory, const std::string& to,
                     const std::string& failure);

// fsync of a folder. Some file systems cannot sync a folder at all and
// answer EINVAL or ENOTSUP: that is no failure. Any other failure throws
// systemError(errno, failure).
void syncFolder(int directory, const std::string& failure);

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
    // The verified install of the partial as finalName in its folder:
    // syncs it, lets verify judge the synced file through its descriptor
    // (verify throws to refuse, and the partial then goes as on every way
    // out), renames it without replacing and syncs the folder. true when it
    // is installed (no longer ours); false when finalName already exists:
    // nothing moved and the partial is still ours.
    bool install(const std::string& finalName, const std::function<void(int fd)>& verify,
                 const InstallMessages& messages);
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
