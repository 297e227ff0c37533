#include "platform/files/ExclusivePartial.h"

#include "platform/files/FolderListing.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Clock.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarq::platform {
namespace {

// A writer that finds its new partial taken away (see create) starts again;
// each round needs another writer's sweep to meet it in a window of a few
// system calls, so three rounds are plenty.
constexpr int createAttempts = 3;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool decimal(char c) { return c >= '0' && c <= '9'; }

// No writer writes a field longer than the largest 64-bit number.
constexpr std::size_t maximumFieldDigits = 20;

// The family's fields after the prefix and the hexadecimal text, each
// without its "-"; empty when name is not of the form.
std::vector<std::string_view> familyFields(std::string_view name, const PartialFamily& family) {
    if (family.prefix.empty() || name.substr(0, family.prefix.size()) != family.prefix) return {};
    name.remove_prefix(family.prefix.size());
    if (name.size() < family.hexDigits) return {};
    for (const char c : name.substr(0, family.hexDigits)) {
        if (!lowerHex(c)) return {};
    }
    name.remove_prefix(family.hexDigits);
    std::vector<std::string_view> fields;
    const unsigned required = family.numberFields - std::min(family.optionalFields, family.numberFields);
    for (unsigned field = 0; field < family.numberFields; ++field) {
        if (field > 0 && field >= required && name.empty()) break;
        if (field > 0 || family.dashBeforeFirst) {
            if (name.empty() || name.front() != '-') return {};
            name.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < name.size() && decimal(name[digits])) ++digits;
        if (digits == 0 || digits > maximumFieldDigits) return {};
        fields.push_back(name.substr(0, digits));
        name.remove_prefix(digits);
    }
    if (!name.empty()) return {};
    return fields;
}

// The process id a writer of ours writes: decimal without leading zeros,
// not 0, within pid_t. 0 for anything else.
pid_t writerProcess(std::string_view field) {
    if (field.empty() || field.front() == '0' || field.size() > 10) return 0;
    std::int64_t value = 0;
    for (const char c : field) value = value * 10 + (c - '0');
    return value <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(value) : 0;
}

// Whether a process of that id runs (another user's answers EPERM). A
// zombie answers too: its partials wait until it is reaped.
bool processRuns(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

// Whether some process holds a POSIX record lock (any process but this one:
// F_GETLK does not report the caller's own) or an open file description
// lock (any, this process's POSIX locks included) on any byte of the file.
bool recordLocked(int fd) {
    for (const int command : {F_OFD_GETLK, F_GETLK}) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 0; // to the end, however far it grows
        probe.l_pid = 0;
        if (::fcntl(fd, command, &probe) != 0) {
            // A kernel without open file description locks answers EINVAL
            // and the POSIX probe still asks; any other failure cannot tell.
            if (command == F_OFD_GETLK && errno == EINVAL) continue;
            return true;
        }
        if (probe.l_type != F_UNLCK) return true;
    }
    return false;
}

// Tries to take the writer's lock without waiting: true when nobody held it.
bool flockFree(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool ofThisUserAlone(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// What became of one entry of the listing.
enum class Judged { Kept, Removed, InspectFailed, RemoveFailed };

// Judges the entry name, whose writer's process id is writer, by the rest of
// the sweep's rules and removes it when it is abandoned; error is the errno
// of a failure.
Judged removeIfAbandoned(int directory, const std::string& name, pid_t writer, std::int64_t minimumAge, int& error) {
    if (writer == 0 || (writer != ::getpid() && processRuns(writer))) return Judged::Kept;
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return error == ENOENT ? Judged::Kept : Judged::InspectFailed;
    }
    if (!ofThisUserAlone(named) || unixSeconds() - named.st_mtim.tv_sec < minimumAge) return Judged::Kept;
    // O_NONBLOCK: whatever is at the name by now must not hang the open.
    const FileDescriptor file(openForReading(directory, name, FinalLink::Refuse));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !sameObject(opened, named) || !ofThisUserAlone(opened) ||
        !flockFree(file.get()) || recordLocked(file.get())) {
        return Judged::Kept;
    }
    // Holding the writer's lock, and with the name still on the file that
    // was judged: no writer of ours can own it now, nor take the name while
    // it stands.
    struct stat again {};
    if (::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameObject(opened, again)) {
        return Judged::Kept;
    }
    if (::unlinkat(directory, name.c_str(), 0) == 0) return Judged::Removed;
    error = errno;
    return error == ENOENT ? Judged::Kept : Judged::RemoveFailed;
}

SweepOutcome stopped(SweepOutcome outcome, SweepOutcome::Failure failure, int error) {
    outcome.failure = failure;
    outcome.error = error;
    return outcome;
}

} // namespace

void syncPartial(int fd, const std::string& failure) {
    if (env().syncFile(fd) != 0) throwSystemError(errno, failure);
}

bool renameNoReplace(int fromDirectory, const std::string& from, int toDirectory, const std::string& to,
                     const std::string& failure) {
    if (env().renameNoReplace(fromDirectory, from.c_str(), toDirectory, to.c_str()) == 0) return true;
    const int error = errno;
    if (error == EEXIST) return false;
    throwSystemError(error, failure);
}

void syncFolder(int directory, const std::string& failure) {
    if (env().syncDirectory(directory) == 0) return;
    const int error = errno;
    if (error == EINVAL || error == ENOTSUP) return;
    throwSystemError(error, failure);
}

std::string partialName(const PartialFamily& family, std::string_view hex,
                        std::initializer_list<std::uint64_t> fields) {
    std::string name(family.prefix);
    name.append(hex);
    bool first = true;
    for (const std::uint64_t field : fields) {
        if (!first || family.dashBeforeFirst) name.append(1, '-');
        name.append(std::to_string(field));
        first = false;
    }
    return name;
}

bool partialOfFamily(std::string_view name, const PartialFamily& family) {
    return family.numberFields > 0 && !familyFields(name, family).empty();
}

SweepOutcome removeAbandonedPartials(int directory, const PartialFamily& family) {
    using Failure = SweepOutcome::Failure;
    SweepOutcome outcome;
    if (family.numberFields == 0) return outcome; // no process id to judge by
    const FolderListing listed = listFolder(directory, [&](const char* name) {
        const std::vector<std::string_view> fields = familyFields(name, family);
        if (fields.empty()) return true;
        int error = 0;
        switch (removeIfAbandoned(directory, name, writerProcess(fields.front()), family.minimumAge, error)) {
        case Judged::Kept:
            return true;
        case Judged::Removed:
            ++outcome.removed;
            return true;
        case Judged::InspectFailed:
            outcome = stopped(outcome, Failure::Inspect, error);
            return false;
        case Judged::RemoveFailed:
            outcome = stopped(outcome, Failure::Remove, error);
            return false;
        }
        return true;
    });
    switch (listed.failure) {
    case FolderListing::Failure::None:
        return outcome;
    case FolderListing::Failure::Open:
        return stopped(outcome, Failure::Open, listed.error);
    case FolderListing::Failure::Stream:
        return stopped(outcome, Failure::Stream, listed.error);
    case FolderListing::Failure::Read:
        return stopped(outcome, Failure::List, listed.error);
    case FolderListing::Failure::Close:
        return stopped(outcome, Failure::Close, listed.error);
    }
    return outcome;
}

ExclusivePartial::ExclusivePartial(int directory, const PartialFamily& family, const PartialCreation& creation)
    : directory_(directory) {
    if (creation.sweepFirst) removeAbandonedPartials(directory_, family);
    createFirstFree(family, creation);
}

ExclusivePartial::ExclusivePartial(int directory, std::string name, const PartialFamily& family, int accessMode,
                                   const char* failureMessage)
    : ExclusivePartial(directory, family,
                       PartialCreation{.accessMode = accessMode,
                                       .nameFor = [&name](unsigned) { return name; },
                                       .failure = failureMessage}) {}

void ExclusivePartial::createFirstFree(const PartialFamily& family, const PartialCreation& creation) {
    for (unsigned attempt = 0; attempt < creation.tries; ++attempt) {
        name_ = creation.nameFor(attempt);
        // A name outside the family would be litter no sweep could ever
        // tell from a user's file.
        const std::string_view last = std::string_view(name_).substr(name_.rfind('/') + 1);
        if (!partialOfFamily(last, family)) {
            const std::string name = std::exchange(name_, std::string());
            throw std::logic_error("partial name is not of its family: " + name);
        }
        bool takenAway = false;
        for (int round = 1;; ++round) {
            errno = 0;
            if (create(creation.accessMode, creation.permissions)) return;
            const int error = errno;
            // After a sweep took the file, its removal may still be on the
            // way.
            const bool again = error == 0 || (takenAway && error == EEXIST);
            if (!again || round == createAttempts) {
                name_.clear(); // someone else's file, or nothing at all
                if (error != 0 && error != EEXIST) throwSystemError(error, creation.failure);
                break; // taken: the next name
            }
            takenAway = takenAway || error == 0;
        }
    }
    if (creation.exhausted) throw std::runtime_error(creation.exhausted);
    throwSystemError(EEXIST, creation.failure);
}

// True when the name is created, locked and still ours. False with errno set
// on a failure; false with errno 0 when another writer's sweep took the new
// file for a leftover before it was locked.
bool ExclusivePartial::create(int accessMode, mode_t permissions) {
    file_.reset(
        ::openat(directory_, name_.c_str(), accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!file_) return false;
    if (::fstat(file_.get(), &created_) != 0) {
        const int error = errno;
        // Without its identity the name cannot be told apart from a later
        // writer's file; it was created a moment ago, so remove it by name.
        file_.reset();
        ::unlinkat(directory_, name_.c_str(), 0);
        errno = error;
        return false;
    }
    // A file system that keeps no locks (an error other than "held") cannot
    // tell leftovers either, so nothing sweeps it there: write unlocked.
    const bool held = flockFree(file_.get()) || errno != EWOULDBLOCK;
    struct stat named {};
    if (held && ::fstatat(directory_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(created_, named)) {
        return true;
    }
    // The sweep that holds or removed the file finishes its removal itself.
    file_.reset();
    errno = 0;
    return false;
}

void ExclusivePartial::sync(const std::string& failure) { syncPartial(file_.get(), failure); }

bool ExclusivePartial::installAs(const std::string& finalName, const InstallMessages& messages) {
    if (!renameNoReplace(directory_, name_, directory_, finalName, messages.rename)) return false;
    letGo();
    syncFolder(directory_, messages.folderSync);
    return true;
}

bool ExclusivePartial::install(const std::string& finalName, const std::function<void(int fd)>& verify,
                               const InstallMessages& messages) {
    sync(messages.sync);
    if (verify) verify(file_.get());
    return installAs(finalName, messages);
}

void ExclusivePartial::replaceAs(const std::string& finalName, const InstallMessages& messages) {
    if (::renameat(directory_, name_.c_str(), directory_, finalName.c_str()) != 0) {
        throwSystemError(errno, messages.rename);
    }
    letGo();
    syncFolder(directory_, messages.folderSync);
}

void ExclusivePartial::letGo() {
    name_.clear();
    file_.reset();
}

int ExclusivePartial::remove() noexcept {
    int error = 0;
    if (!name_.empty()) {
        // A name that cannot be looked up may still be the partial.
        struct stat current {};
        if (env().statAt(directory_, name_.c_str(), &current) != 0) {
            if (errno != ENOENT) error = errno;
        } else if (sameObject(current, created_) && ::unlinkat(directory_, name_.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
        }
    }
    letGo();
    return error;
}

void ExclusivePartial::removeAndSyncFolder(const InstallMessages& messages) {
    if (!owned()) return;
    if (const int error = remove()) throwSystemError(error, messages.remove);
    syncFolder(directory_, messages.folderSync);
}

} // namespace tarq::platform
