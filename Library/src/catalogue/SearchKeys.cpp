#include "SearchKeys.h"

#include "SearchIntent.h"
#include "SearchOrder.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace tarq::catalogue {

const char* const searchKeySchema = R"sql(
CREATE TABLE IF NOT EXISTS source_search_keys (
    source_id TEXT PRIMARY KEY,
    title_key TEXT NOT NULL,
    project_key TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_search_pending (
    source_id TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS source_search_keys_title_idx ON source_search_keys(title_key);
CREATE INDEX IF NOT EXISTS source_search_keys_project_idx ON source_search_keys(project_key);
CREATE TRIGGER IF NOT EXISTS sources_search_keys_insert AFTER INSERT ON sources BEGIN
    DELETE FROM source_search_keys WHERE source_id = NEW.id;
    DELETE FROM source_title_order WHERE source_id = NEW.id AND +key_kind = )sql" TARQ_SQL_KEY_FOLDER R"sql(;
    INSERT OR IGNORE INTO source_search_pending (source_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS sources_search_keys_update AFTER UPDATE OF id, name, path, project ON sources BEGIN
    DELETE FROM source_search_keys WHERE source_id IN (OLD.id, NEW.id);
    DELETE FROM source_title_order WHERE source_id IN (OLD.id, NEW.id) AND +key_kind = )sql" TARQ_SQL_KEY_FOLDER R"sql(;
    DELETE FROM source_search_pending WHERE source_id = OLD.id;
    INSERT OR IGNORE INTO source_search_pending (source_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS sources_search_keys_delete AFTER DELETE ON sources BEGIN
    DELETE FROM source_search_keys WHERE source_id = OLD.id;
    DELETE FROM source_title_order WHERE source_id = OLD.id AND +key_kind = )sql" TARQ_SQL_KEY_FOLDER R"sql(;
    DELETE FROM source_search_pending WHERE source_id = OLD.id;
END;
)sql";

const char* const markSourcesWithoutKeys =
    "INSERT OR IGNORE INTO source_search_pending (source_id) SELECT s.id FROM sources s "
    "WHERE s.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM source_search_keys k WHERE k.source_id = s.id)";

// Older files kept the folder keys in a table of their own, source_folder_keys,
// with an index by source and triggers copying each key into
// source_title_order: three b-trees written per key where the title order
// rows alone answer every read. And they kept the pending marks in a table
// with rowids: a table and its key index, where a pending mark, written and
// cleared in the transaction of every indexed source, needs one b-tree. A
// source without an id cannot be keyed and gets no mark (its primary key
// cannot be NULL); search reads such sources itself.
namespace {
constexpr const char* folderKeyTriggers[] = {"source_folder_keys_title_order_insert",
                                             "source_folder_keys_title_order_update",
                                             "source_folder_keys_title_order_delete"};
} // namespace

bool searchKeyLayoutOld(sqlite3* db) {
    platform::Statement statement(db, "SELECT 1 FROM sqlite_master WHERE (type = 'index' AND "
                                      "name = 'sqlite_autoindex_source_search_pending_1') OR "
                                      "(type = 'table' AND name = 'source_folder_keys')");
    return statement.step();
}

void renewSearchKeyLayout(sqlite3* db) {
    if (!searchKeyLayoutOld(db)) return;
    if (platform::tableExists(db, "source_folder_keys")) {
        // Its triggers kept the folder rows of source_title_order equal to it
        // while they all were there with the title order; else every source
        // is keyed again. The key triggers of that layout write into it: made
        // anew by the schema.
        const bool rowsKept =
            searchOrderKept(db) &&
            std::all_of(std::begin(folderKeyTriggers), std::end(folderKeyTriggers), [&](const char* name) {
                platform::Statement trigger(db, "SELECT 1 FROM sqlite_master WHERE type = "
                                                "'trigger' AND name = ?1");
                trigger.bind(1, name);
                return trigger.step();
            });
        platform::execute(db, "DROP TABLE source_folder_keys;"
                              "DROP TRIGGER IF EXISTS sources_search_keys_insert;"
                              "DROP TRIGGER IF EXISTS sources_search_keys_update;"
                              "DROP TRIGGER IF EXISTS sources_search_keys_delete;");
        if (!rowsKept) forgetSearchKeys(db);
    }
    if (platform::tableExists(db, "source_search_pending")) {
        platform::execute(db, "CREATE TEMP TABLE source_search_pending_kept AS SELECT source_id FROM "
                              "source_search_pending WHERE source_id IS NOT NULL;"
                              "DROP TABLE source_search_pending;"
                              "CREATE TABLE source_search_pending (source_id TEXT PRIMARY KEY) WITHOUT ROWID;"
                              "INSERT OR IGNORE INTO source_search_pending (source_id) "
                              "SELECT source_id FROM temp.source_search_pending_kept;"
                              "DROP TABLE temp.source_search_pending_kept;");
    }
}

void forgetSearchKeys(sqlite3* db) {
    if (platform::tableExists(db, "source_search_keys")) platform::execute(db, "DELETE FROM source_search_keys;");
    if (platform::columnExists(db, "source_title_order", "key_kind"))
        platform::execute(db, "DELETE FROM source_title_order WHERE key_kind = " TARQ_SQL_KEY_FOLDER ";");
    if (platform::tableExists(db, "source_search_pending")) platform::execute(db, markSourcesWithoutKeys);
}

const char* const searchKeyTables[2] = {"source_search_keys", "source_search_pending"};
const char* const searchKeyIndexes[2] = {"source_search_keys_title_idx", "source_search_keys_project_idx"};
const char* const searchKeyTriggers[3] = {"sources_search_keys_insert", "sources_search_keys_update",
                                          "sources_search_keys_delete"};

// The statements below are SQL spliced with macros; their layout is kept by
// hand, as the formatter cannot follow literals joined across macro calls.
// clang-format off
// The row of every record of the rows the WHERE clause names, from the record
// and its source joined as the record query joins them. The join is left to
// the planner: a trigger names one record or one source by its rowid, and
// that table must lead.
#define TARQ_SEARCH_ORDER_ROWS(WHERE)                                                                              \
    "INSERT INTO record_search_order (role_rank, project, display_name, record_id, search_text, instrument_group, "  \
    "instrument_rank, instrument_confidence, instrument_class) "                                                   \
    "SELECT " TARQ_PLAIN_ROLE_RANK("s.") ", s.project, r.display_name, r.id, r.search_text, "                       \
    TARQ_INSTRUMENT_GROUP_VALUE("s.") ", " TARQ_INSTRUMENT_ROLE_RANK("s.") ", s.instrument_confidence, s.instrument_class " \
    "FROM records r JOIN sources s ON s.id = r.source_id WHERE r.id IS NOT NULL AND " WHERE

namespace {

// The two tables, their indexes and the triggers that keep them: the open
// and every search check for each of them, and a rebuild drops them all.
constexpr const char* searchOrderTables[] = {"record_search_order", "source_title_order"};
constexpr const char* searchOrderIndexes[] = {"record_search_order_record_idx", "record_search_order_instrument_idx",
                                              "source_title_order_key_idx", "source_title_order_source_idx"};
constexpr const char* searchOrderTriggers[] = {"records_search_order_insert",
                                               "records_search_order_update",
                                               "records_search_order_delete",
                                               "sources_search_order_insert",
                                               "sources_search_order_update",
                                               "sources_search_order_delete",
                                               "source_search_keys_title_order_insert",
                                               "source_search_keys_title_order_update",
                                               "source_search_keys_title_order_delete",
                                               "sources_title_order_role"};

// Each trigger first drops the rows it may replace, by record id: a REPLACE
// removes the row it displaces without delete triggers. Records have no
// other unique column, so the displaced record always has the new one's id.
constexpr const char* searchOrderSchema =
    "CREATE TABLE IF NOT EXISTS record_search_order ("
    "role_rank INTEGER NOT NULL, project TEXT NOT NULL COLLATE NOCASE, display_name TEXT NOT NULL COLLATE NOCASE, "
    "record_id TEXT NOT NULL, search_text TEXT NOT NULL, instrument_group INTEGER NOT NULL, "
    "instrument_rank INTEGER NOT NULL, instrument_confidence REAL NOT NULL, instrument_class INTEGER NOT NULL, "
    "PRIMARY KEY (role_rank, project, display_name, record_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS record_search_order_record_idx ON record_search_order(record_id);"
    // The order of an instrument search, up to the rows of source and record.
    "CREATE INDEX IF NOT EXISTS record_search_order_instrument_idx ON record_search_order(instrument_group, "
    "instrument_rank, instrument_confidence DESC, project, display_name, instrument_class);"
    "CREATE TRIGGER IF NOT EXISTS records_search_order_insert AFTER INSERT ON records BEGIN "
    "DELETE FROM record_search_order WHERE record_id = NEW.id; " TARQ_SEARCH_ORDER_ROWS("r.rowid = NEW.rowid") "; END;"
    "CREATE TRIGGER IF NOT EXISTS records_search_order_update "
    "AFTER UPDATE OF id, source_id, display_name, search_text ON records BEGIN "
    "DELETE FROM record_search_order WHERE record_id IN (OLD.id, NEW.id); "
    TARQ_SEARCH_ORDER_ROWS("r.rowid = NEW.rowid") "; END;"
    "CREATE TRIGGER IF NOT EXISTS records_search_order_delete AFTER DELETE ON records BEGIN "
    "DELETE FROM record_search_order WHERE record_id = OLD.id; END;"
    // Records written before their source (foreign keys off) get their rows
    // with it.
    "CREATE TRIGGER IF NOT EXISTS sources_search_order_insert AFTER INSERT ON sources BEGIN "
    "DELETE FROM record_search_order WHERE record_id IN (SELECT id FROM records WHERE source_id = NEW.id); "
    TARQ_SEARCH_ORDER_ROWS("s.rowid = NEW.rowid") "; END;"
    "CREATE TRIGGER IF NOT EXISTS sources_search_order_update "
    "AFTER UPDATE OF id, project, asset_role, asset_confidence, instrument_class, instrument_confidence ON sources "
    "BEGIN "
    "DELETE FROM record_search_order WHERE record_id IN "
    "(SELECT id FROM records WHERE source_id IN (OLD.id, NEW.id)); "
    TARQ_SEARCH_ORDER_ROWS("s.rowid = NEW.rowid") "; END;"
    // With foreign keys on, the cascade has removed the records already.
    "CREATE TRIGGER IF NOT EXISTS sources_search_order_delete AFTER DELETE ON sources BEGIN "
    "DELETE FROM record_search_order WHERE record_id IN (SELECT id FROM records WHERE source_id = OLD.id); END;";

// Every row, into the table made anew.
constexpr const char* searchOrderFill = TARQ_SEARCH_ORDER_ROWS("1");

#undef TARQ_SEARCH_ORDER_ROWS

// The row of a title or folder key (SearchKeyKind) of a source, from the
// source as it is now; none while the source is not there.
#define TARQ_TITLE_ORDER_ROWS(KIND, KEY, SOURCE, FROM)                                                              \
    "INSERT INTO source_title_order (key_kind, search_key, exact_group, exact_rank, project, source_id) "          \
    "SELECT " KIND ", " KEY ", " TARQ_EXACT_GROUP_VALUE("s.") ", " TARQ_EXACT_ROLE_RANK("s.") ", s.project, " SOURCE " " \
    FROM

// The sources of each title and folder key in the order of a title search's
// leading keys (result group, role rank, project), so that such a search
// reads a key's rows in order and ends once its limit is filled. The title
// rows follow source_search_keys through its triggers; the folder rows are
// the folder keys themselves, written by the key writer and dropped by the
// triggers on sources with the other keys. A source's new role is written
// into its rows, and any other change to what the keys depend on drops the
// keys, and with them the rows, until the source is keyed again. Each trigger
// first drops the rows it may replace: a REPLACE removes the row it displaces
// without delete triggers.
constexpr const char* titleOrderSchema =
    // A table with rowids: the triggers delete by source, and SQLite would
    // gather the keys of such a delete from a table without rowids in a
    // temporary b-tree made for each one.
    "CREATE TABLE IF NOT EXISTS source_title_order ("
    "key_kind INTEGER NOT NULL, search_key TEXT NOT NULL, exact_group INTEGER NOT NULL, "
    "exact_rank INTEGER NOT NULL, project TEXT NOT NULL COLLATE NOCASE, source_id TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS source_title_order_key_idx ON source_title_order(key_kind, search_key, "
    "exact_group, exact_rank, project, source_id);"
    "CREATE INDEX IF NOT EXISTS source_title_order_source_idx ON source_title_order(source_id);"
    "CREATE TRIGGER IF NOT EXISTS source_search_keys_title_order_insert AFTER INSERT ON source_search_keys BEGIN "
    "DELETE FROM source_title_order WHERE source_id = NEW.source_id AND +key_kind = " TARQ_SQL_KEY_TITLE "; "
    TARQ_TITLE_ORDER_ROWS(TARQ_SQL_KEY_TITLE, "NEW.title_key", "NEW.source_id", "FROM sources s WHERE s.id = NEW.source_id") "; END;"
    "CREATE TRIGGER IF NOT EXISTS source_search_keys_title_order_update AFTER UPDATE ON source_search_keys BEGIN "
    "DELETE FROM source_title_order WHERE source_id IN (OLD.source_id, NEW.source_id) AND +key_kind = " TARQ_SQL_KEY_TITLE "; "
    TARQ_TITLE_ORDER_ROWS(TARQ_SQL_KEY_TITLE, "NEW.title_key", "NEW.source_id", "FROM sources s WHERE s.id = NEW.source_id") "; END;"
    "CREATE TRIGGER IF NOT EXISTS source_search_keys_title_order_delete AFTER DELETE ON source_search_keys BEGIN "
    "DELETE FROM source_title_order WHERE source_id = OLD.source_id AND +key_kind = " TARQ_SQL_KEY_TITLE "; END;"
    "CREATE TRIGGER IF NOT EXISTS sources_title_order_role AFTER UPDATE OF asset_role ON sources BEGIN "
    "UPDATE source_title_order SET exact_group = " TARQ_EXACT_GROUP_VALUE("NEW.") ", exact_rank = "
    TARQ_EXACT_ROLE_RANK("NEW.") " WHERE source_id = NEW.id; END;";

// One folder key (?1) of a source (?2), written after the source row.
constexpr const char* folderKeyRow =
    TARQ_TITLE_ORDER_ROWS(TARQ_SQL_KEY_FOLDER, "?1", "?2", "FROM sources s WHERE s.id = ?2");

#undef TARQ_TITLE_ORDER_ROWS
// clang-format on

std::string quotedList(const char* const* names, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += std::string(i == 0 ? "'" : ", '") + names[i] + "'";
    return list;
}

} // namespace

bool searchOrderKept(sqlite3* db) {
    static const std::string sql =
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN (" +
        quotedList(searchOrderTables, std::size(searchOrderTables)) + ")) OR (type = 'index' AND name IN (" +
        quotedList(searchOrderIndexes, std::size(searchOrderIndexes)) + ")) OR (type = 'trigger' AND name IN (" +
        quotedList(searchOrderTriggers, std::size(searchOrderTriggers)) + "))";
    platform::Statement statement(db, sql.c_str());
    return statement.step() && statement.columnInt64(0) == static_cast<std::int64_t>(std::size(searchOrderTables) +
                                                                                     std::size(searchOrderIndexes) +
                                                                                     std::size(searchOrderTriggers));
}

void rebuildSearchOrder(sqlite3* db) {
    // All of it is derived: made anew, so that no table or trigger of
    // another layout stays.
    for (const char* table : searchOrderTables)
        platform::execute(db, ("DROP TABLE IF EXISTS " + std::string(table) + ";").c_str());
    for (const char* trigger : searchOrderTriggers)
        platform::execute(db, ("DROP TRIGGER IF EXISTS " + std::string(trigger) + ";").c_str());
    platform::execute(db, searchOrderSchema);
    platform::execute(db, searchOrderFill);
    platform::execute(db, titleOrderSchema);
    // The folder keys were rows of the table dropped: every source is keyed
    // anew, by the open that rebuilt it or, until then, by search itself.
    forgetSearchKeys(db);
}

const std::vector<std::string>& IdentityCache::of(const std::string& text) {
    auto found = cache_.find(text);
    if (found == cache_.end()) found = cache_.emplace(text, titleIdentity(text)).first;
    return found->second;
}

std::string identityKey(const std::vector<std::string>& identity) {
    std::string key;
    for (const std::string& token : identity) {
        if (!key.empty()) key += ' ';
        key += token;
    }
    return key;
}

std::vector<std::string> folderKeys(const std::string& path, const std::string& project, IdentityCache& identities) {
    std::vector<std::string> keys;
    const std::vector<std::string> projectIdentity = identities.of(project);
    if (projectIdentity.empty()) return keys;
    std::vector<std::string> components;
    for (const std::filesystem::path& component : std::filesystem::path(path)) components.push_back(component.string());
    if (components.size() < 2) return keys;
    for (std::size_t folder = components.size() - 1; folder-- > 0;) {
        if (identities.of(components[folder]) != projectIdentity) continue;
        for (std::size_t above = 0; above < folder; ++above) {
            const std::vector<std::string>& identity = identities.of(components[above]);
            if (identity.empty()) continue; // never equal to a query's title
            std::string key = identityKey(identity);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        }
        break;
    }
    return keys;
}

SearchKeyWriter::SearchKeyWriter(sqlite3* db)
    : clearKeys_(db, "DELETE FROM source_search_keys WHERE source_id = ?1"),
      clearFolders_(db, "DELETE FROM source_title_order WHERE source_id = ?1 AND +key_kind = " TARQ_SQL_KEY_FOLDER),
      insertKeys_(db, "INSERT INTO source_search_keys (source_id, title_key, project_key) VALUES (?1, ?2, ?3)"),
      insertFolder_(db, folderKeyRow), clearPending_(db, "DELETE FROM source_search_pending WHERE source_id = ?1") {}

void SearchKeyWriter::write(const std::string& id, const std::string& name, const std::string& path,
                            const std::string& project) {
    // Folder names recur; a run over a huge tree should not keep them all.
    if (identities_.size() > 100000) identities_.clear();
    // Reset however it ends, so that the next source starts clean.
    struct Reset {
        platform::Statement& statement;
        ~Reset() { statement.reset(); }
    };
    const auto run = [](platform::Statement& statement) {
        const Reset reset{statement};
        statement.run();
    };
    clearKeys_.bind(1, id);
    run(clearKeys_);
    clearFolders_.bind(1, id);
    run(clearFolders_);
    insertKeys_.bind(1, id).bind(2, identityKey(titleIdentity(name))).bind(3, identityKey(platform::tokens(project)));
    run(insertKeys_);
    for (const std::string& key : folderKeys(path, project, identities_)) {
        insertFolder_.bind(1, key).bind(2, id);
        run(insertFolder_);
    }
    clearPending_.bind(1, id);
    run(clearPending_);
}

bool searchKeysPending(sqlite3* db) {
    platform::Statement statement(db, "SELECT 1 FROM source_search_pending LIMIT 1");
    return statement.step();
}

void fillPendingSearchKeys(sqlite3* db) {
    struct Pending {
        std::string id, name, path, project;
    };
    std::vector<Pending> pending;
    {
        // A source whose id is not text (NULL, a blob) cannot be keyed: it
        // stays pending and search works it out each time.
        platform::Statement read(db, "SELECT s.id, s.name, s.path, s.project FROM source_search_pending q "
                                     "CROSS JOIN sources s ON s.id = q.source_id WHERE typeof(s.id) = 'text'");
        while (read.step())
            pending.push_back({read.columnText(0), read.columnText(1), read.columnText(2), read.columnText(3)});
    }
    SearchKeyWriter writer(db);
    for (const Pending& source : pending) writer.write(source.id, source.name, source.path, source.project);
    // Marks of sources that are gone.
    platform::execute(db, "DELETE FROM source_search_pending WHERE source_id IS NULL OR NOT EXISTS "
                          "(SELECT 1 FROM sources s WHERE s.id = source_search_pending.source_id)");
}

} // namespace tarq::catalogue
