#pragma once
// Hints for review, never proof of identity: scanned paths that may be the
// same file as another scanned path or as a file the catalogue knows.

#include "ScanRows.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace tarq::preflight {

struct CatalogEntry {
    std::string path;
    std::string rootPath;
    std::uint64_t size = 0;
    std::string foldedRelativePath;
    std::string foldedBasename;
};

// The catalogue's paths from provenance_inventory, then sources (each path
// once); a missing table gives none.
std::vector<CatalogEntry> catalogEntries(sqlite3* connection);

// Adds the scan's match counts to summary and stores at most
// maximumMatchesPerKind rows per kind. rows holds the scan's stored entries
// and links, sorted. Runs inside the caller's transaction.
void buildMatches(sqlite3* connection, PreflightSummary& summary, const PreflightOptions& options,
                  const ScanRows& rows);

} // namespace tarq::preflight
