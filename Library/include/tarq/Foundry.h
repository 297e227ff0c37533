#pragma once
// The foundry: a SQLite store of its own for programs that link the library.
// It registers source roots pinned to their volumes, imports projects of a
// finished archive scan, analyses their audio into sample candidates and
// keeps the reviewers' decisions. The command-line tool never uses it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

// What may happen beneath a source root. Stored as an integer.
enum class SourceRootRole : std::int32_t {
    ArchiveCorpus = 0, // always read-only; archive imports file their assets here
    CurrentWorkingSessions = 1,
    CuratedOriginals = 2,
    Review = 3,
    Imported = 4,
    ReleaseStorage = 5,
    DerivedOutput = 6, // always writable; renders and pack exports go here
};

// The state of an asset's analysis job. Stored as an integer.
enum class AnalysisJobState : std::int32_t {
    Discovered = 0,
    HashPending = 1,
    HashVerified = 2,
    EligibilityPending = 3,
    AnalysisPending = 4,
    Analyzing = 5,
    CandidateReview = 6,
    Complete = 7,
    Failed = 8,
    SourceOffline = 9,
};

// What kind of sample a candidate is. Stored as an integer.
enum class CandidateType : std::int32_t {
    OneShot = 0,
    Loop = 1,
    Stem = 2,
    CompleteRecording = 3,
};

// Display texts; "Unknown" for a value outside the list.
std::string sourceRootRoleName(SourceRootRole role);
std::string analysisJobStateName(AnalysisJobState state);
std::string candidateTypeName(CandidateType type);

// A registered folder with its volume pin, flags and counters.
struct SourceRoot {
    std::string id;
    std::string displayName;
    std::string path;       // canonical folder path
    std::string volumeUuid; // pinned at registration
    SourceRootRole role = SourceRootRole::Review;
    bool readOnly = true;
    bool active = true;
    bool online = false;
    std::string trustLabel;
    std::vector<std::uint8_t> securityBookmark; // opaque to the foundry
    std::uint64_t discoveredFiles = 0;
    std::uint64_t hashedFiles = 0;
    std::uint64_t analyzedFiles = 0;
    std::uint64_t candidateCount = 0;
    std::uint64_t failures = 0;
    std::string lastError; // why the root was last found offline
    std::int64_t lastCompletedScan = 0;
    std::uint64_t originalFiles = 0;
    std::uint64_t reviewFiles = 0;
    std::uint64_t importedFiles = 0;
};

// Bounds of one analysis run; a run refuses a zero in any field and a
// maximumAnalysisSeconds that is not above zero.
struct AnalysisLimits {
    std::uint64_t maximumFiles = 0;        // jobs one run takes (the job query's row limit)
    std::uint64_t maximumBytes = 0;        // source bytes one run analyses; the first job always runs
    std::int64_t maximumDurationMs = 0;    // wall-clock budget, tested between jobs
    double maximumAnalysisSeconds = 0.0;   // longest stretch of audio analysed per file
};

// What one analysis run did. The run never throws: failures are counted and
// the last one's text kept in error.
struct AnalysisRunSummary {
    std::uint64_t attempted = 0;
    std::uint64_t analyzed = 0;           // jobs that reached candidate storage
    std::uint64_t bytesAnalyzed = 0;
    std::uint64_t candidates = 0;         // candidate rows inserted or updated
    std::uint64_t provenanceRejected = 0;
    std::uint64_t rejected = 0;           // role or quality gate
    std::uint64_t offline = 0;
    std::uint64_t failed = 0;
    std::string stopReason;               // "maximum duration reached", "maximum bytes reached" or empty
    std::string error;
};

// A snapshot of the analysis work; only committed states are seen.
struct AnalysisProgress {
    std::array<std::uint64_t, 10> jobsByState{}; // by AnalysisJobState value
    std::uint64_t assets = 0;                    // assets that have a job
    std::uint64_t totalBytes = 0;
    std::uint64_t completedBytes = 0;            // jobs in CandidateReview or Complete
    std::uint64_t projectSessions = 0;
    std::uint64_t sessionsWithCandidates = 0;
    std::uint64_t candidates = 0;
};

// The result of one archive project import.
struct ArchiveImportSummary {
    std::uint64_t examined = 0;           // audio rows read from the archive
    std::uint64_t imported = 0;           // rows whose asset and job were written
    std::uint64_t existing = 0;           // rows whose path was already an asset
    std::uint64_t duplicates = 0;         // rows whose content equals an earlier asset
    std::uint64_t provenanceRejected = 0; // rows placed in the Imported lane
    std::uint64_t review = 0;             // rows placed in the Review lane
    std::uint64_t original = 0;           // rows placed in the Original lane
    std::string projectName;              // as the archive stores it
    std::string sessionContext;           // the session paths in path order, joined by " | "
    std::string error;                    // empty on success
};

// The foundry handle: one connection, one mutex, the text of the last
// failure. Every public operation holds the mutex for its whole work, so one
// handle may be shared between threads.
class SampleFoundry {
public:
    // Opens (creating when missing) the foundry file at databasePath and
    // brings its schema up to date. Never throws for a database problem: the
    // handle is then invalid and lastError() says why.
    explicit SampleFoundry(std::string databasePath);
    ~SampleFoundry();
    SampleFoundry(const SampleFoundry&) = delete;
    SampleFoundry& operator=(const SampleFoundry&) = delete;

    // The handle has state and an open connection. Takes no lock: neither
    // changes after construction.
    bool valid() const;
    // Text of the last recorded failure; "TARQ Foundry is unavailable" for a
    // handle without state.
    std::string lastError() const;

    // ---- Source roots ------------------------------------------------------

    // Registers a folder, or updates the one stored under the same canonical
    // path. volumeUuid is the identity the caller pins: the folder's
    // observedVolumeUuid text. Throws on any refusal or failure and keeps its
    // message as the last error.
    SourceRoot registerSourceRoot(const std::string& displayName, const std::string& path,
                                  const std::string& volumeUuid, SourceRootRole role, bool readOnly,
                                  const std::string& trustLabel, const std::vector<std::uint8_t>& securityBookmark);
    // Every root, active or not, by role and then by name without regard to
    // ASCII case. On a failure: the roots read so far, the message kept.
    std::vector<SourceRoot> sourceRoots() const;
    // Probes every active root's folder and volume, marks it online or
    // offline and moves the jobs of its assets into or out of SourceOffline.
    // false on an invalid handle or a failure (the message kept).
    bool refreshSourceRootAvailability();

    // ---- Analysis ----------------------------------------------------------

    // Works through the eligible analysis jobs within the limits: gates each
    // source, re-verifies it against its archive size and SHA-256, analyses
    // it and stores features, candidates and generated edit recipes. Each
    // job's state is committed after every step, so a later run continues
    // where this one stopped. Refreshes root availability first. Never throws.
    AnalysisRunSummary runAnalysis(const AnalysisLimits& limits);
    // Job counts by state, asset bytes and sessions with candidates. On a
    // failure: the counters filled so far, the message kept as last error.
    AnalysisProgress analysisProgress() const;

    // ---- Archive import --------------------------------------------------

    // Brings one DAW project of a finished archive scan into the store, all
    // in one transaction: its session rows, one asset and one job per
    // verified supported audio file, and the Archive Corpus roots' counters.
    // The archive database is only read (read-only, query-only); no audio
    // file is opened and nothing is written under any root. projectPath is
    // the project's path exactly as the archive stores it; maximumFiles is
    // the caller's ceiling on the project's supported audio files. Standard
    // failures are reported in the summary's error and kept as the last
    // error; nothing of a failed import remains.
    ArchiveImportSummary importArchiveProject(const std::string& archiveDatabasePath, std::int64_t scanId,
                                              const std::string& projectPath, std::uint64_t maximumFiles);

    // ---- Archive import checkpoints ---------------------------------------
    // For callers that import a scan project by project. The import
    // fingerprint is the caller's 64-character text (archiveImportFingerprint
    // gives one). Every failure throws; none touches the last error.

    // A completion record exists and still describes the assets.
    bool archiveImportCompleted(const std::string& importFingerprint) const;
    // A completion record exists, current or not.
    bool archiveImportRecorded(const std::string& importFingerprint) const;
    // The projects recorded under the fingerprint, in byte order.
    std::vector<std::string> archiveImportedProjects(const std::string& importFingerprint) const;
    // Records one project; recording it again keeps its first time.
    void recordArchiveProjectImported(const std::string& importFingerprint, const std::string& projectPath);
    // Deletes the fingerprint's project records and completion record.
    void clearArchiveImportProgress(const std::string& importFingerprint);
    // Exactly one completion record exists for this archive file and scan,
    // and no asset changed since it was written.
    bool archiveImportCheckpointValid(const std::string& archiveDatabasePath, std::int64_t scanId) const;
    // Writes (or replaces) the fingerprint's completion record with the
    // assets' revision and fingerprint as they are now.
    void recordArchiveImportCompleted(const std::string& importFingerprint, const std::string& archiveDatabasePath,
                                      std::int64_t scanId, std::uint64_t projectCount);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
