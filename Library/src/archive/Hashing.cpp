/*
 * Computes SHA-256 digests for the audio of a scan and keeps them in the database, so that a later
 * run can reuse those whose files are unchanged. A run gets its own row, sorts the candidates into
 * current and to be hashed, marks outdated digests stale, and then hashes one file after another
 * until the list or a limit ends. Results refer to their candidates by pointer and are written in
 * batches, so the selected list has to stay unchanged until the last batch is out. The run's row
 * is then updated from the same summary that is returned.
 */
#include "ArchiveStore.h"
#include "ArchiveTables.h"
#include "PreflightTables.h"

#include "platform/files/RegularFile.h"
#include "platform/os/Clock.h"
#include "platform/os/RunLimits.h"

#include "tarq/Archive.h"
#include "tarq/FileDigest.h"
#include "tarq/Preflight.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tarq {
namespace {

using archive::Statement;

// Results written per transaction: keeps the write lock short.
constexpr std::size_t flushBatch = 50;

constexpr const char* volumeGoneWhilePreparing = "immutable source volume became unavailable while preparing hashes";
constexpr const char* volumeGoneWhileHashing = "immutable source volume became unavailable during hashing";

// The digest cached for a candidate, with the file identity it was taken from. The identity is
// kept beside it because the digest counts only while those fields still match.
struct StoredHash {
    std::string status;
    std::string digest;
    std::int64_t logicalBytes = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changedNs = 0;
};

// Size, times and identity as the scan recorded them, which is the reference the live file is held
// against. The scan side carries no change time; that is taken from the live file and kept with
// the digest.
struct AudioCandidate {
    std::string path;
    std::int64_t logicalBytes = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    StoredHash stored;
};

// candidate is borrowed from Selection::toHash and is not owned here. An empty error means
// success, both for the run's counters and for the status that gets stored.
struct HashResult {
    const AudioCandidate* candidate = nullptr;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changedNs = 0;
    std::string digest;
    std::string error;
};

// SQLite integers are signed 64-bit, so larger values are clamped. An unsigned maximum used as a
// limit is stored as the largest signed value and not as -1.
std::int64_t storedCount(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > largest ? largest : value);
}

// The fragment relies on its surroundings: preflight_entries must have the alias e and the scan id
// must be bound as ?1. The count and the selection both append it, which keeps candidateFiles in
// step with the rows that are walked.
std::string hashCandidateCondition(const ArchiveHashOptions& options) {
    std::string condition;
    if (options.projectAudioOnly) {
        condition += " AND " + preflight::tables::kindIs("e", PreflightEntryKind::SupportedAudio) +
                     " AND EXISTS (SELECT 1 FROM archive_project_audio a"
                     " WHERE a.scan_id=e.scan_id AND a.audio_path=e.path)";
    }
    // A file whose size is unique in the scan cannot have a duplicate, so reading it can be
    // spared. The sizes are compared over all audio of the scan, even with projectAudioOnly: a
    // project file still qualifies if its only match in size lies outside the projects.
    if (options.duplicateSizesOnly) {
        condition += " AND e.logical_bytes IN (SELECT logical_bytes FROM preflight_entries"
                     " WHERE scan_id=?1 AND " +
                     preflight::tables::audioFileCondition("") + " GROUP BY logical_bytes HAVING COUNT(*)>1)";
    }
    return condition;
}

// Writes the current time as the finish time on each call, so call it only once the run is over.
void updateHashRun(sqlite3* connection, const ArchiveHashSummary& summary) {
    Statement update(connection,
                     "UPDATE archive_hash_runs SET status=?2, finished=?3, stop_reason=?4, candidate_files=?5,"
                     " already_hashed=?6, files_hashed=?7, bytes_hashed=?8, errors=?9, remaining_files=?10"
                     " WHERE id=?1");
    update.bind(1, summary.runId)
        .bind(2, summary.status)
        .bind(3, platform::unixSeconds())
        .bind(4, summary.stopReason)
        .bind(5, storedCount(summary.candidateFiles))
        .bind(6, storedCount(summary.alreadyHashed))
        .bind(7, storedCount(summary.filesHashed))
        .bind(8, storedCount(summary.bytesHashed))
        .bind(9, storedCount(summary.errors))
        .bind(10, storedCount(summary.remainingFiles));
    update.run();
}

// Files that failed are not settled and so still count as remaining: 10 candidates with 4 already
// hashed, 3 hashed now and 1 failed leave 3. The comparison keeps the unsigned subtraction from
// wrapping.
void computeRemaining(ArchiveHashSummary& summary) {
    const std::uint64_t settled = summary.alreadyHashed + summary.filesHashed;
    summary.remainingFiles = summary.candidateFiles > settled ? summary.candidateFiles - settled : 0;
}

// Closes a run that ended without an exception, whether it went through the whole list or stopped
// early. It sets the status itself, so a caller that wants to record a failure must not go through
// here.
void finish(sqlite3* connection, ArchiveHashSummary& summary) {
    computeRemaining(summary);
    summary.complete = summary.remainingFiles == 0 && summary.errors == 0;
    summary.status = summary.complete ? "complete" : "partial";
    // A reason set earlier, such as a reached limit or a lost volume, is more exact and is kept.
    if (summary.stopReason.empty() && summary.remainingFiles > 0) {
        summary.stopReason = summary.errors > 0 ? "hash errors require review" : "candidate hashes remain";
    }
    {
        // Three files of 10 bytes with one digest add 1 group, 3 files and 20 redundant bytes,
        // since one copy has to stay. The figures cover every row of the scan with status 'ok',
        // including those from earlier runs. COALESCE is needed because SUM over no groups gives
        // NULL.
        Statement duplicates(connection,
                             "SELECT COUNT(*), COALESCE(SUM(n), 0), COALESCE(SUM((n - 1) * logical_bytes), 0) FROM"
                             " (SELECT COUNT(*) AS n, logical_bytes FROM archive_hashes"
                             "  WHERE scan_id=?1 AND status='ok' GROUP BY digest, logical_bytes HAVING COUNT(*)>1)");
        duplicates.bind(1, summary.scanId);
        if (!duplicates.step()) throw std::runtime_error("archive duplicate summary returned no row");
        summary.duplicateGroups = static_cast<std::uint64_t>(duplicates.columnInt64(0));
        summary.duplicateFiles = static_cast<std::uint64_t>(duplicates.columnInt64(1));
        summary.redundantBytes = static_cast<std::uint64_t>(duplicates.columnInt64(2));
        if (duplicates.step()) throw std::runtime_error("archive duplicate summary returned multiple rows");
    }
    updateHashRun(connection, summary);
}

// Collects results and writes them through one prepared statement. The buffer is cleared only
// after a commit, and nothing is written on destruction, so the owner must call flush after the
// last add or lose the final partial batch.
class HashWriter {
public:
    // attempts counts tries against one state of a file: it goes up while size, times, device and
    // inode equal the stored row, and restarts at 1 when one differs. The SET expressions read the
    // row as it was before the update, so the comparison is not disturbed by the assignments after
    // it. A file that could not be opened is stored with zero device, inode and change time, so
    // repeated open failures count up as well.
    HashWriter(sqlite3* connection, std::int64_t scanId)
        : connection_(connection), scanId_(scanId),
          upsert_(connection,
                  "INSERT INTO archive_hashes (scan_id, path, logical_bytes, modified_ns, device, inode, changed_ns,"
                  " digest, status, error_text, attempts, hashed_at)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11)"
                  " ON CONFLICT(scan_id, path) DO UPDATE SET"
                  " attempts=CASE WHEN archive_hashes.logical_bytes=excluded.logical_bytes"
                  "  AND archive_hashes.modified_ns=excluded.modified_ns AND archive_hashes.device=excluded.device"
                  "  AND archive_hashes.inode=excluded.inode AND archive_hashes.changed_ns=excluded.changed_ns"
                  "  THEN archive_hashes.attempts + 1 ELSE 1 END,"
                  " logical_bytes=excluded.logical_bytes, modified_ns=excluded.modified_ns, device=excluded.device,"
                  " inode=excluded.inode, changed_ns=excluded.changed_ns, digest=excluded.digest,"
                  " status=excluded.status, error_text=excluded.error_text, hashed_at=excluded.hashed_at") {}

    void add(HashResult result) {
        pending_.push_back(std::move(result));
        if (pending_.size() >= flushBatch) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        platform::Transaction transaction(connection_, archive::storeFailure);
        try {
            // Read once, so all results of a batch carry the same time.
            const std::int64_t now = platform::unixSeconds();
            for (const HashResult& result : pending_) {
                upsert_.reset();
                upsert_.bind(1, scanId_)
                    .bind(2, result.candidate->path)
                    .bind(3, result.candidate->logicalBytes)
                    .bind(4, result.candidate->modifiedNs)
                    .bind(5, result.device)
                    .bind(6, result.inode)
                    .bind(7, result.changedNs)
                    .bind(8, result.digest)
                    .bind(9, result.error.empty() ? archive::tables::verifiedDigest : "error")
                    .bind(10, result.error)
                    .bind(11, now);
                upsert_.run();
            }
            transaction.commit();
        } catch (...) {
            // Reset before the rollback, so that no statement is still busy.
            upsert_.reset();
            throw;
        }
        pending_.clear();
    }

private:
    sqlite3* connection_;
    std::int64_t scanId_;
    Statement upsert_;
    std::vector<HashResult> pending_;
};

// The outcome of reading one candidate: a result to record, or a vanished
// volume that ends the run without recording the file.
enum class Outcome { Recorded, VolumeGone };

// Reads one file and decides whether the digest can be tied to the file the scan saw. With stable
// set, the device number is left out of that decision, while size, modification time and inode
// still have to match.
class CandidateHasher {
public:
    CandidateHasher(sqlite3* connection, std::int64_t scanId, bool stable)
        : connection_(connection), scanId_(scanId), stable_(stable) {}

    // Checks, reads and checks again through one descriptor, so all three steps concern the same
    // open file even if its path is renamed meanwhile. On VolumeGone the result may be partly
    // filled and must be dropped.
    Outcome hash(const AudioCandidate& candidate, HashResult& result) {
        result = HashResult{};
        result.candidate = &candidate;
        platform::RegularFileOpen opened = platform::openRegularFile(candidate.path, platform::FinalLink::Refuse);
        using OpenOutcome = platform::RegularFileOpen::Outcome;
        if (opened.outcome == OpenOutcome::OpenFailed) {
            const int error = opened.error;
            // Asked before an error is recorded: once a volume has gone, each remaining file would
            // otherwise be stored as a failure of its own.
            if (volumeGone(error)) return Outcome::VolumeGone;
            result.error = "cannot open immutable source before hashing: " + std::system_category().message(error);
            return Outcome::Recorded;
        }
        const platform::FileDescriptor descriptor = std::move(opened.descriptor);
        const struct stat before = opened.status;
        if (opened.outcome == OpenOutcome::StatFailed) {
            const int error = opened.error;
            if (volumeGone(error)) return Outcome::VolumeGone;
            result.error = "cannot inspect immutable source before hashing: " + std::system_category().message(error);
            return Outcome::Recorded;
        }
        // A file changed since the scan is recorded as an error and not read. Its digest would
        // otherwise be stored beside the size and modification time of the older content.
        if (!S_ISREG(before.st_mode) || before.st_size != candidate.logicalBytes ||
            platform::modificationTimeNs(before) != candidate.modifiedNs ||
            platform::storedInode(before) != candidate.inode ||
            (!stable_ && platform::storedDevice(before) != candidate.device)) {
            result.error = "source identity changed before hashing";
            return Outcome::Recorded;
        }
        // Filled in before the read, so that a read error is stored with the identity it occurred
        // on and a repeat can be told from a changed file.
        result.device = platform::storedDevice(before);
        result.inode = platform::storedInode(before);
        result.changedNs = platform::changeTimeNs(before);
        try {
            result.digest = sha256FileDescriptor(descriptor.get(), static_cast<std::uint64_t>(candidate.logicalBytes));
        } catch (const std::system_error& failure) {
            if (volumeGone(failure.code().value())) return Outcome::VolumeGone;
            result.error = failure.what();
            return Outcome::Recorded;
        } catch (const std::exception& failure) {
            result.error = failure.what();
            return Outcome::Recorded;
        }
        // A write during the read could yield a digest of mixed old and new content. If the
        // metadata differs from the first status, or cannot be read, the digest is dropped and the
        // file counts as an error.
        struct stat after {};
        if (::fstat(descriptor.get(), &after) != 0 || !platform::sameFileMetadata(before, after)) {
            result.digest.clear();
            result.error = "source identity changed while hashing";
        }
        return Outcome::Recorded;
    }

private:
    // The error code is tested first; the scan roots are consulted only when the code alone does
    // not settle the matter.
    bool volumeGone(int error) {
        return archive::sourceVolumeError(error) || !archive::scanRootsAvailable(connection_, scanId_);
    }

    sqlite3* connection_;
    std::int64_t scanId_;
    bool stable_;
};

// Paths in stale also appear in toHash: the old digest is withdrawn first and may be replaced
// later in the same run.
struct Selection {
    std::vector<AudioCandidate> toHash;
    std::vector<std::string> stale;
};

// Sorts candidates by metadata alone, without reading file contents. If the volume vanishes it
// sets stopReason and returns with a partial selection, which the caller must not act on: files
// that merely cannot be seen would have good digests marked stale.
void selectCandidates(sqlite3* connection, const std::string& condition, bool stable, ArchiveHashSummary& summary,
                      Selection& selection) {
    Statement statement(connection,
                        "SELECT e.path, e.logical_bytes, e.modified_ns, e.device, e.inode,"
                        " h.status, h.digest, h.logical_bytes, h.modified_ns, h.device, h.inode, h.changed_ns"
                        " FROM preflight_entries e"
                        " LEFT JOIN archive_hashes h ON h.scan_id=e.scan_id AND h.path=e.path"
                        " WHERE e.scan_id=?1 AND " +
                            preflight::tables::audioFileCondition("e") + condition + " ORDER BY e.rowid");
    statement.bind(1, summary.scanId);
    while (statement.step()) {
        AudioCandidate candidate;
        candidate.path = statement.columnText(0);
        candidate.logicalBytes = statement.columnInt64(1);
        candidate.modifiedNs = statement.columnInt64(2);
        candidate.device = statement.columnInt64(3);
        candidate.inode = statement.columnInt64(4);
        candidate.stored.status = statement.columnText(5);
        candidate.stored.digest = statement.columnText(6);
        candidate.stored.logicalBytes = statement.columnInt64(7);
        candidate.stored.modifiedNs = statement.columnInt64(8);
        candidate.stored.device = statement.columnInt64(9);
        candidate.stored.inode = statement.columnInt64(10);
        candidate.stored.changedNs = statement.columnInt64(11);

        struct stat status {};
        const bool found = ::lstat(candidate.path.c_str(), &status) == 0;
        // errno is read before another call can change it. A file that is missing while its volume
        // is present does not stop the run; it stays a candidate, and opening it later records the
        // error.
        if (!found && (archive::sourceVolumeError(errno) || !archive::scanRootsAvailable(connection, summary.scanId))) {
            summary.stopReason = volumeGoneWhilePreparing;
            return;
        }
        const bool live = found && S_ISREG(status.st_mode) && status.st_size == candidate.logicalBytes &&
                          platform::modificationTimeNs(status) == candidate.modifiedNs &&
                          platform::storedInode(status) == candidate.inode &&
                          (stable || platform::storedDevice(status) == candidate.device);
        const StoredHash& stored = candidate.stored;
        // Reuse needs the live file, the scan's entry and the cached row to agree, and a digest of
        // 64 characters, the length of SHA-256 in hex. The change time is compared too because a
        // modification time can be set back after an edit, while the change time still moves.
        const bool current = live && stored.status == archive::tables::verifiedDigest && stored.digest.size() == 64 &&
                             stored.logicalBytes == candidate.logicalBytes &&
                             stored.modifiedNs == candidate.modifiedNs && stored.device == candidate.device &&
                             stored.inode == candidate.inode && stored.changedNs == platform::changeTimeNs(status);
        if (current) {
            ++summary.alreadyHashed;
            continue;
        }
        // The path has to be copied here, since the next line moves the candidate away, and stored
        // refers into that same candidate.
        if (stored.status == archive::tables::verifiedDigest) selection.stale.push_back(candidate.path);
        selection.toHash.push_back(std::move(candidate));
    }
}

// Runs before hashing begins, so that even if a limit ends the run early, outdated digests no
// longer enter the duplicate figures. One transaction covers the list, so it is marked as a whole
// or not at all.
void markStale(sqlite3* connection, std::int64_t scanId, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    platform::Transaction transaction(connection, archive::storeFailure);
    Statement update(connection,
                     "UPDATE archive_hashes SET status='stale', digest='',"
                     " error_text='live identity no longer matches cached digest' WHERE scan_id=?1 AND path=?2");
    for (const std::string& path : paths) {
        update.reset();
        update.bind(1, scanId).bind(2, path);
        update.run();
    }
    transaction.commit();
}

} // namespace

// A reached limit or a lost volume during the run is a normal return, with stopReason telling why.
// An exception while hashing or writing results is rethrown after the run's row has been marked
// failed. Calling again continues the work, because digests that are still current are skipped.
ArchiveHashSummary hashArchiveAudio(const std::string& databasePath, std::int64_t scanId,
                                    const ArchiveHashOptions& options) {
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    archive::Database database(databasePath, archive::writerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    archive::requireScan(connection, scanId);
    archive::createArchiveSchema(connection);
    if (!archive::scanRootsAvailable(connection, scanId)) throw std::runtime_error(archive::rootUnavailableMessage);
    const bool stable = archive::scanHasStableVolumeIdentity(connection, scanId);

    ArchiveHashSummary summary;
    summary.scanId = scanId;
    summary.status = "running";
    {
        // Rows of this scan still marked running are closed before the new one is inserted, so
        // that an abandoned run does not look active beside it.
        Statement supersede(connection,
                            "UPDATE archive_hash_runs SET status='interrupted', finished=?2,"
                            " stop_reason='superseded by a later hash run' WHERE scan_id=?1 AND status='running'");
        supersede.bind(1, scanId).bind(2, platform::unixSeconds());
        supersede.run();
        Statement insert(
            connection,
            "INSERT INTO archive_hash_runs (scan_id, status, started, duplicate_sizes_only,"
            " maximum_files, maximum_bytes, maximum_duration_ms) VALUES (?1, 'running', ?2, ?3, ?4, ?5, ?6)");
        insert.bind(1, scanId)
            .bind(2, platform::unixSeconds())
            .bind(3, options.duplicateSizesOnly ? 1 : 0)
            .bind(4, storedCount(options.maximumFiles))
            .bind(5, storedCount(options.maximumBytes))
            .bind(6, storedCount(options.maximumDurationMs));
        insert.run();
        // Has to be read before another insert on this connection, as it gives the row id of the
        // latest one. The later updates find the run by it.
        summary.runId = sqlite3_last_insert_rowid(connection);
    }

    const std::string condition = hashCandidateCondition(options);
    // Counted before the files are examined, so a run that stops during selection can still report
    // how many are left.
    summary.candidateFiles =
        archive::scalarUnsigned(connection,
                                ("SELECT COUNT(*) FROM preflight_entries e WHERE e.scan_id=?1 AND " +
                                 preflight::tables::audioFileCondition("e") + condition),
                                scanId);

    Selection selection;
    selectCandidates(connection, condition, stable, summary, selection);
    if (!summary.stopReason.empty()) {
        finish(connection, summary);
        return summary;
    }
    markStale(connection, scanId, selection.stale);

    try {
        // The writer keeps pointers into selection.toHash, which is declared outside this block
        // and not changed by the loop, so they hold until the last flush.
        HashWriter writer(connection, scanId);
        CandidateHasher hasher(connection, scanId, stable);
        const platform::RunLimits limits(
            options.maximumFiles, options.maximumBytes, options.maximumDurationMs,
            {"maximum file count reached", "maximum byte count reached", "maximum hashing duration reached"});
        for (const AudioCandidate& candidate : selection.toHash) {
            // Failed files count toward the file limit, so a long series of failures does not run
            // past it, but they add nothing to the byte count. The candidate's size is passed in
            // before the file is opened, so a stop happens between files and not within one.
            if (const char* reason = limits.reached(summary.filesHashed + summary.errors, summary.bytesHashed,
                                                    static_cast<std::uint64_t>(candidate.logicalBytes))) {
                summary.stopReason = reason;
                break;
            }
            HashResult result;
            if (hasher.hash(candidate, result) == Outcome::VolumeGone) {
                summary.stopReason = volumeGoneWhileHashing;
                break;
            }
            if (result.error.empty()) {
                ++summary.filesHashed;
                summary.bytesHashed += static_cast<std::uint64_t>(candidate.logicalBytes);
            } else {
                ++summary.errors;
            }
            writer.add(std::move(result));
        }
        // Also reached after a break, so what was finished before a limit or a lost volume is
        // kept. With 120 results, two batches of 50 were written by add and the last 20 go out
        // here.
        writer.flush();
    } catch (...) {
        // The summary is not returned on this path, so the run's row is the only place these
        // values reach. finish is bypassed because it would replace the failed status with
        // complete or partial.
        summary.status = "failed";
        summary.stopReason = "hash inventory database write failed";
        computeRemaining(summary);
        try {
            updateHashRun(connection, summary);
        } catch (...) {
            // The failure that stopped the run is the one to report.
        }
        throw;
    }

    finish(connection, summary);
    return summary;
}

} // namespace tarq
