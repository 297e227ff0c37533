// The bounded analysis run: gates each eligible job, re-verifies its source
// against the archive's size and SHA-256, analyses it and stores candidates.
// Every job's state is committed after each step, so a crash leaves at most
// the current job in Analyzing and a later run continues from the database.
// A run holds a lock beside the store for its whole life and names it on
// each job it takes, in a write that a second run loses; it writes a job's
// outcomes only while its name is still on the job. Runs in several
// processes at once therefore share the jobs out, and a later run can tell a
// job whose run is gone from one that a live run is still working on.

#include "analysis/AnalysisStorage.h"
#include "analysis/AnalysisTypes.h"
#include "analysis/CandidateProposals.h"
#include "platform/files/RegularFile.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/SourceGuard.h"

#include "platform/os/HolderLock.h"
#include "platform/os/RunLimits.h"

#include "platform/files/Paths.h"
#include "platform/os/SystemError.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/AudioClassification.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq {
namespace {

using foundry::AssetWork;
using foundry::Statement;

using Job = AnalysisJobState;

// A job a run may take: queued, or failed with attempts left.
const std::string& eligibleJob() {
    static const std::string sql = foundry::composeSql(
        "j.state IN(",
        foundry::storedList(Job::HashVerified, Job::EligibilityPending, Job::AnalysisPending, Job::Failed),
        ") AND j.attempts<3 ");
    return sql;
}

const std::string& jobQuery() {
    static const std::string sql = foundry::composeSql(
        "SELECT a.id,a.root_id,r.path,r.volume_uuid,a.source_path,a.source_digest,a.size_bytes,a.modified_ns,"
        "a.device,a.inode,a.project_path,a.project_name,a.project_tempo,a.session_context,a.priority,a.provenance,"
        "a.provenance_confidence,a.rights_state "
        "FROM foundry_jobs j JOIN foundry_assets a ON a.id=j.asset_id JOIN foundry_source_roots r ON r.id=a.root_id "
        "WHERE r.active=1 AND r.online=1 AND ",
        eligibleJob(),
        "ORDER BY a.priority DESC,"
        "CASE WHEN instr(lower(a.source_path),'drum')>0 OR instr(lower(a.source_path),'kick')>0 "
        "OR instr(lower(a.source_path),'snare')>0 THEN 0 ELSE 1 END,"
        "a.source_path ASC LIMIT ?1");
    return sql;
}

// A candidate of an older analyzer that is still open.
std::string olderOpenCandidate() {
    return foundry::composeSql("c.analyzer_version<", foundry::kAnalyzerVersion, " AND c.state IN(",
                               foundry::storedList(CandidateState::Proposed, CandidateState::Review), ") ");
}

// A candidate of an older analyzer that no reviewer touched: no edited
// recipe, no pack item, no curation decision.
std::string untouched() {
    return olderOpenCandidate() +
           "AND NOT EXISTS(SELECT 1 FROM foundry_edit_recipes e WHERE e.candidate_id=c.id AND e.human_edited=1) "
           "AND NOT EXISTS(SELECT 1 FROM foundry_pack_items i WHERE i.candidate_id=c.id) "
           "AND NOT EXISTS(SELECT 1 FROM foundry_pack_curation_decisions d WHERE d.candidate_id=c.id)";
}

// Candidates a reviewer curated (not in a pack, recipe not edited) are
// demoted to Proposed but kept; untouched ones go with their renders, and
// their recipes through the cascade.
const std::string& requeueCandidatesSql() {
    static const std::string sql = foundry::composeSql(
        "UPDATE foundry_candidates AS c SET state=", CandidateState::Proposed, " WHERE ", olderOpenCandidate(),
        "AND EXISTS(SELECT 1 FROM foundry_pack_curation_decisions d WHERE d.candidate_id=c.id) "
        "AND NOT EXISTS(SELECT 1 FROM foundry_pack_items i WHERE i.candidate_id=c.id) "
        "AND NOT EXISTS(SELECT 1 FROM foundry_edit_recipes e WHERE e.candidate_id=c.id "
        "AND e.human_edited=1);"
        "DELETE FROM foundry_rendered_assets WHERE candidate_id IN(SELECT c.id FROM foundry_candidates c WHERE ",
        untouched(), ");DELETE FROM foundry_candidates AS c WHERE ", untouched(), ";");
    return sql;
}

// Finished jobs of older analyzers are queued again.
const std::string& requeueJobs() {
    static const std::string sql =
        foundry::composeSql("UPDATE foundry_jobs SET state=", Job::AnalysisPending,
                            ",checkpoint='analyzer-upgraded',attempts=0,"
                            "analyzer_version=",
                            foundry::kNotAnalyzed,
                            ","
                            "bytes_completed=0,last_error='',updated=?1 WHERE analyzer_version>",
                            foundry::kNotAnalyzed, " AND analyzer_version<", foundry::kAnalyzerVersion,
                            " "
                            "AND state IN(",
                            foundry::storedList(Job::CandidateReview, Job::Complete, Job::Failed), ")");
    return sql;
}

const std::string& rootCounters() {
    static const std::string sql = foundry::composeSql(
        "UPDATE foundry_source_roots SET "
        "analyzed_files=(SELECT count(*) FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id "
        "WHERE a.root_id=foundry_source_roots.id AND j.state IN(",
        foundry::storedList(Job::CandidateReview, Job::Complete),
        ")),"
        "candidate_count=(SELECT count(*) FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id "
        "WHERE a.root_id=foundry_source_roots.id),"
        "failures=(SELECT count(*) FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id "
        "WHERE a.root_id=foundry_source_roots.id AND j.state=",
        Job::Failed, ")");
    return sql;
}

const std::string& jobStateUpdate() {
    static const std::string sql =
        foundry::composeSql("UPDATE foundry_jobs SET state=?2,checkpoint=?3,last_error=?4,bytes_completed=?5,"
                            "attempts=attempts+?6,analyzer_version=",
                            foundry::kAnalyzerVersion, ",updated=?7 WHERE asset_id=?1 AND analysis_run=?8");
    return sql;
}

const std::string& assetStatusUpdate() {
    static const std::string sql = foundry::composeSql(
        "UPDATE foundry_assets SET status=?2,error_text=?3,analyzer_version=", foundry::kAnalyzerVersion,
        ",updated=?4 WHERE id=?1");
    return sql;
}

// Writes a job's outcome and its asset's status, if the run `holder` still
// holds the job; false, with nothing written, when it does not.
bool persistJobState(sqlite3* db, std::int64_t holder, const std::string& assetId, AnalysisJobState state,
                     const std::string& checkpoint, const std::string& error, std::uint64_t bytes, bool countAttempt) {
    const std::int64_t now = platform::unixSeconds();
    Statement job(db, jobStateUpdate());
    foundry::bindText(job, 1, assetId);
    foundry::bindStored(job, 2, state);
    foundry::bindText(job, 3, checkpoint);
    foundry::bindText(job, 4, error);
    job.bind(5, static_cast<std::int64_t>(bytes));
    job.bind(6, countAttempt ? 1 : 0);
    job.bind(7, now);
    job.bind(8, holder);
    job.run();
    if (sqlite3_changes(db) == 0) return false;
    Statement asset(db, assetStatusUpdate());
    foundry::bindText(asset, 1, assetId);
    foundry::bindStored(asset, 2, state);
    foundry::bindText(asset, 3, error);
    asset.bind(4, now);
    asset.run();
    return true;
}

// The same for an outcome of the run's own job, which it must still hold.
void persistHeldJobState(sqlite3* db, std::int64_t runId, const std::string& assetId, AnalysisJobState state,
                         const std::string& checkpoint, const std::string& error, std::uint64_t bytes,
                         bool countAttempt) {
    if (!persistJobState(db, runId, assetId, state, checkpoint, error, bytes, countAttempt))
        throw std::runtime_error("TARQ analysis job is no longer held by this run");
}

// One outcome of the run's own job in a transaction of its own.
void commitJobState(sqlite3* db, std::int64_t runId, const std::string& assetId, AnalysisJobState state,
                    const std::string& checkpoint, const std::string& error, std::uint64_t bytes, bool countAttempt) {
    foundry::Transaction transaction(db);
    persistHeldJobState(db, runId, assetId, state, checkpoint, error, bytes, countAttempt);
    transaction.commit();
}

// The lock of a run, in a file beside the store with the store's permission
// bits and owner (as SQLite gives its own files beside it); the kernel lets
// it go when the run ends, however it ends. A connection that may only read
// the store makes no file beside it: its run is refused first.
platform::HolderLock holdRun(sqlite3* db) {
    constexpr const char* failure = "cannot lock TARQ analysis run";
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) throw std::runtime_error(std::string(failure) + ": the store has no file name");
    const std::string store = name;
    if (sqlite3_db_readonly(db, "main") != 0)
        throw std::runtime_error(std::string(failure) + ": the store may only be read here: " + store);
    struct stat status {};
    if (::stat(store.c_str(), &status) != 0) platform::throwSystemError(errno, std::string(failure) + ": " + store);
    const uid_t self = ::geteuid();
    const platform::LockFileOwner owner{status.st_uid, status.st_gid, self == status.st_uid || self == 0};
    return platform::HolderLock(store + platform::runLockSuffix, status.st_mode & 0666, failure, owner);
}

// A job left in Analyzing by a run that holds its lock no more (killed, or
// its failure write met a lock for too long) fails, and is taken again while
// it has attempts left; a job whose run is alive is left to that run.
void releaseInterruptedJobs(sqlite3* db, const platform::HolderLock& run) {
    foundry::Transaction transaction(db);
    std::vector<std::pair<std::string, std::int64_t>> released;
    {
        Statement analysing(
            db, foundry::composeSql("SELECT asset_id,analysis_run FROM foundry_jobs WHERE state=", Job::Analyzing));
        while (analysing.step()) {
            const std::int64_t holder = analysing.columnInt64(1);
            if (!run.heldElsewhere(holder)) released.emplace_back(analysing.columnText(0), holder);
        }
    }
    for (const auto& [assetId, holder] : released) {
        persistJobState(db, holder, assetId, AnalysisJobState::Failed, "failed",
                        "analysis run ended before the job's outcome was stored", 0, false);
    }
    transaction.commit();
}

// Takes the job for the run, unless it is no longer eligible (another run
// finished it since the job list was read) or a live run, in this process or
// another, holds it. The test and the write are one transaction, so of two
// runs that try at once the second finds the first one's name.
bool takeJob(sqlite3* db, const std::string& assetId, const platform::HolderLock& run) {
    foundry::Transaction transaction(db);
    {
        Statement held(db, "SELECT j.analysis_run FROM foundry_jobs j WHERE j.asset_id=?1 AND " + eligibleJob());
        foundry::bindText(held, 1, assetId);
        if (!held.step() || run.heldElsewhere(held.columnInt64(0))) return false;
    }
    Statement take(db, "UPDATE foundry_jobs SET analysis_run=?2 WHERE asset_id=?1");
    foundry::bindText(take, 1, assetId);
    take.bind(2, run.id());
    take.run();
    transaction.commit();
    return true;
}

void requeueStaleAutomaticCandidates(sqlite3* db) {
    foundry::Transaction transaction(db);
    platform::execute(db, requeueCandidatesSql().c_str());
    Statement jobs(db, requeueJobs());
    jobs.bind(1, platform::unixSeconds());
    jobs.run();
    transaction.commit();
}

AssetWork readAssetWork(const Statement& row) {
    AssetWork work;
    work.id = row.columnText(0);
    work.rootId = row.columnText(1);
    work.rootPath = row.columnText(2);
    work.volumeUuid = row.columnText(3);
    work.sourcePath = row.columnText(4);
    work.sourceDigest = row.columnText(5);
    work.sizeBytes = row.columnInt64(6);
    work.modifiedNs = row.columnInt64(7);
    work.device = row.columnInt64(8);
    work.inode = row.columnInt64(9);
    work.projectPath = row.columnText(10);
    work.projectName = row.columnText(11);
    work.projectTempo = row.columnDouble(12);
    work.sessionContext = row.columnText(13);
    work.priority = static_cast<std::int32_t>(row.columnInt64(14));
    // A class outside the list is no proof of an original: not analysed.
    work.provenance = foundry::storedOr(row.columnInt64(15), AudioProvenance::Imported);
    work.provenanceConfidence = row.columnDouble(16);
    work.rightsState = foundry::columnAsStored<RightsState>(row, 17); // only Owned Original scores as owned
    return work;
}

std::vector<AssetWork> eligibleJobs(sqlite3* db, std::uint64_t maximumFiles) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Statement query(db, jobQuery());
    query.bind(1, static_cast<std::int64_t>(std::min(maximumFiles, largest)));
    std::vector<AssetWork> jobs;
    while (query.step()) jobs.push_back(readAssetWork(query));
    return jobs;
}

bool rootOnline(const AssetWork& work) {
    std::error_code error;
    if (!std::filesystem::is_directory(work.rootPath, error)) return false;
    return observedVolumeUuid(work.rootPath) == work.volumeUuid;
}

bool fullArrangement(const std::string& sourcePath) {
    const std::string name = std::filesystem::path(sourcePath).filename().string();
    return platform::containsAny(platform::lower(name), {"master", "mixdown", "full mix", "premaster", "reference"}) &&
           !platform::containsAny(platform::lower(sourcePath), {"stem", "isolated"});
}

enum class Outcome { Offline, ProvenanceRejected, Rejected, Analyzed };

struct JobResult {
    Outcome outcome = Outcome::Analyzed;
    std::uint64_t candidates = 0;
};

void closeNotOriginal(sqlite3* db, const AssetWork& work, const ProvenanceAssessment& assessed, std::int64_t runId) {
    foundry::Transaction transaction(db);
    if (foundry::stricterProvenance(assessed.provenance, work.provenance)) {
        const bool imported = assessed.provenance == AudioProvenance::Imported;
        Statement update(db, "UPDATE foundry_assets SET provenance=?2,provenance_confidence=?3,provenance_reason=?4,"
                             "rights_state=?5,rights_confidence=?6,rights_reason=?7,updated=?8 WHERE id=?1");
        foundry::bindText(update, 1, work.id);
        foundry::bindStored(update, 2, assessed.provenance);
        update.bind(3, assessed.confidence);
        foundry::bindText(update, 4, "current TARQ policy overrides historical catalog: " + assessed.reason);
        foundry::bindStored(update, 5,
                            imported ? RightsState::ThirdPartyImported : RightsState::OriginalOwnershipReview);
        update.bind(6, imported ? 0.99 : std::max(0.45, assessed.confidence));
        foundry::bindText(update, 7,
                          imported ? std::string("current provenance policy identifies third-party material")
                                   : std::string("current provenance policy requires ownership review"));
        update.bind(8, platform::unixSeconds());
        update.run();
    }
    persistHeldJobState(db, runId, work.id, AnalysisJobState::Complete, "provenance-rejected",
                        "non-original material is excluded from automatic analysis", 0, false);
    transaction.commit();
}

JobResult analyseJob(sqlite3* db, const AssetWork& work, const AnalysisLimits& limits, std::int64_t runId) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, work.sizeBytes));
    if (!rootOnline(work)) {
        commitJobState(db, runId, work.id, AnalysisJobState::SourceOffline, "source-offline",
                       "source volume is offline", 0, false);
        return {Outcome::Offline};
    }
    if (!platform::sameOrDescendantLexically(work.rootPath, work.sourcePath))
        throw std::runtime_error("source asset escaped its registered root");

    const ProvenanceAssessment assessed = assessAudioProvenance(work.sourcePath);
    if (work.provenance != AudioProvenance::Original || assessed.provenance != AudioProvenance::Original) {
        closeNotOriginal(db, work, assessed, runId);
        return {Outcome::ProvenanceRejected};
    }
    if (fullArrangement(work.sourcePath)) {
        commitJobState(db, runId, work.id, AnalysisJobState::Complete, "role-rejected",
                       "complete arrangement or reference is not a source-sample candidate", 0, false);
        return {Outcome::Rejected};
    }

    commitJobState(db, runId, work.id, AnalysisJobState::Analyzing, "stage-b-audio", "", 0, true);

    // A FIFO at the asset path fails at once instead of hanging the open
    // under the handle's mutex.
    platform::RegularFileOpen source = platform::openPinnedRegularFile(work.sourcePath);
    if (source.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        platform::throwSystemError(source.error, "cannot safely open analysis source");
    }
    const foundry::Descriptor fd = std::move(source.descriptor);
    const struct stat opened = source.status;
    if (!fd || opened.st_size < 0 || opened.st_size != work.sizeBytes)
        throw std::runtime_error("analysis source identity changed since archive hashing");
    if (sha256FileDescriptor(fd.get(), size) != work.sourceDigest)
        throw std::runtime_error("analysis source digest changed since archive hashing");

    const WavAnalysis analysis =
        analyzeAudioFileDescriptor(fd.get(), work.sourcePath, 512, limits.maximumAnalysisSeconds);
    if (!analysis.metadata.valid() || analysis.activeEnd <= analysis.activeStart || analysis.rmsDbfs < -75.0) {
        commitJobState(db, runId, work.id, AnalysisJobState::Complete, "quality-rejected",
                       "silence, unsupported audio, or no usable active region", size, false);
        return {Outcome::Rejected};
    }

    const std::vector<foundry::CandidateProposal> proposals = foundry::proposeCandidates(fd.get(), work, analysis);

    struct stat after {};
    if (!platform::pinnedFileUnchanged(work.sourcePath, fd.get(), opened, after))
        throw std::runtime_error("analysis source changed while audio was evaluated");

    JobResult result;
    foundry::Transaction transaction(db);
    foundry::insertFeature(db, work, analysis);
    result.candidates = foundry::insertProposals(db, work, analysis, proposals);
    if (proposals.empty())
        persistHeldJobState(db, runId, work.id, AnalysisJobState::Complete, "no-candidates", "", size, false);
    else
        persistHeldJobState(db, runId, work.id, AnalysisJobState::CandidateReview, "candidate-review", "", size, false);
    transaction.commit();
    return result;
}

constexpr const char* durationStop = "maximum duration reached";
constexpr const char* bytesStop = "maximum bytes reached";

// The run's bytes and time; the job count is the job query's limit. The
// clock starts here.
platform::RunLimits runBudget(const AnalysisLimits& limits) {
    const auto durationMs = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.maximumDurationMs, 0));
    return platform::RunLimits(0, limits.maximumBytes, durationMs, {"", bytesStop, durationStop});
}

// Why the run stops before the next job of size bytes, or nullptr. The time
// is tested first, and a budget below zero is spent before the first job.
// The first job always runs whatever its size; after it, every job counts at
// least one byte, so a byte budget used up exactly stops before an empty file
// too.
const char* stopBefore(const platform::RunLimits& budget, const AnalysisLimits& limits,
                       const AnalysisRunSummary& summary, std::uint64_t size) {
    if (limits.maximumDurationMs < 0 || budget.durationReached()) return durationStop;
    if (summary.attempted > 0 && budget.bytesReached(summary.bytesAnalyzed, std::max<std::uint64_t>(size, 1))) {
        return bytesStop;
    }
    return nullptr;
}

} // namespace

AnalysisRunSummary SampleFoundry::runAnalysis(const AnalysisLimits& limits) {
    AnalysisRunSummary summary;
    if (!valid()) {
        summary.error = lastError();
        return summary;
    }
    if (limits.maximumFiles == 0 || limits.maximumBytes == 0 || limits.maximumDurationMs == 0 ||
        !(limits.maximumAnalysisSeconds > 0.0)) {
        summary.error = "TARQ analysis limits must be positive";
        return summary;
    }
    sqlite3* db = impl_->db.get();
    // Other processes' runs write between this run's writes; the connection
    // waits for their brief locks (set at open) rather than fail a job. The
    // refresh comes before the mutex, since it takes it itself.
    if (!refreshSourceRootAvailability()) {
        summary.error = lastError();
        return summary;
    }

    std::lock_guard lock(impl_->mutex);
    const platform::RunLimits budget = runBudget(limits);
    try {
        // Nothing is written, the run lock included, while the store lies in
        // a root the foundry may only read.
        foundry::requireStoreOutsideReadOnlyRoots(db);
        const platform::HolderLock run = holdRun(db);
        requeueStaleAutomaticCandidates(db);
        releaseInterruptedJobs(db, run);
        const std::vector<AssetWork> jobs = eligibleJobs(db, limits.maximumFiles);
        for (const AssetWork& work : jobs) {
            const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, work.sizeBytes));
            if (const char* reason = stopBefore(budget, limits, summary, size)) {
                summary.stopReason = reason;
                break;
            }
            // A job another run took since the list was read is its own.
            if (!takeJob(db, work.id, run)) continue;
            ++summary.attempted;
            try {
                const JobResult result = analyseJob(db, work, limits, run.id());
                switch (result.outcome) {
                case Outcome::Offline:
                    ++summary.offline;
                    break;
                case Outcome::ProvenanceRejected:
                    ++summary.provenanceRejected;
                    break;
                case Outcome::Rejected:
                    ++summary.rejected;
                    break;
                case Outcome::Analyzed:
                    ++summary.analyzed;
                    summary.bytesAnalyzed += size;
                    summary.candidates += result.candidates;
                    break;
                }
            } catch (const std::exception& failure) {
                const std::string message = failure.what();
                try {
                    foundry::Transaction transaction(db);
                    persistJobState(db, run.id(), work.id, AnalysisJobState::Failed, "failed", message, 0, false);
                    transaction.commit();
                } catch (const std::exception&) {
                    // The failure stays in the summary; the job keeps its
                    // last committed state, which a later run takes up once
                    // this run has ended.
                }
                ++summary.failed;
                summary.error = work.sourcePath + ": " + message;
            }
        }
        foundry::Transaction transaction(db);
        platform::execute(db, rootCounters().c_str());
        transaction.commit();
    } catch (const std::exception& failure) {
        summary.error = failure.what();
    }
    // The handle may outlive the run: the run's writes go into the file now
    // as far as no reader still needs the log.
    impl_->db.checkpointPassively();
    impl_->lastError = summary.error;
    return summary;
}

} // namespace tarq
