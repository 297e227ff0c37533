#pragma once
// The foundry handle's private state, the five ways an operation reports its
// failures, and the small helpers every foundry operation uses. Operations
// live in files of their own concern and include only this header.

#include "platform/files/FileIdentity.h"
#include "platform/os/Clock.h"
#include "platform/store/Sqlite.h"
#include "platform/text/Text.h"
#include "tarq/Foundry.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <span>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>

namespace tarq {

// The handle's state is no part of the API: hidden, although the handle
// class is exported from a shared library.
struct __attribute__((visibility("hidden"))) SampleFoundry::Impl {
    // Opens the file and brings its schema up to date. Never throws for a
    // database problem: db stays closed and lastError says why.
    explicit Impl(const std::string& databasePath);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The foundry connection; not open when opening or upgrading failed. It
    // waits for other connections' locks (platform::storeLockWaits), given
    // as it is opened.
    platform::Database db;
    // Held by every public operation for its whole work. Not recursive: an
    // operation built on another public one calls it before locking.
    std::mutex mutex;
    std::string lastError;
};

namespace foundry {

// ---- The five failure kinds ------------------------------------------------
// Each public operation names its kind by calling one of these with its body;
// the helper tests validity, takes the mutex and treats failures as the kind
// says. `state` is the handle's impl_ pointer (null for a handle without
// state). The message kept or thrown is the what() text of the exception.

inline bool isValid(const SampleFoundry::Impl* state) { return state && state->db.isOpen(); }

// The text lastError() gives, for reporting an invalid handle.
inline std::string lastErrorOf(SampleFoundry::Impl* state) {
    if (!state) return "TARQ Foundry is unavailable";
    std::lock_guard lock(state->mutex);
    return state->lastError;
}

// Runs body under the caller's lock and clears the last error once it has
// returned.
template <typename Body>
auto clearingOnSuccess(SampleFoundry::Impl* state, Body& body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        state->lastError.clear();
    } else {
        auto result = body();
        state->lastError.clear();
        return result;
    }
}

// Recording, throwing: an invalid handle throws the last error's text; a
// failure is kept as the last error and rethrown; success clears it.
template <typename Body>
auto recordingThrowing(SampleFoundry::Impl* state, Body&& body) -> decltype(body()) {
    if (!isValid(state)) throw std::runtime_error(lastErrorOf(state));
    std::lock_guard lock(state->mutex);
    try {
        return clearingOnSuccess(state, body);
    } catch (const std::exception& error) {
        state->lastError = error.what();
        throw;
    }
}

// Recording, quiet: an invalid handle gives `result` as it is passed; the
// body fills `result` (a bool operation sets it true at its end). A failure
// is kept as the last error and the partial (or false) result returned;
// success clears the last error.
template <typename Result, typename Body>
Result recordingQuiet(SampleFoundry::Impl* state, Result result, Body&& body) {
    if (!isValid(state)) return result;
    std::lock_guard lock(state->mutex);
    try {
        body(result);
        state->lastError.clear();
    } catch (const std::exception& error) {
        state->lastError = error.what();
    }
    return result;
}

// By summary: an invalid handle returns `summary` with its error set to the
// last error's text. A standard failure goes into the summary's error and
// the last error; success clears the last error. Other exceptions pass.
template <typename Summary, typename Body>
Summary bySummary(SampleFoundry::Impl* state, Summary summary, Body&& body) {
    if (!isValid(state)) {
        summary.error = lastErrorOf(state);
        return summary;
    }
    std::lock_guard lock(state->mutex);
    try {
        body(summary);
        state->lastError.clear();
    } catch (const std::exception& error) {
        summary.error = error.what();
        state->lastError = summary.error;
    }
    return summary;
}

// Plain throwing, clearing: failures go to the caller untouched; success
// clears the last error.
template <typename Body>
auto plainThrowingClearing(SampleFoundry::Impl* state, Body&& body) -> decltype(body()) {
    if (!isValid(state)) throw std::runtime_error(lastErrorOf(state));
    std::lock_guard lock(state->mutex);
    return clearingOnSuccess(state, body);
}

// Plain throwing: the last error is never touched.
template <typename Body>
auto plainThrowing(SampleFoundry::Impl* state, Body&& body) -> decltype(body()) {
    if (!isValid(state)) throw std::runtime_error(lastErrorOf(state));
    std::lock_guard lock(state->mutex);
    return body();
}

// ---- SQL -------------------------------------------------------------------

// Statements, scripts and transactions are the platform's owners: preparing,
// stepping and running throw SQLite's message, or "SQLite operation failed"
// when it gave none; a transaction left uncommitted rolls back.
using platform::Statement;
using platform::Transaction;

// Binds text up to its first NUL byte (SQLite keeps a copy).
void bindText(Statement& statement, int index, const std::string& text);

// ---- Identifiers and paths ---------------------------------------------------
// Times are platform::unixSeconds(); text tests are platform::lower and
// platform::containsAny (on text lowered first).

// First 24 hex characters of sha256Text(kind + "\n" + value).
std::string stableId(std::string_view kind, std::string_view value);

// ---- Files -----------------------------------------------------------------

// Identities are compared with platform::sameFileMetadata.
using Descriptor = platform::FileDescriptor;

// The whole content of a small regular file of at most maximumBytes, opened
// without following a final link. Every failure speaks of "review evidence".
std::string readBoundedRegularText(const std::string& path, std::uint64_t maximumBytes);

} // namespace foundry
} // namespace tarq
