#include "platform/files/ExclusivePartial.h"

#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq::platform {
namespace {

// A writer that finds its new partial taken away (see create) starts again;
// each round needs another writer's sweep to meet it in a window of a few
// system calls, so three rounds are plenty.
constexpr int createAttempts = 3;

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// family, at least one byte, "-", and a process id.
bool partialOfFamily(std::string_view name, std::string_view family) {
    if (family.empty() || name.substr(0, family.size()) != family) return false;
    const std::string_view rest = name.substr(family.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    const std::string_view pid = rest.substr(dash + 1);
    return !pid.empty() && pid.size() <= 20 && pid.find_first_not_of("0123456789") == std::string_view::npos;
}

// Tries to take the writer's lock without waiting: true when nobody held it.
bool lockFree(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void removeIfAbandoned(int directory, const std::string& name) {
    // O_NONBLOCK: whatever is at the name must not hang the open.
    const FileDescriptor file(openForReading(directory, name, FinalLink::Refuse));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_uid != ::geteuid() || !lockFree(file.get())) {
        return;
    }
    // Holding the lock, and with the name still on the file that was
    // judged: no writer can own it now, nor take the name while it stands.
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(opened, named)) {
        ::unlinkat(directory, name.c_str(), 0);
    }
}

std::vector<std::string> familyNames(int directory, std::string_view family) {
    std::vector<std::string> names;
    // A descriptor of its own, so that the listing moves no shared offset.
    const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return names;
    DIR* stream = ::fdopendir(listed);
    if (!stream) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        if (partialOfFamily(entry->d_name, family)) names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    return names;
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

void removeAbandonedPartials(int directory, std::string_view family) {
    for (const std::string& name : familyNames(directory, family)) removeIfAbandoned(directory, name);
}

ExclusivePartial::ExclusivePartial(int directory, std::string name, std::string_view family, int accessMode,
                                   const char* failureMessage)
    : directory_(directory), name_(std::move(name)) {
    removeAbandonedPartials(directory_, family);
    bool takenAway = false;
    for (int attempt = 1;; ++attempt) {
        errno = 0;
        if (create(accessMode)) return;
        const int error = errno;
        // After a sweep took the file, its removal may still be on the way.
        const bool again = error == 0 || (takenAway && error == EEXIST);
        if (!again || attempt == createAttempts) {
            name_.clear(); // someone else's file, or nothing at all
            throwSystemError(error != 0 ? error : EEXIST, failureMessage);
        }
        takenAway = takenAway || error == 0;
        removeIfAbandoned(directory_, name_);
    }
}

// True when the name is created, locked and still ours. False with errno set
// on a failure; false with errno 0 when another writer's sweep took the new
// file for a leftover before it was locked.
bool ExclusivePartial::create(int accessMode) {
    file_.reset(::openat(directory_, name_.c_str(), accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    const bool held = lockFree(file_.get()) || errno != EWOULDBLOCK;
    struct stat named {};
    if (held && ::fstatat(directory_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(created_, named)) {
        return true;
    }
    // The sweep that holds or removed the file finishes its removal itself.
    file_.reset();
    errno = 0;
    return false;
}

bool ExclusivePartial::install(const std::string& finalName, const std::function<void(int fd)>& verify,
                               const InstallMessages& messages) {
    syncPartial(file_.get(), messages.sync);
    if (verify) verify(file_.get());
    if (!renameNoReplace(directory_, name_, directory_, finalName, messages.rename)) return false;
    forget();
    syncFolder(directory_, messages.folderSync);
    return true;
}

void ExclusivePartial::forget() {
    name_.clear();
    file_.reset();
}

void ExclusivePartial::remove() {
    if (!name_.empty()) {
        struct stat current {};
        if (::fstatat(directory_, name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(current, created_)) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
        name_.clear();
    }
    file_.reset();
}

} // namespace tarq::platform
