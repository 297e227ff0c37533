#pragma once
// The files that stand beside a store (its log, journal, shared-memory index
// and run lock) are applied to it or trusted by whoever opens it, and a
// shared folder lets any user put a file under their names. So a file is
// taken as the store's own only when it is a regular file with one link,
// owned by the store file's owner, checked on the descriptor opened.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tarq::platform {

// What the refusal of a side file says first; the rest names the file, what
// it is and who owns it.
inline constexpr const char* foreignSideFileMessage = "refusing a file beside the store that is not its own: ";

// "" when the open descriptor fd (of the file at path) is a regular file
// with one link owned by owner; else the refusal, foreignSideFileMessage +
// path + what is wrong ("is owned by user 65534, not by the store file's
// owner 65533"). A failed fstat is a refusal too. status receives the file's
// status when it could be read.
std::string foreignSideFile(int fd, const std::string& path, uid_t owner, struct stat& status);

// The refusal of a side file at path owned by user found, not by owner.
std::string notTheOwnersSideFile(const std::string& path, uid_t found, uid_t owner);

// Gives the side file the store file's permission bits (storeMode & 0777)
// when they differ and this process may change them (it owns the file or
// is root), so that whoever may write the store may write beside it. A
// failure leaves the mode as it was.
void followStoreMode(int fd, const struct stat& status, mode_t storeMode) noexcept;

} // namespace tarq::platform
