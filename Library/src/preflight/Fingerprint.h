#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>

namespace tarq::preflight {

// The seed of every scan's chain; a scan without entries has its digest.
inline constexpr const char* fingerprintSeed = "TARQ metadata preflight v1";

// SHA-256 chain over the scan's entries (path order) and entry-root links
// (path, then root order), NUL between fields and LF after each row. The
// provenance columns, extension and folded name stay out of it.
std::string metadataFingerprint(sqlite3* connection, std::int64_t scanId);

} // namespace tarq::preflight
