#include "PreflightPaths.h"
#include "PreflightTables.h"

#include "platform/files/FileIdentity.h"
#include "platform/files/Paths.h"
#include "platform/store/Sqlite.h"
#include "tarq/Preflight.h"

#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace tarq::preflight {
namespace {

const char* const outsideRootsMessage = "preflight output must be outside every immutable source root: ";

// Follows a symbolic link in the last component, dangling or not, the way
// opening the file would. Gives up after as many hops as the kernel allows.
fs::path followFinalLinks(fs::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::is_symlink(status)) return path;
        const fs::path target = fs::read_symlink(path, error);
        if (error) return path;
        const fs::path next = target.is_absolute() ? target : path.parent_path() / target;
        path = normalizedOutputPath(next.string());
    }
    return path;
}

} // namespace

std::string normalizedExistingPath(const std::string& path) {
    try {
        if (path.empty()) throw std::runtime_error("empty path");
        return fs::canonical(fs::absolute(path)).lexically_normal().string();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve preflight path: " + path);
    }
}

fs::path normalizedOutputPath(const std::string& path) {
    fs::path parent;
    fs::path name;
    try {
        const fs::path absolute = platform::withoutTrailingSeparator(fs::absolute(fs::path(path)));
        parent = absolute.parent_path();
        name = absolute.filename();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve output directory: " + fs::path(path).parent_path().string());
    }
    try {
        return (fs::weakly_canonical(parent) / name).lexically_normal();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve output directory: " + parent.string());
    }
}

namespace {

// By text, and by the identity of each folder up the path: a root reached
// through a link or a bind mount at a second path is still the root.
void requireOutside(const fs::path& output, const std::vector<std::string>& roots,
                    const std::vector<platform::FolderIdentity>& identities) {
    for (const std::string& root : roots) {
        if (platform::sameOrDescendantPath(root, output))
            throw std::runtime_error(outsideRootsMessage + output.string());
    }
    if (platform::sameOrBelowAnyFolder(output, identities))
        throw std::runtime_error(outsideRootsMessage + output.string());
}

} // namespace

void requireOutputOutsideRoots(const std::string& outputPath, const std::vector<std::string>& roots) {
    requireOutside(normalizedOutputPath(outputPath), roots, platform::folderIdentities(roots));
}

fs::path requireDatabaseOutsideRoots(const std::string& databasePath, const std::vector<std::string>& roots) {
    const fs::path output = normalizedOutputPath(databasePath);
    const fs::path resolved = followFinalLinks(output);
    const std::vector<platform::FolderIdentity> identities = platform::folderIdentities(roots);
    requireOutside(output, roots, identities);
    requireOutside(resolved, roots, identities);
    return output;
}

void requireOutputNotDatabase(const std::string& outputPath, const std::string& databasePath,
                              const std::string& message) {
    const fs::path output = normalizedOutputPath(outputPath);
    const fs::path outputResolved = followFinalLinks(output);
    std::vector<fs::path> databases;
    try {
        const fs::path database = normalizedOutputPath(databasePath);
        databases = {database, followFinalLinks(database)};
    } catch (const std::exception&) {
        // The database's folder cannot be resolved: compare the name as typed.
        databases = {fs::path(databasePath)};
    }
    struct stat outputStatus {};
    const bool outputExists = ::stat(outputResolved.c_str(), &outputStatus) == 0;
    for (const fs::path& database : databases) {
        for (const char* suffix : {"", platform::logSuffix, platform::sharedMemorySuffix, platform::journalSuffix}) {
            const fs::path name = database.string() + suffix;
            if (output == name || outputResolved == name) throw std::runtime_error(message);
            struct stat status {};
            if (outputExists && ::stat(name.c_str(), &status) == 0 && platform::sameObject(status, outputStatus))
                throw std::runtime_error(message);
        }
    }
}

namespace {

// Opens the database read-only. A WAL database without its "-wal" file holds
// every committed row in the file itself, and is opened immutable, which
// creates no "-wal" and "-shm" beside it (a plain read-only open would, and
// leave them behind). With the log present they exist already.
platform::Database openForRootCheck(const std::string& databasePath, bool immutable) {
    if (immutable) {
        return platform::Database(platform::immutableDatabaseUri(databasePath), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                  platform::storeLockWaits);
    }
    return platform::Database(databasePath, SQLITE_OPEN_READONLY, platform::storeLockWaits);
}

// The stored roots of the scan; empty when they cannot be read.
std::vector<std::string> storedScanRoots(const std::string& path, std::int64_t scanId) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    // SQLite keeps the log beside the file a link leads to.
    std::error_code error;
    std::string databasePath = fs::canonical(fs::absolute(path, error), error).string();
    if (error) databasePath = path;
    const auto logPresent = [&] {
        struct stat log {};
        return ::stat((databasePath + platform::logSuffix).c_str(), &log) == 0;
    };
    const auto read = [&](bool immutable) {
        std::vector<std::string> roots;
        try {
            const platform::Database connection = openForRootCheck(databasePath, immutable);
            if (!platform::tableExists(connection.get(), tables::roots)) return roots;
            platform::Statement statement(connection.get(), std::string("SELECT ") + tables::rootPath + " FROM " +
                                                                tables::roots + " WHERE scan_id=?1");
            statement.bind(1, scanId);
            while (statement.step()) roots.push_back(statement.columnText(0));
        } catch (const std::exception&) {
            roots.clear();
        }
        return roots;
    };
    if (!logPresent()) {
        std::vector<std::string> roots = read(true);
        // A writer that began meanwhile may have moved rows: read again
        // through the log it made.
        if (!logPresent()) return roots;
    }
    return read(false);
}

} // namespace

} // namespace tarq::preflight

namespace tarq {

void requireDatabaseOutsideScanRoots(const std::string& databasePath, std::int64_t scanId) {
    const std::vector<std::string> roots = preflight::storedScanRoots(databasePath, scanId);
    if (!roots.empty()) preflight::requireDatabaseOutsideRoots(databasePath, roots);
}

void requirePreflightDatabaseOutsideRoots(const std::string& databasePath, const std::vector<std::string>& roots) {
    std::vector<std::string> normalized;
    normalized.reserve(roots.size());
    for (const std::string& root : roots) normalized.push_back(preflight::normalizedExistingPath(root));
    preflight::requireDatabaseOutsideRoots(databasePath, normalized);
}

} // namespace tarq
