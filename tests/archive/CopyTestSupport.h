#pragma once
// Fixtures for the planning, report, destination and copy tests: temporary
// trees, files of known bytes, the sha256sum oracle, a read-only look into
// the database, an unprivileged child, and a scan that went through the real
// preflight, enrichment and hashing steps.

#include "platform/store/Sqlite.h"
#include "support/TestSupport.h"
#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

inline std::string sha256sumText(const std::string& text, const fs::path& scratch) {
    writeFile(scratch, text);
    return sha256sum(scratch);
}

// An empty catalogue database file, the way the front end leaves it before an
// archive command (the archive steps never create the file).
inline void createDatabaseFile(const fs::path& database) {
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL;");
}

// A finished scan of roots: preflight, enrichment and all-audio hashing, as
// the front end runs them.
inline std::int64_t preparedScan(const fs::path& database, const std::vector<std::string>& roots) {
    if (!fs::exists(database)) createDatabaseFile(database);
    const tarq::PreflightSummary scan = tarq::preflightDirectories(database.string(), roots, {});
    if (!scan.complete) throw std::runtime_error("fixture scan is not complete: " + scan.stopReason);
    tarq::enrichArchiveScan(database.string(), scan.scanId);
    tarq::ArchiveHashOptions options;
    options.duplicateSizesOnly = false;
    const tarq::ArchiveHashSummary hashed = tarq::hashArchiveAudio(database.string(), scan.scanId, options);
    if (!hashed.complete) throw std::runtime_error("fixture hashing is not complete: " + hashed.stopReason);
    return scan.scanId;
}

// Sets a file's modification time to now - ageSeconds.
inline void ageFile(const fs::path& path, std::int64_t ageSeconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= ageSeconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// A small archive with duplicates across lanes, one labelled project, an
// unlinked file and an empty one, scanned, enriched and hashed:
//   A: Dravik Beat/Audio Files/kick.wav (Original, project "Dravik Beat",
//      label "Dravik"), Loose/Bounces/kick copy.wav (Original),
//      Splice/pack/kick.wav (Imported)
//   B: Takes/Bounces/take.final.wav (Original, no project)
//   C: Misc/thing.wav (Review)
//   D: Dravik Beat/Audio Files/snare.wav (Original, in the project)
//   Misc/empty.wav has no bytes and is never planned.
struct ArchiveFixture {
    TempDir temp;
    fs::path database = temp / "db/catalogue.sqlite";
    fs::path archive = temp / "Archive";
    fs::path library = temp / "Library";
    std::int64_t scanId = 0;
    std::string contentA = patternBytes(3000, 11);
    std::string contentB = patternBytes(2500, 12);
    std::string contentC = patternBytes(1200, 13);
    std::string contentD = patternBytes(800, 14);

    ArchiveFixture() {
        fs::create_directories(database.parent_path());
        writeFile(archive / "Dravik Beat/Beat.als", "not parsed by planning");
        writeFile(archive / "Dravik Beat/Audio Files/kick.wav", contentA);
        writeFile(archive / "Dravik Beat/Audio Files/snare.wav", contentD);
        writeFile(archive / "Loose/Bounces/kick copy.wav", contentA);
        writeFile(archive / "Splice/pack/kick.wav", contentA);
        writeFile(archive / "Takes/Bounces/take.final.wav", contentB);
        writeFile(archive / "Misc/thing.wav", contentC);
        writeFile(archive / "Misc/empty.wav", "");
    }

    void prepare() { scanId = preparedScan(database, {archive.string()}); }
    std::string db() const { return database.string(); }
    // The archive root as the scan stored it (canonical).
    std::string root() const { return fs::canonical(archive).string(); }
    std::string digestOf(const std::string& bytes) const { return sha256sumText(bytes, temp / "scratch.bin"); }
};

} // namespace tarq::test
