#pragma once
// Reading packs back, shared by the pack operations and the sealed export.

#include "store/FoundryImpl.h"

namespace tarq::foundry {

// The ten pack columns, in the order readPack expects them.
inline constexpr const char* packColumns =
    "SELECT id,name,artist,project,session,instrument,state,shareable,export_path,manifest_digest FROM foundry_packs ";

// A pack from the current row of a statement over packColumns, with its
// items in position order (a second statement on the same connection).
// Throws SQLite's message when the items cannot be read.
SamplePack readPack(sqlite3* db, const Statement& statement);

} // namespace tarq::foundry
