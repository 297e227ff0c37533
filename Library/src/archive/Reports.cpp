// The duplicate report and the copy-plan report: read-only views of the
// archive tables, written through the preflight's one TSV writer.

#include "ArchiveStore.h"
#include "PlanRules.h"
#include "PreflightTables.h"
#include "platform/files/Paths.h"
#include "platform/text/TsvReport.h"
#include "tarq/Archive.h"
#include "tarq/AudioClassification.h"
#include "tarq/Preflight.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarq::archive {
namespace {

// Ten columns, in the same order as the fields of each writeLine call in writeArchiveDedupTsv; a
// column added here needs its field there.
constexpr const char* dedupHeader =
    "digest\tlogical_bytes\tcopy_count\taction\tcanonical_path\tpath\tprovenance\tpriority\tproject\treason\n";
// Twelve columns, matched by position with the fields written in writeArchiveCopyPlanTsv.
constexpr const char* planHeader = "scan_id\tscan_fingerprint\tplan_fingerprint\tdigest\tlogical_bytes\t"
                                   "content_provenance\tpriority\tproject\tcopy_count\tsource_path\t"
                                   "destination_root\tdestination_relative\n";

// Ranks the copies of each content: provenance, a label, outside the archive
// folder marker (a LIKE pattern, so each '_' matches any character), shorter
// path in characters, then byte order.
constexpr const char* dedupSql =
    "WITH copies AS ("
    " SELECT h.digest AS digest, h.logical_bytes AS bytes, h.path AS path, e.provenance AS provenance,"
    " COALESCE(p.priority_label,'') AS priority, COALESCE(p.project_name,'') AS project"
    " FROM archive_hashes h JOIN preflight_entries e ON e.scan_id=h.scan_id AND e.path=h.path"
    " LEFT JOIN archive_project_audio a ON a.scan_id=h.scan_id AND a.audio_path=h.path"
    " LEFT JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
    " WHERE h.scan_id=?1 AND h.status='ok'),"
    " ranked AS ("
    " SELECT *, COUNT(*) OVER (PARTITION BY digest, bytes) AS copy_count,"
    " ROW_NUMBER() OVER (PARTITION BY digest, bytes ORDER BY provenance ASC,"
    " CASE WHEN priority<>'' THEN 0 ELSE 1 END,"
    " CASE WHEN lower(path) LIKE '%/archive__orvinhalden__2026-08-19/%' THEN 1 ELSE 0 END,"
    " length(path), path) AS rank FROM copies)"
    " SELECT digest, bytes, copy_count, rank,"
    " FIRST_VALUE(path) OVER (PARTITION BY digest, bytes ORDER BY rank) AS canonical,"
    " path, provenance, priority, project FROM ranked WHERE copy_count>1 ORDER BY digest, rank, path";

// The scan id is not selected because the caller already holds it and writes it as the first
// column. The root is compared as exact text, so it has to be bound in the form in which the plan
// stored it. Sorting by destination keeps the row order the same from run to run.
constexpr const char* planRowsSql =
    "SELECT scan_fingerprint, plan_fingerprint, digest, logical_bytes, content_provenance, priority_label,"
    " project_name, copy_count, source_path, destination_root, destination_relative FROM archive_copy_plan"
    " WHERE scan_id=?1 AND destination_root=?2 ORDER BY destination_relative";

// Thrown when a digest exists but no longer fits its file; digests that are missing altogether get
// a message with their count instead.
constexpr const char* staleHashes = "archive hash inventory is incomplete or stale; rerun all-audio hashing";

// The parent made absolute before it is resolved, so that a relative output
// cannot slip past the root checks; the file name kept as given.
fs::path normalizedOutput(const fs::path& output) {
    // Whatever fails while the path is resolved, including a current directory that cannot be
    // read, reaches the caller as one fixed text.
    try {
        fs::path parent = output.parent_path();
        // A bare name such as "report.tsv" has no parent and means the current directory.
        if (parent.empty()) parent = fs::current_path();
        parent = platform::absoluteNormalPath(parent);
        return (parent / output.filename()).lexically_normal();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve archive output directory");
    }
}

// By text, and by the identity of each folder up the path: a root reached
// through a link or a bind mount at a second path is still the root.
void requireOutsideRoots(const fs::path& output, const std::vector<std::string>& roots) {
    // Both tests below work on this form, in which "." and ".." are already folded away;
    // "/music/../out/x.tsv" is judged as "/out/x.tsv".
    const fs::path o = normalizedOutput(output);
    for (const std::string& root : roots) {
        // Catches the plain case by text, such as root "/music" with output
        // "/music/reports/x.tsv".
        if (platform::sameOrDescendantPath(root, o))
            throw std::runtime_error("archive output must remain outside immutable source roots");
    }
    // One pass for all roots, reached only when no root matched by text.
    if (platform::sameOrBelowAnyFolder(o, platform::folderIdentities(roots)))
        throw std::runtime_error("archive output must remain outside immutable source roots");
}

// The rename would put a text file in place of the database (or of its
// write-ahead log), losing every table in it.
void requireNotDatabase(const fs::path& output, const std::string& databasePath) {
    // The output is passed as given, not normalised by this file; the comparison is left to the
    // preflight's own check.
    preflight::requireOutputNotDatabase(output.string(), databasePath,
                                        "archive output must not replace the TARQ database");
}

// Every audio entry of the scan carries an 'ok' digest of its current file.
void requireCompleteCurrentHashes(sqlite3* connection, std::int64_t scanId) {
    // Counts the audio entries whether or not they have a digest. The join below drops entries
    // without an 'ok' digest, so the difference between the two numbers is what still has to be
    // hashed. Both queries must use the same audio condition for that difference to mean anything.
    const std::uint64_t expected = scalarUnsigned(
        connection,
        ("SELECT COUNT(*) FROM preflight_entries WHERE scan_id=?1 AND " + preflight::tables::audioFileCondition("")),
        scanId);
    // Asked once for the scan and passed to each file comparison below.
    const bool stable = scanHasStableVolumeIdentity(connection, scanId);
    // What the scan recorded about one file, plus the change time, which comes from the hash row.
    // The field stored tells whether the hash row agreed with the scan entry.
    struct Row {
        std::string path;
        bool stored = true;
        std::uint64_t bytes = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t device = 0;
        std::int64_t inode = 0;
        std::int64_t changedNs = 0;
    };
    // The rows are collected first, so the statement's scope ends before the disk is touched for
    // what may be a long list of files.
    std::vector<Row> rows;
    {
        Statement statement(connection,
                            "SELECT e.path, e.logical_bytes, e.modified_ns, e.device, e.inode, h.logical_bytes,"
                            " h.modified_ns, h.device, h.inode, h.digest, h.changed_ns"
                            " FROM preflight_entries e JOIN archive_hashes h"
                            " ON h.scan_id=e.scan_id AND h.path=e.path AND h.status='ok'"
                            " WHERE e.scan_id=?1 AND " +
                                preflight::tables::audioFileCondition("e") + " ORDER BY e.path");
        statement.bind(1, scanId);
        while (statement.step()) {
            Row row;
            row.path = statement.columnText(0);
            row.bytes = static_cast<std::uint64_t>(statement.columnInt64(1));
            row.modifiedNs = statement.columnInt64(2);
            row.device = statement.columnInt64(3);
            row.inode = statement.columnInt64(4);
            // The digest must have been taken of the very file the scan saw: same size,
            // modification time, device and inode. A SHA-256 in hex has 64 characters, so any
            // other length counts as no digest.
            row.stored = statement.columnInt64(5) == statement.columnInt64(1) &&
                         statement.columnInt64(6) == row.modifiedNs && statement.columnInt64(7) == row.device &&
                         statement.columnInt64(8) == row.inode && statement.columnText(9).size() == 64;
            // Not compared with the scan entry here; it is checked only against the file on disk
            // in the loop below.
            row.changedNs = statement.columnInt64(10);
            rows.push_back(std::move(row));
        }
    }
    // The database agreeing with itself is not enough: each file is looked up again, so a change
    // made since hashing stops the report.
    for (const Row& row : rows) {
        const StoredFileStamp stamp{.logicalBytes = row.bytes,
                                    .device = row.device,
                                    .inode = row.inode,
                                    .modifiedNs = row.modifiedNs,
                                    .changedNs = row.changedNs};
        struct stat status {};
        // The cheap stored result comes first and spares the disk lookup when it already failed.
        // lstat looks at the path itself, so a link put in the file's place is not followed, and a
        // vanished file counts as stale.
        const bool current =
            row.stored && ::lstat(row.path.c_str(), &status) == 0 && matchesStoredFile(status, stamp, stable);
        if (!current) throw std::runtime_error(staleHashes);
    }
    // Reached only when each digest found is current. With 10 audio entries and 7 digests the
    // message says that 3 files remain. The comparison also keeps the unsigned subtraction from
    // wrapping.
    if (rows.size() < expected) {
        throw std::runtime_error("archive hash inventory is incomplete or stale; " +
                                 std::to_string(expected - rows.size()) + " files remain");
    }
}

// Turns the stored number into the name shown in both reports.
std::string provenanceText(std::int64_t value) {
    return audioProvenanceName(catalogue::tables::provenanceFromStored(value));
}

} // namespace
} // namespace tarq::archive

namespace tarq {

using platform::tsvEscape;
using platform::TsvReportWriter;

// Writes one line for each copy of content that occurs at least twice in the scan. All checks come
// before the writer is created, so a refused request does not get as far as starting a report.
// Content with a single copy is left out, and a scan without duplicates still gives a report
// holding just the header.
void writeArchiveDedupTsv(const std::string& databasePath, std::int64_t scanId, const std::string& outputPath) {
    using namespace archive;
    // Runs before the database is opened, as it judges the path of the database itself.
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    Database database(databasePath, readerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    // The returned fingerprint is not needed here; the call is made for its check of the scan.
    requireScan(connection, scanId);
    // Without this, a "keep" or "skip" could rest on the digest of a file that has changed since.
    requireCompleteCurrentHashes(connection, scanId);
    requireOutsideRoots(outputPath, scanRoots(connection, scanId));
    requireNotDatabase(outputPath, databasePath);

    Statement rows(connection, dedupSql);
    rows.bind(1, scanId);
    // The same form that the root check judged, so the file written is the one that was checked.
    const std::filesystem::path target = normalizedOutput(outputPath);
    TsvReportWriter report(target, {"cannot create TARQ dedup report", "cannot finish TARQ dedup report",
                                    "cannot install TARQ dedup report", false,
                                    "TARQ dedup report target changed while the report was written: " + target.string(),
                                    "TARQ dedup report target is locked by another writer: " + target.string()});
    report.write(dedupHeader);
    // A failing step throws; the writer then removes its temporary file.
    while (rows.step()) {
        // Three equal copies give ranks 1, 2 and 3: the first line says "keep", the other two
        // "skip_exact_duplicate", and all three carry copy_count 3 and the path of rank 1 as
        // canonical_path. Text that may hold tabs or line breaks goes through tsvEscape, since one
        // raw tab would shift the later columns.
        report.writeLine({
            rows.columnText(0),
            std::to_string(rows.columnInt64(1)),
            std::to_string(rows.columnInt64(2)),
            rows.columnInt64(3) == 1 ? "keep" : "skip_exact_duplicate",
            tsvEscape(rows.columnText(4)),
            tsvEscape(rows.columnText(5)),
            provenanceText(rows.columnInt64(6)),
            tsvEscape(rows.columnText(7)),
            tsvEscape(rows.columnText(8)),
            "identical SHA-256 and byte size",
        });
    }
    // Comes only after the last row, so a query that fails midway never puts a partial report at
    // the target.
    report.install();
}

// Writes the stored copy plan for one scan and one destination root, checking each row again on
// the way. One bad row ends the whole report, because a plan with lines left out would look
// complete.
void writeArchiveCopyPlanTsv(const std::string& databasePath, std::int64_t scanId, const std::string& destinationRoot,
                             const std::string& reportPath) {
    using namespace archive;
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    Database database(databasePath, readerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    // Kept for comparison with each plan row below.
    const std::string scanFingerprint = requireScan(connection, scanId);
    // Gives the checked form of the root, used for the query and the target checks, together with
    // the source roots that the report must stay out of.
    const CheckedDestination checked = checkedDestination(connection, scanId, destinationRoot);
    const std::string& root = checked.root;
    const std::vector<std::string>& roots = checked.sourceRoots;
    requireOutsideRoots(reportPath, roots);
    requireNotDatabase(reportPath, databasePath);

    Statement rows(connection, planRowsSql);
    rows.bind(1, scanId).bind(2, root);
    // One text for two failures: the writer failing to finish, and a plan without rows.
    const std::string emptyOrFailed = "copy plan is empty or could not be written";
    const std::filesystem::path target = normalizedOutput(reportPath);
    TsvReportWriter report(
        target, {"cannot create TARQ copy-plan report", emptyOrFailed, "cannot install TARQ copy-plan report", false,
                 "TARQ copy-plan report target changed while the report was written: " + target.string(),
                 "TARQ copy-plan report target is locked by another writer: " + target.string()});
    report.write(planHeader);
    const std::string scanText = std::to_string(scanId);
    std::uint64_t written = 0;
    while (rows.step()) {
        const std::string planFingerprint = rows.columnText(1);
        // A plan belongs to one state of the scan. If the scan's fingerprint has changed since
        // planning, its rows may name files or targets that no longer apply. A plan fingerprint
        // that is not 64 characters long is refused as well.
        if (rows.columnText(0) != scanFingerprint || planFingerprint.size() != 64) {
            throw std::runtime_error("copy plan fingerprint does not match the completed preflight");
        }
        const std::string relative = rows.columnText(10);
        // Called for its checks on a path read from the database; the row is written only once it
        // returns.
        validatedRelativeTarget(root, relative, roots);
        report.writeLine({
            scanText,
            rows.columnText(0),
            planFingerprint,
            rows.columnText(2),
            std::to_string(rows.columnInt64(3)),
            provenanceText(rows.columnInt64(4)),
            tsvEscape(rows.columnText(5)),
            tsvEscape(rows.columnText(6)),
            std::to_string(rows.columnInt64(7)),
            tsvEscape(rows.columnText(8)),
            tsvEscape(rows.columnText(9)),
            tsvEscape(relative),
        });
        ++written;
    }
    // Unlike the duplicate report, a header alone is an error here, since no rows means that
    // nothing was planned for this scan and root.
    if (written == 0) {
        // Drops the started report before the throw, so an earlier report at the target stays in
        // place.
        report.discard();
        throw std::runtime_error(emptyOrFailed);
    }
    report.install();
}

} // namespace tarq
