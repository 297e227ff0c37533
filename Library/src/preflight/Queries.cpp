// Read-only queries over a stored scan: per-extension totals and matches.

#include "PreflightStore.h"
#include "PreflightTables.h"
#include "platform/store/Sqlite.h"
#include "tarq/Preflight.h"

namespace tarq {
namespace {

// Zero and negative stored values both give 0, so a negative number does not turn into a huge
// unsigned count: -1 reads as 0, not 18446744073709551615.
std::uint64_t unsignedColumn(const platform::Statement& statement, int column) {
    const std::int64_t value = statement.columnInt64(column);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

} // namespace

// Gives one aggregate per distinct extension, the largest logical total first. A scan id without
// entries gives an empty list, not an error.
std::vector<PreflightAggregate> preflightExtensionSummary(const std::string& databasePath, std::int64_t scanId) {
    platform::Database connection = platform::Database(databasePath, SQLITE_OPEN_READONLY, platform::storeLockWaits);
    // Grouping uses the stored extension, and only the shown key turns an empty one into "[none]".
    // Equal totals are ordered by extension, which keeps the result stable between calls.
    platform::Statement query(connection, "SELECT CASE WHEN extension='' THEN '[none]' ELSE extension END, count(*),"
                                          " coalesce(sum(logical_bytes), 0), coalesce(sum(allocated_bytes), 0)"
                                          " FROM preflight_entries WHERE scan_id=?1 GROUP BY extension"
                                          " ORDER BY sum(logical_bytes) DESC, extension");
    query.bind(1, scanId);
    std::vector<PreflightAggregate> result;
    while (query.step()) {
        PreflightAggregate aggregate;
        aggregate.key = query.columnText(0);
        aggregate.count = unsignedColumn(query, 1);
        aggregate.logicalBytes = unsignedColumn(query, 2);
        aggregate.allocatedBytes = unsignedColumn(query, 3);
        result.push_back(std::move(aggregate));
    }
    return result;
}

// Returns one page of a scan's matches, of a single kind when kind is set and of all kinds
// otherwise. With limit 50 and offset 100 it skips 100 rows and returns at most the next 50; a
// limit of 0 returns none.
std::vector<PreflightFinding> preflightFindings(const std::string& databasePath, std::int64_t scanId,
                                                std::optional<PreflightMatchKind> kind, std::uint64_t limit,
                                                std::uint64_t offset) {
    platform::Database connection = platform::Database(databasePath, SQLITE_OPEN_READONLY, platform::storeLockWaits);
    const char* const columns = "SELECT match_kind, candidate_path, catalog_path, confidence, reason"
                                " FROM preflight_matches WHERE scan_id=?1";
    // Within one scan these three columns identify a row, as the table's primary key shows, so the
    // order has no ties. Pages read one after another therefore neither repeat nor miss a row
    // while the stored matches stay unchanged.
    const std::string order = " ORDER BY match_kind, candidate_path, catalog_path";
    // A limit beyond the signed range reaches SQLite as a negative one, which
    // means no limit. An offset that large must skip everything rather than
    // read as a negative offset, which SQLite treats as none.
    const auto signedLimit = static_cast<std::int64_t>(limit);
    const std::int64_t signedOffset = preflight::clampedSigned(offset);
    // The parameter numbers shift with the filter: ?2 is the kind when one is given and the limit
    // when not. The two bind branches below must follow the same choice.
    platform::Statement query(connection,
                              kind ? std::string(columns) + " AND match_kind=?2" + order + " LIMIT ?3 OFFSET ?4"
                                   : std::string(columns) + order + " LIMIT ?2 OFFSET ?3");
    query.bind(1, scanId);
    if (kind) {
        query.bind(2, platform::storedNumber(*kind)).bind(3, signedLimit).bind(4, signedOffset);
    } else {
        query.bind(2, signedLimit).bind(3, signedOffset);
    }
    std::vector<PreflightFinding> result;
    while (query.step()) {
        PreflightFinding finding;
        // The table holds the kind as a number, which is also what the rows are sorted by, so
        // kinds come in numeric order and not by name.
        finding.matchKind = preflight::tables::matchKindFromStored(query.columnInt64(0));
        finding.candidatePath = query.columnText(1);
        finding.catalogPath = query.columnText(2);
        finding.confidence = query.columnDouble(3);
        finding.reason = query.columnText(4);
        result.push_back(std::move(finding));
    }
    return result;
}

} // namespace tarq
