#pragma once
// Archive pipeline over one finished preflight scan of the catalogue
// database file: project enrichment, bounded hashing, planning, reports,
// verified copying and the archive-import fingerprint. Every operation opens
// its own connection on an existing database file and closes it on return;
// refusals and database failures throw std::runtime_error.
//
// Every statement of that connection that meets a lock another connection
// holds waits up to 15 s (15000 ms) for it, then throws
// tarq::DatabaseBusyError (tarq/Errors.h) with SQLite's message ("database is
// locked"): a call that writes may so wait at each of its writes. In WAL
// mode, which the catalogue sets, only a write meets another writer's lock;
// reads go on beside it.
//
// The connection keeps the catalogue's rules on the files beside the
// database (tarq/Catalogue.h): it creates "-wal" and "-shm" only for the
// database file's owner, refuses any there that is not the owner's own, and
// after a write copies its commits from the log into the file as it closes,
// as far as no reader still reads an older state.

#include "tarq/Errors.h"
#include "tarq/Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

// ---- Project enrichment ----------------------------------------------------

struct ArchiveEnrichmentSummary {
    std::int64_t scanId = 0;
    std::uint64_t reclassified = 0;       // audio entries re-assessed and written back
    std::uint64_t projects = 0;           // archive_projects rows of the scan after the run
    std::uint64_t sessionsAssociated = 0; // archive_project_sessions rows of the scan
    std::uint64_t audioAssociated = 0;    // archive_project_audio rows of the scan
    std::uint64_t priorityProjects = 0;   // projects with a non-empty priority label
};

// One enriched project of a scan as the listing returns it.
struct ArchiveProject {
    std::string projectPath; // as SampleFoundry::importArchiveProject takes it
    std::string projectName;
    std::string priorityLabel; // '' when none
    double confidence = 0.0;
    std::string reason;
    std::uint64_t sessionCount = 0;
    std::uint64_t audioCount = 0; // linked supported audio with a positive size
};

// Groups the scan's DAW sessions and audio into projects with priority labels
// and writes the re-assessed provenance back into the preflight rows, all in
// one transaction. Each of its writes (the schema's upkeep, then that
// transaction) waits up to 15 s for another connection's lock, then throws
// DatabaseBusyError.
TARQ_EXPORT ArchiveEnrichmentSummary enrichArchiveScan(const std::string& databasePath, std::int64_t scanId);

// The enriched projects of a scan, labelled ones first (labels in descending
// byte order), then by name and path. Read-only: waits up to 15 s only for a
// lock that stops a read. Throws "archive scan has not been enriched into
// session projects" when no enrichment ever ran.
TARQ_EXPORT std::vector<ArchiveProject> archiveProjects(const std::string& databasePath, std::int64_t scanId);

// ---- Audio hashing ---------------------------------------------------------

struct ArchiveHashOptions {
    bool duplicateSizesOnly = true;      // only audio whose size occurs at least twice
    bool projectAudioOnly = false;       // only supported audio linked to an enriched project
    std::uint64_t maximumFiles = 0;      // 0: no limit
    std::uint64_t maximumBytes = 0;      // 0: no limit
    std::uint64_t maximumDurationMs = 0; // 0: no limit
};

struct ArchiveHashSummary {
    std::int64_t scanId = 0;
    std::int64_t runId = 0; // archive_hash_runs id
    bool complete = false;  // remainingFiles and errors both 0
    std::string status;     // "complete" or "partial" on return
    std::string stopReason;
    std::uint64_t candidateFiles = 0;
    std::uint64_t alreadyHashed = 0;
    std::uint64_t filesHashed = 0;
    std::uint64_t bytesHashed = 0;
    std::uint64_t errors = 0;
    std::uint64_t remainingFiles = 0;
    std::uint64_t duplicateGroups = 0;
    std::uint64_t duplicateFiles = 0;
    std::uint64_t redundantBytes = 0;
};

// One resumable, bounded hashing run over the scan's audio. A failure while
// writing results marks the run "failed" with "hash inventory database write
// failed" before the exception goes on. Each of its writes waits up to 15 s
// for another connection's lock, then throws DatabaseBusyError.
TARQ_EXPORT ArchiveHashSummary hashArchiveAudio(const std::string& databasePath, std::int64_t scanId,
                                                const ArchiveHashOptions& options);

// ---- Archive import fingerprint --------------------------------------------

// 64 lower-case hex characters over the scan fingerprint, the verified project
// audio, the project sessions and the Logic Pro alternatives' MetaData.plist
// identities. Read-only and query-only: waits up to 15 s only for a lock that
// stops a read. Touches files only with lstat and directory listings.
TARQ_EXPORT std::string archiveImportFingerprint(const std::string& databasePath, std::int64_t scanId);

// ---- Library planning, reports and verified copy ---------------------------

struct ArchivePlanSummary {
    std::int64_t scanId = 0;
    std::uint64_t uniqueFiles = 0;  // plan rows written, one per distinct content
    std::uint64_t plannedBytes = 0; // sum of their sizes
    std::uint64_t originalFiles = 0;
    std::uint64_t originalBytes = 0;
    std::uint64_t reviewFiles = 0;
    std::uint64_t reviewBytes = 0;
    std::uint64_t importedFiles = 0;
    std::uint64_t importedBytes = 0;
    std::uint64_t duplicateFilesSkipped = 0; // copies left out: sum of (copies - 1)
    std::uint64_t redundantBytesSkipped = 0; // sum of (copies - 1) x size
};

// Replaces the plan of (scan, normalised destination root) in one
// transaction: one row per distinct content (equal digest and size) with the
// copy to keep and its place under Media/lane/priority/project. Requires a
// current digest for every audio file of the scan; the destination root need
// not exist and must be disjoint from every scanned root. On failure the
// previous plan stays. Each of its writes waits up to 15 s for another
// connection's lock, then throws DatabaseBusyError.
TARQ_EXPORT ArchivePlanSummary planArchiveLibrary(const std::string& databasePath, std::int64_t scanId,
                                                  const std::string& destinationRoot);

// Duplicate report: every copy of every content found more than once, ten
// tab-separated columns after a fixed header. Read-only on the database; the
// report replaces outputPath by a rename and is refused inside a scanned root
// or on the database file itself. Waits up to 15 s only for a lock that stops
// a read.
TARQ_EXPORT void writeArchiveDedupTsv(const std::string& databasePath, std::int64_t scanId,
                                      const std::string& outputPath);

// Copy-plan report: the stored plan of (scan, destination root) after
// re-checking every row, twelve columns. Refuses an empty plan. Read-only on
// the database: waits up to 15 s only for a lock that stops a read.
TARQ_EXPORT void writeArchiveCopyPlanTsv(const std::string& databasePath, std::int64_t scanId,
                                         const std::string& destinationRoot, const std::string& reportPath);

struct ArchiveCopyOptions {
    std::uint64_t maximumFiles = 0;      // files copied plus rows failed in this run; 0: no limit
    std::uint64_t maximumBytes = 0;      // bytes copied in this run; 0: no limit
    std::uint64_t maximumDurationMs = 0; // from the start of copying; 0: no limit
};

struct ArchiveCopySummary {
    std::int64_t scanId = 0;
    bool complete = false;  // remaining and errors both 0
    std::string status;     // "complete" or "partial" on return
    std::string stopReason; // a limit, "copy errors require review", "copy-plan files remain" or empty
    std::uint64_t planned = 0;
    std::uint64_t copied = 0;
    std::uint64_t copiedBytes = 0;
    std::uint64_t verifiedExisting = 0; // found correct, or adopted after appearing, in this run
    std::uint64_t errors = 0;           // rows recorded "error" in this run
    std::uint64_t remaining = 0;        // plan rows without a matching verified result
};

// Carries out the stored plan of (scan, destination root): re-checks every
// row's fingerprint, verifies every destination, keeps the free-space
// headroom, then copies the missing files through exclusive partial files,
// verified by SHA-256 and installed without replacing anything. One result
// row per plan row is written as it is known, so a later run continues where
// this one stopped. Failures of single files are recorded, not thrown. Each
// of its writes (every result row among them) waits up to 15 s for another
// connection's lock, then throws DatabaseBusyError.
TARQ_EXPORT ArchiveCopySummary executeArchiveCopyPlan(const std::string& databasePath, std::int64_t scanId,
                                                      const std::string& destinationRoot,
                                                      const ArchiveCopyOptions& options);

} // namespace tarq
