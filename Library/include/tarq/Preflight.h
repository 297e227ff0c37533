#pragma once
// Archive preflight: read-only, bounded metadata scans of immutable source
// roots into the preflight tables of the catalogue database file, their
// catalogue matches and metadata fingerprint, and the reports over them.
//
// Each call that reads the database opens a connection of its own and closes
// it on return. Every statement of that connection that meets a lock another
// connection holds waits up to 15 s (15000 ms) for it, then throws
// tarq::DatabaseBusyError (tarq/Errors.h) with SQLite's message ("database is
// locked"). In WAL mode, which the catalogue sets, only a write meets another
// writer's lock; reads go on beside it.
//
// The connection keeps the catalogue's rules on the files beside the
// database (tarq/Catalogue.h): it creates "-wal" and "-shm" only for the
// database file's owner, refuses any there that is not the owner's own, and
// after a write copies its commits from the log into the file as it closes,
// as far as no reader still reads an older state.

#include "tarq/Errors.h"
#include "tarq/Export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarq {

// Stored with every preflight entry; the archive pipeline and the foundry
// read it back.
enum class PreflightEntryKind : std::int32_t {
    Other = 0,
    SupportedAudio = 1,
    UnsupportedAudio = 2,
    Session = 3,
    SessionPackage = 4,
    DawAsset = 5,
};

enum class PreflightMatchKind : std::int32_t {
    SameFileIdentity = 0,
    ExactCatalogPath = 1,
    RelativePathAndSize = 2,
    BasenameAndSize = 3,
};

// Display names; any other value is "unknown".
TARQ_EXPORT const char* preflightEntryKindName(PreflightEntryKind kind);
TARQ_EXPORT const char* preflightMatchKindName(PreflightMatchKind kind);

struct PreflightOptions {
    std::uint64_t maximumEntries = 1000000;    // 0: no entry limit
    std::uint64_t maximumDurationMs = 300000;  // steady clock; 0: no time limit
    bool stayOnFilesystem = true;              // prune entries on another device than their root
    bool followSymlinks = false;               // refused when set: links are never followed
    bool includeHidden = false;                // prune nothing, record AppleDouble files
    std::uint64_t maximumSampleNotes = 50;     // notes kept per scan, all categories together
    std::uint64_t maximumMatchesPerKind = 100; // rows stored per match kind; counters count all
};

struct PreflightSummary {
    std::int64_t scanId = 0;
    bool complete = false; // no limit stopped the scan and no error was counted
    std::string status;    // "running", then "complete", "partial" or "failed"
    std::string stopReason;
    std::uint64_t entriesSeen = 0;
    std::uint64_t filesSeen = 0;
    std::uint64_t directoriesSeen = 0;
    std::uint64_t recordedEntries = 0;
    std::uint64_t errors = 0;
    std::uint64_t logicalBytes = 0;
    std::uint64_t allocatedBytes = 0;
    std::uint64_t audioFiles = 0;
    std::uint64_t supportedAudioFiles = 0;
    std::uint64_t unsupportedAudioFiles = 0;
    std::uint64_t audioBytes = 0;
    std::uint64_t sessionFiles = 0;
    std::uint64_t sessionPackages = 0;
    std::uint64_t dawAssets = 0;
    std::uint64_t originalCandidates = 0;
    std::uint64_t reviewCandidates = 0;
    std::uint64_t importedCandidates = 0;
    std::uint64_t symlinksSkipped = 0;
    std::uint64_t hiddenDirectoriesPruned = 0;
    std::uint64_t crossDeviceEntriesPruned = 0;
    std::uint64_t sameIdentityMatches = 0;
    std::uint64_t exactPathMatches = 0;
    std::uint64_t relativeSizeMatches = 0;
    std::uint64_t basenameSizeMatches = 0;
    std::string metadataFingerprint;
};

// One per-extension total of a scan.
struct PreflightAggregate {
    std::string key; // lower-case extension with its dot, or "[none]"
    std::uint64_t count = 0;
    std::uint64_t logicalBytes = 0;
    std::uint64_t allocatedBytes = 0;
};

// One stored match of a scan.
struct PreflightFinding {
    PreflightMatchKind matchKind = PreflightMatchKind::SameFileIdentity;
    std::string candidatePath;
    std::string catalogPath;
    double confidence = 0.0;
    std::string reason;
};

// Scans the roots into one new scan of the database's preflight tables and
// returns its summary (also of a scan stopped by a limit). Never writes under
// a root; a database at or below a root is refused. Throws on refusal and on
// database failures. Each of its writes waits up to 15 s for another
// connection's lock, then throws DatabaseBusyError.
TARQ_EXPORT PreflightSummary preflightDirectories(const std::string& databasePath,
                                                  const std::vector<std::string>& roots,
                                                  const PreflightOptions& options);

// Refuses (throws "preflight output must be outside every immutable source
// root: " + path) a database path that is a root, lies below one, or is a
// symbolic link that leads into one. A root that cannot be resolved throws
// "cannot resolve preflight path: " + root. Touches nothing; the front end
// calls it before it opens the catalogue on that path.
TARQ_EXPORT void requirePreflightDatabaseOutsideRoots(const std::string& databasePath,
                                                      const std::vector<std::string>& roots);

// The same refusal for a database that lies at or below a root of the stored
// scan scanId (moved or copied there after the scan); the archive commands
// call it before anything opens the database for writing. The roots are read
// without creating any file beside the database. A missing or unreadable
// database, or an unknown scan, passes: the operation then reports its own
// error. So does a lock that stops the read, after waiting up to 15 s for it.
TARQ_EXPORT void requireDatabaseOutsideScanRoots(const std::string& databasePath, std::int64_t scanId);

namespace preflight {

// Used by the archive reports too.
// Throws message when output would land on the database or on its "-wal",
// "-shm" or "-journal" file: named as typed, through a symbolic link (on
// either side), or as the same existing file. A report's rename over any of
// them would lose the catalogue.
TARQ_EXPORT void requireOutputNotDatabase(const std::string& outputPath, const std::string& databasePath,
                                          const std::string& message);

} // namespace preflight

// Per-extension totals of a scan, largest logical sum first, equal sums by
// extension; an unknown scan gives an empty list. Read-only: waits up to 15 s
// only for a lock that stops a read.
TARQ_EXPORT std::vector<PreflightAggregate> preflightExtensionSummary(const std::string& databasePath,
                                                                      std::int64_t scanId);

// The stored matches of a scan (only those of kind when given), ordered by
// kind, candidate and catalogue path, after skipping offset rows; at most
// limit rows. Read-only: waits up to 15 s only for a lock that stops a read.
TARQ_EXPORT std::vector<PreflightFinding> preflightFindings(const std::string& databasePath, std::int64_t scanId,
                                                            std::optional<PreflightMatchKind> kind, std::uint64_t limit,
                                                            std::uint64_t offset);

// Writes the scan's inventory (15 tab-separated, escaped columns) to
// outputPath through a temporary sibling and a replacing rename. Refuses an
// output at or below a root of the scan. Read-only on the database: waits up
// to 15 s only for a lock that stops a read.
TARQ_EXPORT void writePreflightTsv(const std::string& databasePath, std::int64_t scanId, const std::string& outputPath);

} // namespace tarq
