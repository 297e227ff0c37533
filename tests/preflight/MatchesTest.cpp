/*
 * Runs scans over small trees, some beside a hand-filled catalogue in the same database, and
 * checks which files are paired, with what confidence and reason, and how many pairs are counted.
 * Catalogue tables and rows have to be in place before the scan that is to read them. Results are
 * checked twice over, through the counters in the summary and through the stored rows, because a
 * cap can make the two differ. The numbers 0 to 3 in the expected rows are the stored match kinds:
 * same identity, exact path, relative path with size, and basename with size.
 */
#include "PreflightTestSupport.h"

namespace tarq::test {

using tarq::PreflightMatchKind;
using tarq::PreflightOptions;

namespace {

// The catalogue columns the preflight reads, laid out as the catalogue has them.
void createCatalogue(const fs::path& database) {
    executeSql(database,
               "CREATE TABLE sources (id TEXT PRIMARY KEY, root_path TEXT NOT NULL, path TEXT UNIQUE NOT NULL,"
               " size_bytes INTEGER NOT NULL);"
               "CREATE TABLE provenance_inventory (path TEXT PRIMARY KEY, root_path TEXT NOT NULL,"
               " size_bytes INTEGER NOT NULL);");
}

// Takes "sources" or, for any other table name, writes to provenance_inventory. The tables must
// already exist, and a path can be entered once per table because both declare it unique.
void catalogue(const fs::path& database, const std::string& table, const std::string& root, const std::string& path,
               std::uint64_t size) {
    // sources needs a distinct id per row. The counter runs on across the tests of a process, so
    // ids never repeat within a database, though their values depend on which tests ran before.
    static int id = 0;
    const std::string values = quoted(root) + ", " + quoted(path) + ", " + std::to_string(size);
    if (table == "sources") {
        executeSql(database, "INSERT INTO sources (id, root_path, path, size_bytes) VALUES ('" + std::to_string(++id) +
                                 "', " + values + ")");
    } else {
        executeSql(database, "INSERT INTO provenance_inventory (root_path, path, size_bytes) VALUES (" + values + ")");
    }
}

// Sorted by kind and paths, not by insertion, so the expected rows do not depend on the order in
// which the scan finds its pairs. Numbers come back as text, such as "0.85".
Rows matches(const fs::path& database, std::int64_t scanId) {
    return query(database, "SELECT match_kind, candidate_path, catalog_path, confidence, reason FROM preflight_matches"
                           " WHERE scan_id=" +
                               std::to_string(scanId) + " ORDER BY match_kind, candidate_path, catalog_path");
}

// These must equal the stored reasons letter for letter. Kind 3 has two of them, one for a
// catalogue row and one for another file of the same scan.
const std::string sameIdentity = "same filesystem device and inode; paths identify the same file object";
const std::string exactPath = "path is already present in the TARQ catalog or provenance inventory";
const std::string relativeSize = "root-relative path and byte size match; content identity is not proven";
const std::string catalogBasename = "basename and byte size match; review only, never deletion evidence";
const std::string scanBasename = "basename and byte size match within this scan; content identity is not proven";

} // namespace

TEST(PreflightMatches, CatalogueMatchesOfEveryKind) {
    TempDir dir;
    const fs::path root = dir.path / "archive";
    const fs::path database = dir.path / "db.sqlite";
    writeFile(root / "Song/Take.wav", 1000);      // in both catalogue tables
    writeFile(root / "Song/Bass.WAV", 500);       // relative path differs only in case
    writeFile(root / "elsewhere/kick.wav", 1001); // same name, other size: nothing
    writeFile(root / "Loose/snare.aif", 64);      // name and size only
    // Two names for one inode give the kind 0 pair. The path that sorts later, Song/Take.wav, is
    // the candidate, and Alias.wav stands in the catalogue column although it comes from the scan.
    fs::create_hard_link(root / "Song/Take.wav", root / "Alias.wav");
    createCatalogue(database);
    const std::string take = (root / "Song/Take.wav").string();
    // The same path goes into both tables, yet exactPathMatches below is 1: being listed twice
    // does not make two matches. Its equal relative path and size add nothing to kind 2 either.
    catalogue(database, "provenance_inventory", root.string(), take, 1000);
    catalogue(database, "sources", root.string(), take, 1000);
    // One catalogue row can yield two kinds: song/bass.wav equals Song/Bass.WAV once case is
    // folded, giving 0.85 for the relative path and 0.55 for the basename.
    catalogue(database, "sources", "/old/library", "/old/library/song/bass.wav", 500);
    catalogue(database, "sources", "/old/library", "/old/library/drums/kick.wav", 1000);
    catalogue(database, "provenance_inventory", "/other", "/other/x/SNARE.aif", 64);
    catalogue(database, "provenance_inventory", "/other", "", 64); // an empty path is skipped

    const auto summary = scan(database, {root.string()});
    EXPECT_EQ(summary.sameIdentityMatches, 1u);
    EXPECT_EQ(summary.exactPathMatches, 1u);
    EXPECT_EQ(summary.relativeSizeMatches, 1u);
    // Take/Alias give no in-scan pair (different names); the catalogue pairs:
    // bass.wav, snare.aif (folded catalogue name), Take.wav with itself is no pair.
    EXPECT_EQ(summary.basenameSizeMatches, 2u);
    const std::string r = root.string() + "/";
    // Five rows for counters of 1, 1, 1 and 2. Within kind 3 Loose sorts before Song, and kick.wav
    // is absent because 1001 bytes were scanned against 1000 in the catalogue.
    EXPECT_EQ(matches(database, summary.scanId),
              (Rows{{"0", r + "Song/Take.wav", r + "Alias.wav", "1.0", sameIdentity},
                    {"1", take, take, "1.0", exactPath},
                    {"2", r + "Song/Bass.WAV", "/old/library/song/bass.wav", "0.85", relativeSize},
                    {"3", r + "Loose/snare.aif", "/other/x/SNARE.aif", "0.55", catalogBasename},
                    {"3", r + "Song/Bass.WAV", "/old/library/song/bass.wav", "0.55", catalogBasename}}));
}

TEST(PreflightMatches, WithinTheScanAndPerKindCap) {
    TempDir dir;
    const fs::path root = dir.path / "r";
    const fs::path database = dir.path / "db.sqlite";
    // Files of one name and size are each paired with the first by path, not with one another:
    // three give two pairs, both against a/Loop.wav. The folders are made out of order so that
    // creation order cannot explain the result.
    for (const char* folder : {"c", "a", "b"}) writeFile(root / folder / "Loop.wav", 12);
    for (const char* folder : {"a", "b"}) writeFile(root / folder / "empty.wav", 0); // size 0: never
    for (const char* folder : {"a", "b"}) writeFile(root / folder / "notes.txt", 5); // not audio: never
    // No catalogue tables at all: only kinds 0 and 3 can occur.
    auto summary = scan(database, {root.string()});
    EXPECT_EQ(summary.exactPathMatches + summary.relativeSizeMatches, 0u);
    EXPECT_EQ(summary.basenameSizeMatches, 2u);
    const std::string r = root.string() + "/";
    EXPECT_EQ(matches(database, summary.scanId),
              (Rows{{"3", r + "b/Loop.wav", r + "a/Loop.wav", "0.55", scanBasename},
                    {"3", r + "c/Loop.wav", r + "a/Loop.wav", "0.55", scanBasename}}));

    // Five pairs, one stored; the counter counts all.
    for (const char* folder : {"d", "e", "f"}) writeFile(root / folder / "Loop.wav", 12);
    PreflightOptions options;
    options.maximumMatchesPerKind = 1;
    // The earlier scan's two matches remain in the database, which is why the row count below is
    // taken for this scan's id.
    summary = scan(database, {root.string()}, options);
    EXPECT_EQ(summary.basenameSizeMatches, 5u);
    EXPECT_EQ(matches(database, summary.scanId).size(), 1u);
    // The stored counter also holds the full number, so a reader can tell from 5 against one row
    // that matches were left out.
    EXPECT_EQ(scalar(database,
                     "SELECT basename_size_matches FROM preflight_scans WHERE id=" + std::to_string(summary.scanId)),
              "5");
}

TEST(PreflightMatches, AnEntryReachedThroughTwoRootsIsCountedOnce) {
    TempDir dir;
    const fs::path outer = dir.path / "outer";
    const fs::path database = dir.path / "db.sqlite";
    writeFile(outer / "inner/tone.wav", 77);
    createCatalogue(database);
    catalogue(database, "sources", outer.string(), (outer / "inner/tone.wav").string(), 77);
    catalogue(database, "sources", "/lib", "/lib/inner/tone.wav", 77); // relative to outer
    catalogue(database, "sources", "/lib2", "/lib2/tone.wav", 77);     // relative to inner
    // tone.wav has two relative paths, inner/tone.wav and tone.wav, and each finds one library
    // row, hence two relative matches. The exact path is counted once despite the two roots, and
    // the basename pairs are the two library rows: 1 + 2 + 2 = 5.
    const auto summary = scan(database, {outer.string(), (outer / "inner").string()});
    EXPECT_EQ(summary.exactPathMatches, 1u);
    EXPECT_EQ(summary.relativeSizeMatches, 2u);
    EXPECT_EQ(summary.basenameSizeMatches, 2u);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM preflight_matches"), "5");
}

TEST(PreflightMatches, FindingsPageThroughStoredMatches) {
    TempDir dir;
    const fs::path root = dir.path / "r";
    const fs::path database = dir.path / "db.sqlite";
    for (const char* folder : {"a", "b", "c"}) writeFile(root / folder / "x.wav", 3);
    // y.wav is the same file as a/x.wav but has another name, so it adds one identity match and no
    // basename match. With b and c paired to a, three findings result.
    fs::create_hard_link(root / "a/x.wav", root / "a/y.wav");
    const auto summary = scan(database, {root.string()});
    const std::string r = root.string() + "/";
    const auto all = tarq::preflightFindings(database.string(), summary.scanId, std::nullopt, ~std::uint64_t{0}, 0);
    // Asserted, not just expected, because the lines below index the first three elements.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].matchKind, PreflightMatchKind::SameFileIdentity);
    EXPECT_EQ(all[0].candidatePath, r + "a/y.wav");
    EXPECT_EQ(all[0].catalogPath, r + "a/x.wav");
    EXPECT_EQ(all[0].confidence, 1.0);
    EXPECT_EQ(all[0].reason, sameIdentity);
    EXPECT_EQ(all[1].candidatePath, r + "b/x.wav");
    EXPECT_EQ(all[2].candidatePath, r + "c/x.wav");
    EXPECT_EQ(all[2].confidence, 0.55);

    const struct {
        std::optional<PreflightMatchKind> kind;
        // Both are unsigned 64-bit. SQLite's integers are signed, and it reads a negative limit as
        // no limit and a negative offset as zero, so the largest value must not reach it as -1 in
        // the offset: that would return the first page.
        std::uint64_t limit, offset;
        std::vector<std::string> candidates;
    } cases[] = {
        {std::nullopt, 0, 0, {}},
        {std::nullopt, 2, 0, {"a/y.wav", "b/x.wav"}},
        {std::nullopt, ~std::uint64_t{0}, 1, {"b/x.wav", "c/x.wav"}},
        {std::nullopt, 10, ~std::uint64_t{0}, {}}, // far past the end, not "no offset"
        {PreflightMatchKind::BasenameAndSize, 10, 0, {"b/x.wav", "c/x.wav"}},
        {PreflightMatchKind::BasenameAndSize, 10, 1, {"c/x.wav"}},
        {PreflightMatchKind::ExactCatalogPath, 10, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& finding :
             tarq::preflightFindings(database.string(), summary.scanId, c.kind, c.limit, c.offset)) {
            // r ends in a slash, so what remains is the path below the root. Findings arrive in
            // stored order, and the comparison includes that order.
            got.push_back(finding.candidatePath.substr(r.size()));
        }
        EXPECT_EQ(got, c.candidates) << c.limit << " " << c.offset;
    }
    // An id that no scan has gives an empty list, not an error.
    EXPECT_TRUE(tarq::preflightFindings(database.string(), 999, std::nullopt, 10, 0).empty());
}

} // namespace tarq::test
