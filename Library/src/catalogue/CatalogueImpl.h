#pragma once
// The catalogue handle's private state and the small database helpers that
// every catalogue operation uses on its connection.

#include "CatalogueTables.h"
#include "platform/store/Sqlite.h"
#include "tarq/Catalogue.h"

#include <mutex>
#include <sqlite3.h>
#include <string>

namespace tarq {

// The handle's state is no part of the API: hidden, although the handle
// class is exported from a shared library.
struct __attribute__((visibility("hidden"))) SampleLibrary::Impl {
    // Opens (creating when missing) and sets up the catalogue at path. Never
    // throws for a database failure: db stays closed and lastError says why.
    explicit Impl(const std::string& path);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The catalogue connection; not open when opening or setting up failed.
    platform::Database db;
    // Held for the whole of every public operation except valid(). Not
    // recursive: an operation never calls another public operation under it.
    std::mutex mutex;
    std::string lastError;
};

namespace catalogue {

using tables::classificationVersion;
using tables::sessionParserVersion;

// Statements and transactions are the platform's owners; their failures
// read as SQLite's message.
using platform::rollbackNoThrow;
using platform::Statement;
using platform::Transaction;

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

} // namespace catalogue
} // namespace tarq
