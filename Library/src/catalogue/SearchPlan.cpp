#include "SearchPlan.h"

namespace tarq::catalogue {

SearchPlan chooseSearchPlan(const SearchAsked& asked, const SearchTablesState& tables) {
    SearchPlan plan;
    const bool plainOrInstrument = asked.mode == QueryMode::PlainText || asked.mode == QueryMode::Instrument;
    const bool title = asked.mode == QueryMode::ExactTitle;
    // From titleScanFrom sources on, hundreds of lookups of wide rows cost
    // more than one pass over a narrow index that ends once the limit is filled.
    plan.titleScan = title && (asked.keyedIds || asked.listedIds >= titleScanFrom);
    if (plainOrInstrument && !asked.kind && !asked.includeReview && tables.orderRowsReadable()) {
        plan.statement = SearchStatement::SearchOrder;
    } else if (title && asked.keyedIds && asked.listedIds == 0 && !asked.includeReview && tables.orderRowsKept()) {
        // A key's rows of original material, none of its matches pending.
        plan.statement = SearchStatement::TitleOrder;
    } else if (asked.mode == QueryMode::PlainText) {
        // Plain text has nothing to test on a source but its provenance.
        plan.statement = SearchStatement::RecordsFirst;
    } else if (asked.mode == QueryMode::Instrument || plan.titleScan) {
        plan.statement = SearchStatement::PickedRows;
    } else {
        plan.statement = SearchStatement::SourcesFirst;
    }
    return plan;
}

} // namespace tarq::catalogue
