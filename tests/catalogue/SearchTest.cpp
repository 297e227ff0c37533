// Search over catalogues seeded row by row: the conditions, order and stamps
// of each mode, the reserve of full mixes, the filters and the failures.

#include "SearchTestSupport.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>

namespace tarq::test {

namespace {

using tarq::LibraryRecord;
using tarq::SampleKind;
using tarq::SampleLibrary;

// Spelled as bytes so that the expected reasons do not depend on the source character set. The
// space after the last escape also ends it: a hex digit there would be read as part of the escape.
const std::string dot = " \xC2\xB7 ";

// One source with one whole-file record.
struct Row {
    // Source id, record id and path are all derived from n, so it must be unique within one
    // database.
    int n;
    std::string project;
    int role = 1;
    // With role 1 and both confidences at 0.9, the default class makes a row a strong match for
    // "bass"; tests then spell out only what differs.
    int instrumentClass = 3;
    double instrumentConfidence = 0.9;
    double assetConfidence = 0.9;
    // In these tests 0 is an original, 1 is returned only when review is asked for, and 2 is never
    // returned.
    std::optional<int> provenance = 0; // none: no inventory row
    // Left empty, the name becomes "r" and the number, and an empty searchText becomes "text of "
    // and that name. Neither contains an instrument word, so such a row can match "bass" only by
    // its class.
    std::string displayName = {};
    std::string searchText = {};
    int kind = 4;
    std::string instrumentReason = {};
};

// Member order matters: database is built from dir, and the seeder, declared last, is destroyed
// first, so it lets go of the file before the directory goes. The seeder is optional so that a
// test can close it and start a fresh database.
struct Search : ::testing::Test {
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.sqlite";
    std::optional<Seeder> seeder{std::in_place, database};

    void add(const Row& row) {
        SourceRow s;
        s.id = idOf(row.n);
        s.path = "/library/" + std::to_string(row.n) + ".wav";
        s.project = row.project;
        s.assetRole = row.role;
        s.instrumentClass = row.instrumentClass;
        s.instrumentConfidence = row.instrumentConfidence;
        s.assetConfidence = row.assetConfidence;
        s.instrumentReason = row.instrumentReason;
        seeder->source(s);
        const std::string name = row.displayName.empty() ? "r" + std::to_string(row.n) : row.displayName;
        seeder->record({idOf(1000 + row.n), s.id, name, row.kind, 0, 44100, 0, 1.0,
                        row.searchText.empty() ? "text of " + name : row.searchText});
        // Skipping the call leaves the source without an inventory row, which is a different state
        // from provenance 0: such a record counts as review.
        if (row.provenance) seeder->inventory(s.path, *row.provenance);
    }
    // Large seeds are wrapped in one transaction, as SQLite would otherwise commit each insert
    // separately. The commit must come before a search, because the library opens the file by its
    // path and cannot see uncommitted rows.
    void begin() { seeder->catalogue().exec("BEGIN"); }
    void commit() { seeder->catalogue().exec("COMMIT"); }
};

// Seeded numbers of the returned records, in order.
std::vector<int> numbers(const std::vector<LibraryRecord>& records) {
    std::vector<int> out;
    // Reverses the id given in add: the record of row 1 has the id of 1001, which reads as
    // hexadecimal 3e9, and taking off 1000 gives 1 again.
    for (const LibraryRecord& r : records) out.push_back(std::stoi(r.id, nullptr, 16) - 1000);
    return out;
}

TEST_F(Search, InstrumentRequestsOrderByGroupRoleConfidenceProvenanceProjectAndName) {
    add({1, "Beta", 1, 3, 0.9, 0.9, 0, "", "", 4, "track name indicates bass"});
    add({2, "Beta", 0, 3, 0.95});                    // source recording: after every take
    add({3, "Beta", 1, 1, 0.8});                     // take, less confident
    add({4, "Beta", 1, 2, 0.7});                     // weak: instrument confidence below 0.72
    add({5, "Beta", 8, 3, 0.99});                    // weak: unknown role
    add({6, "Beta", 2, 3, 0.9, 0.5});                // weak: asset confidence below 0.55
    add({7, "Beta", 5, 3, 0.9});                     // full mix: never an instrument match
    add({8, "Beta", 1, 4, 0.9});                     // drums
    add({9, "Beta", 1, 3, 0.9, 0.9, 1});             // review
    add({10, "alpha", 1, 3, 0.9, 0.9, 0, "zz"});     // project before name, ignoring case
    add({11, "Beta", 3, 3, 0.9});                    // a stem
    add({12, "Beta", 1, 3, 0.9, 0.9, std::nullopt}); // no inventory row counts as review; "r12" < "r9"
    add({13, "Beta", 4, 0, 0.9});                    // unknown instrument
    add({14, "Beta", 1, 3, 0.9, 0.9, 2});            // imported: never returned

    SampleLibrary library(database.string());
    const auto originals = library.search("bass", 200, std::nullopt, false, false);
    // Rows 10, 1, 3, 2 and 11 form the strong group, and 4, 6 and 5 the weak one. Role outranks
    // confidence: row 2 has 0.95 but follows row 3 with 0.8, because it is a source recording and
    // row 3 a take.
    EXPECT_EQ(numbers(originals), (std::vector<int>{10, 1, 3, 2, 11, 4, 6, 5}));
    const auto withReview = library.search("bass", 200, std::nullopt, false, true);
    // Rows 12 and 9 tie with row 1 in role and confidence, so provenance puts them right after it
    // and ahead of the less confident row 3.
    EXPECT_EQ(numbers(withReview), (std::vector<int>{10, 1, 12, 9, 3, 2, 11, 4, 6, 5}));
    EXPECT_EQ(library.lastError(), "");

    std::vector<int> groups;
    std::vector<std::string> reasons;
    for (const LibraryRecord& r : originals) {
        groups.push_back(r.resultGroup);
        reasons.push_back(r.matchReason);
    }
    EXPECT_EQ(groups, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1}));
    // Row 1 has a stored reason, which is passed through. Rows 10 and 11 have none: the take gets
    // the general wording and the stem its own.
    EXPECT_EQ(reasons[1], "track name indicates bass");
    EXPECT_EQ(reasons[0], "Instrument classification match");
    EXPECT_EQ(reasons[4], "Isolated bass stem");

    // The narrower families ask for fewer classes.
    EXPECT_EQ(numbers(library.search("upright bass", 200, std::nullopt, false, false)), (std::vector<int>{3}));
    // Row 4 is in the weak group but still returned: low confidence moves a match down and does
    // not remove it.
    EXPECT_EQ(numbers(library.search("sub bass", 200, std::nullopt, false, false)), (std::vector<int>{4}));
    // The text of row 8 is "text of r8", without "my", so that word cannot have been kept as a
    // required term.
    EXPECT_EQ(numbers(library.search("my drums", 200, std::nullopt, false, false)), (std::vector<int>{8}));
}

TEST_F(Search, InstrumentTermsMustAllOccurInTheSearchText) {
    add({1, "P", 1, 7, 0.9, 0.9, 0, "", "fender pbass fingered"});
    add({2, "P", 1, 7, 0.9, 0.9, 0, "", "strat clean"});
    add({3, "P", 1, 3, 0.9, 0.9, 0, "", "warm PBASS lines"});
    add({4, "P", 1, 3, 0.9, 0.9, 0, "", "warm lines"});
    add({5, "P", 1, 3, 0.9, 0.9, 0, "", "lines only"});
    SampleLibrary library(database.string());
    // pbass asks for guitars and stays a term.
    EXPECT_EQ(numbers(library.search("pbass", 200, std::nullopt, false, false)), (std::vector<int>{1}));
    // Here "bass" only selects the class, so row 4 matches without containing the word. The other
    // two words must both occur, which rules out row 5.
    EXPECT_EQ(numbers(library.search("bass warm lines", 200, std::nullopt, false, false)), (std::vector<int>{3, 4}));
}

TEST_F(Search, ExactProjectsPutWholeArrangementsFirst) {
    add({1, "Night Drive", 1, 3, 0.9, 0.9, 0, "take"});
    add({2, "Night Drive", 0, 3, 0.9, 0.9, 0, "source"});
    add({3, "Night Drive", 8, 0, 0.1, 0.1, 0, "unknown"});
    add({4, "Night Drive", 3, 4, 0.9, 0.9, 0, "stem"});
    add({5, "Night Drive", 7, 0, 0.9, 0.9, 0, "c reference"});
    add({6, "Night Drive", 5, 0, 0.9, 0.9, 0, "B full mix"});
    add({7, "night drive", 6, 0, 0.9, 0.9, 0, "a master"}); // the same name in other case
    add({8, "Night Drive 2", 1, 3, 0.9, 0.9, 0, "other project"});
    add({9, "Night Drive", 1, 3, 0.9, 0.9, 1, "review take"}); // after the original of equal rank
    SampleLibrary library(database.string());
    const auto found = library.search("\"night drive\"", 200, std::nullopt, false, true);
    // Rows 7, 6 and 5 have different roles but one rank, so their names decide, ignoring case: "a
    // master", "B full mix", "c reference". Row 8 stays out because the project name must be
    // equal, not merely begin with the query.
    EXPECT_EQ(numbers(found), (std::vector<int>{7, 6, 5, 1, 9, 2, 4, 3}));
    // The comparison above does not stop the test on failure, so the size is asserted before
    // elements are read by index.
    ASSERT_EQ(found.size(), 8u);
    // The group number is a label and not a sort position: whole arrangements carry 2 and come
    // first here, while in an instrument search the added mixes carry 2 and come last.
    EXPECT_EQ(found[0].resultGroup, 2);
    EXPECT_EQ(found[0].matchReason, "Exact project title" + dot + "Master");
    EXPECT_EQ(found[3].resultGroup, 0);
    EXPECT_EQ(found[3].matchReason, "Exact project title" + dot + "Isolated take");
    EXPECT_EQ(found[7].matchReason, "Exact project title" + dot + "Unknown asset");
}

TEST_F(Search, ExactTitlesFindTheirSourcesWithTheirStamps) {
    add({1, "Album", 1, 3, 0.9, 0.9, 0, "Morning Song.wav"});
    add({2, "Album", 5, 0, 0.9, 0.9, 0, "Morning Song.wav"});
    add({3, "Album", 1, 3, 0.9, 0.9, 0, "Evening Song.wav"});
    // The add helper does not set the name of a source, so it is copied from the record, before
    // the library is opened. The subquery yields a single value because each source has one
    // record.
    seeder->catalogue().exec("UPDATE sources SET name=(SELECT display_name FROM records WHERE source_id=sources.id)");
    SampleLibrary library(database.string());
    const auto found = library.search("morning song", 200, std::nullopt, false, false);
    // The query matches without the extension and in other case, and the full mix precedes the
    // take.
    EXPECT_EQ(numbers(found), (std::vector<int>{2, 1}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].resultGroup, 2);
    EXPECT_EQ(found[0].matchReason, "Exact song/title context" + dot + "Full mix");
    EXPECT_EQ(found[1].resultGroup, 0);
    EXPECT_EQ(found[1].matchReason, "Exact song/title context" + dot + "Isolated take");
}

TEST_F(Search, PlainTextMatchesEveryTokenInTheTextOrTheKindWords) {
    add({1, "P", 8, 0, 0.9, 0.9, 0, "pad a", "ambient pad 120 bpm", 4});
    add({2, "P", 1, 0, 0.9, 0.9, 0, "pad b", "ambient pad 120 bpm", 2});
    add({3, "P", 7, 0, 0.9, 0.9, 0, "pad c", "ambient pad", 1});
    add({4, "P", 0, 0, 0.9, 0.9, 0, "pad d", "ambient texture 120 bpm", 3});
    add({5, "p", 5, 0, 0.9, 0.9, 0, "pad e", "AMBIENT PAD 120", 0});
    SampleLibrary library(database.string());
    const auto found = library.search("Ambient, pad: 120!", 200, std::nullopt, false, false);
    // Punctuation only separates tokens, leaving "ambient", "pad" and "120". Row 3 lacks the
    // number. Row 4 has "pad" in its display name but not in its search text, which shows that the
    // name is not searched.
    EXPECT_EQ(numbers(found), (std::vector<int>{2, 5, 1}));
    for (const LibraryRecord& r : found) {
        EXPECT_EQ(r.resultGroup, 0);
        EXPECT_EQ(r.matchReason, "Metadata match" + dot + tarq::audioAssetRoleName(r.assetRole));
    }
    // Kind words of the effective kind: an override counts, the stored kind then does not.
    EXPECT_EQ(numbers(library.search("oneshot", 200, std::nullopt, false, false)), (std::vector<int>{2}));
    EXPECT_EQ(numbers(library.search("take", 200, std::nullopt, false, false)), (std::vector<int>{1}));
    ASSERT_TRUE(library.setRecordKind(idOf(1001), SampleKind::OneShot));
    // Row 1 now matches through its override, and the spelling in two words works as well as
    // "oneshot".
    EXPECT_EQ(numbers(library.search("one shot", 200, std::nullopt, false, false)), (std::vector<int>{2, 1}));
    EXPECT_TRUE(library.search("take", 200, std::nullopt, false, false).empty());
    EXPECT_EQ(numbers(library.search("original", 200, std::nullopt, false, false)), (std::vector<int>{5}));

    // No tokens: every admitted record in plain order; a blank query carries no reason.
    const auto everything = library.search(" \t\n", 200, std::nullopt, false, false);
    // The roles decide: take, source recording, full mix, reference, unknown. By name alone row 1,
    // "pad a", would be first.
    EXPECT_EQ(numbers(everything), (std::vector<int>{2, 4, 5, 3, 1}));
    for (const LibraryRecord& r : everything) {
        EXPECT_EQ(r.resultGroup, 0);
        EXPECT_EQ(r.matchReason, "");
    }
    // A query of punctuation has no tokens either, but it is not blank, so its records do carry a
    // reason. The limit of 2 keeps the first two of the order above.
    const auto punctuation = library.search("!!!", 2, std::nullopt, false, false);
    EXPECT_EQ(numbers(punctuation), (std::vector<int>{2, 4}));
    EXPECT_EQ(punctuation[0].matchReason, "Metadata match" + dot + "Isolated take");
    // The largest unsigned limit does not fit a signed 64-bit integer and must still mean all five
    // records.
    EXPECT_EQ(numbers(library.search("", UINT64_MAX, std::nullopt, false, false)).size(), 5u);
}

TEST_F(Search, KindAndProvenanceFiltersApplyToEveryStatement) {
    add({1, "P", 1, 3, 0.9, 0.9, 0, "a", "bass a", 1});
    add({2, "P", 1, 3, 0.9, 0.9, 0, "b", "bass b", 4});
    add({3, "P", 1, 3, 0.9, 0.9, std::nullopt, "c", "bass c", 1});
    add({4, "P", 5, 3, 0.9, 0.9, 0, "d", "bass full mix", 1});
    add({5, "P", 5, 3, 0.9, 0.9, 0, "e", "bass full mix", 3});
    add({6, "P", 5, 3, 0.9, 0.9, 1, "f", "bass full mix", 1});
    SampleLibrary library(database.string());
    // Row 1 is an instrument match and row 4 an added mix, so the kind filter holds for both
    // statements. Rows 3 and 6 are loops too but count as review.
    EXPECT_EQ(numbers(library.search("bass", 200, SampleKind::Loop, true, false)), (std::vector<int>{1, 4}));
    EXPECT_EQ(numbers(library.search("bass", 200, SampleKind::Loop, true, true)), (std::vector<int>{1, 3, 4, 6}));
    ASSERT_TRUE(library.setRecordKind(idOf(1002), SampleKind::Loop));
    ASSERT_TRUE(library.setRecordKind(idOf(1004), SampleKind::Stem));
    // The overrides work in both directions: row 2 is stored as a take and now passes as a loop,
    // while row 4 is stored as a loop and no longer does.
    EXPECT_EQ(numbers(library.search("bass", 200, SampleKind::Loop, true, false)), (std::vector<int>{1, 2}));
    EXPECT_EQ(numbers(library.search("bass", 200, SampleKind::Stem, true, false)), (std::vector<int>{4, 5}));
    EXPECT_EQ(numbers(library.search("full mix", 200, SampleKind::Stem, false, false)), (std::vector<int>{4, 5}));
    // Without the option, or for other modes, no mixes are added.
    EXPECT_EQ(numbers(library.search("bass", 200, std::nullopt, false, false)), (std::vector<int>{1, 2}));
}

TEST_F(Search, FullMixesComeLastInTheirReservedShare) {
    struct Case {
        std::uint64_t limit;
        int matches;
        int mixes;
        std::size_t expectedMatches;
        std::size_t expectedMixes;
    };
    // Mixes get a fifth of the limit when there are matches: 200 gives 40, even if 150 matches
    // leave 50 places free, and 10 gives 2 beside 8 matches. A limit of 3 still gives one mix, a
    // limit of 1 none. Without matches, mixes fill up to 50 places, or the limit if that is
    // smaller.
    const Case cases[] = {
        {200, 150, 60, 150, 40}, {200, 200, 60, 160, 40}, {200, 0, 60, 0, 50},
        {1, 5, 5, 1, 0},         {200, 150, 0, 150, 0},   {10, 20, 60, 8, 2},
        {3, 5, 60, 2, 1},        {200, 150, 3, 150, 3},   {4, 0, 60, 0, 4},
    };
    for (const Case& c : cases) {
        // The seeder must close the database before its files are removed. The -wal and -shm files
        // go too, since SQLite could otherwise apply an old log to the new database of the same
        // name.
        seeder.reset();
        fs::remove(database);
        fs::remove(fs::path(database.string() + "-wal"));
        fs::remove(fs::path(database.string() + "-shm"));
        seeder.emplace(database);
        begin();
        // Adding 1000 keeps the project names equally long, so they sort in numeric order.
        for (int i = 0; i < c.matches; ++i) add({1 + i, "P" + std::to_string(1000 + i), 1, 3, 0.9, 0.9, 0, "", "bass"});
        // Roles 7, 6, 5 in turn, so that the order within the mixes shows.
        for (int i = 0; i < c.mixes; ++i)
            add({500 + i, "M" + std::to_string(1000 + i), 7 - i % 3, 0, 0.0, 0.9, 0, "", "night bass bounce"});
        // This full mix does not mention the instrument and must not be added. The cases with 0
        // and 3 mixes would come out one record too long if it were.
        add({499, "M", 5, 0, 0.0, 0.9, 0, "", "no instrument word"});
        commit();
        SampleLibrary library(database.string());
        const auto found = library.search("bass", c.limit, std::nullopt, true, false);
        const std::string label =
            std::to_string(c.limit) + "/" + std::to_string(c.matches) + "/" + std::to_string(c.mixes);
        ASSERT_EQ(found.size(), c.expectedMatches + c.expectedMixes) << label;
        int lastRole = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const bool mix = i >= c.expectedMatches;
            EXPECT_EQ(found[i].resultGroup, mix ? 2 : 0) << label << " #" << i;
            if (!mix) continue;
            EXPECT_EQ(found[i].matchReason, std::string(tarq::audioAssetRoleName(found[i].assetRole)) + dot +
                                                "included because full-mix searching is enabled");
            // The mixes are seeded starting with role 7, so returning them in insertion order
            // would break this ranking.
            const int rank = found[i].assetRole == tarq::AudioAssetRole::FullMix  ? 0
                             : found[i].assetRole == tarq::AudioAssetRole::Master ? 1
                                                                                  : 2;
            EXPECT_GE(rank, lastRole) << label << " #" << i;
            // Despite its name, lastRole holds the rank of the previous mix.
            lastRole = rank;
        }
        // This also holds when only one mix fits: with a limit of 3 the first one seeded is a
        // reference, yet a full mix must be returned. The ranking is therefore applied before the
        // cut.
        if (c.expectedMixes > 0) {
            EXPECT_EQ(found[c.expectedMatches].matchReason,
                      "Full mix" + dot + "included because full-mix searching is enabled");
        }
    }
}

TEST_F(Search, LimitZeroAndFailuresLeaveTheRightLastError) {
    add({1, "P", 1, 3});
    SampleLibrary library(database.string());
    // Row 1 has the record id of 1001, so this id is unknown and the call leaves an error behind.
    // The search with limit 0 returns nothing and must not clear that error.
    EXPECT_FALSE(library.setRecordKind(idOf(9), SampleKind::Loop));
    EXPECT_TRUE(library.search("bass", 0, std::nullopt, true, true).empty());
    EXPECT_EQ(library.lastError(), "sample record not found");
    {
        CatalogueLockedByRecovery locked(database);
        // Each read waits its whole bound for the recovery, then fails.
        InstantLockWaits waits;
        // Declared after waits, so it is destroyed first, while the object it was given still
        // exists.
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_TRUE(library.search("bass", 200, std::nullopt, true, false).empty());
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_TRUE(library.search("\"bass\"", 200, std::nullopt, false, false).empty());
        EXPECT_EQ(library.lastError(), "database is locked");
    }
    // The same library object recovers once the lock is gone, and the successful search clears the
    // error.
    EXPECT_EQ(numbers(library.search("bass", 200, std::nullopt, true, false)), (std::vector<int>{1}));
    EXPECT_EQ(library.lastError(), "");
}

// A stored class or kind that no enumerator has (a row another program
// wrote) fails the search by name instead of reading as some other value; a
// role has a rank for unknown roles, and only a number no role can be fails.
TEST(SearchStoredValues, OutsideTheirEnumerationsFailTheSearchByName) {
    struct Case {
        int role;
        int instrumentClass;
        int kind;
        const char* message;
    };
    const Case cases[] = {
        {1, 3, 4, ""},
        {9, 3, 4, ""},
        {1, -1, 4, "stored instrument class is out of range: -1"},
        {1, 99, 4, "stored instrument class is out of range: 99"},
        {1, 3, 7, "stored sample kind is out of range: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SessionTempDir dir;
        const fs::path database = dir.path / "catalogue.sqlite";
        {
            // The seeder lives in its own block so that it is closed before the library opens the
            // file.
            Seeder seed(database);
            SourceRow s;
            s.id = idOf(1);
            s.path = "/library/1.wav";
            s.assetRole = c.role;
            s.instrumentClass = c.instrumentClass;
            seed.source(s);
            seed.record({idOf(1001), s.id, "r1", c.kind, 0, 44100, 0, 1.0, "text of r1"});
            seed.inventory(s.path, 0);
        }
        SampleLibrary library(database.string());
        // An empty message marks a case that must succeed. The query is blank so that no
        // instrument condition can filter out the row before its stored values are read.
        EXPECT_EQ(library.search("", 200, std::nullopt, false, false).size(), *c.message ? 0u : 1u);
        EXPECT_EQ(library.lastError(), c.message);
    }
}

TEST_F(Search, AFailedFullMixStatementKeepsTheInstrumentMatches) {
    add({1, "P", 1, 3, 0.9, 0.9, 0, "a", "bass a"});
    add({2, "P", 1, 3, 0.9, 0.9, 0, "b", "bass b"});
    add({3, "P", 5, 3, 0.9, 0.9, 0, "c", "bass full mix"});
    // The path must be exactly what add builds for row 3, the only full mix, so that reading the
    // other rows still works.
    failInventoryReasonsAt(seeder->catalogue(), "/library/3.wav");
    SampleLibrary library(database.string());
    EXPECT_EQ(numbers(library.search("bass", 200, std::nullopt, false, false)), (std::vector<int>{1, 2}));
    EXPECT_EQ(library.lastError(), "");
    // Results and an error can occur together: the matches were already read when the statement
    // for the mixes failed. An empty lastError, not a filled result, tells that a search was
    // complete.
    EXPECT_EQ(numbers(library.search("bass", 200, std::nullopt, true, false)), (std::vector<int>{1, 2}));
    EXPECT_EQ(library.lastError(), "integer overflow");
    // Failing in the main statement: nothing.
    EXPECT_TRUE(library.search("full mix", 200, std::nullopt, false, false).empty());
    EXPECT_EQ(library.lastError(), "integer overflow");
}

TEST_F(Search, HundredKilobyteQueriesAreAnsweredQuickly) {
    begin();
    // More rows than the limit of 200, so the cases that match everything show a full page and not
    // the size of the table.
    for (int i = 0; i < 2000; ++i) add({1 + i, "P" + std::to_string(i % 50), 1, 3, 0.9, 0.9, 0, "", "bass x"});
    commit();
    SampleLibrary library(database.string());
    struct Case {
        const char* name;
        std::string query;
        // These are SQLite's own messages and follow from its limits on pattern length and
        // expression depth, so a build with other limits would change them.
        std::string error;
        std::size_t found;
    };
    // This makes 33334 copies of one word, and the expected refusal shows that repeats are not
    // merged into one condition.
    std::string manyWords;
    while (manyWords.size() < 100000) manyWords += "ab ";
    // Words that only select the instrument leave no text condition, so a query of the same length
    // succeeds.
    std::string intentOnly;
    while (intentOnly.size() < 100000) intentOnly += "bass ";
    std::string punctuation(100000, '-');
    const Case cases[] = {
        {"one word", std::string(100000, 'a'), "LIKE or GLOB pattern too complex", 0},
        // Each word is a condition: the statement is refused, quickly.
        {"many words", manyWords, "Expression tree is too large (maximum depth 1000)", 0},
        {"intent words only", intentOnly, "", 200},
        {"punctuation", punctuation, "", 200},
        {"quoted", "\"" + std::string(99998, 'b') + "\"", "LIKE or GLOB pattern too complex", 0},
    };
    for (const Case& c : cases) {
        // Processor time, not wall time, and a wide bound: a loaded machine or
        // a sanitizer build must not fail it, a runaway pattern still does.
        const std::clock_t start = std::clock();
        const auto found = library.search(c.query, 200, std::nullopt, true, false);
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_LT(seconds, 20.0) << c.name;
        // Refused and accepted queries alternate on one library, so this also checks that an error
        // does not carry over into the next search.
        EXPECT_EQ(library.lastError(), c.error) << c.name;
        EXPECT_EQ(found.size(), c.found) << c.name;
    }
}

} // namespace

} // namespace tarq::test
