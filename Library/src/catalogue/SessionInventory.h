#pragma once
// The Live Set inventory of an index run: one `session_inventory` row per set
// with its sample references and the roots it was found under. A set is read
// again only when its size, modification time, reader version or SHA-256
// changed; it is hashed on every run because the digest is part of that test.

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq::catalogue {

// Larger set files are refused before they are hashed.
inline constexpr std::uint64_t maximumSessionFileBytes = 134217728;

// What the inventory adds to the run's summary. The run copies the three
// counters into its own and, when `error` is not empty, makes it the run's
// error text (the last set failure wins).
struct SessionInventoryCounts {
    std::uint64_t sessionsParsed = 0;
    std::uint64_t sessionsCached = 0;
    std::uint64_t sessionsFailed = 0;
    std::string error;
};

// Inventories the Live Sets of one run, in list order. `root` is the
// normalized root; `liveSets` are the sets' paths as the walk found them
// (sorted, without duplicates). A failed set is recorded, counted in `counts`
// and the next one handled. Returns the normalized paths of every set seen.
// Throws only for a failure of the whole run (a statement that cannot be
// prepared, a set name that cannot be cleaned); `counts` then holds what was
// counted so far.
std::unordered_set<std::string> inventoryAbletonSessions(sqlite3* db, const std::string& root,
                                                         const std::vector<std::string>& liveSets,
                                                         SessionInventoryCounts& counts);

// After a complete walk only: drops the root's links to sets it no longer
// holds, and every such set's row (with its references) once no root links
// it. Sets below an unread folder keep their links. One transaction; throws
// after rolling back.
void removeStaleSessionLinks(sqlite3* db, const std::string& root, const std::unordered_set<std::string>& seenSets,
                             const std::vector<std::string>& unreadFolders = {});

// Stored references of the read sets linked to the root (the sessionRefs
// counter). Throws on an SQLite failure.
std::uint64_t countSessionReferences(sqlite3* db, const std::string& root);

} // namespace tarq::catalogue
