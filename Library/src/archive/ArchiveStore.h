#pragma once
// The store routines and scan guards every archive operation shares: the
// open flags and failure text of its connections, small query helpers, the archive schema
// with its migrations, and the checks that a preflight scan is finished and
// that its roots are still the directories it saw.

#include "platform/files/FileIdentity.h"
#include "platform/store/Sqlite.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tarq::archive {

using platform::Database;
using platform::FileDescriptor;
using platform::Statement;

// The writers open read-write, the reports read-only; neither creates the
// file. Both wait as platform::storeLockWaits says for another connection's lock.
inline constexpr int writerFlags = SQLITE_OPEN_READWRITE;
inline constexpr int readerFlags = SQLITE_OPEN_READONLY;

// What an archive statement or transaction throws when SQLite gave no text.
inline constexpr const char* storeFailure = "SQLite archive operation failed";

// Column 0 of the only row of sql with the scan id bound to ?1; refuses no
// row, a negative value and a second row.
std::uint64_t scalarUnsigned(sqlite3* connection, std::string_view sql, std::int64_t scanId);

// What the scan and the hashing recorded of one source file.
struct StoredFileStamp {
    std::uint64_t logicalBytes = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};

// Whether status is still the recorded file: a regular file of the same
// size, inode, modification and change time, and of the same device unless
// the scan's roots carry a stable volume identity (the device number may
// change between mounts).
bool matchesStoredFile(const struct stat& status, const StoredFileStamp& stamp, bool stableVolumeIdentity);

// EIO, ENXIO, ENODEV and ESTALE: the source volume itself went away.
bool sourceVolumeError(int errorNumber);

// Creates the seven archive tables and brings older ones up to date. Only
// the writers call it, after requireScan.
void createArchiveSchema(sqlite3* connection);

inline constexpr const char* rootUnavailableMessage =
    "immutable source root is unavailable or no longer matches the preflight scan";

// The scan's metadata fingerprint, or a refusal unless the scan is
// "complete", error-free and fingerprinted.
std::string requireScan(sqlite3* connection, std::int64_t scanId);

// Root paths of the scan in path order; none is refused.
std::vector<std::string> scanRoots(sqlite3* connection, std::int64_t scanId);

// Whether every root is still the directory the scan saw: same inode, and the
// same volume identity where one was recorded, else the same device number.
// false for a scan without roots; throws only for database failures.
bool scanRootsAvailable(sqlite3* connection, std::int64_t scanId);

// true when the scan has roots and every one carries a volume identity; the
// live-file checks then compare no device numbers.
bool scanHasStableVolumeIdentity(sqlite3* connection, std::int64_t scanId);

} // namespace tarq::archive
