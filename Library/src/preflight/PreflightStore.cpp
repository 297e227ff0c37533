/*
 * Defines the preflight tables and their indexes as SQL text, creates them on a given connection,
 * and writes a scan's closing figures into its row. Rows in the other tables hang on a scan row
 * through foreign keys, so deleting a scan removes what was stored for it, provided the connection
 * enforces those keys. The scan row must exist before updateSummary runs, because that function
 * updates and never inserts.
 */
#include "PreflightStore.h"

#include "platform/os/Clock.h"

#include <chrono>
#include <limits>
#include <stdexcept>

namespace tarq::preflight {
namespace {

// One row per scan in preflight_scans; the other tables carry its id as scan_id. A path is stored
// once per scan in preflight_entries, while preflight_entry_roots links it to one or more roots
// with a relative path for each. That link table has no key straight to the scan: its rows go when
// their entry or root goes. The key of preflight_matches includes match_kind, so the same pair of
// paths may appear once under each kind.
constexpr const char* tableStatements[] = {
    "CREATE TABLE IF NOT EXISTS preflight_scans ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "status TEXT NOT NULL,"
    "started INTEGER NOT NULL,"
    "finished INTEGER NOT NULL DEFAULT 0,"
    "stop_reason TEXT NOT NULL DEFAULT '',"
    "maximum_entries INTEGER NOT NULL,"
    "maximum_duration_ms INTEGER NOT NULL,"
    "stay_on_filesystem INTEGER NOT NULL,"
    "entries_seen INTEGER NOT NULL DEFAULT 0,"
    "files_seen INTEGER NOT NULL DEFAULT 0,"
    "directories_seen INTEGER NOT NULL DEFAULT 0,"
    "recorded_entries INTEGER NOT NULL DEFAULT 0,"
    "errors INTEGER NOT NULL DEFAULT 0,"
    "logical_bytes INTEGER NOT NULL DEFAULT 0,"
    "allocated_bytes INTEGER NOT NULL DEFAULT 0,"
    "audio_files INTEGER NOT NULL DEFAULT 0,"
    "supported_audio_files INTEGER NOT NULL DEFAULT 0,"
    "unsupported_audio_files INTEGER NOT NULL DEFAULT 0,"
    "audio_bytes INTEGER NOT NULL DEFAULT 0,"
    "session_files INTEGER NOT NULL DEFAULT 0,"
    "session_packages INTEGER NOT NULL DEFAULT 0,"
    "daw_assets INTEGER NOT NULL DEFAULT 0,"
    "original_candidates INTEGER NOT NULL DEFAULT 0,"
    "review_candidates INTEGER NOT NULL DEFAULT 0,"
    "imported_candidates INTEGER NOT NULL DEFAULT 0,"
    "symlinks_skipped INTEGER NOT NULL DEFAULT 0,"
    "hidden_directories_pruned INTEGER NOT NULL DEFAULT 0,"
    "cross_device_entries_pruned INTEGER NOT NULL DEFAULT 0,"
    "same_identity_matches INTEGER NOT NULL DEFAULT 0,"
    "exact_path_matches INTEGER NOT NULL DEFAULT 0,"
    "relative_size_matches INTEGER NOT NULL DEFAULT 0,"
    "basename_size_matches INTEGER NOT NULL DEFAULT 0,"
    "metadata_fingerprint TEXT NOT NULL DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS preflight_roots ("
    "scan_id INTEGER NOT NULL REFERENCES preflight_scans(id) ON DELETE CASCADE,"
    "root_path TEXT NOT NULL,"
    "device INTEGER NOT NULL,"
    "inode INTEGER NOT NULL,"
    "volume_uuid TEXT NOT NULL DEFAULT '',"
    "PRIMARY KEY (scan_id, root_path))",

    "CREATE TABLE IF NOT EXISTS preflight_entries ("
    "scan_id INTEGER NOT NULL REFERENCES preflight_scans(id) ON DELETE CASCADE,"
    "path TEXT NOT NULL,"
    "device INTEGER NOT NULL,"
    "inode INTEGER NOT NULL,"
    "kind INTEGER NOT NULL,"
    "extension TEXT NOT NULL,"
    "folded_basename TEXT NOT NULL,"
    "logical_bytes INTEGER NOT NULL,"
    "allocated_bytes INTEGER NOT NULL,"
    "modified_ns INTEGER NOT NULL,"
    "package_path TEXT NOT NULL,"
    "provenance INTEGER NOT NULL,"
    "provenance_confidence REAL NOT NULL,"
    "provenance_reason TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, path))",

    "CREATE TABLE IF NOT EXISTS preflight_entry_roots ("
    "scan_id INTEGER NOT NULL,"
    "path TEXT NOT NULL,"
    "root_path TEXT NOT NULL,"
    "relative_path TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, path, root_path),"
    "FOREIGN KEY (scan_id, path) REFERENCES preflight_entries(scan_id, path) ON DELETE CASCADE,"
    "FOREIGN KEY (scan_id, root_path) REFERENCES preflight_roots(scan_id, root_path) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS preflight_matches ("
    "scan_id INTEGER NOT NULL REFERENCES preflight_scans(id) ON DELETE CASCADE,"
    "candidate_path TEXT NOT NULL,"
    "catalog_path TEXT NOT NULL,"
    "match_kind INTEGER NOT NULL,"
    "confidence REAL NOT NULL,"
    "reason TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, candidate_path, catalog_path, match_kind))",

    "CREATE TABLE IF NOT EXISTS preflight_samples ("
    "scan_id INTEGER NOT NULL REFERENCES preflight_scans(id) ON DELETE CASCADE,"
    "category TEXT NOT NULL,"
    "path TEXT NOT NULL,"
    "detail TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, category, path))",
};

// Each index leads with scan_id because lookups stay within one scan. The last one serves searches
// by root, which the primary key of preflight_entry_roots cannot narrow, since path comes before
// root_path there.
constexpr const char* indexStatements[] = {
    "CREATE INDEX IF NOT EXISTS preflight_extension_idx ON preflight_entries(scan_id, extension)",
    "CREATE INDEX IF NOT EXISTS preflight_identity_idx ON preflight_entries(scan_id, device, inode)",
    ("CREATE INDEX IF NOT EXISTS preflight_basename_size_idx ON preflight_entries(scan_id, folded_basename, "
     "logical_bytes)"),
    "CREATE INDEX IF NOT EXISTS preflight_entry_roots_idx ON preflight_entry_roots(scan_id, root_path, relative_path)",
};

} // namespace

void createSchema(sqlite3* connection) {
    // SQLite keeps this setting per connection, not in the file. Without it the ON DELETE CASCADE
    // clauses have no effect on this connection, unless SQLite was built with enforcement on by
    // default.
    platform::execute(connection, "PRAGMA foreign_keys=ON");
    for (const char* sql : tableStatements) platform::execute(connection, sql);
    // Indexes come after the tables, since creating an index on a table that does not exist fails.
    for (const char* sql : indexStatements) platform::execute(connection, sql);
    // CREATE TABLE IF NOT EXISTS does not alter a table that is already there, so the column needs
    // its own step. SQLite accepts a NOT NULL column on an existing table only with a non-null
    // default, which older rows then show.
    platform::addColumnIfMissing(connection, {"preflight_roots", "volume_uuid", "TEXT NOT NULL DEFAULT ''"});
}

// Overwrites the totals with those in summary rather than adding to them, so a repeated call with
// the same summary leaves the same counts. The start time and the scan's limits are not touched.
// When no row has summary.scanId, nothing changes.
void updateSummary(sqlite3* connection, const PreflightSummary& summary) {
    platform::Statement statement(connection,
                                  "UPDATE preflight_scans SET status=?2, finished=?3, stop_reason=?4,"
                                  " entries_seen=?5, files_seen=?6, directories_seen=?7, recorded_entries=?8,"
                                  " errors=?9, logical_bytes=?10, allocated_bytes=?11, audio_files=?12,"
                                  " supported_audio_files=?13, unsupported_audio_files=?14, audio_bytes=?15,"
                                  " session_files=?16, session_packages=?17, daw_assets=?18,"
                                  " original_candidates=?19, review_candidates=?20, imported_candidates=?21,"
                                  " symlinks_skipped=?22, hidden_directories_pruned=?23,"
                                  " cross_device_entries_pruned=?24, same_identity_matches=?25,"
                                  " exact_path_matches=?26, relative_size_matches=?27, basename_size_matches=?28,"
                                  " metadata_fingerprint=?29 WHERE id=?1");
    // The order here must follow the SET list from entries_seen to basename_size_matches, because
    // values are matched to columns by position alone. Swapping two lines would store both counts
    // under the wrong column without an error.
    const std::uint64_t counters[] = {
        summary.entriesSeen,
        summary.filesSeen,
        summary.directoriesSeen,
        summary.recordedEntries,
        summary.errors,
        summary.logicalBytes,
        summary.allocatedBytes,
        summary.audioFiles,
        summary.supportedAudioFiles,
        summary.unsupportedAudioFiles,
        summary.audioBytes,
        summary.sessionFiles,
        summary.sessionPackages,
        summary.dawAssets,
        summary.originalCandidates,
        summary.reviewCandidates,
        summary.importedCandidates,
        summary.symlinksSkipped,
        summary.hiddenDirectoriesPruned,
        summary.crossDeviceEntriesPruned,
        summary.sameIdentityMatches,
        summary.exactPathMatches,
        summary.relativeSizeMatches,
        summary.basenameSizeMatches,
    };
    statement.bind(1, summary.scanId);
    statement.bind(2, summary.status);
    // The finish time is the clock at this call, whatever status is being written.
    statement.bind(3, platform::unixSeconds());
    statement.bind(4, summary.stopReason);
    // Parameters 1 to 4 are bound above, so the 24 counters take 5 to 28 and the fingerprint takes
    // 29. A new counter must be added to the array and the SQL alike, and it moves the
    // fingerprint's number.
    int index = 5;
    for (std::uint64_t counter : counters) statement.bind(index++, static_cast<std::int64_t>(counter));
    statement.bind(29, summary.metadataFingerprint);
    statement.run();
}

// Values up to 9223372036854775807 pass unchanged and larger ones become that number. For example,
// 18446744073709551615 is stored as 9223372036854775807, where a plain cast would give -1.
std::int64_t clampedSigned(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > largest ? largest : value);
}

} // namespace tarq::preflight
