#pragma once
// The file steps of a recipe render, each relative to one pinned folder
// descriptor: the names, the free-space reserve, the folder itself, the
// no-replace install and the check of a file already in place.

#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/statvfs.h>

namespace tarq::recipe {

// ASCII letters, digits, "-", "_" and blanks kept, every other byte "_";
// trimmed of blanks, "TARQ Sample" when empty, then at most 120 bytes.
std::string safeName(const std::string& name);

// safeName(displayName) + "__tarq_" + the first 16 digest characters + ".wav".
std::string renderFileName(const std::string& displayName, const std::string& recipeDigest);

// The form of every render partial's name: ".tarq-render-", the whole
// recipe digest, "-" and the process id.
inline constexpr platform::PartialFamily renderPartialFamily{.prefix = ".tarq-render-"};
// The partial name of the recipe's render by that process, by that form.
std::string renderPartialName(const std::string& recipeDigest, std::uint64_t processId);

// Throws "TARQ render would violate the destination free-space reserve"
// unless neededBytes fit in the space available to us and leave at least the
// reserve: a twentieth of the volume, at most 1 GiB.
void requireRenderReserve(const struct statvfs& figures, std::uint64_t neededBytes);

// Creates the missing folders of path (mode 0755) without following any
// symbolic link on the way, and returns the final folder pinned (opened for
// reading); checks that the path still names it. The folders on the way need
// search permission only.
platform::FileDescriptor openRenderDirectory(const std::string& path);

} // namespace tarq::recipe
