/*
 * Strict checks shared by the archive's operations: a scalar query must yield a single row that is
 * not negative, a file's status must agree with its stored stamp, and a few errno values are set
 * apart as failures of the volume instead of the file.
 */
#include "ArchiveStore.h"

#include "platform/files/Paths.h"

#include <cerrno>
#include <iterator>
#include <stdexcept>

namespace tarq::archive {

std::uint64_t scalarUnsigned(sqlite3* connection, std::string_view sql, std::int64_t scanId) {
    Statement statement(connection, sql);
    statement.bind(1, scanId);
    if (!statement.step()) throw std::runtime_error("archive scalar query returned no row");
    const std::int64_t value = statement.columnInt64(0);
    if (value < 0) throw std::runtime_error("archive scalar query returned a negative value");
    if (statement.step()) throw std::runtime_error("archive scalar query returned multiple rows");
    return static_cast<std::uint64_t>(value);
}

bool matchesStoredFile(const struct stat& status, const StoredFileStamp& stamp, bool stableVolumeIdentity) {
    // The sign is tested before the cast, which would turn a negative size into a huge one. Access
    // time is left out, since reading the file may change it.
    return S_ISREG(status.st_mode) && status.st_size >= 0 &&
           static_cast<std::uint64_t>(status.st_size) == stamp.logicalBytes &&
           platform::storedInode(status) == stamp.inode && platform::modificationTimeNs(status) == stamp.modifiedNs &&
           platform::changeTimeNs(status) == stamp.changedNs &&
           (stableVolumeIdentity || platform::storedDevice(status) == stamp.device);
}

bool sourceVolumeError(int errorNumber) {
    return errorNumber == EIO || errorNumber == ENXIO || errorNumber == ENODEV || errorNumber == ESTALE;
}

} // namespace tarq::archive
