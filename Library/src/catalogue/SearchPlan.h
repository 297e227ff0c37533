#pragma once
// Which statement answers a search: the choice between the derived search
// tables and the statements over the base tables, made from what the query
// asks and what the catalogue holds, with no database of its own so that it
// can be tested alone. docs/SEARCH.md says which table answers which query.

#include "SearchIntent.h"

#include <cstddef>
#include <functional>

namespace tarq::catalogue {

enum class SearchStatement {
    // Sources first, each joined to its records (projects, small titles).
    SourcesFirst,
    // Records first, their own text tested before the wide source rows are
    // read (plain text with a kind, or of review material).
    RecordsFirst,
    // The rowids of the records picked from narrow rows in the final order,
    // then the records read whole (instruments; titles of many sources).
    PickedRows,
    // Picked rows of original material read from record_search_order in the
    // plain-text or instrument order, ending once the limit is filled.
    SearchOrder,
    // Picked rows of original material read from source_title_order under
    // one key, in the order of a title search's leading keys.
    TitleOrder,
};

// What the choice needs to know of the query.
struct SearchAsked {
    QueryMode mode = QueryMode::PlainText;
    bool kind = false;          // a kind filter is given
    bool includeReview = false; // review material is searched too
    bool keyedIds = false;      // a title key held by many sources
    std::size_t listedIds = 0;  // the ids of the title's sources that are listed
};

// What the choice needs to know of the catalogue, asked only when the
// choice depends on it (each answer costs a query).
struct SearchTablesState {
    // record_search_order is kept by all its triggers and no record lacks its id.
    std::function<bool()> orderRowsReadable;
    // Every derived search table, index and trigger is there.
    std::function<bool()> orderRowsKept;
};

struct SearchPlan {
    SearchStatement statement = SearchStatement::SourcesFirst;
    // A title search reads the sources in the order of its leading keys in
    // one pass instead of looking each one up.
    bool titleScan = false;
};

SearchPlan chooseSearchPlan(const SearchAsked& asked, const SearchTablesState& tables);

} // namespace tarq::catalogue
