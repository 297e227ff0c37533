// The listings of a fixed catalogue for a table of queries in every mode,
// against the listings kept in fixtures/search-listings.txt. The catalogue
// has many rows with equal sort keys, so that a change of plan that reorders
// them shows. TARQ_WRITE_SEARCH_LISTINGS=1 writes the file anew instead.

#include "SearchTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace tarq::test {

namespace {

using tarq::LibraryRecord;
using tarq::SampleKind;

const fs::path listingsFile = fs::path(TARQ_SOURCE_DIR) / "tests" / "catalogue" / "fixtures" / "search-listings.txt";

// 96 sources of six projects, each with a whole-file record and, for every
// third source, two loops that share their display name. Shuffled, the
// sources go in another order than their ids, the records after all sources
// in an order of their own, and one project is spelled "Night-Drive", so
// that neither the row ids nor the ids tell the order of equal rows and two
// stored project names answer the same words.
const fs::path shuffledListingsFile =
    fs::path(TARQ_SOURCE_DIR) / "tests" / "catalogue" / "fixtures" / "search-listings-shuffled.txt";

void seed(const fs::path& database, bool shuffled) {
    Seeder seeder(database);
    seeder.catalogue().exec("BEGIN");
    const std::vector<std::string> projects = {"Night Drive",     "night drive", "Sunrise",
                                               "Sunrise Session", "Low End",     shuffled ? "Night-Drive" : "Album"};
    const std::vector<std::string> names = {
        "Groove Take", "01 groove take", "Bass DI",    "Kick",       "Vox lead",  "Pad",
        "Guitar riff", "Full Mix",       "Snare roll", "Synth bass", "drums bus", "Lead"};
    const std::vector<std::string> folders = {"Recordings", "Bounces", "Groove Take", "Stems"};
    int record = 0;
    std::vector<RecordRow> records;
    for (int k = 0; k < 96; ++k) {
        const int n = shuffled ? (k * 35 + 5) % 96 : k;
        SourceRow s;
        s.id = idOf(n);
        s.project = projects[static_cast<std::size_t>(n % 6)];
        s.name = names[static_cast<std::size_t>(n % 12)] + ".wav";
        s.path = "/library/" + s.project + "/" + folders[static_cast<std::size_t>(n / 6 % 4)] + "/" +
                 std::to_string(n) + "/" + s.name;
        s.instrument = std::to_string(n % 9);
        s.instrumentClass = n % 9;
        s.assetRole = n % 9;
        s.instrumentConfidence = (n % 4) * 0.25;
        s.assetConfidence = (n % 3) * 0.4;
        s.trackName = n % 5 == 0 ? "Bass" : "";
        s.clipName = n % 7 == 0 ? "Groove" : "";
        seeder.source(s);
        const std::string stem = fs::path(s.name).stem().string();
        records.push_back({idOf(1000 + record++), s.id, stem, 0, 0, 44100, 0, 1.0,
                           stem + " " + s.project + " " + s.trackName + " " + s.clipName});
        if (n % 3 == 0) {
            for (int loop = 0; loop < 2; ++loop)
                records.push_back({idOf(1000 + record++), s.id, stem + " loop", 1, loop * 22050, loop * 22050 + 22050,
                                   1, 0.5, stem + " loop " + s.project});
        }
        if (!shuffled) {
            for (const RecordRow& r : records) seeder.record(r);
            records.clear();
        }
        if (n % 4 != 3) seeder.inventory(s.path, n % 4);
    }
    // 160 records; 53 and 160 have no common divisor.
    for (std::size_t k = 0; k < records.size(); ++k) seeder.record(records[k * 53 % records.size()]);
    seeder.catalogue().exec("INSERT INTO record_kind_overrides (source_id,start_frame,end_frame,kind,updated,"
                            "content_digest) VALUES ('" +
                            idOf(3) + "',0,44100,2,1,'" + std::string(64, 'a') + "')");
    seeder.catalogue().exec("COMMIT");
}

struct Case {
    std::string query;
    std::uint64_t limit = 500;
    std::optional<SampleKind> kind;
    bool fullMixes = false;
    bool review = false;
};

// How the search keys of the seeded sources come about: worked out at the
// first open after the rows were written; by the open of a file made before
// the keys existed; or not at all, because another process holds the write
// lock at that open, so that search works out every source itself.
enum class Keys { FilledAtOpen, Migrated, WorkedOutBySearch };

// The key objects of the schema, the index on the lowered project name that
// came with them and the indexes of the ordered searches: without them the
// file has the layout from before.
constexpr const char* keylessLayout =
    "DROP TRIGGER sources_search_keys_insert; DROP TRIGGER sources_search_keys_update; "
    "DROP TRIGGER sources_search_keys_delete; DROP TABLE source_search_keys; "
    "DROP TABLE source_search_pending; DROP INDEX sources_project_lower_idx; "
    "DROP INDEX sources_instrument_order_idx; DROP INDEX sources_exact_order_idx; "
    "DROP INDEX sources_full_mix_order_idx; DROP INDEX records_source_name_idx; "
    "DROP INDEX provenance_path_class_idx;";

constexpr const char* writeLockHolder = "import sqlite3, sys\n"
                                        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                        "db.execute('BEGIN IMMEDIATE')\n"
                                        "print('locked', flush=True)\n"
                                        "sys.stdin.read()\n";

void expectKeys(const fs::path& database, Keys keys) {
    if (keys == Keys::WorkedOutBySearch) {
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "96");
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_keys"), "0");
        return;
    }
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_keys k JOIN sources s ON s.id = k.source_id"), "96");
    // "01 groove take.wav" of "night drive", kept in
    // /library/night drive/Recordings/1/: no track number, the project's
    // words, and above the project folder only "library" has words.
    EXPECT_EQ(scalar(database, "SELECT title_key || '|' || project_key FROM source_search_keys WHERE source_id = '" +
                                   idOf(1) + "'"),
              "groove take|night drive");
    EXPECT_EQ(
        scalar(database,
               "SELECT group_concat(search_key, ',') FROM source_title_order WHERE key_kind = 1 AND source_id = '" +
                   idOf(1) + "'"),
        "library");
}

std::string listings(bool shuffled, Keys keys = Keys::FilledAtOpen) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    seed(database, shuffled);
    if (keys == Keys::Migrated) executeSql(database, keylessLayout);
    std::optional<PythonHolder> lock;
    if (keys == Keys::WorkedOutBySearch) lock.emplace(writeLockHolder, database);
    const std::vector<std::string> queries = {
        "",
        "groove",
        "groove take",
        "\"groove take\"",
        "01 Groove Take.wav",
        "kick loop",
        "loop",
        "original",
        "bass",
        "bass groove",
        "drums",
        "vocals lead",
        "guitar",
        "synth",
        "\"bass\"",
        "Night Drive",
        "night-drive",
        "SUNRISE",
        "Sunrise Session",
        "low end",
        "Album",
        "Groove Take project",
        "snare",
        "lead",
        "pad",
        "zzz",
        "bass di",
        "  drums bus  ",
        "mix",
    };
    std::vector<Case> cases;
    for (const std::string& q : queries) {
        cases.push_back({q, 500, std::nullopt, false, false});
        cases.push_back({q, 500, std::nullopt, true, true});
        cases.push_back({q, 7, SampleKind::Loop, false, true});
        cases.push_back({q, 3, SampleKind::Original, true, false});
    }
    std::ostringstream out;
    tarq::SampleLibrary library(database.string());
    for (const Case& c : cases) {
        out << "query [" << c.query << "] limit " << c.limit << " kind "
            << (c.kind ? std::to_string(static_cast<int>(*c.kind)) : "-") << " mixes " << c.fullMixes << " review "
            << c.review << "\n";
        for (const LibraryRecord& r : library.search(c.query, c.limit, c.kind, c.fullMixes, c.review))
            out << "  " << r.id << " " << r.resultGroup << " " << static_cast<int>(r.kind) << " "
                << static_cast<int>(r.provenance) << " " << r.project << " | " << r.displayName << " | "
                << r.matchReason << "\n";
        out << "  error [" << library.lastError() << "]\n";
    }
    expectKeys(database, keys);
    return out.str();
}

void expectListings(const fs::path& file, bool shuffled, Keys keys = Keys::FilledAtOpen) {
    const std::string now = listings(shuffled, keys);
    if (const char* write = std::getenv("TARQ_WRITE_SEARCH_LISTINGS"); write && std::string(write) == "1") {
        writeFile(file, now);
        GTEST_SKIP() << "wrote " << file;
    }
    const std::string kept = readFile(file);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(now, kept);
}

TEST(SearchListings, EveryModeListsWhatItListedBefore) { expectListings(listingsFile, false); }

TEST(SearchListings, RowsInsertedOutOfIdOrderListAsBefore) { expectListings(shuffledListingsFile, true); }

// A catalogue made before the keys: its first open fills them, and every
// listing stays as it was.
TEST(SearchListings, AnOlderFileGetsItsKeysAtOpenAndListsAsBefore) {
    expectListings(listingsFile, false, Keys::Migrated);
    expectListings(shuffledListingsFile, true, Keys::Migrated);
}

// Sources written by another program while a third holds the write lock:
// the open succeeds without keying them, and search works them out itself.
TEST(SearchListings, SourcesWithoutKeysListAsBefore) {
    expectListings(listingsFile, false, Keys::WorkedOutBySearch);
    expectListings(shuffledListingsFile, true, Keys::WorkedOutBySearch);
}

// The records of title searches, as the statement that listed every
// matching id listed them, worked out by Python's sqlite3 over the same file.
// Each case names the sources its title must find by an SQL condition on
// them, chosen by how the fixture was made; ids that are no record ids are
// never listed.
constexpr const char* titleListingBefore = R"py(
import json, re, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for n, case in enumerate(json.loads(sys.argv[2])):
    print("case", n)
    ids = [row[0] for row in db.execute("SELECT id FROM sources s WHERE " + case["sources"])
           if isinstance(row[0], str) and re.fullmatch("[0-9a-f]{16}", row[0])]
    where = "coalesce(p.provenance,1) IN (0,1)" if case["review"] else "coalesce(p.provenance,1)=0"
    if case["kind"] >= 0:
        where += " AND coalesce(o.kind,r.kind)=" + str(case["kind"])
    sql = ("SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id "
           "LEFT JOIN record_kind_overrides o ON o.source_id=r.source_id AND o.start_frame=r.start_frame "
           "AND o.end_frame=r.end_frame AND o.content_digest=s.content_digest "
           "LEFT JOIN provenance_inventory p ON p.path=s.path WHERE " + where +
           " AND s.id IN (" + ",".join("?" * len(ids)) + ") "
           "ORDER BY CASE WHEN s.asset_role IN (5,6,7) THEN 0 ELSE 1 END,"
           "CASE s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 END,"
           "coalesce(p.provenance,1),s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,s.id,r.rowid LIMIT ?")
    for row in db.execute(sql, ids + [case["limit"]]):
        print(row[0])
)py";

// Sources of one group of the title fixture: ids from `first` on, out of id
// order, every name and project shared, records and inventory rows as in
// the rest of the group.
void seedTitleGroup(Seeder& seeder, int first, int count, const std::string& folder,
                    const std::vector<std::string>& names) {
    const std::vector<std::string> projects = {"Night Drive", "night drive", "Sunrise", "Low End", "Album"};
    for (int n = 0; n < count; ++n) {
        const int m = (n * 113 + 7) % count;
        SourceRow s;
        s.id = idOf(first + m);
        s.project = projects[static_cast<std::size_t>(m % 5)];
        s.name = names[static_cast<std::size_t>(m / 5 % names.size())] + ".wav";
        s.path = "/library/" + folder + "/" + s.project + "/Takes/" + std::to_string(first + m) + "/" + s.name;
        s.assetRole = m % 9;
        seeder.source(s);
        const std::string stem = fs::path(s.name).stem().string();
        seeder.record({idOf(1000 + 2 * (first + m)), s.id, stem, 0, 0, 44100, 0, 1.0, stem});
        if (m % 2 == 0) seeder.record({idOf(1001 + 2 * (first + m)), s.id, stem, 1, 0, 22050, 1, 0.5, stem});
        if (m % 4 != 3) seeder.inventory(s.path, m % 4);
    }
}

// Titles of hundreds of sources are answered from the stored keys, sources
// whose keys are pending from their own rows; the listings are those of the
// statement that listed every id, ties included.
TEST(SearchListings, ATitleOfManySourcesListsAsBefore) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    const std::vector<std::string> takes = {"Groove Take", "Bass DI", "Kick", "Pad", "Full Mix"};
    {
        Seeder seeder(database);
        seeder.catalogue().exec("BEGIN");
        // Every source lies in "Big Album", above its project folder.
        seedTitleGroup(seeder, 0, 300, "Big Album", takes);
        // Hundreds of titles, and a folder of the same name that they hide.
        seedTitleGroup(seeder, 1000, 300, "Archive", {"Midnight Rain", "02 Midnight Rain Session"});
        seedTitleGroup(seeder, 2000, 300, "Midnight Rain", takes);
        // Three titles that hide hundreds of folder matches.
        seedTitleGroup(seeder, 3000, 3, "Archive", {"Low Tide"});
        seedTitleGroup(seeder, 3100, 300, "Low Tide", takes);
        // Folder matches only, until two sources are renamed below.
        seedTitleGroup(seeder, 4000, 300, "Sea Glass", takes);
        seeder.catalogue().exec("INSERT INTO record_kind_overrides (source_id,start_frame,end_frame,kind,updated,"
                                "content_digest) VALUES ('" +
                                idOf(4) + "',0,44100,1,1,'" + std::string(64, 'a') + "')");
        // Keyed like the rest, but no record ids: never listed.
        int record = 0;
        for (const std::string& id :
             {std::string("00000000000000AB"), std::string("zz00000000000000"), std::string("0000000000000000a")}) {
            for (const std::string& where : {std::string("Big Album/Sunrise"), std::string("Archive/Sunrise")}) {
                SourceRow s;
                s.id = id + (where[0] == 'B' ? "" : "x");
                s.project = "Sunrise";
                s.name = "Midnight Rain.wav";
                s.path = "/library/" + where + "/" + s.id + "/" + s.name;
                seeder.source(s);
                seeder.record({idOf(100000 + record++), s.id, "Midnight Rain", 0, 0, 44100, 0, 1.0, "x"});
                seeder.inventory(s.path, 0);
            }
        }
        seeder.catalogue().exec("COMMIT");
    }
    struct Query {
        const char* text;
        const char* sources; // the sources it must find
    };
    const Query queries[] = {
        {"Big Album", "path LIKE '/library/Big Album/%'"},
        {"midnight rain", "name LIKE '%Midnight Rain%'"},
        {"\"Low Tide\"", "name = 'Low Tide.wav'"},
        {"Sea Glass", "path LIKE '/library/Sea Glass/%' AND NOT EXISTS (SELECT 1 FROM sources t "
                      "WHERE t.name = 'Sea Glass.wav') OR name = 'Sea Glass.wav'"},
    };
    struct TitleCase {
        std::uint64_t limit;
        std::optional<SampleKind> kind;
        bool review;
    };
    const TitleCase cases[] = {{500, std::nullopt, false},       {500, std::nullopt, true},
                               {200, std::nullopt, false},       {7, SampleKind::Loop, true},
                               {3, SampleKind::Original, false}, {1, std::nullopt, true}};
    tarq::SampleLibrary library(database.string());
    ASSERT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    const auto expectAsBefore = [&](const std::string& state) {
        std::string listed;
        std::string json = "[";
        int n = 0;
        for (const Query& q : queries) {
            for (const TitleCase& c : cases) {
                const std::string label = state + " [" + q.text + "] limit " + std::to_string(c.limit) + " review " +
                                          std::to_string(c.review);
                listed += "case " + std::to_string(n++) + "\n";
                for (const LibraryRecord& r : library.search(q.text, c.limit, c.kind, false, c.review)) {
                    EXPECT_EQ(r.matchReason.rfind("Exact song/title context", 0), 0u) << label;
                    listed += r.id + "\n";
                }
                EXPECT_EQ(library.lastError(), "") << label;
                json += std::string(json.size() > 1 ? "," : "") + "{\"sources\":\"" + q.sources +
                        "\",\"limit\":" + std::to_string(c.limit) +
                        ",\"kind\":" + std::to_string(c.kind ? static_cast<int>(*c.kind) : -1) +
                        ",\"review\":" + (c.review ? "true" : "false") + "}";
            }
        }
        const std::string before = shell("python3 -c " + quoted(titleListingBefore) + " " + quoted(database.string()) +
                                         " " + quoted(json + "]"));
        EXPECT_NE(before.find("\n0000000000000"), std::string::npos) << state;
        EXPECT_EQ(listed, before) << state;
    };
    expectAsBefore("keyed");

    // New roles under the open handle: the keys stay, and the title rows
    // read in their order take the new result groups and role ranks.
    executeSql(database, "UPDATE sources SET asset_role = (asset_role + 4) % 9 WHERE rowid % 3 = 0;"
                         "UPDATE sources SET asset_role = 6 WHERE rowid % 11 = 0;");
    ASSERT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    expectAsBefore("roles changed");

    // Written under the open handle, as another program would: these
    // sources are pending, their keys gone, until the next open. Some stay
    // where they were, some move into a title or folder and some out of one.
    executeSql(database, "UPDATE sources SET name = name WHERE rowid % 7 = 0;"
                         "UPDATE sources SET path = replace(path, '/Big Album/', '/Elsewhere/') "
                         "WHERE id IN ('" +
                             idOf(20) + "','" + idOf(21) +
                             "');"
                             "UPDATE sources SET path = replace(path, '/Sea Glass/', '/Big Album/') "
                             "WHERE id IN ('" +
                             idOf(4020) + "','" + idOf(4021) +
                             "');"
                             "UPDATE sources SET name = 'Other.wav' WHERE id IN ('" +
                             idOf(1020) + "','" + idOf(1021) +
                             "');"
                             "UPDATE sources SET name = 'Midnight Rain.wav' WHERE id = '" +
                             idOf(2020) +
                             "';"
                             "UPDATE sources SET name = 'Sea Glass.wav' WHERE id IN ('" +
                             idOf(3120) + "','" + idOf(3121) + "');");
    ASSERT_NE(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    ASSERT_NE(scalar(database, "SELECT count(*) FROM source_search_keys"), "0");
    // Search reads only: it leaves the pending sources as they are.
    const std::string content = "sqlite3 -batch " + quoted(database.string()) + " .sha3sum";
    const std::string written = shell(content);
    expectAsBefore("pending");
    EXPECT_EQ(shell(content), written);
}

// The records of a plain-text or instrument search of original material, as
// the statements before the ordered rows listed them, worked out by Python's
// sqlite3 over the same file, for each argument "LIMIT CLASSES WORDS" after
// the first: a line "=" and the argument, then the ids. CLASSES "-" is plain
// text, where every word is tested on the search text, a blank and the kind
// words of the effective kind; else the instrument classes, joined by ",",
// and the words are its terms.
constexpr const char* listingBefore = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
text = ("(r.search_text||' '||CASE coalesce(o.kind,r.kind) WHEN 0 THEN 'original' WHEN 1 THEN 'loop' "
        "WHEN 2 THEN 'one shot oneshot' WHEN 3 THEN 'stem' WHEN 4 THEN 'recording take' ELSE '' END) LIKE ?")
plain = ("ORDER BY CASE s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 "
         "WHEN 5 THEN 5 WHEN 6 THEN 6 WHEN 7 THEN 7 ELSE 8 END,"
         "coalesce(p.provenance,1),s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,r.rowid LIMIT ?")
instrument = ("ORDER BY CASE WHEN s.asset_role IN (5,6,7) THEN 2 WHEN s.instrument_confidence<0.72 OR "
              "s.asset_confidence<0.55 OR s.asset_role=8 THEN 1 ELSE 0 END,CASE s.asset_role WHEN 1 THEN 0 "
              "WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 WHEN 8 THEN 5 ELSE 6 END,"
              "s.instrument_confidence DESC,coalesce(p.provenance,1),s.project COLLATE NOCASE,"
              "r.display_name COLLATE NOCASE,s.instrument_class,s.rowid,r.rowid LIMIT ?")
for case in sys.argv[2:]:
  fields = case.split(" ")
  limit, classes, words = int(fields[0]), fields[1], [w for w in fields[2:] if w]
  print("= " + case)
  where = "".join("AND " + text + " " for _ in words)
  if classes != "-":
    where = ("AND s.instrument_class IN (" + classes + ") AND s.asset_role NOT IN (5,6,7) " +
             "".join("AND r.search_text LIKE ? " for _ in words))
  sql = ("SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id "
         "LEFT JOIN record_kind_overrides o ON o.source_id=r.source_id AND o.start_frame=r.start_frame "
         "AND o.end_frame=r.end_frame AND o.content_digest=s.content_digest "
         "LEFT JOIN provenance_inventory p ON p.path=s.path WHERE coalesce(p.provenance,1)=0 " + where +
         (plain if classes == "-" else instrument))
  for row in db.execute(sql, ["%" + w + "%" for w in words] + [limit]):
    print(row[0])
)py";

// Plain text and instruments over a catalogue changed after it was written:
// roles, classes, confidences, projects, display names, overrides and
// provenance rows change, records and sources go, a record comes before its
// source, and most sort keys are shared by several records (projects and
// names that differ in case alone), inserted out of id order. The listing is
// the statement's before, ties included.
TEST(SearchListings, PlainTextAndInstrumentsAfterChangesListAsTheStatementsBefore) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    const std::vector<std::string> projects = {"Night Drive", "night drive", "Sunrise", "NIGHT DRIVE", "Low End"};
    const std::vector<std::string> names = {"Take", "take", "Groove", "TAKE", "groove loop", "Warm pad"};
    const std::vector<std::string> words = {"warm", "groove", "dark", "warm groove"};
    {
        Seeder seeder(database);
        seeder.catalogue().exec("BEGIN");
        std::vector<RecordRow> records;
        for (int k = 0; k < 120; ++k) {
            const int n = (k * 47 + 11) % 120;
            SourceRow s;
            s.id = idOf(n);
            s.project = projects[static_cast<std::size_t>(n % 5)];
            s.name = words[static_cast<std::size_t>(n % 4)] + " clip " + std::to_string(n) + ".wav";
            s.path = "/library/" + s.project + "/" + std::to_string(n) + "/" + s.name;
            s.assetRole = n % 10; // 9: no role of the table
            s.instrumentClass = n % 8;
            s.instrumentConfidence = (n % 4) * 0.25;
            s.assetConfidence = (n % 3) * 0.4;
            seeder.source(s);
            if (n % 6 != 5) seeder.inventory(s.path, n % 6 == 4 ? 1 : 0);
            const std::string text = words[static_cast<std::size_t>(n % 4)] + " " + s.project;
            for (int part = 0; part < 1 + n % 3; ++part)
                records.push_back({idOf(1000 + 3 * n + part), s.id, names[static_cast<std::size_t>((n + part) % 6)],
                                   (n + part) % 5, part * 100, part * 100 + 100, 0, 0.1, text});
        }
        for (std::size_t k = 0; k < records.size(); ++k) seeder.record(records[k * 71 % records.size()]);
        seeder.catalogue().exec("COMMIT");
        // After the rows were written, through the handle's kind of
        // connection (foreign keys on)...
        seeder.catalogue().exec(
            "UPDATE sources SET asset_role = (asset_role + 3) % 9 WHERE rowid % 7 = 0;"
            "UPDATE sources SET instrument_confidence = 0.9, asset_confidence = 0.9 WHERE rowid % 6 = 0;"
            "UPDATE sources SET instrument_class = 1 WHERE rowid % 8 = 3;"
            "UPDATE sources SET project = 'sunrise' WHERE rowid % 11 = 0;"
            "UPDATE records SET display_name = 'TAKE' WHERE rowid % 13 = 0;"
            "UPDATE records SET search_text = search_text || ' dark' WHERE rowid % 17 = 0;"
            "UPDATE provenance_inventory SET provenance = 1 - provenance WHERE rowid % 9 = 0;"
            "DELETE FROM provenance_inventory WHERE rowid % 19 = 0;"
            "INSERT INTO record_kind_overrides (source_id,start_frame,end_frame,kind,updated,content_digest) "
            "SELECT source_id,start_frame,end_frame,4,1,'" +
            std::string(64, 'a') +
            "' FROM records "
            "WHERE rowid % 5 = 0;"
            "DELETE FROM sources WHERE rowid % 23 = 0;");
    }
    // ...and through the shell's (foreign keys off).
    shell("sqlite3 " + quoted(database.string()) + " " +
          quoted("DELETE FROM sources WHERE rowid % 29 = 0; DELETE FROM records WHERE rowid % 31 = 0;"
                 "INSERT INTO records (id,source_id,display_name,kind,start_frame,end_frame,bars,duration,search_text)"
                 " VALUES ('00000000000000aa','00000000000000bb','take',0,0,10,0,0.1,'warm early');"
                 "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = '" +
                 idOf(2) +
                 "';"
                 "UPDATE copy SET id = '00000000000000bb', path = path || '.copy';"
                 "INSERT INTO sources SELECT * FROM copy;"
                 "INSERT INTO provenance_inventory SELECT path || '.copy', root_path, 0, confidence, reason, "
                 "size_bytes, modified, indexed FROM provenance_inventory WHERE path = (SELECT path FROM sources "
                 "WHERE id = '" +
                 idOf(2) +
                 "');"
                 "INSERT OR REPLACE INTO records SELECT * FROM records WHERE rowid % 37 = 0;"));
    tarq::SampleLibrary library(database.string());
    ASSERT_TRUE(library.valid()) << library.lastError();
    struct Query {
        const char* text;
        const char* classes; // "-": plain text
        const char* words;
    };
    const Query queries[] = {{"", "-", ""},
                             {"warm", "-", "warm"},
                             {"take", "-", "take"},
                             {"groove loop", "-", "groove loop"},
                             {"original", "-", "original"},
                             {"warm take", "-", "warm take"},
                             {"night", "-", "night"},
                             {"zzz", "-", "zzz"},
                             {"bass", "1,2,3", ""},
                             {"drums", "4", ""},
                             {"bass warm", "1,2,3", "warm"},
                             {"guitar groove", "7", "groove"},
                             {"vocals zzz", "5", "zzz"}};
    std::string listed;
    std::string arguments;
    for (const Query& query : queries) {
        for (const std::uint64_t limit : {1, 7, 60, 500}) {
            const std::string label = std::to_string(limit) + " " + query.classes + " " + query.words;
            arguments += " " + quoted(label);
            listed += "= " + label + "\n";
            const auto found = library.search(query.text, limit, std::nullopt, false, false);
            if (std::string(query.words).find("zzz") == std::string::npos) {
                EXPECT_FALSE(found.empty()) << label;
            }
            const bool plain = std::string(query.classes) == "-";
            for (const LibraryRecord& r : found) {
                if (plain) EXPECT_EQ(r.matchReason.rfind(*query.text ? "Metadata match" : "", 0), 0u) << label;
                else EXPECT_EQ(r.matchReason.find("Metadata match"), std::string::npos) << label;
                listed += r.id + "\n";
            }
            EXPECT_EQ(library.lastError(), "") << label;
        }
    }
    const std::string before =
        shell("python3 -c " + quoted(listingBefore) + " " + quoted(database.string()) + arguments);
    EXPECT_EQ(listed, before);
}

} // namespace

} // namespace tarq::test
