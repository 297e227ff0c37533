#pragma once

#include "CatalogueTables.h"

// The leading sort expressions of the searches, written once for the
// statements and for the indexes that serve them: SQLite reads through an
// index on an expression only when the statement's expression is the same.
// Q qualifies the sources' columns: "s." in a statement, "" in an index.
// Roles are the stored numbers CatalogueTables.h spells.

// The roles of a whole mix (full mix, master, reference) as an IN list.
#define TARQ_WHOLE_MIX_ROLES "(" TARQ_SQL_ROLE_FULL_MIX "," TARQ_SQL_ROLE_MASTER "," TARQ_SQL_ROLE_REFERENCE ")"

// Instrument matches: result group, then role.
#define TARQ_INSTRUMENT_GROUP(Q)                                                                                       \
    "CASE WHEN " Q "asset_role IN " TARQ_WHOLE_MIX_ROLES " THEN 2 "                                                    \
    "WHEN " Q "instrument_confidence<0.72 OR " Q "asset_confidence<0.55 OR " Q "asset_role=" TARQ_SQL_ROLE_UNKNOWN     \
    " THEN 1 ELSE 0 END"
// The whole-mix roles as "IN (5,6,7)" gives them, for the rows kept by
// triggers: in a trigger an IN list is a temporary b-tree made at every
// firing.
#define TARQ_WHOLE_MIX_ROLE(Q)                                                                                         \
    "(" Q "asset_role=" TARQ_SQL_ROLE_FULL_MIX " OR " Q "asset_role=" TARQ_SQL_ROLE_MASTER " OR " Q                    \
    "asset_role=" TARQ_SQL_ROLE_REFERENCE ")"
// The same value, as rows kept by triggers store it.
#define TARQ_INSTRUMENT_GROUP_VALUE(Q)                                                                                 \
    "CASE WHEN " TARQ_WHOLE_MIX_ROLE(Q) " THEN 2 "                                                                     \
                                        "WHEN " Q "instrument_confidence<0.72 OR " Q "asset_confidence<0.55 OR " Q     \
                                        "asset_role=" TARQ_SQL_ROLE_UNKNOWN " THEN 1 ELSE 0 END"
// Isolated takes first, then source recordings, clips, stems, loops, unknown
// roles, whole mixes.
#define TARQ_INSTRUMENT_ROLE_RANK(Q)                                                                                   \
    "CASE " Q "asset_role WHEN " TARQ_SQL_ROLE_ISOLATED_TAKE " THEN 0 WHEN " TARQ_SQL_ROLE_SOURCE_RECORDING            \
    " THEN 1 WHEN " TARQ_SQL_ROLE_INSTRUMENT_CLIP " THEN 2 WHEN " TARQ_SQL_ROLE_STEM                                   \
    " THEN 3 WHEN " TARQ_SQL_ROLE_LOOP_RESAMPLE " THEN 4 WHEN " TARQ_SQL_ROLE_UNKNOWN " THEN 5 ELSE 6 END"

// Exact project and title matches: full mixes last, then role.
#define TARQ_EXACT_GROUP(Q) "CASE WHEN " Q "asset_role IN " TARQ_WHOLE_MIX_ROLES " THEN 0 ELSE 1 END"
// The same value, as rows kept by triggers store it.
#define TARQ_EXACT_GROUP_VALUE(Q) "CASE WHEN " TARQ_WHOLE_MIX_ROLE(Q) " THEN 0 ELSE 1 END"
#define TARQ_EXACT_ROLE_RANK(Q)                                                                                        \
    "CASE " Q "asset_role WHEN " TARQ_SQL_ROLE_ISOLATED_TAKE " THEN 0 WHEN " TARQ_SQL_ROLE_SOURCE_RECORDING            \
    " THEN 1 WHEN " TARQ_SQL_ROLE_INSTRUMENT_CLIP " THEN 2 WHEN " TARQ_SQL_ROLE_STEM                                   \
    " THEN 3 WHEN " TARQ_SQL_ROLE_LOOP_RESAMPLE " THEN 4 ELSE 5 END"

// Full mixes: full mix, master and reference in that order, every other
// role after them.
#define TARQ_FULL_MIX_RANK(Q)                                                                                          \
    "CASE " Q "asset_role WHEN " TARQ_SQL_ROLE_FULL_MIX " THEN 0 WHEN " TARQ_SQL_ROLE_MASTER                           \
    " THEN 1 WHEN " TARQ_SQL_ROLE_REFERENCE " THEN 2 ELSE 3 END"

// Plain-text matches: role rank, every role in its own place.
#define TARQ_PLAIN_ROLE_RANK(Q)                                                                                        \
    "CASE " Q "asset_role WHEN " TARQ_SQL_ROLE_ISOLATED_TAKE " THEN 0 WHEN " TARQ_SQL_ROLE_SOURCE_RECORDING            \
    " THEN 1 WHEN " TARQ_SQL_ROLE_INSTRUMENT_CLIP " THEN 2 WHEN " TARQ_SQL_ROLE_STEM                                   \
    " THEN 3 WHEN " TARQ_SQL_ROLE_LOOP_RESAMPLE " THEN 4 WHEN " TARQ_SQL_ROLE_FULL_MIX                                 \
    " THEN 5 WHEN " TARQ_SQL_ROLE_MASTER " THEN 6 WHEN " TARQ_SQL_ROLE_REFERENCE " THEN 7 ELSE 8 END"
