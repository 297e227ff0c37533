#pragma once
// Path normal form shared by every subsystem that stores or compares paths.

#include <filesystem>
#include <string>
#include <string_view>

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

} // namespace tarq::platform
