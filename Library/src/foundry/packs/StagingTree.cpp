// The staging folder guard, verified document writes and the exact-tree
// proof of a sealed pack.

#include "packs/StagingTree.h"

#include "packs/PackLayout.h"
#include "store/IncomingPartials.h"

#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FolderListing.h"
#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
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

// Every name in the folder, and how the listing went; a failed close of it
// comes after every name was read, and counts for nothing.
platform::FolderListing listNames(int folder, std::vector<std::string>& names) {
    platform::FolderListing listed = platform::listFolder(folder, [&](const char* name) {
        names.emplace_back(name);
        return true;
    });
    if (listed.failure == platform::FolderListing::Failure::Close) listed = {};
    return listed;
}

// Walks one folder through its descriptor, so that a folder swapped for a
// link while the walk runs is refused instead of followed. Every entry is
// judged by its own status; regular files are hashed through the descriptor
// that was checked.
void walkFolder(int folder, const std::filesystem::path& root, const std::string& prefix,
                std::map<std::string, std::string>& found) {
    std::vector<std::string> names;
    const platform::FolderListing listed = listNames(folder, names);
    if (!listed.ok()) cannotTraverse(listed.error);
    for (const std::string& name : names) {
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

// A staging folder left by a killed export: a day without change, so that no
// export still running can own it.
constexpr std::int64_t staleSeconds = 86400;

// The document writer's texts for the install of its partial.
const platform::InstallMessages documentInstallMessages{.sync = "cannot sync TARQ manifest",
                                                        .rename = "cannot install TARQ manifest",
                                                        .folderSync = "cannot sync TARQ manifest folder"};

bool documentName(std::string_view name) {
    for (const std::string_view document : packDocumentNames) {
        if (name == document || IncomingDocument(document).partial(name)) return true;
    }
    return false;
}

// An item file (a safe component and ".wav") or the partial of one.
bool itemName(std::string_view name) {
    if (incomingFilePartial(name)) return true;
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

// Walks one folder of a presumed staging tree. With remove false it only
// checks; with remove true it checks each entry again and removes it (files
// unlinked, folders emptied then removed, so that anything added meanwhile
// stops the removal). False when anything is not what a staging tree holds.
bool sweepStaging(int folder, const std::string& relative, std::int64_t now, bool remove) {
    const StagingFolder rules = stagingRules(relative);
    std::vector<std::string> names;
    if (!listNames(folder, names).ok()) return false;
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
    std::vector<std::string> names;
    if (!listNames(destination, names).ok()) return;
    for (const std::string& name : names) {
        const std::optional<std::int64_t> named = stagingNameTime(name, packId);
        if (!named || now - *named < staleSeconds) continue;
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
    const platform::FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) platform::throwSystemError(errno, "cannot create TARQ manifest partial");
    // The staging folder is fresh: a partial already at the name is no
    // leftover to sweep but a failure.
    const IncomingDocument document(name);
    platform::ExclusivePartial partial(
        folder.get(), document.family(),
        platform::PartialCreation{.accessMode = O_WRONLY,
                                  .sweepFirst = false,
                                  .nameFor = [&](unsigned) { return document.partialName(); },
                                  .failure = "cannot create TARQ manifest partial"});
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t put = ::write(partial.fd(), contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) platform::throwSystemError(put == 0 ? EIO : errno, "cannot write TARQ manifest partial");
        written += static_cast<std::size_t>(put);
    }
    // The name is free in a fresh staging folder; one already there is
    // somebody else's and stays.
    if (!partial.install(name, nullptr, documentInstallMessages))
        platform::throwSystemError(EEXIST, documentInstallMessages.rename);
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
