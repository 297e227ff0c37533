#pragma once
// What search asks of every source and record, worked out when they are
// written instead of on every search. For the query intent: the title
// identity of a source's name, the tokens of its project and the title
// identities of the folders above its project folder. Triggers on sources
// mark a source pending whenever a write may change these (whoever writes: an
// older build, a script), and search works pending sources out itself, so the
// keys are never trusted stale. For plain text: the records in their order.

#include "platform/store/Sqlite.h"

#include <sqlite3.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq::catalogue {

// The key tables, their indexes and the triggers; constant SQL that is safe
// to run again.
extern const char* const searchKeySchema;
// Marks every source that has no keys pending, for a file made before the
// keys existed.
extern const char* const markSourcesWithoutKeys;
// Whether the key tables have a layout of an older file; reads only.
bool searchKeyLayoutOld(sqlite3* db);
// Gives them today's layout, keeping every pending mark, inside the caller's
// write transaction; nothing when they have it already.
void renewSearchKeyLayout(sqlite3* db);
// Drops every stored key, the folder rows of source_title_order with them,
// and marks every source with an id pending, inside the caller's
// transaction: for keys that can no longer be vouched for.
void forgetSearchKeys(sqlite3* db);
// The names the open check looks for.
extern const char* const searchKeyTables[2];
extern const char* const searchKeyIndexes[2];
extern const char* const searchKeyTriggers[3];

// Title identities, each distinct text worked out once: folder and project
// names recur across the sources of a catalogue.
class IdentityCache {
public:
    const std::vector<std::string>& of(const std::string& text);
    std::size_t size() const { return cache_.size(); }
    void clear() { cache_.clear(); }

private:
    std::unordered_map<std::string, std::vector<std::string>> cache_;
};

// Tokens joined by blanks: equal keys for equal token lists (no token holds a
// blank), and the empty key for none.
std::string identityKey(const std::vector<std::string>& identity);

// The distinct title identities of the path components strictly above the
// project folder: the last folder (not the file itself) whose identity is the
// project's. None when the project has no identity or no folder matches.
std::vector<std::string> folderKeys(const std::string& path, const std::string& project, IdentityCache& identities);

// Writes the keys of one source and clears its pending mark; runs inside the
// caller's transaction, after the source row is written. Statements are
// prepared once.
class SearchKeyWriter {
public:
    explicit SearchKeyWriter(sqlite3* db);

    void write(const std::string& id, const std::string& name, const std::string& path, const std::string& project);

private:
    platform::Statement clearKeys_;
    platform::Statement clearFolders_;
    platform::Statement insertKeys_;
    platform::Statement insertFolder_;
    platform::Statement clearPending_;
    IdentityCache identities_;
};

// record_search_order: the records in the order of a plain-text search of
// original material, one row per record that has a source, holding the role
// rank and project of the source and the display name, id and search text of
// the record, keyed in that order; and indexed in the order of an instrument
// search, by the source's result group, role rank, confidence and class kept
// beside them. Triggers on records and sources keep it whoever writes; a row
// whose source a REPLACE removed with foreign keys off may stay behind, so a
// reader joins the record and its source again.
// source_title_order: the sources under each title and folder key in the
// order of a title search's leading keys (result group, role rank, project).
// Its folder rows (kind 1) are where the folder keys are kept, written by
// SearchKeyWriter; its title rows (kind 0) are kept with source_search_keys by
// triggers on it, and all of them with the sources' roles. A title row may
// outlive its key after a REPLACE in source_search_keys: a reader tests each
// source against the keys themselves.
// Whether both tables and every trigger that keeps them are there. Reads
// only.
bool searchOrderKept(sqlite3* db);
// Makes the tables, their indexes and triggers anew and fills the tables,
// inside the caller's write transaction; throws with SQLite's message.
void rebuildSearchOrder(sqlite3* db);

// Whether any source is marked pending. Reads only.
bool searchKeysPending(sqlite3* db);

// Works out the keys of every pending source whose id is text, inside the
// caller's write transaction; throws with SQLite's message.
void fillPendingSearchKeys(sqlite3* db);

} // namespace tarq::catalogue
