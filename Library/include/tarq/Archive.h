#pragma once
// Archive pipeline over one finished preflight scan of the catalogue
// database file: project enrichment, bounded hashing, planning, reports,
// verified copying and the archive-import fingerprint. Every operation opens
// its own connection on an existing database file and closes it on return;
// refusals and database failures throw std::runtime_error.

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
    std::string projectPath;
    std::string projectName;
    std::string priorityLabel; // '' when none
    double confidence = 0.0;
    std::string reason;
    std::uint64_t sessionCount = 0;
    std::uint64_t audioCount = 0; // linked supported audio with a positive size
};

// Groups the scan's DAW sessions and audio into projects with priority labels
// and writes the re-assessed provenance back into the preflight rows, all in
// one transaction.
ArchiveEnrichmentSummary enrichArchiveScan(const std::string& databasePath, std::int64_t scanId);

// The enriched projects of a scan, labelled ones first (labels in descending
// byte order), then by name and path. Read-only; throws "archive scan has not
// been enriched into session projects" when no enrichment ever ran.
std::vector<ArchiveProject> archiveProjects(const std::string& databasePath, std::int64_t scanId);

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
// failed" before the exception goes on.
ArchiveHashSummary hashArchiveAudio(const std::string& databasePath, std::int64_t scanId,
                                    const ArchiveHashOptions& options);

// ---- Archive import fingerprint --------------------------------------------

// 64 lower-case hex characters over the scan fingerprint, the verified project
// audio, the project sessions and the Logic Pro alternatives' MetaData.plist
// identities. Read-only and query-only; touches files only with lstat and
// directory listings.
std::string archiveImportFingerprint(const std::string& databasePath, std::int64_t scanId);

} // namespace tarq
