#pragma once
// A hidden partial file that a writer creates exclusively beside its final
// name, fills, syncs and installs without replacement. While the writer owns
// it, every way out removes it, so a failed write leaves no litter behind and
// never blocks the next attempt; the name is removed only while it still is
// the file that was created, since after an install it may belong to another
// writer.
//
// A writer that is killed cannot remove its partial. Its name says whose it
// was: the family's prefix, a digest or id of fixed length, and the writer's
// process id first among the decimal fields after it. A sweep removes a
// partial only when it is provably an abandoned one of ours: a name of
// exactly the family's form, a regular file of this effective user with one
// link, held by no process under any kind of lock, and named by a process
// that no longer runs (or by the sweeping process itself, whose pid an
// earlier process may have had). The writer holds an exclusive flock(2) on
// its partial for as long as it owns it, so that even within one process a
// live partial is never taken for a leftover. Anything else at such a name,
// a user's file, a live writer's partial of another build, is left alone.
//
// Every file a user keeps is installed the same way, through this owner: the
// partial's data synced, the writer's own check of what was written (its
// digest, its size), a rename that never replaces what is at the final name,
// and a sync of the folder so that the new name outlives a crash. Each writer
// passes its own texts. A report, rewritten on each run, is the one file
// that replaces its final name (replaceAs), once its writer has made sure
// that what it replaces is the earlier report.

#include "platform/files/FileIdentity.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarq::platform {

// A writer's texts for the steps of an install.
struct InstallMessages {
    std::string sync{};       // the partial's data could not be synced
    std::string rename{};     // the rename failed, other than by an existing final name
    std::string folderSync{}; // the folder could not be synced
    std::string remove{};     // a partial given up could not be removed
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

// The exact form of a writer's partial names: prefix, then hexDigits
// lower-case hexadecimal characters (a digest, an id), then numberFields
// fields of "-" and decimal digits (at most 20, as many as a 64-bit number
// has), the first of which is the writer's process id. A family whose
// prefix ends in a separator of its own writes its first field without the
// "-" (dashBeforeFirst false), and a name may leave out the last
// optionalFields fields (never the first): "r.tsv.tmp.4242" and
// "r.tsv.tmp.4242-1" are then of one family. A leftover of the family is
// swept only once it is minimumAge seconds untouched (0: as soon as it is
// abandoned). Each family says its form once, beside its writer, and both
// makes its names (partialName) and reads them (partialOfFamily, the sweep)
// by it.
struct PartialFamily {
    std::string_view prefix;
    std::size_t hexDigits = 64;
    unsigned numberFields = 1;
    std::int64_t minimumAge = 0;
    bool dashBeforeFirst = true;
    unsigned optionalFields = 0;
};

// The family's name for hex and the fields, in order: prefix, hex, and each
// field in decimal after a "-" (but the first where the family writes it
// without). Of the form when hex is hexDigits lower-case hexadecimal
// characters and there are numberFields fields, or down to optionalFields
// fewer.
std::string partialName(const PartialFamily& family, std::string_view hex, std::initializer_list<std::uint64_t> fields);

// Whether name has exactly the family's form (any value in the fields).
bool partialOfFamily(std::string_view name, const PartialFamily& family);

// What a sweep did: the partials it removed, and where it stopped when a
// step failed (with that step's errno; 0 for the close of the listing).
struct SweepOutcome {
    enum class Failure {
        None,
        Open,    // the folder could not be opened for listing
        Stream,  // no listing could be made of it
        List,    // reading the listing failed
        Inspect, // an entry could not be inspected (other than vanished)
        Remove,  // an abandoned partial could not be removed
        Close,   // the listing could not be closed
    };
    std::size_t removed = 0;
    Failure failure = Failure::None;
    int error = 0;
};

// Removes from the folder the abandoned partials of the family: names of
// exactly its form whose process id is not 0 and written without leading
// zeros, naming this process or one that no longer runs; regular files of
// this effective user with one link, untouched for the family's minimum
// age, that no process holds an flock, a POSIX record lock or an open file
// description lock on. A file system that keeps no locks cannot tell, so
// nothing is removed there. Everything else stays. Stops at the first step
// that fails and says which; never throws.
SweepOutcome removeAbandonedPartials(int directory, const PartialFamily& family);

// How a writer creates its partial.
struct PartialCreation {
    int accessMode = O_RDWR; // O_WRONLY or O_RDWR
    mode_t permissions = 0600;
    // Whether the family's abandoned partials are swept from the folder
    // first; a writer that sweeps by its own schedule (or never) says no.
    bool sweepFirst = true;
    // The names tried in turn, nameFor(0) to nameFor(tries - 1): a name
    // that is taken moves on to the next one.
    std::function<std::string(unsigned attempt)> nameFor;
    unsigned tries = 1;
    // systemError(errno, failure) for a create that fails otherwise.
    const char* failure = "cannot create partial";
    // When every name was taken: std::runtime_error(exhausted), or
    // systemError(EEXIST, failure) when there is no such text.
    const char* exhausted = nullptr;
};

class ExclusivePartial {
public:
    // Sweeps the family's abandoned partials from the folder when asked to
    // (see removeAbandonedPartials), then creates the first name that is not
    // taken with O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, and locks it.
    // Every name tried must be of the family (its last component, for a name
    // below the folder): std::logic_error otherwise, before anything is
    // created. Throws as PartialCreation says.
    ExclusivePartial(int directory, const PartialFamily& family, const PartialCreation& creation);
    // The one name, swept first: a name that a running writer holds is a
    // failure (systemError(EEXIST, failureMessage)).
    ExclusivePartial(int directory, std::string name, const PartialFamily& family, int accessMode,
                     const char* failureMessage);
    ~ExclusivePartial() { remove(); }
    ExclusivePartial(const ExclusivePartial&) = delete;
    ExclusivePartial& operator=(const ExclusivePartial&) = delete;

    // Open, and locked, until the name is installed or removed.
    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }
    // Whether the partial is still the writer's (neither installed nor
    // removed).
    bool owned() const { return !name_.empty(); }

    // Syncs the partial's data: systemError(errno, failure) otherwise.
    void sync(const std::string& failure);
    // Renames the synced and checked partial to finalName in its folder
    // without replacing and syncs the folder (messages.rename and
    // messages.folderSync). true when it is installed (no longer ours; a
    // failed folder sync then throws with the file in place); false when
    // finalName already exists: nothing moved and the partial is still ours.
    bool installAs(const std::string& finalName, const InstallMessages& messages);
    // The whole verified install: sync (messages.sync), then verify judges
    // the synced file through its descriptor (it throws to refuse, and the
    // partial then goes as on every way out), then installAs.
    bool install(const std::string& finalName, const std::function<void(int fd)>& verify,
                 const InstallMessages& messages);
    // For a report alone, whose writer has made sure that whatever is at
    // finalName may go (the earlier report, and no other writer's new one):
    // renames the synced partial over finalName, replacing it, and syncs the
    // folder. Throws systemError(errno, messages.rename) with nothing moved
    // and the partial still ours, or as syncFolder with messages.folderSync
    // once the file is installed (no longer ours).
    void replaceAs(const std::string& finalName, const InstallMessages& messages);

    // The two ways to give the partial up; after either it is no longer
    // ours, its descriptor closed, whatever came of the removal. The name is
    // removed only while it still is the file that was created: after an
    // install, or a sweep, it may be another writer's.
    //
    // Removes the name without syncing the folder, and never throws (every
    // way out, the destructor among them, calls it): 0, or the errno of the
    // step that failed, the look-up of the name or its unlink, other than
    // with ENOENT (the name is gone). 0 when it is no longer ours.
    int remove() noexcept;
    // Removes the name and then syncs the folder, so that the removal
    // outlives a crash: systemError(errno, messages.remove) when the removal
    // failed as remove() says (the folder is then not synced), or as
    // syncFolder with messages.folderSync. Nothing when it is no longer ours.
    void removeAndSyncFolder(const InstallMessages& messages);

private:
    void createFirstFree(const PartialFamily& family, const PartialCreation& creation);
    bool create(int accessMode, mode_t permissions);
    // No longer ours: the name forgotten, the descriptor closed.
    void letGo();

    int directory_;
    std::string name_;
    FileDescriptor file_;
    struct stat created_ {};
};

} // namespace tarq::platform
