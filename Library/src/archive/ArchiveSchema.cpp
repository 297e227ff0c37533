/*
 * Brings an archive database of any earlier shape to the present one, by creating what is absent
 * and then adding columns that older tables lack. The order matters: tables come first, then the
 * columns, then the unique index that needs one of those columns. Rows whose meaning depends on a
 * column they never had are marked stale or deleted instead of being carried on with a default.
 * Each step looks at the present state first or does no harm when repeated, so the routine can run
 * at the start of every writing operation.
 */
#include "ArchiveStore.h"

namespace tarq::archive {
namespace {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this script also
// needs an ALTER step in createArchiveSchema. The keys carry rules: a session or audio path
// belongs to one project per scan, and a plan holds one row per digest and destination, however
// many copies the scan found. The digest index covers only rows with status 'ok', so a query must
// ask for that status to use it.
constexpr const char* tablesScript =
    "CREATE TABLE IF NOT EXISTS archive_projects ("
    "scan_id INTEGER NOT NULL,"
    "project_path TEXT NOT NULL,"
    "project_name TEXT NOT NULL,"
    "priority_label TEXT NOT NULL,"
    "confidence REAL NOT NULL,"
    "reason TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, project_path));"

    "CREATE TABLE IF NOT EXISTS archive_project_sessions ("
    "scan_id INTEGER NOT NULL,"
    "project_path TEXT NOT NULL,"
    "session_path TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, session_path));"

    "CREATE TABLE IF NOT EXISTS archive_project_audio ("
    "scan_id INTEGER NOT NULL,"
    "project_path TEXT NOT NULL,"
    "audio_path TEXT NOT NULL,"
    "confidence REAL NOT NULL,"
    "reason TEXT NOT NULL,"
    "PRIMARY KEY (scan_id, audio_path));"
    "CREATE INDEX IF NOT EXISTS archive_project_audio_project_idx ON archive_project_audio(scan_id, project_path);"

    "CREATE TABLE IF NOT EXISTS archive_hash_runs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "scan_id INTEGER NOT NULL,"
    "status TEXT NOT NULL,"
    "started INTEGER NOT NULL,"
    "finished INTEGER NOT NULL DEFAULT 0,"
    "duplicate_sizes_only INTEGER NOT NULL,"
    "maximum_files INTEGER NOT NULL,"
    "maximum_bytes INTEGER NOT NULL,"
    "maximum_duration_ms INTEGER NOT NULL,"
    "stop_reason TEXT NOT NULL DEFAULT '',"
    "candidate_files INTEGER NOT NULL DEFAULT 0,"
    "already_hashed INTEGER NOT NULL DEFAULT 0,"
    "files_hashed INTEGER NOT NULL DEFAULT 0,"
    "bytes_hashed INTEGER NOT NULL DEFAULT 0,"
    "errors INTEGER NOT NULL DEFAULT 0,"
    "remaining_files INTEGER NOT NULL DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS archive_hashes ("
    "scan_id INTEGER NOT NULL,"
    "path TEXT NOT NULL,"
    "logical_bytes INTEGER NOT NULL,"
    "modified_ns INTEGER NOT NULL,"
    "device INTEGER NOT NULL DEFAULT 0,"
    "inode INTEGER NOT NULL DEFAULT 0,"
    "changed_ns INTEGER NOT NULL DEFAULT 0,"
    "digest TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "error_text TEXT NOT NULL,"
    "attempts INTEGER NOT NULL,"
    "hashed_at INTEGER NOT NULL,"
    "PRIMARY KEY (scan_id, path));"
    "CREATE INDEX IF NOT EXISTS archive_hash_digest_idx ON archive_hashes(scan_id, digest, logical_bytes)"
    " WHERE status='ok';"

    "CREATE TABLE IF NOT EXISTS archive_copy_plan ("
    "scan_id INTEGER NOT NULL,"
    "destination_root TEXT NOT NULL,"
    "digest TEXT NOT NULL,"
    "logical_bytes INTEGER NOT NULL,"
    "source_path TEXT NOT NULL,"
    "destination_relative TEXT NOT NULL,"
    "content_provenance INTEGER NOT NULL,"
    "priority_label TEXT NOT NULL,"
    "project_name TEXT NOT NULL,"
    "extension TEXT NOT NULL,"
    "copy_count INTEGER NOT NULL,"
    "scan_fingerprint TEXT NOT NULL DEFAULT '',"
    "plan_fingerprint TEXT NOT NULL DEFAULT '',"
    "PRIMARY KEY (scan_id, destination_root, digest));"

    "CREATE TABLE IF NOT EXISTS archive_copy_results ("
    "scan_id INTEGER NOT NULL,"
    "destination_root TEXT NOT NULL,"
    "digest TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "destination_path TEXT NOT NULL,"
    "error_text TEXT NOT NULL,"
    "verified_at INTEGER NOT NULL,"
    "attempts INTEGER NOT NULL,"
    "plan_fingerprint TEXT NOT NULL DEFAULT '',"
    "destination_relative TEXT NOT NULL DEFAULT '',"
    "logical_bytes INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (scan_id, destination_root, digest));";

} // namespace

// No transaction is begun here. A run cut short between two steps is completed by the next call,
// because each column is looked up again.
void createArchiveSchema(sqlite3* connection) {
    // The setting belongs to the connection and not to the database file, and SQLite ignores it
    // inside an open transaction.
    platform::execute(connection, "PRAGMA foreign_keys=ON", storeFailure);
    platform::execute(connection, tablesScript, storeFailure);

    // Digests stored before the descriptor identity was recorded: all three
    // are looked up before any is added.
    const bool hasDevice = platform::columnExists(connection, "archive_hashes", "device");
    const bool hasInode = platform::columnExists(connection, "archive_hashes", "inode");
    const bool hasChanged = platform::columnExists(connection, "archive_hashes", "changed_ns");
    // SQLite adds a NOT NULL column only with a default, so existing rows get 0 here. Three zeros
    // together are what the update below takes as an unrecorded identity; one value other than 0
    // keeps the digest. A row made stale also drops out of the copy's join, which accepts only
    // 'ok' hashes.
    if (!hasDevice)
        platform::execute(connection, "ALTER TABLE archive_hashes ADD COLUMN device INTEGER NOT NULL DEFAULT 0",
                          storeFailure);
    if (!hasInode)
        platform::execute(connection, "ALTER TABLE archive_hashes ADD COLUMN inode INTEGER NOT NULL DEFAULT 0",
                          storeFailure);
    if (!hasChanged)
        platform::execute(connection, "ALTER TABLE archive_hashes ADD COLUMN changed_ns INTEGER NOT NULL DEFAULT 0",
                          storeFailure);
    // A digest without the identity it was taken from cannot be trusted.
    platform::execute(connection,
                      "UPDATE archive_hashes SET status='stale', digest='',"
                      " error_text='legacy hash identity requires descriptor-based revalidation'"
                      " WHERE status='ok' AND device=0 AND inode=0 AND changed_ns=0",
                      storeFailure);

    // Plan rows from before the fingerprints get the default, which the copy refuses because it
    // demands 64 characters; they have to be planned again.
    platform::addColumnIfMissing(connection, {"archive_copy_plan", "scan_fingerprint", "TEXT NOT NULL DEFAULT ''"},
                                 storeFailure);
    platform::addColumnIfMissing(connection, {"archive_copy_plan", "plan_fingerprint", "TEXT NOT NULL DEFAULT ''"},
                                 storeFailure);
    if (!platform::columnExists(connection, "archive_copy_plan", "destination_relative")) {
        // Plans from before the relative destination cannot be laid out
        // again; they and their results are dropped and planned anew.
        platform::execute(connection, "DELETE FROM archive_copy_results", storeFailure);
        platform::execute(connection, "DELETE FROM archive_copy_plan", storeFailure);
        // Added after the deletes on purpose. A run that stops between them still finds the column
        // missing and repeats the deletes, whereas the other order would leave old plans behind.
        // Two such rows of one scan and destination would share the default and make the unique
        // index below fail.
        platform::execute(connection,
                          "ALTER TABLE archive_copy_plan ADD COLUMN destination_relative TEXT NOT NULL DEFAULT ''",
                          storeFailure);
    }

    // Older results get defaults that do not equal a valid plan row's fingerprint, so the copy
    // does not count them as verified.
    platform::addColumnIfMissing(connection, {"archive_copy_results", "plan_fingerprint", "TEXT NOT NULL DEFAULT ''"},
                                 storeFailure);
    platform::addColumnIfMissing(
        connection, {"archive_copy_results", "destination_relative", "TEXT NOT NULL DEFAULT ''"}, storeFailure);
    platform::addColumnIfMissing(connection, {"archive_copy_results", "logical_bytes", "INTEGER NOT NULL DEFAULT 0"},
                                 storeFailure);

    // Two different digests of one scan may not be laid out at the same relative path under one
    // destination. Creating the index throws if existing rows already break this.
    platform::execute(connection,
                      "CREATE UNIQUE INDEX IF NOT EXISTS archive_copy_destination_idx"
                      " ON archive_copy_plan(scan_id, destination_root, destination_relative)",
                      storeFailure);

    // This table is not among those created above, so it is altered only where it exists.
    if (platform::tableExists(connection, "preflight_roots")) {
        platform::addColumnIfMissing(connection, {"preflight_roots", "volume_uuid", "TEXT NOT NULL DEFAULT ''"},
                                     storeFailure);
    }
}

} // namespace tarq::archive
