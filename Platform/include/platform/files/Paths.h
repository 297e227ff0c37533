#pragma once
// Path normal form shared by every subsystem that stores or compares paths.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarq::platform {

// The path without its trailing separators: "lib/" and "lib" name one
// folder (and an lstat of "link/" would follow the link). "/" stays "/";
// nothing is looked up on disk.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path);
// The same rule on text.
std::string withoutTrailingSeparator(std::string path);

// Absolute first, then weakly canonical, then without a trailing separator.
// Throws std::filesystem errors only when the working directory cannot be
// read.
std::filesystem::path absoluteNormalPath(const std::filesystem::path& path);

// "Same or below", always root first: true when candidate equals root or
// lies below it, compared by whole components ("/a/bc" is not below "/a/b"),
// a trailing separator on either side ignored, an empty root holding
// everything. Both are taken as they are, so give them in one form (say
// absoluteNormalPath); nothing is looked up on disk.
bool sameOrDescendantPath(const std::filesystem::path& root, const std::filesystem::path& candidate);
// The same after lexical normalisation of both ("/a/x/../b/c" lies below
// "/a/b"), for paths that may hold "." or ".." components.
bool sameOrDescendantLexically(const std::filesystem::path& root, const std::filesystem::path& candidate);

// A walk's child path: the folder, one "/" unless it already ends in one, and
// the entry's name. Plain text work, for walks that list names themselves.
std::string joinPath(const std::string& folder, std::string_view name);
// The same into path, whose room is kept from one entry to the next.
void joinPath(std::string& path, const std::string& folder, std::string_view name);

// A folder as the file system knows it: its device and inode. Every name of
// it, a link to it or a bind mount of it at a second path, has this identity.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the folder that path names, links followed; nullopt when
// it cannot be examined or is not a folder.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path);

// The identities of those of the folders that can be examined now.
std::vector<FolderIdentity> folderIdentities(const std::vector<std::string>& folders);

// "Same or below" by identity, for the rules that keep a write out of a
// folder: true when the folder where path is or would be made, or any folder
// above it, is one of folders. The folder where path would be made is path
// itself when it is a folder (links followed, as an open would), else the
// deepest folder of its text parents that exists; the folders above it are
// those ".." leads to, one after the other, up to the file system's root, so
// a link on the way or a bind mount counts as the folder it shows. Give path
// absolute. Nothing is created; false for an empty list.
bool sameOrBelowAnyFolder(const std::filesystem::path& path, const std::vector<FolderIdentity>& folders);

// The same for a folder the caller holds open at directory (an O_PATH
// descriptor will do).
bool openFolderSameOrBelowAny(int directory, const std::vector<FolderIdentity>& folders);

// Whether either of two paths is, or lies below, the folder the other names,
// by identity as sameOrBelowAnyFolder judges it: for the rules that keep two
// trees disjoint. A path that names no folder now contains nothing.
bool foldersOverlap(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tarq::platform
