#pragma once
// The derived rows that let the curation listings read a page in order from
// an index: each candidate's folded project name beside its sort keys, and
// per folded project name its session rows and candidate counts by state.
// Triggers on the candidates, assets, session rows and the order rows
// themselves keep them; nothing else writes them.

#include <sqlite3.h>

namespace tarq::foundry {

// Makes the derived rows and their indexes and triggers where any of them is
// missing, filled anew from the candidates, assets and session rows, inside
// the caller's write transaction; a file that has them all only gets a
// missing index. Runs
// after every migration that rebuilds the candidate table (which drops its
// triggers). Throws SQLite's text.
void keepListingOrder(sqlite3* db);

} // namespace tarq::foundry
