#pragma once
// The one record query that search, the record operations and export share:
// a record joined to its source, to the user's kind override for the same
// source, frame range and content, and to the provenance inventory.

#include "platform/store/Sqlite.h"
#include "tarq/Catalogue.h"

namespace tarq::catalogue {

// SELECT of the 28 record columns; ends with a blank so that callers append
// their own WHERE, ORDER BY and LIMIT.
extern const char* const recordQuery;

// The same rows, with the sources as the outer loop of the join (CROSS JOIN
// keeps SQLite from reordering it): a filter on the source then applies
// before its records are read.
extern const char* const recordQuerySourcesFirst;

// The same rows, driven by the records: for a statement that picks its
// records by rowid ("WHERE r.rowid IN (...)").
extern const char* const recordQueryRecordsFirst;

// The record of the row the statement is positioned on. resultGroup and
// matchReason keep their defaults.
LibraryRecord readRecord(const platform::Statement& statement);

} // namespace tarq::catalogue
