#pragma once

// The leading sort expressions of the searches, written once for the
// statements and for the indexes that serve them: SQLite reads through an
// index on an expression only when the statement's expression is the same.
// Q qualifies the sources' columns: "s." in a statement, "" in an index.

// Instrument matches: result group, then role.
#define TARQ_INSTRUMENT_GROUP(Q)                                                                                   \
    "CASE WHEN " Q "asset_role IN (5,6,7) THEN 2 "                                                                \
    "WHEN " Q "instrument_confidence<0.72 OR " Q "asset_confidence<0.55 OR " Q "asset_role=8 THEN 1 ELSE 0 END"
// Roles 5, 6 and 7 as "IN (5,6,7)" gives them, for the rows kept by
// triggers: in a trigger an IN list is a temporary b-tree made at every
// firing.
#define TARQ_WHOLE_MIX_ROLE(Q) "(" Q "asset_role=5 OR " Q "asset_role=6 OR " Q "asset_role=7)"
// The same value, as rows kept by triggers store it.
#define TARQ_INSTRUMENT_GROUP_VALUE(Q)                                                                             \
    "CASE WHEN " TARQ_WHOLE_MIX_ROLE(Q) " THEN 2 "                                                                 \
    "WHEN " Q "instrument_confidence<0.72 OR " Q "asset_confidence<0.55 OR " Q "asset_role=8 THEN 1 ELSE 0 END"
#define TARQ_INSTRUMENT_ROLE_RANK(Q)                                                                               \
    "CASE " Q "asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 WHEN 8 THEN 5 ELSE 6 END"

// Exact project and title matches: full mixes last, then role.
#define TARQ_EXACT_GROUP(Q) "CASE WHEN " Q "asset_role IN (5,6,7) THEN 0 ELSE 1 END"
// The same value, as rows kept by triggers store it.
#define TARQ_EXACT_GROUP_VALUE(Q) "CASE WHEN " TARQ_WHOLE_MIX_ROLE(Q) " THEN 0 ELSE 1 END"
#define TARQ_EXACT_ROLE_RANK(Q)                                                                                    \
    "CASE " Q "asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 END"

// Full mixes: roles 5, 6 and 7 in that order, every other role after them.
#define TARQ_FULL_MIX_RANK(Q) "CASE " Q "asset_role WHEN 5 THEN 0 WHEN 6 THEN 1 WHEN 7 THEN 2 ELSE 3 END"

// Plain-text matches: role rank, every role in its own place.
#define TARQ_PLAIN_ROLE_RANK(Q)                                                                                    \
    "CASE " Q "asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 "                  \
    "WHEN 5 THEN 5 WHEN 6 THEN 6 WHEN 7 THEN 7 ELSE 8 END"
