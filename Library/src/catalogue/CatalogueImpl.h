#pragma once
// The catalogue handle's private state and the small database helpers that
// every catalogue operation uses on its connection.

#include "platform/Sqlite.h"
#include "tarq/Catalogue.h"

#include <mutex>
#include <sqlite3.h>
#include <string>

namespace tarq {

struct SampleLibrary::Impl {
    // Opens (creating when missing) and sets up the catalogue at path. Never
    // throws for a database failure: db stays null and lastError says why.
    explicit Impl(const std::string& path);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The catalogue connection; null when opening or setting up failed.
    sqlite3* db = nullptr;
    // Held for the whole of every public operation except valid(). Not
    // recursive: an operation never calls another public operation under it.
    std::mutex mutex;
    std::string lastError;
};

namespace catalogue {

// Schema versions the index run writes; rows with other values are redone.
inline constexpr int classificationVersion = 3;
inline constexpr int sessionParserVersion = 3;

// Owner of one prepared statement for the length of one operation. Failed
// preparation throws std::runtime_error with SQLite's message; the bind,
// step and column helpers come from the platform owner.
class Statement : public platform::Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : platform::Statement(db, sql) {}
    Statement(sqlite3* db, const char* sql) : platform::Statement(db, sql) {}

    // One step that must finish the statement; any other result throws with
    // the connection's message.
    void done();
};

// Resets a statement however the scope is left, so the next row or file
// starts clean.
class ResetOnExit {
public:
    explicit ResetOnExit(Statement& statement) : statement_(statement) {}
    ~ResetOnExit() { statement_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    Statement& statement_;
};

// Runs constant SQL (never caller values) with sqlite3_exec; throws
// std::runtime_error with SQLite's message, or "SQLite operation failed".
inline void execute(sqlite3* db, const char* sql) { platform::execute(db, sql, "SQLite operation failed"); }

// "ROLLBACK", ignoring every failure.
using platform::rollbackNoThrow;

// BEGIN IMMEDIATE ... COMMIT with ROLLBACK on unwinding, from the platform.
using platform::Transaction;

// Whether table has a column named exactly column (byte for byte). The table
// name is spliced into the PRAGMA text, so only constant names may be passed.
// Only the preparation throws; a failing step reads as "no such column".
bool columnExists(sqlite3* db, const std::string& table, const std::string& column);

} // namespace catalogue
} // namespace tarq
