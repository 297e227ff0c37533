#pragma once
// Small owners of an SQLite connection and of a prepared statement, shared by
// every subsystem that owns tables. The owner chooses the open flags and the
// rule for lock waits; failures throw std::runtime_error with SQLite's own message.

#include "tarq/Errors.h"

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarq::platform {

// SQLite gives some names a meaning of their own: one beginning with "file:"
// is a URI (this build has URI names on) whose text can name another file,
// mode or VFS than the caller's path checks saw, ":memory:" is a database in
// memory and the empty name a temporary one, both gone when closed. Such a
// name gets "./" in front, so that it means the file of exactly that name (the
// empty name then names the working folder, which fails to open instead of
// losing everything written). Every other name is returned unchanged.
std::string literalDatabasePath(const std::string& path);

// A "file:" URI that opens exactly the file at path (made absolute) as
// immutable: SQLite then takes no locks and makes no "-wal" or "-shm" beside
// it, so it suits only a file that no connection writes meanwhile. Every byte
// but the unreserved ones is escaped. Open it with SQLITE_OPEN_URI.
std::string immutableDatabaseUri(const std::string& path);

// A lock held by another connection (SQLITE_BUSY or SQLITE_LOCKED): a
// passing state of the database, not a fault of the row or file at hand.
// Thrown by the helpers below with SQLite's message, as the public type that
// reaches callers of the library; a runtime_error to every caller that does
// not tell the two apart.
using DatabaseBusyError = tarq::DatabaseBusyError;

// Throws DatabaseBusyError for a busy or locked result code, else
// std::runtime_error, with message.
[[noreturn]] void throwSqliteFailure(int code, const std::string& message);

// The files that stand beside a store file of that name plus a suffix:
// SQLite's log, its shared-memory index and its rollback journal, and the
// foundry's analysis run lock.
inline constexpr const char* logSuffix = "-wal";
inline constexpr const char* sharedMemorySuffix = "-shm";
inline constexpr const char* journalSuffix = "-journal";
inline constexpr const char* runLockSuffix = "-runs";

// How long a connection waits for another connection's lock, for a
// statement that only reads (and for the reads SQLite makes to open and
// prepare) and for one that writes (or begins a write transaction), before
// the statement fails as busy. It pauses through env().sleepFor,
// lockWaitPauseMs at a time, at each lock it meets. A read waits the same
// way, for as long, while SQLite reports a reader's passing read-only
// states (another connection recovering or building the shared-memory
// index). 0 fails at once.
struct LockWaitRule {
    int readMs = 0;
    int writeMs = 0;
};
inline constexpr int lockWaitPauseMs = 10;

// How long the preflight, archive and foundry connections wait for another
// connection's lock, reads and writes alike, and the catalogue's reads. The
// contracts of tarq/Preflight.h, tarq/Archive.h, tarq/Foundry.h and
// tarq/Catalogue.h name the figure to callers: change them with it.
inline constexpr int storeBusyTimeoutMs = 15000;
inline constexpr LockWaitRule storeLockWaits{storeBusyTimeoutMs, storeBusyTimeoutMs};
// The catalogue's writers must not wait for one another: they fail at once.
inline constexpr LockWaitRule catalogueLockWaits{storeBusyTimeoutMs, 0};

// A store file is shared by processes and users, so every connection on a
// file name (not a URI, not in memory) keeps these rules:
// - One that this process may not write (faccessat W_OK, effective ids, fails
//   for an existing file) opens SQLITE_OPEN_READONLY whatever the flags ask.
// - Only a connection that writes the store and whose effective user owns
//   the store file (or root, who gives what it makes to that owner) creates
//   a file beside it. This holds where SQLite opens them, whatever another
//   connection removes meanwhile: one that may not create a side file and
//   finds it absent is refused, sideFilesAbsentMessage + path for a reader,
//   sideFilesOwnerOnlyMessage + path for a writer that is not the owner.
//   Nothing is created then.
// - A side file that is not a regular file with one link owned by the store
//   file's owner is refused on the descriptor SQLite opened, before SQLite
//   reads it: foreignSideFileMessage + its path + what it is and who owns it
//   (platform/os/SideFile.h). A connection that may write the store gives
//   the side files it owns the store file's permission bits.
// - The open reads the file once (the schema), so that these refusals, and
//   "file is not a database", fail the constructor. A file the open cannot
//   make or open fails "unable to open database file: " + path + ": " + the
//   system's reason.
// - A connection that may write keeps the side files when it closes last
//   (SQLite's persistent WAL, the log emptied), once it has committed a
//   write, when it found them there as it opened, or after keepSideFiles();
//   else SQLite removes those it made, as a connection that changed nothing
//   leaves none behind.
// - A connection that committed a write checkpoints what it can when it
//   closes, passively: readers connected meanwhile do not keep its writes
//   in the log alone. closeUntouched() closes without any checkpoint.
// - Reads and opens do not fail for another connection's brief locks: the
//   owner gives its LockWaitRule as it opens.
inline constexpr const char* sideFilesAbsentMessage =
    "database may only be read here and lacks its \"-wal\" and \"-shm\" files, which a reader may not create "
    "(its owner makes them by opening it once with write access): ";
inline constexpr const char* sideFilesOwnerOnlyMessage =
    "database lacks its \"-wal\" and \"-shm\" files, which only the database file's owner may create "
    "(by opening it once with write access): ";

// The connection state the lock waits and the side-file rules keep.
struct ConnectionState;

class Database {
public:
    Database() = default;
    // waits is the store's rule for lock waits (none by default). The path is a
    // file name, never a URI (literalDatabasePath), unless flags carry
    // SQLITE_OPEN_URI: then a "file:" name is parsed as a URI. What the name
    // leads to (links followed), when it exists and is not a regular file, is
    // refused before SQLite opens it: a folder with "database is a folder: "
    // + path, anything else (a FIFO, a device, a socket) with "database is
    // not a regular file: " + path. Nothing is created then. A file name
    // keeps the shared-store rules above.
    Database(const std::string& path, int flags, LockWaitRule waits = {});
    // Reads and writes alike wait busyTimeoutMs; < 0 waits not at all.
    Database(const std::string& path, int flags, int busyTimeoutMs);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return db_; }
    bool isOpen() const { return db_ != nullptr; }
    // Closes; after a committed write, a passive checkpoint first.
    void close();
    // Closes without a checkpoint, so that neither the file nor its log
    // changes: for a connection that refuses its store.
    void closeUntouched() noexcept;
    // Copies into the file what of the log no reader's snapshot still needs,
    // without waiting for anyone (a passive checkpoint); its failure is
    // ignored. For a connection that outlives a run of writes.
    void checkpointPassively() noexcept;
    // From now on the connection keeps the WAL's side files when it closes,
    // as a writer does; nothing for a read-only connection. The store's owner
    // calls it once its open has succeeded, so that opening a store with
    // write access is enough for readers that may not write it.
    void keepSideFiles() noexcept;

    // Runs a script; throws with SQLite's message on failure.
    void exec(const char* sql);
    // Runs a statement and ignores its failure (ROLLBACK after an error).
    void execIgnoringErrors(const char* sql) noexcept;
    std::string errorMessage() const;
    std::int64_t changes() const;
    std::int64_t lastInsertRowId() const;

private:
    void release(bool untouched) noexcept;
    sqlite3* db_ = nullptr;
    ConnectionState* state_ = nullptr;
};

// Marks the calls this thread makes on connection within the scope as
// writes, for its lock waits (LockWaitRule::writeMs). The write-transaction
// wrapper and the steps of a statement that writes set it.
class WriteScope {
public:
    explicit WriteScope(sqlite3* connection) noexcept;
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

private:
    sqlite3* saved_;
};

class Statement {
public:
    Statement(const Database& db, std::string_view sql);
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

    // Parameters are numbered from 1.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bindBlob(int index, const void* data, std::size_t size);
    Statement& bindNull(int index);

    // true for a row, false when done; any other result throws. A statement
    // that writes waits as a write; one that only reads waits as a read,
    // for a brief lock and, before its first row, for SQLite's passing
    // read-only states.
    bool step();
    // Steps once and requires the statement to finish (for writes); a row
    // or a failure throws with the connection's message.
    void run();
    void reset();

    std::int64_t columnInt64(int index) const;
    double columnDouble(int index) const;
    // The column's text, "" for NULL; embedded NUL bytes are kept.
    std::string columnText(int index) const;
    // The same bytes without a copy, valid until the statement steps again
    // or is reset.
    std::string_view columnTextView(int index) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int columnType(int index) const;
    bool columnIsNull(int index) const;
    const void* columnBlob(int index) const;
    int columnBytes(int index) const;

private:
    void check(int code) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool rowSeen_ = false;
};

// Helpers on a raw connection for the subsystems' store code.

// Runs a script statement by statement, each waiting as Statement::step
// does; throws SQLite's text, or fallbackMessage (the caller's own wording)
// when SQLite gave none.
void execute(sqlite3* connection, const char* sql, const char* fallbackMessage = "SQLite operation failed");
// ROLLBACK whose own failure is ignored.
void rollbackNoThrow(sqlite3* connection) noexcept;
bool tableExists(sqlite3* connection, const std::string& table);
bool columnExists(sqlite3* connection, const std::string& table, const std::string& column);

// A column that older files lack: its table, its name and its definition
// (type, constraints, default) as ALTER TABLE ... ADD COLUMN takes it. The
// names and the definition are spliced into SQL text: constants only.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};

// Adds the column when its table lacks it; true when it was added. Failures
// throw as execute does.
bool addColumnIfMissing(sqlite3* connection, const AddedColumn& added,
                        const char* fallbackMessage = "SQLite operation failed");

// BEGIN IMMEDIATE ... COMMIT; ROLLBACK (its own failure ignored) when the
// scope is left without a commit, by an exception or a failed COMMIT. The
// texts thrown are SQLite's, or fallbackMessage when it gave none.
class Transaction {
public:
    explicit Transaction(sqlite3* connection, const char* fallbackMessage = "SQLite operation failed")
        : Transaction(connection, fallbackMessage, "BEGIN IMMEDIATE") {}
    ~Transaction() {
        if (!committed_) rollbackNoThrow(connection_);
    }
    void commit() {
        const WriteScope scope(writes_ ? connection_ : nullptr);
        execute(connection_, "COMMIT", fallback_);
        committed_ = true;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

protected:
    Transaction(sqlite3* connection, const char* fallbackMessage, const char* begin, bool writes = true)
        : connection_(connection), fallback_(fallbackMessage), writes_(writes) {
        const WriteScope scope(writes_ ? connection_ : nullptr);
        execute(connection_, begin, fallback_);
    }

private:
    sqlite3* connection_;
    const char* fallback_;
    bool writes_;
    bool committed_ = false;
};

// A read snapshot: several queries see one state of the file. Deferred, so
// it takes no write lock; let go (rolled back) when left without commit().
class ReadTransaction : public Transaction {
public:
    explicit ReadTransaction(sqlite3* connection)
        : Transaction(connection, "SQLite operation failed", "BEGIN", false) {}
};

} // namespace tarq::platform
