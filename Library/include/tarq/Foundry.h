#pragma once
// The foundry: a SQLite store of its own for programs that link the library.
// It registers source roots pinned to their volumes, imports projects of a
// finished archive scan, analyses their audio into sample candidates and
// keeps the reviewers' decisions. The command-line tool never uses it.
//
// This is the one header a caller includes. The types of each concern stand
// in headers of their own beside it: tarq/foundry/Enums.h, Roots.h,
// Analysis.h, Import.h, Curation.h, Packs.h and Review.h.

#include "tarq/AudioClassification.h"
#include "tarq/EditRecipe.h"
#include "tarq/Errors.h"
#include "tarq/Export.h"
#include "tarq/foundry/Analysis.h"
#include "tarq/foundry/Curation.h"
#include "tarq/foundry/Enums.h"
#include "tarq/foundry/Import.h"
#include "tarq/foundry/Packs.h"
#include "tarq/foundry/Review.h"
#include "tarq/foundry/Roots.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarq {

// The foundry handle: one connection, one mutex, the text of the last
// failure. Every public operation holds the mutex for its whole work, so one
// handle may be shared between threads. examples/foundry_road.cpp (installed
// under share/doc/tarq/) walks the whole road.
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
// - Another connection's lock. Every statement of the store's connection,
//   from any call and any thread, waits for a lock it meets, up to 15 s
//   (15000 ms) for each lock, then fails with SQLite's "database is locked",
//   thrown as tarq::DatabaseBusyError (tarq/Errors.h) by the calls that
//   throw, reported as that text by the others. Reads go on beside another
//   writer (the store is in WAL mode), an open of a current store takes no
//   lock, and importArchiveProject only reads the archive file.
// - Files beside the store ("-wal", "-shm", "-journal", and "-runs", the
//   analysis run lock). Only a process whose user owns the store file (or
//   root, who gives them to that owner) creates them; another user's open
//   that finds "-wal" or "-shm" absent is refused, creating nothing, and a
//   process that may only read the store runs no analysis. One that is not
//   a regular file with one link owned by the store file's owner is refused
//   unread ("refusing a file beside the store that is not its own: " + its
//   path + " is owned by user N, not by the store file's owner M"). The
//   owner's connection gives them the store file's permission bits. A
//   refused store (a later schema version, a damaged one) and its log are
//   left byte for byte. A run, and the connection's close after a write,
//   copy the commits from the log into the file as far as no reader still
//   reads an older state: a copy of the store is the file with its "-wal",
//   or what `sqlite3 -readonly FILE ".backup COPY"` writes.
class TARQ_EXPORT SampleFoundry {
public:
    // Opens (creating when missing) the foundry file at databasePath. A file
    // whose schema is up to date is only read: it opens while another
    // process writes it, and where this process may only read it (its writes
    // then fail with SQLite's "attempt to write a readonly database"). Such a
    // read-only open, of a store in WAL mode, needs the "-wal" and "-shm"
    // files beside it that the owner's connections leave (one that may
    // write keeps them when it closes), and never creates them itself:
    // where they are absent the open is refused ("database may only be read
    // here and lacks its "-wal" and "-shm" files, ..." + path), and the owner
    // makes them by opening the store once with write access. A new
    // or older file is brought up to date in one write transaction: a failed
    // step leaves the file as it was, and another connection's lock held
    // past the wait fails the open with SQLite's lock message. A path that
    // leads to a folder, FIFO or device is refused first ("database is a
    // folder: " or "database is not a regular file: " + path). Never throws
    // for a database problem: the handle is then invalid and lastError() says
    // why.
    // A file of a later schema version than this build's, or one whose
    // tables lack a column that no migration adds, is refused as it is
    // ("TARQ Foundry database schema version 14 is newer than this build's
    // 13"; "TARQ Foundry database is damaged: table foundry_candidates lacks
    // column rationale").
    explicit SampleFoundry(std::string databasePath);
    ~SampleFoundry();
    SampleFoundry(const SampleFoundry&) = delete;
    SampleFoundry& operator=(const SampleFoundry&) = delete;

    // The handle has state and an open connection. Takes no lock: neither
    // changes after construction.
    bool valid() const;
    // Text of the last recorded failure; "TARQ Foundry is unavailable" for a
    // handle without state. It belongs to the handle, not to a thread: every
    // thread that uses the handle shares it, so another thread's call may
    // replace the text between a call of this thread and its reading of
    // lastError().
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
    // Each of its writes, the refresh's among them, waits up to 15 s
    // (15000 ms) for another connection's lock (another run's brief write);
    // a lock held longer fails that write with "database is locked".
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
    // and/or one state, best score first, paged. A stored type, state, rights
    // or provenance outside its enumeration (earlier builds stored any
    // integer) is read as it stands and names itself "Unknown"; a state
    // filter matches the stored integer. Such a state or rights standing
    // never admits a candidate to a pack or an export.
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
    // may. Every field must be UTF-8, as the pack's documents are ("TARQ pack
    // document text is not valid UTF-8: <field> of pack <id>"). Throws on
    // failure.
    SamplePack createPack(const std::string& name, const std::string& artist, const std::string& project,
                          const std::string& session, const std::string& instrument);
    // Replaces every curation decision of the pack, whole or not at all. A
    // reason, or a candidate's source path or project name, that is not UTF-8
    // is refused ("... not valid UTF-8: <field> of candidate <id>").
    bool setPackCurationDecisions(const std::string& packId, const std::vector<PackCurationDecision>& decisions);
    // Adds the candidate bound to a current durable render, or rebinds the
    // render of a candidate already in the pack; the pack returns to Review.
    // A candidate whose source path or project name is not UTF-8 is refused
    // as by setPackCurationDecisions.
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
    // admits items in Review and under ownership review. A refusal or
    // failure of one item ends with ": " and that item's candidate id (a
    // system error keeps its code). The pack is marked Exported only after
    // the final proof.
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
