#pragma once
// The foundry: a SQLite store of its own for programs that link the library.
// It registers source roots pinned to their volumes, imports projects of a
// finished archive scan, analyses their audio into sample candidates and
// keeps the reviewers' decisions. The command-line tool never uses it.

#include "tarq/EditRecipe.h"
#include "tarq/AudioClassification.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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

// A reviewer's verdict on a candidate. Stored as an integer; analysis stores
// new candidates in Review.
enum class CandidateState : std::int32_t {
    Proposed = 0,
    Review = 1,
    Approved = 2,
    Rejected = 3,
};

// The rights standing of an asset, shared by every candidate cut from it.
// Stored as an integer.
enum class RightsState : std::int32_t {
    OwnedOriginal = 0,           // may enter packs; the only standing a shareable pack holds
    OriginalOwnershipReview = 1, // may enter packs; keeps a pack from being shareable
    ThirdPartyImported = 2,      // refused by packs
    ReferenceOnly = 3,           // refused by packs
    Unknown = 4,                 // refused by packs
};

// The life of a sample pack. Stored as an integer.
enum class PackState : std::int32_t {
    Draft = 0,
    Review = 1,
    Approved = 2, // only behind the approval gate
    Exported = 3,
    Archived = 4,
};

std::string candidateStateName(CandidateState state);
std::string rightsStateName(RightsState state);
std::string packStateName(PackState state);

// One candidate as the reviewer sees it: its row joined with its asset.
struct FoundryCandidate {
    std::string id;
    std::string assetId;
    std::string rootId;
    std::string sourcePath;
    std::string sourceDigest;
    std::string projectPath;
    std::string projectName;
    std::string sessionContext;
    std::string trackName;
    std::string clipName;
    CandidateType candidateType = CandidateType::CompleteRecording;
    CandidateState state = CandidateState::Proposed;
    RightsState rightsState = RightsState::Unknown;
    AudioProvenance provenance = AudioProvenance::Review;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0; // first frame after the region
    std::uint64_t contextStartFrame = 0; // start of the region with its lead-in
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::int32_t bars = 0;
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    std::string musicalKey;
    double keyConfidence = 0.0;
    double score = 0.0;
    double confidence = 0.0;
    double provenanceScore = 0.0;
    double ownershipScore = 0.0;
    double sessionEvidenceScore = 0.0;
    double rhythmicStabilityScore = 0.0;
    double downbeatScore = 0.0;
    double completenessScore = 0.0;
    double seamScore = 0.0;
    double transientTailScore = 0.0;
    double isolationScore = 0.0;
    double qualityScore = 0.0;
    double duplicatePenalty = 0.0;
    double typeConfidence = 0.0;
    double usefulnessScore = 0.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    std::string rationale;
    std::int32_t analyzerVersion = 0;
};

// One project (known from its session rows) with its candidates counted by
// review state.
struct FoundryProjectSummary {
    std::string projectName;
    std::uint64_t activeCandidates = 0; // every state but Rejected
    std::uint64_t reviewCandidates = 0;
    std::uint64_t approvedCandidates = 0;
    std::uint64_t rejectedCandidates = 0;
};

// A rendered WAV file of a candidate's recipe, keyed by candidate and recipe
// digest.
struct RenderedAsset {
    std::string id;
    std::string candidateId;
    std::string path;
    std::string sourceDigest;
    std::string recipeDigest;
    std::string fileDigest;
    std::uint64_t sizeBytes = 0;
    bool durable = false;
    bool verified = false; // cleared in the store when the candidate's recipe changes
};

// One member of a pack, bound to the render it ships.
struct PackItem {
    std::string id;
    std::string packId;
    std::string candidateId;
    std::string renderedAssetId;
    std::int32_t position = 0;
};

// A named, ordered set of candidates; items by position, then id.
struct SamplePack {
    std::string id;
    std::string name;
    std::string artist;
    std::string project;
    std::string session;
    std::string instrument;
    PackState state = PackState::Draft;
    bool shareable = false;
    std::string exportPath;     // folder of the last sealed export
    std::string manifestDigest; // SHA-256 of that export's manifest
    std::vector<PackItem> items;
};

// A curator's ranked choice about one candidate considered for a pack.
struct PackCurationDecision {
    std::string candidateId;
    bool selected = false;
    double rankScore = 0.0; // finite, 0 to 1
    std::string reason;     // not empty
};

// Where an item of the given type lands in a sealed pack ("Loops/Drums",
// "One-Shots/Kicks", "Stems", "Full Recordings", ...), from the words of the
// source file's name.
std::string packCategory(CandidateType type, const std::string& sourcePath);
// Free text as one file-name component: letters, digits, blanks, "-", "_",
// "(" and ")" kept, every other byte "_", outer blanks trimmed, "Untitled"
// when nothing is left, at most 120 bytes.
std::string safeComponent(std::string value);

// What one sealed pack export published.
struct PackExportSummary {
    std::string packId;
    std::string exportPath;     // the published pack folder
    std::uint64_t itemCount = 0;
    std::uint64_t totalBytes = 0; // registered sizes of the exported renders
    std::string manifestDigest;   // SHA-256 of Documentation/MANIFEST.json
    std::string checksumsDigest;  // SHA-256 of Documentation/SHA256SUMS.txt
    bool shareable = false;
    bool sealed = false;
};

// What one review response import applied.
struct PackReviewImportSummary {
    std::string packId;
    std::string responseDigest; // SHA-256 of the response as read
    std::uint64_t importedRows = 0;
    std::uint64_t keptRows = 0;
    std::uint64_t rejectedRows = 0;
};

// The newest stored review of one candidate of a pack.
struct PackReviewEvidence {
    bool present = false;
    bool keep = false;
    std::int32_t usefulness = 0; // 1 to 5
    std::int32_t quality = 0;    // 1 to 5
    std::string note;
    std::string responseDigest;
    std::int64_t created = 0;
};

// How far the review of a pack has come, by the newest review of each item.
struct PackReviewProgress {
    std::string packId;
    std::uint64_t totalItems = 0;
    std::uint64_t reviewedItems = 0;
    std::uint64_t keptItems = 0;
    std::uint64_t rejectedItems = 0;
    std::uint64_t staleRenders = 0;  // render no longer of the current recipe or source
    std::string nextCandidateId;     // next unreviewed item after the current one
    bool currentRenderUpToDate = false;
    PackReviewEvidence evidence;     // of the current candidate
};

// One group of reviewed candidates set beside their analysis scores.
struct ReviewCalibrationSlice {
    std::string label;
    std::uint64_t reviewed = 0;
    std::uint64_t kept = 0;
    std::uint64_t rejected = 0;
    std::uint64_t projects = 0; // distinct project names
    double keepRate = 0.0;
    double meanUsefulness = 0.0;
    double meanQuality = 0.0;
    double meanScore = 0.0;
    double meanConfidence = 0.0;
    bool sufficient = false; // enough reviews from enough projects
};

// Every reviewed candidate counted once, by its newest review.
struct ReviewCalibrationReport {
    std::uint64_t reviewRows = 0;
    std::uint64_t calibratedCandidates = 0;
    std::uint64_t supersededReviews = 0;
    std::int64_t latestReviewAt = 0;
    std::uint64_t minimumReviews = 20;
    std::uint64_t minimumProjects = 3;
    ReviewCalibrationSlice overall;
    std::vector<ReviewCalibrationSlice> byType;      // One-Shot, Loop, Stem, Complete Recording
    std::vector<ReviewCalibrationSlice> byScoreBand; // 0.00-0.59 up to 0.90-1.00
};

// The foundry handle: one connection, one mutex, the text of the last
// failure. Every public operation holds the mutex for its whole work, so one
// handle may be shared between threads. examples/foundry_road.cpp walks the
// whole road.
//
// What a caller meets first:
// - Roots. registerSourceRoot pins a folder to the volume that holds it:
//   pass observedVolumeUuid(path) (tarq/FileDigest.h) of that folder; any
//   other text is refused. Imports need a read-only Archive Corpus root that
//   holds the scanned files; renders and pack exports need a writable
//   Derived Output root. A writable root may neither hold nor lie inside
//   another active root.
// - Import. The scan must be complete and error-free, grouped into projects
//   (enrichArchiveScan, the tool's `enrich`) and hashed with
//   ArchiveHashOptions::duplicateSizesOnly false (the tool's
//   `hash --all-audio`). projectPath is an ArchiveProject::projectPath
//   exactly as archiveProjects() (tarq/Archive.h) lists it. Only supported
//   audio linked to that DAW project with a verified digest is imported:
//   audio outside every project, or never hashed, is not.
// - Shareable packs. Every item must be an Approved candidate of an asset
//   decided Owned Original (setCandidateRights: confidence at least 0.8, an
//   evidence text of at least 8 bytes, refused for imported provenance).
//   The pack's shareable flag is recomputed by addCandidateToPack and by
//   rights decisions only, so decide and approve before adding; a later
//   approval leaves the flag as it was.
// - Review sheets. A response is a copy of the export's
//   Documentation/REVIEW_TEMPLATE.tsv with its header and the first two
//   fields of each line (candidate_id, relative_path) as sealed, and in
//   each line it keeps: keep_or_reject "keep" or "reject" (outer blanks and
//   ASCII case ignored), usefulness_1_to_5 and quality_1_to_5 one digit 1
//   to 5, optional_note at most 2048 bytes. Lines may be left out; at least
//   one must stay.
// - Errors, in one place. What is thrown derives from std::exception;
//   "kept" means lastError() holds its text until a later call clears it.
//   - Throw, kept: registerSourceRoot, recipeForCandidate,
//     generatedRecipeForCandidate, saveRecipe, renderCandidate,
//     previewRecipe, createPack, exportCandidate, exportPack.
//   - Return an empty, partial or false result, kept: sourceRoots,
//     refreshSourceRootAvailability, analysisProgress, candidates,
//     candidate, projectSummaries, setCandidateState, setCandidateRights,
//     setPackCurationDecisions, addCandidateToPack, setPackState, pack,
//     packs.
//   - In the summary's error, kept: importArchiveProject, runAnalysis (whose
//     refusal of its limits is not kept).
//   - Throw, not kept: importPackReviewResponse and packReviewProgress
//     (which clear it on success), the import checkpoint calls and
//     reviewCalibration (which never touch it).
//   Success clears the last error for every call that keeps one. On an
//   invalid handle, calls that throw throw lastError()'s text; the others
//   return their empty result, a summary with that text as its error.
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
    // observedVolumeUuid text (tarq/FileDigest.h), compared exactly. Throws on any refusal or failure and keeps its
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
    // A run holds a lock in the file "<store>-runs" beside the store while it
    // lives: a job it left Analyzing is taken up by a later run once it has
    // ended, however it ended, while one a live run holds is left to it.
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
    // the project's path exactly as the archive stores it (and as
    // archiveProjects() lists it); maximumFiles is
    // the caller's ceiling on the project's supported audio files. Standard
    // failures are reported in the summary's error and kept as the last
    // error; nothing of a failed import remains. A project of more files than
    // maximumFiles is refused whole.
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

    // ---- Candidates --------------------------------------------------------
    // Listings and setters report failures quietly: the empty, partial or
    // false result, with the message kept as the last error.

    // Candidates of one project (empty: every project; ASCII case ignored)
    // and/or one state, best score first, paged.
    std::vector<FoundryCandidate> candidates(const std::string& project, std::optional<CandidateState> state,
                                             std::uint64_t limit, std::uint64_t offset) const;
    std::optional<FoundryCandidate> candidate(const std::string& id) const;
    // Every project with session rows, most active candidates first, paged.
    std::vector<FoundryProjectSummary> projectSummaries(std::uint64_t limit, std::uint64_t offset) const;
    // Stores the state; an Approved or Rejected verdict also settles the job
    // of the candidate's asset (Complete once none of its candidates is open)
    // when that job is in CandidateReview or Complete.
    bool setCandidateState(const std::string& id, CandidateState state);

    // ---- Rights ------------------------------------------------------------

    // Stores an evidence-backed rights decision on the candidate's asset with
    // its audit row, and recomputes the shareable flag of the packs holding a
    // candidate of that asset, all in one transaction.
    bool setCandidateRights(const std::string& candidateId, RightsState state, double confidence,
                            const std::string& evidence);

    // ---- Edit recipes ------------------------------------------------------
    // These throw on failure and keep the message as the last error.

    EditRecipe recipeForCandidate(const std::string& candidateId) const;
    // The stored recipe with the frames it was first created with.
    EditRecipe generatedRecipeForCandidate(const std::string& candidateId) const;
    // Checks the correction against the source, snaps its edit points, stores
    // it with its canonical text and digest and withdraws the verified mark
    // of the candidate's renders of any other recipe. Returns what was stored.
    EditRecipe saveRecipe(const std::string& candidateId, const EditRecipe& recipe);

    // ---- Renders -----------------------------------------------------------

    // Renders the stored recipe. A durable render needs an Approved candidate
    // (or Review with allowReview) and lands beneath a pinned, online,
    // writable Derived Output root ("Rendered Assets/<project>" of the deepest
    // one when outputDirectory is empty). A plain render goes to
    // outputDirectory, which must stay apart from every read-only source root.
    RenderedAsset renderCandidate(const std::string& candidateId, const std::string& outputDirectory, bool durable,
                                  bool allowReview);
    // Renders an unsaved recipe inside the candidate's own region; stores
    // nothing in the database.
    RenderedAsset previewRecipe(const std::string& candidateId, const EditRecipe& recipe,
                                const std::string& outputDirectory);

    // ---- Packs -------------------------------------------------------------

    // Creates the pack, or updates the descriptive fields of the pack of that
    // name; returns its header (no items). name, artist and project must not
    // be empty (the refusal names the empty ones); session and instrument
    // may. Throws on failure.
    SamplePack createPack(const std::string& name, const std::string& artist, const std::string& project,
                          const std::string& session, const std::string& instrument);
    // Replaces every curation decision of the pack, whole or not at all.
    bool setPackCurationDecisions(const std::string& packId, const std::vector<PackCurationDecision>& decisions);
    // Adds the candidate bound to a current durable render, or rebinds the
    // render of a candidate already in the pack; the pack returns to Review.
    bool addCandidateToPack(const std::string& packId, const std::string& candidateId,
                            const std::string& renderedAssetId);
    // Approved only when every item is Approved with a current render.
    bool setPackState(const std::string& packId, PackState state);
    std::optional<SamplePack> pack(const std::string& packId) const;
    // Most recently updated first, items included.
    std::vector<SamplePack> packs(std::uint64_t limit) const;

    // ---- Exports -----------------------------------------------------------
    // These throw on failure and keep the message as the last error.

    // Renders the Approved candidate durably, then copies that render, proved
    // against its registered size and SHA-256, into exportDirectory (which
    // must stay apart from every read-only source root) without replacing
    // anything. Returns the render's record with the copy's path.
    RenderedAsset exportCandidate(const std::string& candidateId, const std::string& exportDirectory);
    // Publishes the pack as a sealed folder beneath destination, which must
    // lie on a registered, online, writable Derived Output root on the volume
    // volumeUuid: every item copied with verification and measured, the six
    // documents written, the whole tree proved, then one rename that never
    // replaces anything. An identical published folder is accepted as it is.
    // A shareable export needs an Approved (or already Exported) shareable
    // pack of Approved, Owned Original items; a private review export also
    // admits items in Review and under ownership review. The pack is marked
    // Exported only after the final proof.
    PackExportSummary exportPack(const std::string& packId, const std::string& destination,
                                 const std::string& volumeUuid, bool privateReview);

    // ---- Review ------------------------------------------------------------
    // These throw on every failure; the first two clear the last error on
    // success, calibration never touches it.

    // Reads a filled-in copy of the pack's sealed review template, proves it
    // against the sealed export's manifest, template and membership, then in
    // one transaction stores one review per line and moves each candidate to
    // Approved (keep) or Rejected (reject). A refused response writes
    // nothing; the same response again adds no review rows.
    PackReviewImportSummary importPackReviewResponse(const std::string& packId, const std::string& responsePath);
    // Coverage, kept and rejected items and stale renders of the pack, the
    // newest review of currentCandidateId (may be empty) and the next item
    // without a review after it. Only reads.
    PackReviewProgress packReviewProgress(const std::string& packId, const std::string& currentCandidateId) const;
    // Newest review per candidate, over all packs, totalled overall, per
    // candidate type and per score band. Only reads.
    ReviewCalibrationReport reviewCalibration() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
