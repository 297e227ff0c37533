// The de-duplicated library plan of one fully hashed scan.

#include "ArchiveStore.h"
#include "PlanRules.h"
#include "PreflightTables.h"
#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <stdexcept>
#include <sys/stat.h>

namespace tarq::archive {
namespace {

// This count and the source query take their filter from the same audioFileCondition. Their
// results are compared later, so a change to only one filter would make that comparison
// meaningless.
const std::string expectedAudioSql =
    "SELECT COUNT(*) FROM preflight_entries WHERE scan_id=?1 AND " + preflight::tables::audioFileCondition("");

// Only hash rows of the audio entries that are counted above: the count
// comparison below then means exactly "every audio file has a digest".
const std::string sourcesSql =
    "SELECT h.digest, h.logical_bytes, h.path, e.provenance, COALESCE(p.priority_label,''),"
    " COALESCE(p.project_name,''), e.extension, e.device, e.inode, e.modified_ns, h.changed_ns,"
    " h.device, h.inode, h.modified_ns, e.logical_bytes"
    " FROM archive_hashes h JOIN preflight_entries e ON e.scan_id=h.scan_id AND e.path=h.path"
    " LEFT JOIN archive_project_audio a ON a.scan_id=h.scan_id AND a.audio_path=h.path"
    " LEFT JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
    " WHERE h.scan_id=?1 AND h.status='ok' AND " +
    preflight::tables::audioFileCondition("e") + " ORDER BY h.digest, h.logical_bytes, h.path";

// The thirteen parameters are bound by number in planArchiveLibrary, so a new column needs a
// change in both places.
constexpr const char* insertSql =
    "INSERT INTO archive_copy_plan (scan_id, destination_root, digest, logical_bytes, source_path,"
    " destination_relative, content_provenance, priority_label, project_name, extension, copy_count,"
    " scan_fingerprint, plan_fingerprint) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";

[[noreturn]] void stale(const std::string& path) {
    throw std::runtime_error("archive hash inventory is stale; rerun hashing before planning: " + path);
}

// Returns the hashed audio in query order after two checks: the hash row against the scan's entry,
// then that entry against the file on disk. One stale file stops the whole plan.
std::vector<PlanSource> currentSources(sqlite3* connection, std::int64_t scanId, bool stable) {
    std::vector<PlanSource> sources;
    {
        Statement rows(connection, sourcesSql);
        rows.bind(1, scanId);
        while (rows.step()) {
            PlanSource source;
            source.digest = rows.columnText(0);
            source.logicalBytes = static_cast<std::uint64_t>(rows.columnInt64(1));
            source.path = rows.columnText(2);
            // Provenance comes from the scan's entry, not from the hash row.
            source.provenance = catalogue::tables::provenanceFromStored(rows.columnInt64(3));
            source.priorityLabel = rows.columnText(4);
            source.projectName = rows.columnText(5);
            source.extension = rows.columnText(6);
            source.device = rows.columnInt64(7);
            source.inode = rows.columnInt64(8);
            source.modifiedNs = rows.columnInt64(9);
            source.changedNs = rows.columnInt64(10);
            if (source.digest.size() != 64) stale(source.path);
            // Columns 11 to 13 are the identity noted with the hash, column 14 the size the scan
            // saw. A difference means that the digest may belong to another state of the file than
            // the scan recorded.
            if (rows.columnInt64(11) != source.device || rows.columnInt64(12) != source.inode ||
                rows.columnInt64(13) != source.modifiedNs ||
                static_cast<std::uint64_t>(rows.columnInt64(14)) != source.logicalBytes) {
                stale(source.path);
            }
            sources.push_back(std::move(source));
        }
    }
    // The file checks run after the read: no read transaction stays open
    // while the disk is touched.
    for (const PlanSource& source : sources) {
        const StoredFileStamp stamp{.logicalBytes = source.logicalBytes,
                                    .device = source.device,
                                    .inode = source.inode,
                                    .modifiedNs = source.modifiedNs,
                                    .changedNs = source.changedNs};
        struct stat status {};
        // lstat looks at the path itself, so a file since replaced by a link is not judged by the
        // link's target. A missing file counts as stale just like a changed one.
        if (::lstat(source.path.c_str(), &status) != 0 || !matchesStoredFile(status, stamp, stable)) {
            stale(source.path);
        }
    }
    return sources;
}

// Called once per group with the size of the kept copy, so the three lanes add up to uniqueFiles
// and plannedBytes.
void addToLane(ArchivePlanSummary& summary, AudioProvenance lane, std::uint64_t bytes) {
    switch (lane) {
    case AudioProvenance::Original:
        ++summary.originalFiles;
        summary.originalBytes += bytes;
        break;
    case AudioProvenance::Imported:
        ++summary.importedFiles;
        summary.importedBytes += bytes;
        break;
    case AudioProvenance::Review:
        ++summary.reviewFiles;
        summary.reviewBytes += bytes;
        break;
    }
}

} // namespace
} // namespace tarq::archive

namespace tarq {

// Replaces the stored plan of one scan and destination. The destination, the hash rows and the
// files themselves are checked first; only then does the transaction that rewrites the plan begin.
ArchivePlanSummary planArchiveLibrary(const std::string& databasePath, std::int64_t scanId,
                                      const std::string& destinationRoot) {
    using namespace archive;
    // This comes before the writable open, as SQLite may create journal files beside the database,
    // and those must not land in a source folder.
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    Database database(databasePath, writerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    const std::string scanFingerprint = requireScan(connection, scanId);
    createArchiveSchema(connection);

    const CheckedDestination checked = checkedDestination(connection, scanId, destinationRoot);
    const std::string& root = checked.root;
    const std::vector<std::string>& roots = checked.sourceRoots;
    const bool stable = scanHasStableVolumeIdentity(connection, scanId);

    const std::uint64_t expected = scalarUnsigned(connection, expectedAudioSql, scanId);
    const std::vector<PlanSource> sources = currentSources(connection, scanId, stable);
    if (sources.size() != expected) {
        throw std::runtime_error("archive copy planning requires complete current hashes for all audio; " +
                                 std::to_string(expected - sources.size()) + " files remain");
    }

    ArchivePlanSummary summary;
    summary.scanId = scanId;
    {
        // Delete and inserts belong to one transaction. If a group throws, commit is not reached
        // and the earlier plan remains, since SQLite drops uncommitted work when the connection
        // closes.
        platform::Transaction transaction(connection, storeFailure);
        {
            // Rows are found by the normalised root, the same text that is inserted below, so
            // another spelling of the folder replaces its plan and plans for other destinations
            // stay.
            Statement clear(connection, "DELETE FROM archive_copy_plan WHERE scan_id=?1 AND destination_root=?2");
            clear.bind(1, scanId).bind(2, root);
            clear.run();
        }
        Statement insert(connection, insertSql);
        std::vector<PlanSource> group;
        // Walks runs of equal digest and size, which relies on the query's sort order. For
        // contents A, A, B the first pass takes 0 and 1 and moves on to 2, the second takes B
        // alone. The inner loop accepts at least the entry at its start, so the walk advances each
        // time.
        for (std::size_t at = 0; at < sources.size();) {
            group.clear();
            std::size_t end = at;
            while (end < sources.size() && sources[end].digest == sources[at].digest &&
                   sources[end].logicalBytes == sources[at].logicalBytes) {
                group.push_back(sources[end]);
                ++end;
            }
            at = end;
            // The lane has to be known before the copies are ranked, because betterPlanSource
            // first asks which copy lies in it.
            const AudioProvenance lane = contentLane(group);
            // Points into group, which stays unchanged until the next pass clears it.
            const PlanSource* best = &group.front();
            for (std::size_t i = 1; i < group.size(); ++i) {
                if (betterPlanSource(group[i], *best, lane)) best = &group[i];
            }
            const std::string relative = relativeDestination(*best, lane);
            // Called only for its exceptions; the returned path is not needed, as the plan stores
            // the relative one.
            validatedRelativeTarget(root, relative, roots);
            const std::uint64_t copies = group.size();
            const std::uint64_t size = best->logicalBytes;
            const std::string fingerprint =
                planFingerprint(scanFingerprint, root, best->digest, size, best->path, relative, best->device,
                                best->inode, best->modifiedNs, best->changedNs);
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bind(1, scanId)
                .bind(2, root)
                .bind(3, best->digest)
                .bind(4, static_cast<std::int64_t>(size))
                .bind(5, best->path)
                .bind(6, relative)
                .bind(7, platform::storedNumber(lane))
                .bind(8, best->priorityLabel)
                .bind(9, best->projectName)
                .bind(10, best->extension)
                .bind(11, static_cast<std::int64_t>(copies))
                .bind(12, scanFingerprint)
                .bind(13, fingerprint);
            insert.run();
            ++summary.uniqueFiles;
            summary.plannedBytes += size;
            // A group has at least one member, so copies - 1 cannot wrap. Three copies of 10 bytes
            // add 10 planned bytes, 2 skipped files and 20 redundant bytes.
            summary.duplicateFilesSkipped += copies - 1;
            summary.redundantBytesSkipped += (copies - 1) * size;
            addToLane(summary, lane, size);
        }
        transaction.commit();
    }
    return summary;
}

} // namespace tarq
