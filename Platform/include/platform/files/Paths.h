#pragma once
// Path normal form shared by every subsystem that stores or compares paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarq::platform {

// Absolute first, then weakly canonical, then without a trailing empty
// component ("lib/" and "lib" agree). Throws std::filesystem errors only when
// the working directory cannot be read.
std::filesystem::path absoluteNormalPath(const std::filesystem::path& path);

// true when candidate equals root or lies below it (both in normal form).
bool sameOrDescendantPath(const std::filesystem::path& root, const std::filesystem::path& candidate);

// A walk's child path: the folder, one "/" unless it already ends in one, and
// the entry's name. Plain text work, for walks that list names themselves.
std::string joinPath(const std::string& folder, std::string_view name);
// The same into path, whose room is kept from one entry to the next.
void joinPath(std::string& path, const std::string& folder, std::string_view name);

} // namespace tarq::platform
