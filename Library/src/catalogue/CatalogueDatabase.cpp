// Opening the catalogue: folder and file, connection settings, the seven
// tables, the column migrations of older files and the backfills that run at
// every open. Every statement names its columns: a migrated file has its added
// columns last, a fresh one has them in table order.

#include "CatalogueImpl.h"
#include "SearchKeys.h"
#include "SearchOrder.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

namespace tarq {
namespace {

// A checkpoint copies the log's pages into the file and waits for two syncs.
// An index run commits twice a file, so at SQLite's 1,000 pages it stopped to
// checkpoint every few dozen files, most of its waiting. At 32,768 pages (128
// MiB) the waits are rare and a page that many commits rewrote (an inner page,
// the last leaf of a table) is copied once. Commits were never synced one by
// one here (synchronous=NORMAL): a power cut can take back recent commits as
// before, never the file's consistency.
constexpr const char* connectionSettings = "PRAGMA synchronous=NORMAL;"
                                           "PRAGMA wal_autocheckpoint=32768;"
                                           "PRAGMA temp_store=MEMORY;"
                                           "PRAGMA foreign_keys=ON;";

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS sources (
    id TEXT PRIMARY KEY,
    root_path TEXT NOT NULL,
    path TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    project TEXT NOT NULL,
    instrument TEXT NOT NULL,
    musical_key TEXT NOT NULL,
    bpm REAL NOT NULL,
    bpm_confidence REAL NOT NULL,
    duration REAL NOT NULL,
    peak_dbfs REAL NOT NULL,
    rms_dbfs REAL NOT NULL,
    sample_rate REAL NOT NULL,
    channels INTEGER NOT NULL,
    frame_count INTEGER NOT NULL,
    active_start INTEGER NOT NULL,
    active_end INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    device INTEGER NOT NULL DEFAULT 0,
    inode INTEGER NOT NULL DEFAULT 0,
    changed_ns INTEGER NOT NULL DEFAULT 0,
    content_digest TEXT NOT NULL DEFAULT '',
    waveform BLOB NOT NULL,
    track_name TEXT NOT NULL DEFAULT '',
    clip_name TEXT NOT NULL DEFAULT '',
    context_signature TEXT NOT NULL DEFAULT '',
    asset_role INTEGER NOT NULL DEFAULT )sql" TARQ_SQL_ROLE_UNKNOWN R"sql(,
    asset_confidence REAL NOT NULL DEFAULT 0,
    asset_reason TEXT NOT NULL DEFAULT '',
    instrument_class INTEGER NOT NULL DEFAULT )sql" TARQ_SQL_INSTRUMENT_UNKNOWN R"sql(,
    instrument_confidence REAL NOT NULL DEFAULT 0,
    instrument_reason TEXT NOT NULL DEFAULT '',
    classification_version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS records (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    display_name TEXT NOT NULL,
    kind INTEGER NOT NULL,
    start_frame INTEGER NOT NULL,
    end_frame INTEGER NOT NULL,
    bars INTEGER NOT NULL,
    duration REAL NOT NULL,
    search_text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS record_kind_overrides (
    source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    start_frame INTEGER NOT NULL,
    end_frame INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    updated INTEGER NOT NULL,
    content_digest TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (source_id, start_frame, end_frame)
);
CREATE TABLE IF NOT EXISTS provenance_inventory (
    path TEXT PRIMARY KEY,
    root_path TEXT NOT NULL,
    provenance INTEGER NOT NULL,
    confidence REAL NOT NULL,
    reason TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    indexed INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_inventory (
    path TEXT PRIMARY KEY,
    root_path TEXT NOT NULL,
    name TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    tempo REAL NOT NULL,
    parsed INTEGER NOT NULL,
    error_text TEXT NOT NULL,
    parser_version INTEGER NOT NULL DEFAULT 0,
    content_digest TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS session_references (
    session_path TEXT NOT NULL REFERENCES session_inventory(path) ON DELETE CASCADE,
    source_path TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    track_name TEXT NOT NULL,
    clip_name TEXT NOT NULL,
    PRIMARY KEY (session_path, source_path, relative_path, track_name, clip_name)
);
CREATE TABLE IF NOT EXISTS session_roots (
    session_path TEXT NOT NULL REFERENCES session_inventory(path) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    PRIMARY KEY (session_path, root_path)
);
CREATE INDEX IF NOT EXISTS records_kind_idx ON records(kind);
CREATE INDEX IF NOT EXISTS record_kind_overrides_source_idx ON record_kind_overrides(source_id);
CREATE INDEX IF NOT EXISTS provenance_root_idx ON provenance_inventory(root_path);
CREATE INDEX IF NOT EXISTS provenance_class_idx ON provenance_inventory(provenance);
CREATE INDEX IF NOT EXISTS session_root_idx ON session_inventory(root_path);
CREATE INDEX IF NOT EXISTS session_roots_root_idx ON session_roots(root_path);
CREATE INDEX IF NOT EXISTS session_reference_source_idx ON session_references(source_path);
)sql";

using platform::AddedColumn;

constexpr AddedColumn sourceColumns[] = {
    {"sources", "track_name", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "clip_name", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "context_signature", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "device", "INTEGER NOT NULL DEFAULT 0"},
    {"sources", "inode", "INTEGER NOT NULL DEFAULT 0"},
    {"sources", "changed_ns", "INTEGER NOT NULL DEFAULT 0"},
    {"sources", "content_digest", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "asset_role", "INTEGER NOT NULL DEFAULT " TARQ_SQL_ROLE_UNKNOWN},
    {"sources", "asset_confidence", "REAL NOT NULL DEFAULT 0"},
    {"sources", "asset_reason", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "instrument_class", "INTEGER NOT NULL DEFAULT " TARQ_SQL_INSTRUMENT_UNKNOWN},
    {"sources", "instrument_confidence", "REAL NOT NULL DEFAULT 0"},
    {"sources", "instrument_reason", "TEXT NOT NULL DEFAULT ''"},
    {"sources", "classification_version", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* lateIndexes =
    // The stale-source query of an index run reads one root's rows.
    "CREATE INDEX IF NOT EXISTS sources_root_idx ON sources(root_path);"
    // A project search compares lower(project) with the query's name.
    "CREATE INDEX IF NOT EXISTS sources_project_lower_idx ON sources(lower(project));"
    // An instrument search reads the sources in the order of its leading
    // sort keys (result group, role, confidence, project) and stops once its
    // limit is filled; the last columns answer its filters and joins without
    // the wide source rows.
    "CREATE INDEX IF NOT EXISTS sources_instrument_order_idx ON sources("
    "(" TARQ_INSTRUMENT_GROUP("") "),(" TARQ_INSTRUMENT_ROLE_RANK(
        "") "),"
            "instrument_confidence DESC,project COLLATE NOCASE,instrument_class,asset_role,id,path);"
            // The same for a title search of many sources.
            "CREATE INDEX IF NOT EXISTS sources_exact_order_idx ON sources("
            "(" TARQ_EXACT_GROUP("") "),(" TARQ_EXACT_ROLE_RANK(
                "") "),"
                    "project COLLATE NOCASE,id,path);"
                    // And for the full mixes an instrument search may add.
                    "CREATE INDEX IF NOT EXISTS sources_full_mix_order_idx ON sources("
                    "(" TARQ_FULL_MIX_RANK(
                        "") "),"
                            "project COLLATE NOCASE,asset_role,id,path);"
                            // What these searches read of each record and inventory row they join;
                            // it also serves every read and delete of a source's records.
                            "CREATE INDEX IF NOT EXISTS records_source_name_idx ON records(source_id,display_name);"
                            "CREATE UNIQUE INDEX IF NOT EXISTS provenance_path_class_idx ON "
                            "provenance_inventory(path,provenance);";

constexpr AddedColumn overrideColumns[] = {
    {"record_kind_overrides", "content_digest", "TEXT NOT NULL DEFAULT ''"},
};

// Overrides stored before digests existed take the digest their source has
// now, so that they keep applying to that content.
constexpr const char* overrideBackfill =
    "UPDATE record_kind_overrides SET content_digest = "
    "COALESCE((SELECT sources.content_digest FROM sources WHERE sources.id = record_kind_overrides.source_id), '') "
    "WHERE content_digest = ''";

constexpr AddedColumn sessionColumns[] = {
    {"session_inventory", "parser_version", "INTEGER NOT NULL DEFAULT 0"},
    {"session_inventory", "content_digest", "TEXT NOT NULL DEFAULT ''"},
};

// Sets written before session_roots existed name their one root in the row.
constexpr const char* sessionRootBackfill = "INSERT OR IGNORE INTO session_roots (session_path, root_path) "
                                            "SELECT path, root_path FROM session_inventory WHERE root_path <> ''";

constexpr const char* tables[] = {"sources",
                                  "records",
                                  "record_kind_overrides",
                                  "provenance_inventory",
                                  "session_inventory",
                                  "session_references",
                                  "session_roots"};
constexpr const char* indexes[] = {"records_kind_idx",
                                   "record_kind_overrides_source_idx",
                                   "provenance_root_idx",
                                   "provenance_class_idx",
                                   "session_root_idx",
                                   "session_roots_root_idx",
                                   "session_reference_source_idx",
                                   "sources_root_idx",
                                   "sources_project_lower_idx",
                                   "sources_instrument_order_idx",
                                   "sources_exact_order_idx",
                                   "sources_full_mix_order_idx",
                                   "records_source_name_idx",
                                   "provenance_path_class_idx"};

// Indexes older files have that no statement needs: the sources' records are
// read through records_source_name_idx, and no query reads the sources by
// role or class alone (the searches read them in order from the order
// indexes). Each would cost a page written per indexed file.
constexpr const char* retiredIndexes[] = {"records_source_idx", "sources_asset_role_idx",
                                          "sources_instrument_class_idx"};

// Rows the backfills would change: overrides without a digest whose source
// has one, and set roots not yet in session_roots.
constexpr const char* pendingBackfills =
    "SELECT EXISTS (SELECT 1 FROM record_kind_overrides o JOIN sources s ON s.id = o.source_id "
    "WHERE o.content_digest = '' AND s.content_digest <> '') "
    "OR EXISTS (SELECT 1 FROM session_inventory i WHERE i.root_path <> '' AND NOT EXISTS "
    "(SELECT 1 FROM session_roots r WHERE r.session_path = i.path AND r.root_path = i.root_path))";

bool schemaObjectExists(sqlite3* db, const char* type, const char* name) {
    catalogue::Statement statement(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
    statement.bind(1, type).bind(2, name);
    return statement.step();
}

bool indexExists(sqlite3* db, const char* name) { return schemaObjectExists(db, "index", name); }

// Whether every table of the search keys is there.
bool searchKeyTablesThere(sqlite3* db) {
    return std::all_of(std::begin(catalogue::searchKeyTables), std::end(catalogue::searchKeyTables),
                       [&](const char* table) { return platform::tableExists(db, table); });
}

// The search keys can be trusted only while every table and trigger that
// keeps them has been there.
bool searchKeysKept(sqlite3* db) {
    if (!searchKeyTablesThere(db)) return false;
    for (const char* trigger : catalogue::searchKeyTriggers) {
        if (!schemaObjectExists(db, "trigger", trigger)) return false;
    }
    return true;
}

// Pending sources the keys can be worked out for (a text id). Every open
// asks, so the few pending marks lead (CROSS JOIN): left to itself SQLite
// walks the whole id index of sources to find none.
bool searchKeysToFill(sqlite3* db) {
    catalogue::Statement statement(db, "SELECT 1 FROM source_search_pending q CROSS JOIN sources s "
                                       "ON s.id = q.source_id WHERE typeof(s.id) = 'text' LIMIT 1");
    return statement.step();
}

// Keys for a file that had none, or lost a table or trigger that keeps them:
// every source is worked out anew, with their missing tables and triggers in
// the one transaction of the set-up, so that a crash between the two cannot
// leave them trusted.
void rebuildSearchKeys(sqlite3* db) {
    catalogue::renewSearchKeyLayout(db);
    platform::execute(db, catalogue::searchKeySchema);
    catalogue::forgetSearchKeys(db);
}

template <std::size_t N>
bool columnsPresent(sqlite3* db, const AddedColumn (&columns)[N]) {
    for (const AddedColumn& added : columns) {
        if (!platform::columnExists(db, added.table, added.column)) return false;
    }
    return true;
}

// Whether opening has anything to change. Reads only: a current catalogue
// must open, and be read, while another process holds the write lock.
bool setUpNeeded(sqlite3* db) {
    for (const char* table : tables) {
        if (!platform::tableExists(db, table)) return true;
    }
    for (const char* index : indexes) {
        if (!indexExists(db, index)) return true;
    }
    if (!searchKeysKept(db)) return true;
    for (const char* index : catalogue::searchKeyIndexes) {
        if (!indexExists(db, index)) return true;
    }
    for (const char* index : retiredIndexes) {
        if (indexExists(db, index)) return true;
    }
    if (catalogue::searchKeyLayoutOld(db)) return true;
    if (!columnsPresent(db, sourceColumns) || !columnsPresent(db, overrideColumns) ||
        !columnsPresent(db, sessionColumns))
        return true;
    catalogue::Statement backfills(db, pendingBackfills);
    return !backfills.step() || backfills.columnInt64(0) != 0;
}

template <std::size_t N>
void addMissingColumns(sqlite3* db, const AddedColumn (&columns)[N]) {
    for (const AddedColumn& added : columns) {
        platform::addColumnIfMissing(db, added);
    }
}

// The search order table for a file without it (or without an index or
// trigger that keeps it); inside the caller's write transaction.
void keepSearchOrder(sqlite3* db) {
    if (!catalogue::searchOrderKept(db)) catalogue::rebuildSearchOrder(db);
}

// Whether opening has anything to change, read in one snapshot.
bool setUpNeededNow(sqlite3* db) {
    const platform::ReadTransaction snapshot(db);
    return setUpNeeded(db);
}

// Brings a file up to date, inside the caller's write transaction: tables,
// columns and indexes, backfills, search keys and search order.
void bringUpToDate(sqlite3* db) {
    platform::execute(db, schema);
    addMissingColumns(db, sourceColumns);
    platform::execute(db, lateIndexes);
    for (const char* index : retiredIndexes)
        platform::execute(db, ("DROP INDEX IF EXISTS " + std::string(index) + ";").c_str());
    addMissingColumns(db, overrideColumns);
    platform::execute(db, overrideBackfill);
    addMissingColumns(db, sessionColumns);
    platform::execute(db, sessionRootBackfill);
    // The search order before any key is written: its triggers on the key
    // tables write the title rows of every key written after it. Where the
    // key tables are not there yet, after they are made.
    const bool keyTables = searchKeyTablesThere(db);
    if (keyTables) keepSearchOrder(db);
    if (searchKeysKept(db)) {
        catalogue::renewSearchKeyLayout(db);
        platform::execute(db, catalogue::searchKeySchema); // a missing index
    } else {
        rebuildSearchKeys(db);
    }
    if (!keyTables) keepSearchOrder(db);
    if (searchKeysToFill(db)) catalogue::fillPendingSearchKeys(db);
}

// What a current file may still lack: the search order (of a file another
// program changed) and the keys of sources another program wrote. Written
// when the file can be written now; while another connection holds the
// write lock, or the file is read-only, search reads without them and works
// the pending keys out itself.
void keepDerivedRows(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") == 1) return;
    if (catalogue::searchOrderKept(db) && !searchKeysToFill(db)) return;
    try {
        platform::Transaction transaction(db);
        keepSearchOrder(db);
        if (searchKeysToFill(db)) catalogue::fillPendingSearchKeys(db);
        transaction.commit();
    } catch (const platform::DatabaseBusyError&) {
    }
}

// The file's journal mode, read from the file: the connection knows it only
// once it has read the file. That read waits for another connection's brief
// lock, and in WAL mode the connection holds its shared lock on the file
// from then on, so that the mode is read beside a closing connection too.
std::string journalMode(sqlite3* db) {
    catalogue::Statement(db, "SELECT count(*) FROM sqlite_master").step();
    catalogue::Statement mode(db, "PRAGMA journal_mode");
    return mode.step() ? mode.columnText(0) : std::string();
}

// WAL mode first: it cannot change inside a transaction, and switching to it
// is a write. A file this process may only read keeps the mode it has. Then
// the whole set-up in one write transaction, so that another process sees
// either none of it or all of it; one that meets the lock of another's
// set-up fails with SQLite's lock message, as any writer of the catalogue
// does.
void setUp(sqlite3* db) {
    platform::execute(db, connectionSettings);
    if (journalMode(db) != "wal" && sqlite3_db_readonly(db, "main") != 1)
        platform::execute(db, "PRAGMA journal_mode=WAL;");
    if (!setUpNeededNow(db)) {
        keepDerivedRows(db);
        return;
    }
    platform::Transaction transaction(db);
    bringUpToDate(db);
    transaction.commit();
}

} // namespace

SampleLibrary::Impl::Impl(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            lastError = "cannot create TARQ database directory: " + error.message();
            return;
        }
    }

    platform::Database connection;
    try {
        // Always the file of that name: never a URI, an in-memory or a
        // temporary database. A file this process may only read opens
        // read-only, through the side files its owner left. Reads wait for
        // another connection's brief lock, writes do not.
        connection = platform::Database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                        platform::catalogueLockWaits);
        setUp(connection.get());
        connection.keepSideFiles();
        db = std::move(connection);
    } catch (const std::exception& error) {
        // A failed set-up is rolled back whole; the journal mode stays, and
        // the file and its log stay as they were found.
        connection.closeUntouched();
        lastError = error.what();
    }
}

} // namespace tarq
