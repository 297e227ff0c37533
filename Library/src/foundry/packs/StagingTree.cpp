// The staging folder guard, verified document writes and the exact-tree
// proof of a sealed pack.

#include "packs/StagingTree.h"

#include "packs/PackLayout.h"

#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/os/SystemError.h"
#include "platform/text/Text.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq::foundry {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void unsafeEntry() { throw std::runtime_error("TARQ pack tree contains an unsafe entry"); }

[[noreturn]] void cannotTraverse(int error) {
    throw std::runtime_error(std::string("cannot traverse TARQ pack tree: ") + std::strerror(error));
}

struct DirectoryStream {
    DIR* stream = nullptr;
    ~DirectoryStream() {
        if (stream) ::closedir(stream);
    }
};

// Walks one folder through its descriptor, so that a folder swapped for a
// link while the walk runs is refused instead of followed. Every entry is
// judged by its own status; regular files are hashed through the descriptor
// that was checked.
void walkFolder(int folder, const std::filesystem::path& root, const std::string& prefix,
                std::map<std::string, std::string>& found) {
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) cannotTraverse(errno);
    DirectoryStream listing;
    listing.stream = ::fdopendir(listed);
    if (!listing.stream) {
        const int error = errno;
        ::close(listed);
        cannotTraverse(error);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.stream);
        if (!entry) {
            if (errno != 0) cannotTraverse(errno);
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) unsafeEntry();
        const std::string relative = prefix + name;
        if (S_ISDIR(status.st_mode)) {
            const platform::FileDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                if (errno == ELOOP || errno == ENOTDIR) unsafeEntry();
                cannotTraverse(errno);
            }
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0 || !platform::sameObject(opened, status)) {
                unsafeEntry();
            }
            walkFolder(child.get(), root, relative + "/", found);
            continue;
        }
        if (!S_ISREG(status.st_mode)) unsafeEntry();
        if (relative.empty() || relative.rfind("../", 0) == 0) {
            throw std::runtime_error("TARQ pack tree escaped its root");
        }
        // Opened as the digest opens a path, whose errors pass through; the
        // open never blocks, so a FIFO swapped in after the status was read
        // fails the identity test instead.
        const platform::FileDescriptor file(openFileForHashing(folder, name, (root / relative).string()));
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !platform::sameFileMetadata(status, opened)) unsafeEntry();
        found[relative] = sha256FileDescriptor(file.get(), std::numeric_limits<std::uint64_t>::max());
    }
}

// What a partial's name adds to the name it is installed as (documents) or
// begins with (item audio).
constexpr std::string_view partialMarker = ".tarq-incoming-";

// A staging folder left by a killed export: a day without change, so that no
// export still running can own it.
constexpr std::int64_t staleSeconds = 86400;

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<pid>-<time>" after the pack's own prefix; the time when it matches.
bool stagingSuffix(std::string_view rest, std::int64_t& time) {
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash))) return false;
    const std::string_view seconds = rest.substr(dash + 1);
    if (!allDigits(seconds) || seconds.size() > 18) return false;
    time = static_cast<std::int64_t>(*platform::parseDecimal(seconds));
    return true;
}

bool incomingSuffix(std::string_view rest) {
    return rest.substr(0, partialMarker.size()) == partialMarker && allDigits(rest.substr(partialMarker.size()));
}

bool documentName(std::string_view name) {
    for (const std::string_view document : packDocumentNames) {
        if (name == document) return true;
        if (name.substr(0, document.size()) == document && incomingSuffix(name.substr(document.size()))) return true;
    }
    return false;
}

// An item file (a safe component and ".wav") or the partial of one.
bool itemName(std::string_view name) {
    if (name.substr(0, partialMarker.size()) == partialMarker) {
        const std::string_view rest = name.substr(partialMarker.size());
        return rest.size() > 65 && rest[64] == '-' &&
               rest.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
               allDigits(rest.substr(65));
    }
    // A stem of at least one byte.
    if (name.size() <= itemExtension.size() || name.size() > itemNameLimit || !name.ends_with(itemExtension)) {
        return false;
    }
    for (const char c : name.substr(0, name.size() - itemExtension.size())) {
        if (!safeNameByte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// What a folder of a staging tree may hold: sub-folders by name, and whether
// its files are documents or items.
enum class Holds { Folders, Documents, Items };

struct StagingFolder {
    Holds holds;
    std::vector<std::string_view> folders;
};

// From the pack's layout: the root holds the documentation folder and the
// first folder of every category, a category holds items, and a folder above
// categories holds their next folders.
StagingFolder stagingRules(std::string_view relative) {
    if (relative == documentationFolder) return {Holds::Documents, {}};
    StagingFolder rules{Holds::Folders, {}};
    if (relative.empty()) rules.folders.push_back(documentationFolder);
    for (const std::string_view category : packCategories()) {
        if (category == relative) return {Holds::Items, {}};
        std::string_view below = category;
        if (!relative.empty()) {
            if (category.size() <= relative.size() || !category.starts_with(relative) ||
                category[relative.size()] != '/') {
                continue;
            }
            below = category.substr(relative.size() + 1);
        }
        below = below.substr(0, below.find('/'));
        if (std::find(rules.folders.begin(), rules.folders.end(), below) == rules.folders.end()) {
            rules.folders.push_back(below);
        }
    }
    return rules;
}

bool oldAndOurs(const struct stat& status, std::int64_t now) {
    return status.st_uid == ::geteuid() && now - static_cast<std::int64_t>(status.st_mtim.tv_sec) >= staleSeconds;
}

std::vector<std::string> listNames(int folder) {
    std::vector<std::string> names;
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) throw std::runtime_error("cannot list a TARQ staging folder");
    DirectoryStream listing;
    listing.stream = ::fdopendir(listed);
    if (!listing.stream) {
        ::close(listed);
        throw std::runtime_error("cannot list a TARQ staging folder");
    }
    ::rewinddir(listing.stream);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.stream);
        if (!entry) {
            if (errno != 0) throw std::runtime_error("cannot list a TARQ staging folder");
            return names;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
}

// Walks one folder of a presumed staging tree. With remove false it only
// checks; with remove true it checks each entry again and removes it (files
// unlinked, folders emptied then removed, so that anything added meanwhile
// stops the removal). False when anything is not what a staging tree holds.
bool sweepStaging(int folder, const std::string& relative, std::int64_t now, bool remove) {
    const StagingFolder rules = stagingRules(relative);
    std::vector<std::string> names;
    try {
        names = listNames(folder);
    } catch (const std::exception&) {
        return false;
    }
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !oldAndOurs(status, now)) {
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            if (std::find(rules.folders.begin(), rules.folders.end(), name) == rules.folders.end()) return false;
            const platform::FileDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!child || ::fstat(child.get(), &opened) != 0 || !platform::sameObject(opened, status)) {
                return false;
            }
            if (!sweepStaging(child.get(), relative.empty() ? name : relative + "/" + name, now, remove)) return false;
            if (remove && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return false;
            continue;
        }
        const bool named =
            rules.holds == Holds::Documents ? documentName(name) : rules.holds == Holds::Items && itemName(name);
        if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || !named) return false;
        if (remove && ::unlinkat(folder, name.c_str(), 0) != 0) return false;
    }
    return true;
}

} // namespace

void removeStaleStagingTrees(int destination, const std::string& packId, std::int64_t now) {
    const std::string prefix = stagingNamePrefix(packId);
    std::vector<std::string> names;
    try {
        names = listNames(destination);
    } catch (const std::exception&) {
        return;
    }
    for (const std::string& name : names) {
        std::int64_t named = 0;
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !stagingSuffix(std::string_view(name).substr(prefix.size()), named) || now - named < staleSeconds) {
            continue;
        }
        struct stat status {};
        if (::fstatat(destination, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            !oldAndOurs(status, now)) {
            continue;
        }
        const platform::FileDescriptor folder(
            ::openat(destination, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder || ::fstat(folder.get(), &opened) != 0 || !platform::sameObject(opened, status)) {
            continue;
        }
        // The whole tree is proved before the first entry goes.
        if (!sweepStaging(folder.get(), "", now, false)) continue;
        if (sweepStaging(folder.get(), "", now, true)) ::unlinkat(destination, name.c_str(), AT_REMOVEDIR);
    }
}

TemporaryTree::~TemporaryTree() {
    if (!active) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void writeTextFileVerified(const fs::path& target, const std::string& contents) {
    const std::string name = target.filename().string();
    const std::string partial = name + std::string(partialMarker) + std::to_string(::getpid());
    const platform::FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) platform::throwSystemError(errno, "cannot create TARQ manifest partial");
    platform::FileDescriptor file(
        ::openat(folder.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) platform::throwSystemError(errno, "cannot create TARQ manifest partial");
    const auto dropPartial = [&] {
        file.reset();
        ::unlinkat(folder.get(), partial.c_str(), 0);
    };
    try {
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t put = ::write(file.get(), contents.data() + written, contents.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) platform::throwSystemError(put == 0 ? EIO : errno, "cannot write TARQ manifest partial");
            written += static_cast<std::size_t>(put);
        }
        platform::syncPartial(file.get(), "cannot sync TARQ manifest");
        // The staging folder is fresh, so the name is free; one already
        // there is somebody else's and stays.
        if (!platform::renameNoReplace(folder.get(), partial, folder.get(), name, "cannot install TARQ manifest"))
            platform::throwSystemError(EEXIST, "cannot install TARQ manifest");
    } catch (...) {
        dropPartial();
        throw;
    }
    file.reset();
    platform::syncFolder(folder.get(), "cannot sync TARQ manifest folder");
    if (sha256File(target.string()) != sha256Text(contents)) {
        throw std::runtime_error("TARQ manifest verification failed");
    }
}

void verifyExactTree(const fs::path& root, const std::map<std::string, std::string>& expected) {
    // The root itself may be reached through a link; nothing below it may. A
    // folder that is there but cannot be opened fails as the walk's start.
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw std::runtime_error("TARQ pack tree is unavailable");
    }
    const platform::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) cannotTraverse(errno);
    std::map<std::string, std::string> found;
    walkFolder(folder.get(), root, "", found);
    if (found != expected) throw std::runtime_error("TARQ pack tree does not match its exact sealed file set");
}

} // namespace tarq::foundry
