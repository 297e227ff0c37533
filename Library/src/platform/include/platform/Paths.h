#pragma once
// Path normal form shared by every subsystem that stores or compares paths.

#include <filesystem>
#include <string>

namespace tarq::platform {

// Absolute first, then weakly canonical, then without a trailing empty
// component ("lib/" and "lib" agree). Throws std::filesystem errors only when
// the working directory cannot be read.
std::filesystem::path absoluteNormalPath(const std::filesystem::path& path);

// true when candidate equals root or lies below it (both in normal form).
bool sameOrDescendantPath(const std::filesystem::path& root, const std::filesystem::path& candidate);

} // namespace tarq::platform
