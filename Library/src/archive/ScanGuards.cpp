/*
 * Tests a stored preflight scan and its source roots for archive work. One function throws unless
 * the scan row is usable and returns its fingerprint, another lists the root paths, and two answer
 * yes or no about the recorded folders and their volume identities. They only read the database
 * and none calls another, so a caller combines the checks it needs.
 */
#include "ArchiveStore.h"

#include "tarq/FileDigest.h"

#include <fcntl.h>
#include <stdexcept>

namespace tarq::archive {
namespace {

struct StoredRoot {
    std::string path;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::string volumeUuid;
};

// The folder is opened first and fstat reads that descriptor, so type, inode and device describe
// one object even if the path is renamed meanwhile. O_NOFOLLOW makes a symbolic link as the last
// path component fail.
bool rootStillMatches(const StoredRoot& root) {
    FileDescriptor descriptor(::open(root.path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) return false;
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if (platform::storedInode(status) != root.inode) return false;
    // With a stored UUID the volume decides and the device number is not compared, since device
    // numbers can change between mounts. A lookup that throws counts as a mismatch.
    if (!root.volumeUuid.empty()) {
        try {
            return observedVolumeUuid(root.path) == root.volumeUuid;
        } catch (...) {
            return false;
        }
    }
    return platform::storedDevice(status) == root.device;
}

} // namespace

std::string requireScan(sqlite3* connection, std::int64_t scanId) {
    Statement statement(connection, "SELECT status, errors, metadata_fingerprint FROM preflight_scans WHERE id=?1");
    statement.bind(1, scanId);
    if (!statement.step()) throw std::runtime_error("unknown TARQ preflight scan");
    const std::string status = statement.columnText(0);
    const std::int64_t errors = statement.columnInt64(1);
    std::string fingerprint = statement.columnText(2);
    if (statement.step()) throw std::runtime_error("duplicate TARQ preflight scan identity");
    // Only the fingerprint's length is tested, not its characters.
    if (status != "complete" || errors != 0 || fingerprint.size() != 64) {
        throw std::runtime_error("archive work requires a complete, error-free preflight with a metadata fingerprint");
    }
    return fingerprint;
}

std::vector<std::string> scanRoots(sqlite3* connection, std::int64_t scanId) {
    Statement statement(connection, "SELECT root_path FROM preflight_roots WHERE scan_id=?1 ORDER BY root_path");
    statement.bind(1, scanId);
    std::vector<std::string> roots;
    while (statement.step()) roots.push_back(statement.columnText(0));
    if (roots.empty()) throw std::runtime_error("preflight scan has no source roots");
    return roots;
}

bool scanRootsAvailable(sqlite3* connection, std::int64_t scanId) {
    std::vector<StoredRoot> roots;
    {
        // Read every row first: no read transaction stays open while the
        // folders and volumes are probed.
        Statement statement(connection,
                            "SELECT root_path, device, inode, volume_uuid FROM preflight_roots WHERE scan_id=?1"
                            " ORDER BY root_path");
        statement.bind(1, scanId);
        while (statement.step()) {
            roots.push_back(
                {statement.columnText(0), statement.columnInt64(1), statement.columnInt64(2), statement.columnText(3)});
        }
    }
    // Without this test a scan with no recorded roots would pass the loop unchecked.
    if (roots.empty()) return false;
    for (const StoredRoot& root : roots) {
        if (!rootStillMatches(root)) return false;
    }
    return true;
}

bool scanHasStableVolumeIdentity(sqlite3* connection, std::int64_t scanId) {
    // SUM over no rows is NULL, hence the COALESCE. Three roots of which two have a UUID give 3
    // and 2, so false; no roots give 0 and 0, also false.
    Statement statement(connection, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN volume_uuid<>'' THEN 1 ELSE 0 END), 0)"
                                    " FROM preflight_roots WHERE scan_id=?1");
    statement.bind(1, scanId);
    if (!statement.step()) return false;
    const std::int64_t roots = statement.columnInt64(0);
    const std::int64_t withIdentity = statement.columnInt64(1);
    while (statement.step()) {
    }
    return roots > 0 && roots == withIdentity;
}

} // namespace tarq::archive
