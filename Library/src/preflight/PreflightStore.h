#pragma once
// The store routines every preflight operation shares: the connection, the
// schema, the scan-row update, existence tests and text folding.

#include "platform/Sqlite.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq::preflight {

// Every preflight connection waits this long for another writer's lock.
inline constexpr int busyTimeoutMs = 15000;

// Opens with the given SQLite flags and the preflight busy timeout; throws
// with SQLite's message.
platform::Database openDatabase(const std::string& path, int flags);

// sqlite3_exec without a callback; throws with SQLite's text, or "SQLite
// operation failed" when it gave none.
void execute(sqlite3* connection, const char* sql);
using platform::rollbackNoThrow;
using platform::textColumn;

// Byte-wise ASCII lower-casing: only A to Z change.
std::string lower(std::string_view text);

std::int64_t unixSeconds();

using platform::columnExists;
using platform::tableExists;

// Creates the six tables and four indexes when missing and adds the
// volume_uuid column to an older preflight_roots table.
void createSchema(sqlite3* connection);

// Writes status, finish time, stop reason, the 24 counters and the
// fingerprint into the scan row of summary.scanId.
void updateSummary(sqlite3* connection, const PreflightSummary& summary);

// An unsigned limit or count as the signed 64-bit value SQLite stores,
// clamped so that a huge value never reads back negative.
std::int64_t clampedSigned(std::uint64_t value);

} // namespace tarq::preflight
