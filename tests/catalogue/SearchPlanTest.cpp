/*
 * Checks which statement a catalogue search will run, without opening a database. The first test
 * sends a table of queries through chooseSearchPlan, with the state of the tables supplied by two
 * callbacks that return fixed answers, and compares the chosen statement and the titleScan flag.
 * The second swaps in counting callbacks, because asking about the tables has a cost of its own. A
 * change to the choice therefore touches both: the expected plan in the table, and the queries
 * that may ask.
 */
#include "SearchPlan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarq::catalogue::chooseSearchPlan;
using tarq::catalogue::QueryMode;
using tarq::catalogue::SearchAsked;
using tarq::catalogue::SearchStatement;
using tarq::catalogue::SearchTablesState;
using tarq::catalogue::titleScanFrom;

// The asked member is filled by position, so swapping two SearchAsked fields of the same type
// would change what the rows mean and still compile. The readable and kept members are the answers
// the callbacks give; statement and titleScan are the expected plan.
struct PlanCase {
    const char* name;
    SearchAsked asked;
    bool readable;
    bool kept;
    SearchStatement statement;
    bool titleScan;
};

TEST(SearchPlan, EachQueryGetsTheStatementThatAnswersIt) {
    const PlanCase cases[] = {
        {"plain text of originals", {QueryMode::PlainText}, true, true, SearchStatement::SearchOrder, false},
        {"plain text, rows not readable", {QueryMode::PlainText}, false, true, SearchStatement::RecordsFirst, false},
        {"plain text with a kind", {QueryMode::PlainText, true}, true, true, SearchStatement::RecordsFirst, false},
        {"plain text with review",
         {QueryMode::PlainText, false, true},
         true,
         true,
         SearchStatement::RecordsFirst,
         false},
        {"instrument of originals", {QueryMode::Instrument}, true, true, SearchStatement::SearchOrder, false},
        {"instrument with a kind", {QueryMode::Instrument, true}, true, true, SearchStatement::PickedRows, false},
        {"instrument, rows not readable", {QueryMode::Instrument}, false, false, SearchStatement::PickedRows, false},
        {"project", {QueryMode::ExactProject}, true, true, SearchStatement::SourcesFirst, false},
        {"small title",
         {QueryMode::ExactTitle, false, false, false, 3},
         true,
         true,
         SearchStatement::SourcesFirst,
         false},
        {"title listed in full",
         {QueryMode::ExactTitle, false, false, false, titleScanFrom},
         true,
         true,
         SearchStatement::PickedRows,
         true},
        {"keyed title", {QueryMode::ExactTitle, false, false, true, 0}, true, true, SearchStatement::TitleOrder, true},
        {"keyed title, rows not kept",
         {QueryMode::ExactTitle, false, false, true, 0},
         true,
         false,
         SearchStatement::PickedRows,
         true},
        {"keyed title with pending matches",
         {QueryMode::ExactTitle, false, false, true, 2},
         true,
         true,
         SearchStatement::PickedRows,
         true},
        {"keyed title with review",
         {QueryMode::ExactTitle, false, true, true, 0},
         true,
         true,
         SearchStatement::PickedRows,
         true},
        // A kind is tested through the override join, which the title rows take too.
        {"keyed title with a kind",
         {QueryMode::ExactTitle, true, false, true, 0},
         true,
         true,
         SearchStatement::TitleOrder,
         true},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan =
            chooseSearchPlan(c.asked, SearchTablesState{[&] { return c.readable; }, [&] { return c.kept; }});
        EXPECT_EQ(plan.statement, c.statement);
        EXPECT_EQ(plan.titleScan, c.titleScan);
    }
}

// Each question about the tables is a query: a search that cannot use the
// derived rows must not ask.
TEST(SearchPlan, TheTablesAreAskedOnlyWhereTheChoiceDependsOnThem) {
    int readableAsked = 0;
    int keptAsked = 0;
    // The comma operator counts the call and still answers true, so the plan is chosen as if the
    // derived rows were usable.
    const SearchTablesState counting{[&] { return ++readableAsked, true; }, [&] { return ++keptAsked, true; }};
    for (const SearchAsked& asked :
         {SearchAsked{QueryMode::ExactProject}, SearchAsked{QueryMode::ExactTitle, false, false, false, 5},
          SearchAsked{QueryMode::PlainText, true}, SearchAsked{QueryMode::Instrument, false, true},
          SearchAsked{QueryMode::ExactTitle, false, true, true, 0}}) {
        // The plan itself is dropped here; only the counters matter.
        chooseSearchPlan(asked, counting);
    }
    EXPECT_EQ(readableAsked, 0);
    EXPECT_EQ(keptAsked, 0);
    // These two queries do depend on the tables. Together they ask each question once, so a total
    // of 2 would mean a repeated or needless query.
    chooseSearchPlan({QueryMode::PlainText}, counting);
    chooseSearchPlan({QueryMode::ExactTitle, false, false, true, 0}, counting);
    EXPECT_EQ(readableAsked, 1);
    EXPECT_EQ(keptAsked, 1);
}

} // namespace
