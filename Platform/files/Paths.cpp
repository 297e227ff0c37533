/*
 * Tidies, joins and compares paths, and tells whether one folder lies in another. The text
 * functions look only at path components, while the identity functions compare device and inode,
 * so links and different spellings of one folder don't mislead them. Containment by identity
 * climbs from an open folder through its parents until a listed folder or the root is met.
 */
#include "platform/files/Paths.h"

#include "platform/files/FileIdentity.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarq::platform {

// "/a/b/" becomes "/a/b". The root also has an empty filename and is its own parent, so
// has_relative_path is what ends the loop there.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
    // A trailing separator is an empty last component.
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

std::string withoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::filesystem::path absoluteNormalPath(const std::filesystem::path& path) {
    // weakly_canonical accepts a path whose last parts don't exist yet, and resolves links in the
    // part that does. Both calls throw when the file system reports an error.
    return withoutTrailingSeparator(std::filesystem::weakly_canonical(std::filesystem::absolute(path)));
}

// Compares whole components, so "/a/b" covers "/a/b/c" but not "/a/bc". Links and ".." are not
// resolved, and an empty root covers every candidate.
bool sameOrDescendantPath(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    while (r != root.end()) {
        if (r->empty()) { // trailing separator
            ++r;
            continue;
        }
        if (c == candidate.end() || *r != *c) return false;
        ++r;
        ++c;
    }
    return true;
}

bool sameOrDescendantLexically(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    return sameOrDescendantPath(root.lexically_normal(), candidate.lexically_normal());
}

std::string joinPath(const std::string& folder, std::string_view name) {
    std::string path;
    joinPath(path, folder, name);
    return path;
}

// Overwrites path but can reuse its memory across calls. The name must not view into path, since
// path is assigned before name is appended.
void joinPath(std::string& path, const std::string& folder, std::string_view name) {
    path.assign(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

namespace {

FolderIdentity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

bool listed(const FolderIdentity& identity, const std::vector<FolderIdentity>& folders) {
    return std::find(folders.begin(), folders.end(), identity) != folders.end();
}

// The folder where path is or would be made: path itself when it is a
// folder, else the nearest text parent that is one.
std::filesystem::path nearestFolder(std::filesystem::path path) {
    for (;;) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return path;
        if (!path.has_relative_path()) return path;
        path = withoutTrailingSeparator(path.parent_path());
    }
}

} // namespace

std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return identityOf(status);
}

// Folders that can't be looked up are left out, so positions in the result need not match those in
// the input.
std::vector<FolderIdentity> folderIdentities(const std::vector<std::string>& folders) {
    std::vector<FolderIdentity> identities;
    for (const std::string& folder : folders) {
        if (const auto identity = folderIdentity(folder)) identities.push_back(*identity);
    }
    return identities;
}

// For /a/b/c and a list holding /a, this checks c, then b, then finds a. The caller keeps
// ownership of directory. A failed lookup on the way up answers false.
bool openFolderSameOrBelowAny(int directory, const std::vector<FolderIdentity>& folders) {
    if (folders.empty()) return false;
    struct stat status {};
    if (::fstat(directory, &status) != 0) return false;
    // Each ".." is looked up from the folder below it, never by text, so the
    // chain is the one the file system holds now; "/" is its own parent.
    FileDescriptor current;
    for (;;) {
        const FolderIdentity identity = identityOf(status);
        if (listed(identity, folders)) return true;
        // O_PATH opens a folder without needing read permission on it. The folder below must stay
        // open until this lookup is done, so current is replaced only afterwards.
        FileDescriptor parent(::openat(current ? current.get() : directory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.get(), &above) != 0) return false;
        if (identityOf(above) == identity) return false;
        current = std::move(parent);
        status = above;
    }
}

bool sameOrBelowAnyFolder(const std::filesystem::path& path, const std::vector<FolderIdentity>& folders) {
    if (folders.empty() || path.empty()) return false;
    // A file, or a path not made yet, is judged by the nearest folder above it that exists.
    const std::filesystem::path folder = nearestFolder(withoutTrailingSeparator(path.lexically_normal()));
    const FileDescriptor open(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return open && openFolderSameOrBelowAny(open.get(), folders);
}

// The climb only goes upwards, so both directions are asked. If one path doesn't exist yet, it can
// still be found inside the other.
bool foldersOverlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::optional<FolderIdentity> first = folderIdentity(a);
    const std::optional<FolderIdentity> second = folderIdentity(b);
    return (second && sameOrBelowAnyFolder(a, {*second})) || (first && sameOrBelowAnyFolder(b, {*first}));
}

} // namespace tarq::platform
