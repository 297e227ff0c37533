// Opening the foundry file: folder and connection, the seventeen tables with
// their indexes and triggers, and the in-place migrations of older files, in
// a fixed order. Each step is safe to repeat, and the texts of a file created
// here never match the detections of the older layouts. A file that has
// everything the steps would make is only read; one of a later version, or
// one that lacks a column no step adds, is refused as it is.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/ListingOrder.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarq {
namespace {

// Writes to a file only to switch it to WAL; one in WAL mode already is left
// as it is.
constexpr const char* walMode = "PRAGMA journal_mode=WAL;";
// The connection's own settings; nothing is written to the file.
constexpr const char* connectionSettings =
    "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;";

// The columns of the candidate and review tables, in order: the new table
// and the rebuild of an older one's identity both create it from this text.
constexpr std::string_view reviewColumns = R"sql((
    id TEXT PRIMARY KEY,
    pack_id TEXT NOT NULL REFERENCES foundry_packs(id) ON DELETE CASCADE,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id),
    response_digest TEXT NOT NULL,
    decision INTEGER NOT NULL,
    usefulness INTEGER NOT NULL CHECK(usefulness BETWEEN 1 AND 5),
    quality INTEGER NOT NULL CHECK(quality BETWEEN 1 AND 5),
    note TEXT NOT NULL,
    response_path TEXT NOT NULL,
    created INTEGER NOT NULL,
    UNIQUE(pack_id,response_digest,candidate_id)
))sql";

constexpr std::string_view candidateColumns = R"sql((
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES foundry_assets(id) ON DELETE CASCADE,
    candidate_type INTEGER NOT NULL,
    state INTEGER NOT NULL,
    start_frame INTEGER NOT NULL,
    end_frame INTEGER NOT NULL,
    start_seconds REAL NOT NULL,
    end_seconds REAL NOT NULL,
    bars INTEGER NOT NULL,
    bpm REAL NOT NULL,
    bpm_confidence REAL NOT NULL,
    musical_key TEXT NOT NULL,
    key_confidence REAL NOT NULL,
    score REAL NOT NULL,
    confidence REAL NOT NULL,
    provenance_score REAL NOT NULL,
    ownership_score REAL NOT NULL,
    session_evidence_score REAL NOT NULL,
    rhythmic_stability_score REAL NOT NULL,
    downbeat_score REAL NOT NULL,
    completeness_score REAL NOT NULL,
    seam_score REAL NOT NULL,
    transient_tail_score REAL NOT NULL,
    isolation_score REAL NOT NULL,
    quality_score REAL NOT NULL,
    duplicate_penalty REAL NOT NULL,
    type_confidence REAL NOT NULL,
    usefulness_score REAL NOT NULL,
    rationale TEXT NOT NULL,
    analyzer_version INTEGER NOT NULL,
    created INTEGER NOT NULL,
    updated INTEGER NOT NULL,
    context_start_frame INTEGER NOT NULL,
    gesture_confidence REAL NOT NULL,
    pitch_change_semitones REAL NOT NULL,
    UNIQUE(asset_id,candidate_type,start_frame,end_frame,analyzer_version)
))sql";

// The columns that a migration may add carry no default here; an older file
// that receives them by migration gets the migration's default. The candidate
// and review tables stand between the parts.
constexpr const char* tablesBeforeCandidates = R"sql(
CREATE TABLE IF NOT EXISTS foundry_schema_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS foundry_source_roots (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    path TEXT UNIQUE NOT NULL,
    volume_uuid TEXT NOT NULL,
    role INTEGER NOT NULL,
    read_only INTEGER NOT NULL,
    active INTEGER NOT NULL,
    online INTEGER NOT NULL,
    trust_label TEXT NOT NULL,
    security_bookmark BLOB NOT NULL DEFAULT X'',
    last_seen INTEGER NOT NULL,
    discovered_files INTEGER NOT NULL DEFAULT 0,
    hashed_files INTEGER NOT NULL DEFAULT 0,
    analyzed_files INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    last_completed_scan INTEGER NOT NULL DEFAULT 0,
    original_files INTEGER NOT NULL DEFAULT 0,
    review_files INTEGER NOT NULL DEFAULT 0,
    imported_files INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS foundry_assets (
    id TEXT PRIMARY KEY,
    root_id TEXT NOT NULL REFERENCES foundry_source_roots(id),
    source_path TEXT UNIQUE NOT NULL,
    source_digest TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    changed_ns INTEGER NOT NULL DEFAULT 0,
    project_path TEXT NOT NULL,
    project_name TEXT NOT NULL,
    project_tempo REAL NOT NULL DEFAULT 0,
    session_context TEXT NOT NULL,
    track_name TEXT NOT NULL DEFAULT '',
    clip_name TEXT NOT NULL DEFAULT '',
    priority INTEGER NOT NULL,
    provenance INTEGER NOT NULL,
    provenance_confidence REAL NOT NULL,
    provenance_reason TEXT NOT NULL,
    rights_state INTEGER NOT NULL,
    rights_confidence REAL NOT NULL,
    rights_reason TEXT NOT NULL,
    canonical_asset_id TEXT NOT NULL DEFAULT '',
    status INTEGER NOT NULL,
    error_text TEXT NOT NULL DEFAULT '',
    analyzer_version INTEGER NOT NULL DEFAULT 0,
    created INTEGER NOT NULL,
    updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS foundry_jobs (
    asset_id TEXT PRIMARY KEY REFERENCES foundry_assets(id) ON DELETE CASCADE,
    state INTEGER NOT NULL,
    checkpoint TEXT NOT NULL,
    priority INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    analyzer_version INTEGER NOT NULL DEFAULT 0,
    bytes_completed INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    updated INTEGER NOT NULL,
    analysis_run INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS foundry_project_sessions (
    project_path TEXT NOT NULL,
    session_path TEXT NOT NULL,
    project_name TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY(project_path,session_path)
);
CREATE TABLE IF NOT EXISTS foundry_archive_imports (
    import_fingerprint TEXT NOT NULL,
    policy_version INTEGER NOT NULL,
    archive_key TEXT NOT NULL,
    scan_id INTEGER NOT NULL,
    project_count INTEGER NOT NULL,
    asset_fingerprint TEXT NOT NULL,
    asset_revision INTEGER NOT NULL,
    completed_at INTEGER NOT NULL,
    PRIMARY KEY(import_fingerprint,policy_version)
);
CREATE TABLE IF NOT EXISTS foundry_archive_project_imports (
    import_fingerprint TEXT NOT NULL,
    policy_version INTEGER NOT NULL,
    project_path TEXT NOT NULL,
    completed_at INTEGER NOT NULL,
    PRIMARY KEY(import_fingerprint,policy_version,project_path)
);
CREATE TABLE IF NOT EXISTS foundry_archive_asset_state (
    id INTEGER PRIMARY KEY CHECK(id=1),
    revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO foundry_archive_asset_state(id,revision) VALUES(1,0);
CREATE TRIGGER IF NOT EXISTS foundry_archive_asset_insert AFTER INSERT ON foundry_assets
BEGIN
    UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS foundry_archive_asset_delete AFTER DELETE ON foundry_assets
BEGIN
    UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1;
END;
CREATE TABLE IF NOT EXISTS foundry_analysis_features (
    asset_id TEXT PRIMARY KEY REFERENCES foundry_assets(id) ON DELETE CASCADE,
    duration REAL NOT NULL,
    sample_rate REAL NOT NULL,
    channels INTEGER NOT NULL,
    frame_count INTEGER NOT NULL,
    active_start INTEGER NOT NULL,
    active_end INTEGER NOT NULL,
    peak_dbfs REAL NOT NULL,
    rms_dbfs REAL NOT NULL,
    dynamic_range REAL NOT NULL,
    zero_crossing REAL NOT NULL,
    high_frequency REAL NOT NULL,
    transient_score REAL NOT NULL,
    tempo REAL NOT NULL,
    tempo_confidence REAL NOT NULL,
    key_name TEXT NOT NULL,
    key_confidence REAL NOT NULL,
    clipping_score REAL NOT NULL,
    noise_score REAL NOT NULL,
    isolation_score REAL NOT NULL,
    feature_json TEXT NOT NULL,
    analyzer_version INTEGER NOT NULL,
    updated INTEGER NOT NULL
);
)sql";

constexpr const char* tablesBeforeReviews = R"sql(
CREATE TABLE IF NOT EXISTS foundry_edit_recipes (
    candidate_id TEXT PRIMARY KEY REFERENCES foundry_candidates(id) ON DELETE CASCADE,
    recipe_text TEXT NOT NULL,
    recipe_digest TEXT NOT NULL,
    start_frame INTEGER NOT NULL,
    end_frame INTEGER NOT NULL,
    fade_in INTEGER NOT NULL,
    fade_out INTEGER NOT NULL,
    gain_db REAL NOT NULL,
    source_bpm REAL NOT NULL,
    target_bpm REAL NOT NULL,
    transpose REAL NOT NULL,
    rate_mode INTEGER NOT NULL,
    snap_mode INTEGER NOT NULL,
    loop_enabled INTEGER NOT NULL,
    repeat_count INTEGER NOT NULL,
    version INTEGER NOT NULL,
    human_edited INTEGER NOT NULL,
    updated INTEGER NOT NULL,
    generated_start_frame INTEGER NOT NULL,
    generated_end_frame INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS foundry_rendered_assets (
    id TEXT PRIMARY KEY,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id),
    path TEXT UNIQUE NOT NULL,
    source_digest TEXT NOT NULL,
    recipe_digest TEXT NOT NULL,
    file_digest TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    durable INTEGER NOT NULL,
    verified INTEGER NOT NULL,
    created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS foundry_packs (
    id TEXT PRIMARY KEY,
    name TEXT UNIQUE NOT NULL,
    artist TEXT NOT NULL,
    project TEXT NOT NULL,
    session TEXT NOT NULL,
    instrument TEXT NOT NULL,
    state INTEGER NOT NULL,
    shareable INTEGER NOT NULL,
    export_path TEXT NOT NULL DEFAULT '',
    manifest_digest TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS foundry_pack_items (
    id TEXT PRIMARY KEY,
    pack_id TEXT NOT NULL REFERENCES foundry_packs(id) ON DELETE CASCADE,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id),
    rendered_asset_id TEXT NOT NULL REFERENCES foundry_rendered_assets(id),
    position INTEGER NOT NULL,
    created INTEGER NOT NULL,
    UNIQUE(pack_id,candidate_id)
);
CREATE TABLE IF NOT EXISTS foundry_pack_curation_decisions (
    pack_id TEXT NOT NULL REFERENCES foundry_packs(id) ON DELETE CASCADE,
    candidate_id TEXT NOT NULL REFERENCES foundry_candidates(id),
    selected INTEGER NOT NULL,
    rank_score REAL NOT NULL,
    reason TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY(pack_id,candidate_id)
);
)sql";

constexpr const char* tablesAfterReviews = R"sql(
CREATE TABLE IF NOT EXISTS foundry_rights_decisions (
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES foundry_assets(id) ON DELETE CASCADE,
    previous_state INTEGER NOT NULL,
    new_state INTEGER NOT NULL,
    evidence TEXT NOT NULL,
    confidence REAL NOT NULL,
    decided_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS foundry_assets_digest_idx ON foundry_assets(source_digest);
CREATE INDEX IF NOT EXISTS foundry_assets_project_idx ON foundry_assets(project_name,priority);
CREATE INDEX IF NOT EXISTS foundry_jobs_state_idx ON foundry_jobs(state,priority);
CREATE INDEX IF NOT EXISTS foundry_candidates_state_idx ON foundry_candidates(state,score);
CREATE INDEX IF NOT EXISTS foundry_candidates_asset_idx ON foundry_candidates(asset_id);
CREATE INDEX IF NOT EXISTS foundry_pack_items_pack_idx ON foundry_pack_items(pack_id,position);
CREATE INDEX IF NOT EXISTS foundry_pack_curation_pack_idx ON foundry_pack_curation_decisions(pack_id,selected,rank_score);
CREATE INDEX IF NOT EXISTS foundry_pack_reviews_pack_idx ON foundry_pack_reviews(pack_id,created);
)sql";

struct ColumnMigration {
    platform::AddedColumn column;
    const char* follow; // run only when the column was added; may be null
};

constexpr ColumnMigration earlyColumns[] = {
    {{"foundry_source_roots", "last_completed_scan", "INTEGER NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_source_roots", "original_files", "INTEGER NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_source_roots", "review_files", "INTEGER NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_source_roots", "imported_files", "INTEGER NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_assets", "project_tempo", "REAL NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_archive_imports", "archive_key", "TEXT NOT NULL DEFAULT ''"}, nullptr},
    // -1: a completion recorded before the revision existed is never current.
    {{"foundry_archive_imports", "asset_revision", "INTEGER NOT NULL DEFAULT -1"}, nullptr},
};

constexpr const char* importLookupIndex =
    "CREATE INDEX IF NOT EXISTS foundry_archive_import_lookup_idx ON "
    "foundry_archive_imports(archive_key,scan_id,policy_version,completed_at DESC);";

// The marker of the current update trigger; an older one without the WHEN
// clause counted every rewrite of an asset.
constexpr const char* updateTriggerMarker = "WHEN OLD.source_path IS NOT NEW.source_path";

constexpr const char* updateTrigger =
    "CREATE TRIGGER IF NOT EXISTS foundry_archive_asset_update AFTER UPDATE OF "
    "source_path,source_digest,project_path,project_name,project_tempo,session_context,"
    "provenance,provenance_confidence,provenance_reason,canonical_asset_id ON foundry_assets\n"
    "WHEN OLD.source_path IS NOT NEW.source_path OR OLD.source_digest IS NOT NEW.source_digest"
    " OR OLD.project_path IS NOT NEW.project_path OR OLD.project_name IS NOT NEW.project_name"
    " OR OLD.project_tempo IS NOT NEW.project_tempo OR OLD.session_context IS NOT NEW.session_context"
    " OR OLD.provenance IS NOT NEW.provenance OR OLD.provenance_confidence IS NOT NEW.provenance_confidence"
    " OR OLD.provenance_reason IS NOT NEW.provenance_reason OR OLD.canonical_asset_id IS NOT NEW.canonical_asset_id\n"
    "BEGIN\n"
    "    UPDATE foundry_archive_asset_state SET revision=revision+1 WHERE id=1;\n"
    "END;";

constexpr ColumnMigration lateColumns[] = {
    {{"foundry_edit_recipes", "generated_start_frame", "INTEGER NOT NULL DEFAULT 0"},
     "UPDATE foundry_edit_recipes SET generated_start_frame=start_frame"},
    {{"foundry_edit_recipes", "generated_end_frame", "INTEGER NOT NULL DEFAULT 0"},
     "UPDATE foundry_edit_recipes SET generated_end_frame=end_frame"},
    {{"foundry_candidates", "context_start_frame", "INTEGER NOT NULL DEFAULT 0"},
     "UPDATE foundry_candidates SET context_start_frame=start_frame"},
    {{"foundry_candidates", "gesture_confidence", "REAL NOT NULL DEFAULT 0"}, nullptr},
    {{"foundry_candidates", "pitch_change_semitones", "REAL NOT NULL DEFAULT 0"}, nullptr},
    // The id of the run analysing a job in Analyzing; 0, never held by a
    // live run, for a job that an earlier version left there.
    {{"foundry_jobs", "analysis_run", "INTEGER NOT NULL DEFAULT 0"}, nullptr},
};

// Candidate identity without the analyzer version: re-analysis by a newer
// analyzer collided with the rows of the older one.
constexpr const char* oldCandidateIdentity = "UNIQUE(asset_id,candidate_type,start_frame,end_frame)";

// Rows are copied by position, so the added columns (migrations above) must
// already stand at the end, in the order of the candidate columns. Runs in a
// transaction of its caller's.
std::string candidateCopy() {
    return foundry::composeSql(
        R"sql(
INSERT INTO foundry_candidates_v8 SELECT * FROM foundry_candidates;
DROP TABLE foundry_candidates;
ALTER TABLE foundry_candidates_v8 RENAME TO foundry_candidates;
CREATE INDEX IF NOT EXISTS foundry_candidates_state_idx ON foundry_candidates(state,score);
CREATE INDEX IF NOT EXISTS foundry_candidates_asset_idx ON foundry_candidates(asset_id);
UPDATE foundry_jobs SET state=)sql",
        AnalysisJobState::AnalysisPending,
        ",checkpoint='candidate-identity-migrated',attempts=0,analyzer_version=", foundry::kNotAnalyzed, R"sql(,
    bytes_completed=0,last_error=''
WHERE state=)sql",
        AnalysisJobState::Failed,
        " AND instr(last_error,'UNIQUE constraint failed: foundry_candidates.asset_id')=1;\n");
}

// "CREATE TABLE <name> <columns>;", the name with its IF NOT EXISTS where
// wanted.
std::string createTable(std::string_view name, std::string_view columns) {
    std::string sql = "CREATE TABLE ";
    sql.append(name).append(" ").append(columns).append(";\n");
    return sql;
}

std::string creationScript() {
    return tablesBeforeCandidates + createTable("IF NOT EXISTS foundry_candidates", candidateColumns) +
           tablesBeforeReviews + createTable("IF NOT EXISTS foundry_pack_reviews", reviewColumns) + tablesAfterReviews;
}

// Review identity without the pack: one response file could not be imported
// into two packs.
constexpr const char* oldReviewIdentity = "UNIQUE(response_digest,candidate_id)";

// Runs in a transaction of its caller's.
constexpr const char* reviewCopy = R"sql(
INSERT INTO foundry_pack_reviews_v9 SELECT * FROM foundry_pack_reviews;
DROP TABLE foundry_pack_reviews;
ALTER TABLE foundry_pack_reviews_v9 RENAME TO foundry_pack_reviews;
)sql";

constexpr const char* reviewIndex =
    "CREATE INDEX IF NOT EXISTS foundry_pack_reviews_pack_idx ON foundry_pack_reviews(pack_id,created);";

// The stored CREATE text of a schema object, "" when there is none.
std::string storedSql(sqlite3* db, const char* type, const char* name) {
    foundry::Statement statement(db, "SELECT sql FROM sqlite_master WHERE type=?1 AND name=?2");
    statement.bind(1, type).bind(2, name);
    return statement.step() ? statement.columnText(0) : std::string();
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

template <std::size_t N>
void migrateColumns(sqlite3* db, const ColumnMigration (&migrations)[N]) {
    for (const ColumnMigration& migration : migrations) {
        if (platform::addColumnIfMissing(db, migration.column) && migration.follow) {
            platform::execute(db, migration.follow);
        }
    }
}

void replaceUpdateTrigger(sqlite3* db) {
    if (!contains(storedSql(db, "trigger", "foundry_archive_asset_update"), updateTriggerMarker)) {
        platform::execute(db, "DROP TRIGGER IF EXISTS foundry_archive_asset_update;");
    }
    platform::execute(db, updateTrigger);
}

bool oldCandidateIdentityThere(sqlite3* db) {
    return contains(storedSql(db, "table", "foundry_candidates"), oldCandidateIdentity);
}

// Inside the set-up's transaction, with foreign keys off (setUp), so that
// dropping the old table removes none of the recipes, renders, items and
// reviews that refer to its rows. True when it rebuilt the table.
bool rebuildCandidateIdentity(sqlite3* db) {
    if (!oldCandidateIdentityThere(db)) return false;
    platform::execute(db, createTable("foundry_candidates_v8", candidateColumns).c_str());
    platform::execute(db, candidateCopy().c_str());
    return true;
}

// Every reference to a candidate still finds one after the rebuild.
void verifyCandidateReferences(sqlite3* db) {
    bool clean = false;
    try {
        foundry::Statement check(db, "PRAGMA foreign_key_check");
        clean = !check.step();
    } catch (const std::exception&) {
        clean = false;
    }
    if (!clean) throw std::runtime_error("TARQ Foundry candidate identity migration failed foreign-key verification");
}

// Inside the set-up's transaction.
void rebuildReviewIdentity(sqlite3* db) {
    if (!contains(storedSql(db, "table", "foundry_pack_reviews"), oldReviewIdentity)) return;
    platform::execute(db, createTable("foundry_pack_reviews_v9", reviewColumns).c_str());
    platform::execute(db, reviewCopy);
    platform::execute(db, reviewIndex);
}

void writeSchemaVersion(sqlite3* db) {
    foundry::Statement statement(db, "INSERT INTO foundry_schema_metadata(key,value) VALUES('schema_version',?1) "
                                     "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    statement.bind(1, foundry::kSchemaVersion);
    statement.run();
}

// The foundry only ever reads the catalogue and archive file (the archive
// import): a store opened on that file would add its tables and a WAL log to
// it. Its own tables (sources, records) or those of the scans kept in it
// refuse the store before anything is written.
void refuseCatalogueFile(sqlite3* db) {
    foundry::Statement statement(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                     "(name IN ('sources','records') OR substr(name,1,10)='preflight_' OR "
                                     "substr(name,1,8)='archive_') LIMIT 1");
    if (statement.step()) {
        throw std::runtime_error("TARQ Foundry database must not be a catalogue or archive database");
    }
}

// The tables, migrations and derived rows, inside the caller's write
// transaction; true when the candidate table was rebuilt.
bool bringUpToDate(sqlite3* db) {
    platform::execute(db, creationScript().c_str());
    migrateColumns(db, earlyColumns);
    platform::execute(db, importLookupIndex);
    replaceUpdateTrigger(db);
    migrateColumns(db, lateColumns);
    const bool rebuilt = rebuildCandidateIdentity(db);
    rebuildReviewIdentity(db);
    foundry::keepListingOrder(db);
    writeSchemaVersion(db);
    return rebuilt;
}

// What a current file has: the schema objects (type and name) and the
// columns of each table that the set-up leaves in a new file.
struct Layout {
    std::set<std::pair<std::string, std::string>> objects;
    std::vector<std::pair<std::string, std::set<std::string>>> tableColumns;
};

std::set<std::pair<std::string, std::string>> schemaObjects(sqlite3* db) {
    std::set<std::pair<std::string, std::string>> objects;
    // SQLite's own objects (the indexes of unique constraints) come with
    // their tables.
    foundry::Statement statement(db, "SELECT type,name FROM sqlite_master WHERE substr(name,1,7)<>'sqlite_'");
    while (statement.step()) objects.emplace(statement.columnText(0), statement.columnText(1));
    return objects;
}

std::set<std::string> columnsOf(sqlite3* db, const std::string& table) {
    std::set<std::string> columns;
    foundry::Statement statement(db, "SELECT name FROM pragma_table_info(?1)");
    statement.bind(1, table);
    while (statement.step()) columns.insert(statement.columnText(0));
    return columns;
}

// Taken once from the set-up itself, run on an empty database in memory, so
// that the scripts stay the one list of what a file holds.
const Layout& currentLayout() {
    static const Layout layout = [] {
        platform::Database memory("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
        bringUpToDate(memory.get());
        Layout made;
        made.objects = schemaObjects(memory.get());
        for (const auto& [type, name] : made.objects) {
            if (type == "table") made.tableColumns.emplace_back(name, columnsOf(memory.get(), name));
        }
        return made;
    }();
    return layout;
}

bool schemaVersionStored(sqlite3* db) {
    foundry::Statement statement(db, "SELECT 1 FROM foundry_schema_metadata WHERE key='schema_version' AND value=?1");
    statement.bind(1, foundry::kSchemaVersion);
    return statement.step();
}

bool assetStateRowThere(sqlite3* db) {
    foundry::Statement statement(db, "SELECT 1 FROM foundry_archive_asset_state WHERE id=1");
    return statement.step();
}

// A version text as a whole number; none for anything else.
std::optional<long long> versionNumber(const std::string& text) {
    long long number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return number;
}

// Every build wrote its version as a whole number. A later one may have
// changed what its tables mean, so its file is refused as it is, as is a
// version no build wrote; an earlier one is brought up to date.
void refuseUnknownVersion(sqlite3* db) {
    if (!platform::tableExists(db, "foundry_schema_metadata")) return;
    foundry::Statement statement(db, "SELECT value FROM foundry_schema_metadata WHERE key='schema_version'");
    if (!statement.step()) return;
    const std::string stored = statement.columnText(0);
    const std::optional<long long> version = versionNumber(stored);
    if (!version) {
        throw std::runtime_error("TARQ Foundry database schema version \"" + stored + "\" is not one this build knows");
    }
    if (*version > *versionNumber(foundry::kSchemaVersion)) {
        throw std::runtime_error("TARQ Foundry database schema version " + stored + " is newer than this build's " +
                                 foundry::kSchemaVersion);
    }
}

template <std::size_t N>
bool addedBy(const ColumnMigration (&migrations)[N], const std::string& table, const std::string& column) {
    return std::any_of(std::begin(migrations), std::end(migrations), [&](const ColumnMigration& migration) {
        return table == migration.column.table && column == migration.column.column;
    });
}

// Whether the set-up adds the column to a table that lacks it.
bool restorable(const std::string& table, const std::string& column) {
    return addedBy(earlyColumns, table, column) || addedBy(lateColumns, table, column);
}

// A table of the set-up's that lacks a column only a migration adds gets it;
// one that lacks any other column is refused as it is, since the set-up's
// CREATE TABLE IF NOT EXISTS passes over it and every later statement that
// names the column would fail. A missing table is made; an object of another
// type under a table's name fails the set-up itself.
bool columnsNeeded(sqlite3* db, const Layout& current, const std::set<std::pair<std::string, std::string>>& objects) {
    bool needed = false;
    for (const auto& [table, wanted] : current.tableColumns) {
        if (!objects.contains({"table", table})) continue;
        const std::set<std::string> columns = columnsOf(db, table);
        for (const std::string& column : wanted) {
            if (columns.contains(column)) continue;
            if (!restorable(table, column)) {
                throw std::runtime_error("TARQ Foundry database is damaged: table " + table + " lacks column " +
                                         column);
            }
            needed = true;
        }
    }
    return needed;
}

// Whether bringUpToDate would change anything; throws for a file it must not
// touch. Reads only, so that a current store opens beside another process's
// writes, and where it may only be read.
bool setUpNeeded(sqlite3* db) {
    refuseUnknownVersion(db);
    const Layout& current = currentLayout();
    const auto objects = schemaObjects(db);
    // Every column first: a refusal wins over any other difference.
    const bool columnsMissing = columnsNeeded(db, current, objects);
    if (!std::includes(objects.begin(), objects.end(), current.objects.begin(), current.objects.end())) return true;
    if (columnsMissing) return true;
    if (!contains(storedSql(db, "trigger", "foundry_archive_asset_update"), updateTriggerMarker)) return true;
    if (oldCandidateIdentityThere(db)) return true;
    if (contains(storedSql(db, "table", "foundry_pack_reviews"), oldReviewIdentity)) return true;
    return !assetStateRowThere(db) || !schemaVersionStored(db);
}

// Read in one snapshot.
bool setUpNeededNow(sqlite3* db) {
    const platform::ReadTransaction snapshot(db);
    return setUpNeeded(db);
}

// The file is read before anything is written to it, so that one this build
// must not touch is refused as it is, its journal mode included. Then the
// connection settings: the journal mode and the foreign-key switch cannot
// change inside a transaction. A file this process may only read keeps the
// journal mode it has. A current file is left as it is. Otherwise the whole
// set-up runs in one write transaction, so that another process sees either
// none of it or all of it, and a column is never left added without the
// values its migration copies into it.
void setUp(sqlite3* db) {
    refuseCatalogueFile(db);
    const bool needed = setUpNeededNow(db);
    if (sqlite3_db_readonly(db, "main") != 1) platform::execute(db, walMode);
    platform::execute(db, connectionSettings);
    if (!needed) return;
    const bool oldCandidates = oldCandidateIdentityThere(db);
    if (oldCandidates) platform::execute(db, "PRAGMA foreign_keys=OFF;");
    bool rebuilt = false;
    try {
        foundry::Transaction transaction(db);
        // Again under the write lock: a later build may have opened the file
        // since the check above.
        refuseUnknownVersion(db);
        rebuilt = bringUpToDate(db);
        transaction.commit();
    } catch (const std::exception&) {
        try {
            if (oldCandidates) platform::execute(db, "PRAGMA foreign_keys=ON;");
        } catch (const std::exception&) {
            // The open fails with the set-up's own message.
        }
        throw;
    }
    if (oldCandidates) platform::execute(db, "PRAGMA foreign_keys=ON;");
    // The rebuilt table is committed already: a failed check fails the open.
    if (rebuilt) verifyCandidateReferences(db);
}

} // namespace

SampleFoundry::Impl::Impl(const std::string& databasePath) {
    const std::filesystem::path folder = std::filesystem::path(databasePath).parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            lastError = error.message();
            return;
        }
    }

    platform::Database connection;
    try {
        // Always the file of that name: never a URI, an in-memory or a temporary
        // database. A file this process may only read opens read-only. Every
        // call waits for another connection's brief lock, the set-up's own
        // write included.
        connection = platform::Database(
            databasePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, platform::storeLockWaits);
        setUp(connection.get());
        connection.keepSideFiles();
        db = std::move(connection);
    } catch (const std::exception& error) {
        // A failed set-up is rolled back whole; the journal mode stays. A
        // refused file (a later build's, a damaged one) and its log are left
        // byte for byte as they were: no checkpoint at the close.
        connection.closeUntouched();
        lastError = error.what();
    }
}

} // namespace tarq
