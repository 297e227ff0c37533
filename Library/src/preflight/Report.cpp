// The scan's inventory as a tab-separated report.

#include "PreflightPaths.h"
#include "PreflightStore.h"
#include "PreflightTables.h"
#include "platform/store/Sqlite.h"
#include "platform/text/Text.h"
#include "platform/text/TsvReport.h"
#include "tarq/AudioClassification.h"
#include "tarq/Preflight.h"

#include <stdexcept>

namespace tarq {

using platform::tsvEscape;
using platform::TsvReportWriter;

namespace {

// Fifteen columns: the scan id, then the fourteen selected values in query order. The header, the
// SELECT list and the writeLine call must change together, since nothing but position ties them.
const char* const header = "scan_id\troot_path\trelative_path\tpath\tkind\textension\tlogical_bytes\t"
                           "allocated_bytes\tmodified_ns\tdevice\tinode\tpackage_path\tprovenance\t"
                           "provenance_confidence\tprovenance_reason\n";

// Lists the scan's roots in path order. Throws when there are none, which covers an unknown id as
// well; an empty list would leave the output check in writePreflightTsv with nothing to compare
// against.
std::vector<std::string> scanRoots(sqlite3* connection, std::int64_t scanId) {
    platform::Statement query(connection, "SELECT root_path FROM preflight_roots WHERE scan_id=?1 ORDER BY root_path");
    query.bind(1, scanId);
    std::vector<std::string> roots;
    while (query.step()) roots.push_back(query.columnText(0));
    if (roots.empty()) throw std::runtime_error("unknown or empty preflight scan");
    return roots;
}

// The stream's default form of a double: %g with six significant digits.
std::string shortestDecimal(double value) { return platform::generalNumber(value); }

} // namespace

// Runs its refusals first, then streams the joined rows into the report and installs it last.
void writePreflightTsv(const std::string& databasePath, std::int64_t scanId, const std::string& outputPath) {
    // Comes before the ordinary open below, because opening a WAL database can create files beside
    // it, which must not happen inside a scanned root.
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    platform::Database connection(databasePath, SQLITE_OPEN_READONLY, platform::storeLockWaits);
    const std::vector<std::string> roots = scanRoots(connection.get(), scanId);
    preflight::requireOutputOutsideRoots(outputPath, roots);
    preflight::requireOutputNotDatabase(outputPath, databasePath, "archive output must not replace the TARQ database");
    // The same normalisation the checks above apply, so the path written does not depend on how
    // the caller spelled it.
    const std::filesystem::path target = preflight::normalizedOutputPath(outputPath);

    // The join gives one line per entry and root: a path linked to two roots appears twice, with a
    // different root_path each time. Sorting by path and then root keeps such lines together and
    // the order repeatable.
    platform::Statement rows(connection,
                             "SELECT r.root_path, r.relative_path, e.path, e.kind, e.extension, e.logical_bytes,"
                             " e.allocated_bytes, e.modified_ns, e.device, e.inode, e.package_path, e.provenance,"
                             " e.provenance_confidence, e.provenance_reason"
                             " FROM preflight_entries e JOIN preflight_entry_roots r"
                             " ON r.scan_id=e.scan_id AND r.path=e.path"
                             " WHERE e.scan_id=?1 ORDER BY e.path, r.root_path");
    rows.bind(1, scanId);

    TsvReportWriter report(
        target, {"cannot create preflight TSV: ", "cannot finish preflight TSV: ", "cannot install preflight TSV", true,
                 "preflight TSV target changed while the report was written: " + target.string(),
                 "preflight TSV target is locked by another writer: " + target.string()});
    // Written before any row is read, so a scan with roots but no entries still yields a report
    // with its header.
    report.write(header);
    const std::string scanText = std::to_string(scanId);
    // A failing step throws with SQLite's message; the writer then removes
    // its temporary file.
    while (rows.step()) {
        // Kept as a raw number so that the marker for no provenance can be tested, and printed as
        // "n/a", before the conversion to a provenance value.
        const std::int64_t provenance = rows.columnInt64(11);
        report.writeLine({
            scanText,
            tsvEscape(rows.columnText(0)),
            tsvEscape(rows.columnText(1)),
            tsvEscape(rows.columnText(2)),
            preflightEntryKindName(preflight::tables::entryKindFromStored(rows.columnInt64(3))),
            tsvEscape(rows.columnText(4)),
            std::to_string(rows.columnInt64(5)),
            std::to_string(rows.columnInt64(6)),
            std::to_string(rows.columnInt64(7)),
            std::to_string(rows.columnInt64(8)),
            std::to_string(rows.columnInt64(9)),
            tsvEscape(rows.columnText(10)),
            provenance == preflight::tables::noProvenance
                ? "n/a"
                : audioProvenanceName(catalogue::tables::provenanceFromStored(provenance)),
            shortestDecimal(rows.columnDouble(12)),
            tsvEscape(rows.columnText(13)),
        });
    }
    // Reached only once the rows have run out; an exception while reading or writing them skips
    // this step.
    report.install();
}

} // namespace tarq
