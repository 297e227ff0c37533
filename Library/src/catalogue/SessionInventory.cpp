/*
 * Brings the stored rows of the sets up to date with one walk of a root. Each set is measured and
 * compared with its stored row: a match only renews the root's link, anything else is parsed,
 * measured a second time and written with its references in one transaction. A failure is stored
 * too, with the reading taken so far. The paths that inventoryAbletonSessions returns are what
 * removeStaleSessionLinks needs afterwards to tell which links of the same root have gone stale.
 * All paths are compared as normalized text, so both must be given the same form of the root.
 */
#include "SessionInventory.h"

#include "CatalogueImpl.h"
#include "Ids.h"
#include "IndexWalk.h"
#include "PathInfo.h"
#include "SourceContext.h"
#include "platform/files/FileIdentity.h"
#include "tarq/AbletonSession.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tarq::catalogue {
namespace {

// Size, time and digest of a set as far as they could be measured. A size
// that could not be read stays -1, a time not yet read 0 and a digest not yet
// computed empty, so such a reading never matches a later one.
struct SetReading {
    std::int64_t size = -1;
    std::int64_t modified = 0;
    std::string digest;

    // Compares all three members, so a set rewritten within the same size and time still differs
    // by its digest.
    bool operator==(const SetReading&) const = default;
};

// Fills `reading` step by step, so that a failure leaves what was measured.
void measureSet(const std::string& path, SetReading& reading) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error(std::system_category().message(errno));
    // Stored before the checks below, so that the row of a refused set still shows its size.
    reading.size = static_cast<std::int64_t>(status.st_size);
    // A pipe, device or folder swapped in after the walk is refused as the
    // reader refuses it, before anything opens it.
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("Ableton session is not a regular file: " + path);
    // A set of exactly 134217728 bytes passes and one byte more is refused, before its time or
    // digest is read.
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maximumSessionFileBytes)
        throw std::runtime_error("Ableton session exceeds the compressed safety limit: " + path);
    reading.modified = platform::modificationTimeNs(status);
    // The limit is passed on as well, because the file can grow between the stat and the end of
    // the hashing.
    reading.digest = sha256File(path, maximumSessionFileBytes);
}

// The statements that are prepared once for a run and used again for each set. They keep their
// bindings and position between uses, so every helper below resets the one it used, also when it
// throws.
class SetStatements {
public:
    // validCachedRow reads the lookup's columns by number, so their order here and there must stay
    // the same. The upsert changes an existing row in place instead of replacing it, and the two
    // OR IGNORE inserts let a link or reference that is already there pass without an error.
    explicit SetStatements(sqlite3* db)
        : lookup(db, "SELECT size_bytes, modified, parser_version, content_digest, parsed, error_text "
                     "FROM session_inventory WHERE path = ?1"),
          upsert(db, "INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, "
                     "error_text, parser_version, content_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                     "ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, name = excluded.name, "
                     "size_bytes = excluded.size_bytes, modified = excluded.modified, tempo = excluded.tempo, "
                     "parsed = excluded.parsed, error_text = excluded.error_text, "
                     "parser_version = excluded.parser_version, content_digest = excluded.content_digest"),
          link(db, "INSERT OR IGNORE INTO session_roots (session_path, root_path) VALUES (?1, ?2)"),
          deleteReferences(db, "DELETE FROM session_references WHERE session_path = ?1"),
          insertReference(db, "INSERT OR IGNORE INTO session_references (session_path, source_path, relative_path, "
                              "track_name, clip_name) VALUES (?1, ?2, ?3, ?4, ?5)") {}

    Statement lookup;
    Statement upsert;
    Statement link;
    Statement deleteReferences;
    Statement insertReference;
};

// What a run needs from a row that still matches. When `parsed` is false the row remembers an
// earlier failure and `errorText` says which.
struct CachedRow {
    bool parsed = false;
    std::string errorText;
};

// The values of one row, held mostly by reference: it is meant to be built in the call to
// upsertRow and must not outlive the strings and the reading it names.
struct InventoryRow {
    const std::string& path;
    const std::string& root;
    const std::string& name;
    const SetReading& reading;
    double tempo = 0.0;
    bool parsed = false;
    const std::string& errorText;
};

// Opens no transaction, since the row has to be committed together with its link and references by
// the caller.
void upsertRow(SetStatements& statements, const InventoryRow& row) {
    ResetOnExit reset(statements.upsert);
    statements.upsert.bind(1, row.path)
        .bind(2, row.root)
        .bind(3, row.name)
        .bind(4, row.reading.size)
        .bind(5, row.reading.modified)
        .bind(6, row.tempo)
        .bind(7, row.parsed ? 1 : 0)
        .bind(8, row.errorText)
        .bind(9, sessionParserVersion)
        .bind(10, row.reading.digest);
    statements.upsert.run();
}

// Runs inside the transaction of the two store functions, but on its own for a set answered from
// its row.
void linkRoot(SetStatements& statements, const std::string& path, const std::string& root) {
    ResetOnExit reset(statements.link);
    statements.link.bind(1, path).bind(2, root);
    statements.link.run();
}

// Clears the old references before new ones go in; otherwise samples no longer used by the set
// would stay listed beside the current ones.
void deleteReferences(SetStatements& statements, const std::string& path) {
    ResetOnExit reset(statements.deleteReferences);
    statements.deleteReferences.bind(1, path);
    statements.deleteReferences.run();
}

// The stored row when it still describes the set as it is now.
std::optional<CachedRow> validCachedRow(SetStatements& statements, const std::string& path, const SetReading& now) {
    ResetOnExit reset(statements.lookup);
    statements.lookup.bind(1, path);
    if (!statements.lookup.step()) return std::nullopt;
    // SQLite reads NULL as the integer 0, so the NULL tests keep a row without a size or time from
    // matching a real 0. Raising sessionParserVersion makes every older row miss here, and its set
    // is parsed again.
    const bool matches = !statements.lookup.columnIsNull(0) && statements.lookup.columnInt64(0) == now.size &&
                         !statements.lookup.columnIsNull(1) && statements.lookup.columnInt64(1) == now.modified &&
                         statements.lookup.columnInt64(2) == sessionParserVersion &&
                         statements.lookup.columnText(3) == now.digest;
    if (!matches) return std::nullopt;
    // The text is copied out here, before the statement is reset on return.
    return CachedRow{statements.lookup.columnInt64(4) != 0, statements.lookup.columnText(5)};
}

// Writes the row, the link and the references as one unit, so that no reader finds a parsed set
// with half its references. `path` is the normalized key of the rows, while `walkPath` is used
// only to resolve references.
void storeReadSet(sqlite3* db, SetStatements& statements, const std::string& walkPath, const std::string& path,
                  const std::string& root, const std::string& name, const SetReading& reading,
                  const AbletonSessionMetadata& session) {
    Transaction transaction(db);
    const std::string noError;
    upsertRow(statements, InventoryRow{path, root, name, reading, session.tempo, true, noError});
    linkRoot(statements, path, root);
    deleteReferences(statements, path);
    for (const AbletonSampleReference& reference : session.references) {
        const std::string source = resolveAbletonReference(walkPath, reference);
        // A reference with neither a relative nor an absolute path names no source and is left
        // out.
        if (source.empty()) continue;
        ResetOnExit reset(statements.insertReference);
        statements.insertReference.bind(1, path)
            .bind(2, source)
            .bind(3, reference.relativePath)
            .bind(4, reference.trackName)
            .bind(5, reference.clipName);
        statements.insertReference.run();
    }
    transaction.commit();
}

// Best effort: a set whose failure cannot be stored is still counted and
// reported, and is simply tried again next run.
void storeFailedSet(sqlite3* db, SetStatements& statements, const std::string& path, const std::string& root,
                    const std::string& name, const SetReading& reading, const std::string& message) {
    try {
        Transaction transaction(db);
        // When the failure came after a full measurement, this row matches the unchanged set on
        // the next run, which then reports the stored message without parsing again. A set refused
        // while being measured never gets as far as the lookup and is tried every time.
        upsertRow(statements, InventoryRow{path, root, name, reading, 0.0, false, message});
        linkRoot(statements, path, root);
        deleteReferences(statements, path);
        transaction.commit();
    } catch (const std::exception&) {
    }
}

} // namespace

// The counters overlap: a set whose stored failure still matches counts as both cached and failed.
// One new set, one unchanged good set and one unchanged broken set give parsed 1, cached 2 and
// failed 1.
std::unordered_set<std::string> inventoryAbletonSessions(sqlite3* db, const std::string& root,
                                                         const std::vector<std::string>& liveSets,
                                                         SessionInventoryCounts& summary) {
    SetStatements statements(db);
    std::unordered_set<std::string> seen;
    for (const std::string& walkPath : liveSets) {
        const std::string path = normalizedPath(walkPath);
        // Recorded before anything can fail, so that a set that is present but unreadable keeps
        // its links when stale ones are removed.
        seen.insert(path);
        const std::string name = cleanProjectName(std::filesystem::path(path).stem().string());

        // Declared outside the try so that the handler can store whatever part was measured.
        SetReading first;
        try {
            measureSet(path, first);
            if (const auto cached = validCachedRow(statements, path, first)) {
                // The row may have been stored under another root only, so a cached set needs its
                // link to this one too.
                linkRoot(statements, path, root);
                ++summary.sessionsCached;
                if (!cached->parsed) {
                    ++summary.sessionsFailed;
                    summary.error = path + ": " + cached->errorText;
                }
                continue;
            }

            const AbletonSessionMetadata session = inspectAbletonSession(path);
            // Without the second reading, a save during the parse could store the contents of one
            // version under the digest of another.
            SetReading second;
            measureSet(path, second);
            if (second != first) throw std::runtime_error("Ableton session changed while TARQ was reading it");
            storeReadSet(db, statements, walkPath, path, root, name, first, session);
            ++summary.sessionsParsed;
        } catch (const platform::DatabaseBusyError&) {
            // Another connection's lock says nothing about the set: the run fails.
            throw;
        } catch (const std::exception& failure) {
            const std::string message = failure.what();
            storeFailedSet(db, statements, path, root, name, first, message);
            ++summary.sessionsFailed;
            summary.error = path + ": " + message;
        }
    }
    return seen;
}

void removeStaleSessionLinks(sqlite3* db, const std::string& root, const std::unordered_set<std::string>& seenSets,
                             const std::vector<std::string>& unreadFolders) {
    std::vector<std::string> stale;
    {
        // The scope ends this query before the deletions below change the table it reads.
        Statement linked(db, "SELECT session_path FROM session_roots WHERE root_path = ?1");
        linked.bind(1, root);
        while (linked.step()) {
            if (linked.columnIsNull(0)) continue;
            std::string path = linked.columnText(0);
            if (!seenSets.contains(path) && !belowAnyFolder(path, unreadFolders)) stale.push_back(std::move(path));
        }
    }
    // With nothing stale, no write transaction is opened.
    if (stale.empty()) return;

    Statement unlink(db, "DELETE FROM session_roots WHERE session_path = ?1 AND root_path = ?2");
    // Run after the link is deleted, so it sees only the other roots' links. A set linked to two
    // roots keeps its row when the first drops it and loses it with the second.
    Statement dropUnlinked(db, "DELETE FROM session_inventory WHERE path = ?1 AND NOT EXISTS "
                               "(SELECT 1 FROM session_roots WHERE session_path = ?1)");
    Transaction transaction(db);
    for (const std::string& path : stale) {
        unlink.bind(1, path).bind(2, root);
        unlink.run();
        // SQLite refuses new bindings on a statement that has run until it is reset.
        unlink.reset();
        dropUnlinked.bind(1, path);
        dropUnlinked.run();
        dropUnlinked.reset();
    }
    transaction.commit();
}

// The link is joined for the given root only, so a set found under several roots does not multiply
// its references.
std::uint64_t countSessionReferences(sqlite3* db, const std::string& root) {
    Statement count(db, "SELECT count(*) FROM session_references r "
                        "JOIN session_inventory i ON i.path = r.session_path "
                        "JOIN session_roots l ON l.session_path = r.session_path AND l.root_path = ?1 "
                        "WHERE i.parsed = 1");
    count.bind(1, root);
    // A count without grouping gives one row even over empty tables, so zero arrives as a row and
    // a missing row is an error.
    if (!count.step()) throw std::runtime_error("session reference count returned no row");
    return static_cast<std::uint64_t>(count.columnInt64(0));
}

} // namespace tarq::catalogue
