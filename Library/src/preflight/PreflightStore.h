#pragma once
// The store routines every preflight operation shares: the schema and the
// scan-row update.

#include "platform/store/Sqlite.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <string>

namespace tarq::preflight {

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
