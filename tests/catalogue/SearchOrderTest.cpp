// The plain-text order rows kept beside the records: every kind of write
// (index runs and another program's statements, foreign keys on or off,
// REPLACE with and without recursive triggers) leaves exactly the rows that
// records joined to their sources give, worked out here by the sqlite3 shell;
// a file without them gets them at its first writable open, and until then,
// or while the rows cannot answer, search reads without them.

#include "IndexRunSupport.h"
#include "SearchTestSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

namespace fs = std::filesystem;

// The rows as records joined to their sources give them: the role ranks of
// plain-text search, the result group and role rank of instrument search.
constexpr const char* expectedRows =
    "SELECT CASE s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 "
    "WHEN 5 THEN 5 WHEN 6 THEN 6 WHEN 7 THEN 7 ELSE 8 END, s.project, r.display_name, r.id, r.search_text, "
    "CASE WHEN s.asset_role IN (5,6,7) THEN 2 WHEN s.instrument_confidence < 0.72 OR s.asset_confidence < 0.55 "
    "OR s.asset_role = 8 THEN 1 ELSE 0 END, CASE s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 "
    "WHEN 3 THEN 3 WHEN 4 THEN 4 WHEN 8 THEN 5 ELSE 6 END, s.instrument_confidence, s.instrument_class "
    "FROM records r JOIN sources s ON s.id = r.source_id WHERE r.id IS NOT NULL ORDER BY 4;";
constexpr const char* storedRows =
    "SELECT role_rank, project, display_name, record_id, search_text, instrument_group, instrument_rank, "
    "instrument_confidence, instrument_class FROM record_search_order ORDER BY 4;";

// The title order rows as the keys joined to their sources give them: the
// result group and role rank of exact search. The folder keys are the folder
// rows themselves: theirs are the values of their sources.
constexpr const char* expectedTitleRows =
    "SELECT 0, k.title_key, CASE WHEN s.asset_role IN (5,6,7) THEN 0 ELSE 1 END, CASE s.asset_role WHEN 1 THEN 0 "
    "WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 END, s.project, k.source_id "
    "FROM source_search_keys k JOIN sources s ON s.id = k.source_id UNION ALL "
    "SELECT 1, f.search_key, CASE WHEN s.asset_role IN (5,6,7) THEN 0 ELSE 1 END, CASE s.asset_role WHEN 1 THEN 0 "
    "WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 END, s.project, f.source_id "
    "FROM source_title_order f JOIN sources s ON s.id = f.source_id WHERE f.key_kind = 1 ORDER BY 1, 2, 6;";
// The stored ones a search can reach: of a source that is there, under a key
// it still has.
constexpr const char* storedTitleRows =
    "SELECT key_kind, search_key, exact_group, exact_rank, project, source_id FROM source_title_order t "
    "WHERE EXISTS (SELECT 1 FROM sources s WHERE s.id = t.source_id) AND (key_kind = 0 AND EXISTS (SELECT 1 FROM "
    "source_search_keys k WHERE k.source_id = t.source_id AND k.title_key = t.search_key) OR key_kind = 1) "
    "ORDER BY 1, 2, 6;";

std::string shellRows(const fs::path& database, const std::string& sql) {
    return shell("sqlite3 -batch " + quoted(database.string()) + " " + quoted(sql));
}

// The stored rows of both tables against the joins, after the shell ran sql
// (empty: none).
void expectInStep(const fs::path& database, const std::string& sql, const std::string& label) {
    if (!sql.empty()) shellRows(database, sql);
    const std::string expected = shellRows(database, expectedRows);
    EXPECT_EQ(shellRows(database, storedRows), expected) << label;
    const std::string expectedTitles = shellRows(database, expectedTitleRows);
    EXPECT_EQ(shellRows(database, storedTitleRows), expectedTitles) << label << " (title order)";
}

std::string recordCount(const fs::path& database) { return scalar(database, "SELECT count(*) FROM records"); }

TEST(SearchOrder, EveryKindOfWriteKeepsTheRowsInStep) {
    SessionTempDir dir;
    const fs::path root = dir.path / "Music";
    const fs::path database = dir.path / "catalogue.sqlite";
    const fs::path takes = root / "Night Drive" / "Audio Files";
    writeTone(takes / "bass take.wav", 0.5, 110);
    writeTone(takes / "vocal take.wav", 0.5, 500);
    writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
    writeTone(root / "Sunrise" / "Bounces" / "Sunrise full mix.wav", 0.5, 400);
    ASSERT_EQ(indexWith(database, root, tarq::ProvenancePolicy::All).indexed, 4u);
    ASSERT_NE(recordCount(database), "0");
    expectInStep(database, "", "index");

    // A changed file, a removed one and a new one, then the run again.
    writeTone(takes / "bass take.wav", 0.7, 120);
    touchLater(takes / "bass take.wav", 5);
    fs::remove(takes / "vocal take.wav");
    writeTone(root / "Sunrise" / "Audio Files" / "guitar take.wav", 0.5, 220);
    tarq::IndexSummary again = indexWith(database, root, tarq::ProvenancePolicy::All);
    EXPECT_EQ(again.failed, 0u) << again.error;
    EXPECT_EQ(again.removed, 1u);
    expectInStep(database, "", "re-index");

    // Sources the run must classify again, their stored role spoilt: the run
    // writes them over in place.
    shellRows(database, "UPDATE sources SET classification_version = 0, asset_role = 7");
    again = indexWith(database, root, tarq::ProvenancePolicy::All);
    EXPECT_EQ(again.failed, 0u) << again.error;
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM sources WHERE asset_role = 7"), "0");
    expectInStep(database, "", "reclassification");

    // Another program's statements; the shell has foreign keys off unless
    // told. Each names its own rows, so that one that changes nothing shows.
    const std::string someRecord = "(SELECT min(id) FROM records)";
    const std::string lastRecord = "(SELECT max(id) FROM records)";
    // The ids come from the file contents: a source and a record are named
    // by a record that has its source.
    const std::string someSource = "(SELECT min(s.id) FROM sources s JOIN records r ON r.source_id = s.id)";
    const std::string joinedRecord = "(SELECT min(r.id) FROM records r JOIN sources s ON s.id = r.source_id)";
    // A source that has a title key, and one that has the folder key the
    // writes below add.
    const std::string keyedSource = "(SELECT min(k.source_id) FROM source_search_keys k JOIN sources s ON s.id = "
                                    "k.source_id)";
    const std::string folderSource = "(SELECT min(f.source_id) FROM source_title_order f JOIN sources s ON s.id = "
                                     "f.source_id WHERE f.key_kind = 1)";
    struct Write {
        const char* label;
        std::string sql;
        bool changesRows = true;
        bool changesTitles = false;
    };
    const Write writes[] = {
        {"project renamed", "UPDATE sources SET project = 'night DRIVE' WHERE id = " + someSource},
        {"role changed", "UPDATE sources SET asset_role = (asset_role + 1) % 9 WHERE id = " + someSource},
        {"instrument class changed",
         "UPDATE sources SET instrument_class = instrument_class + 1 WHERE id = " + someSource},
        {"instrument confidence changed", "UPDATE sources SET instrument_confidence = instrument_confidence + 0.5 "
                                          "WHERE id = " +
                                              someSource},
        {"asset confidence changed", "UPDATE sources SET asset_role = 1, instrument_confidence = 0.9, "
                                     "asset_confidence = 0.1 WHERE id = " +
                                         someSource},
        {"asset confidence changed back", "UPDATE sources SET asset_confidence = 0.9 WHERE id = " + someSource},
        {"role of another type", "UPDATE sources SET asset_role = 'x' WHERE id = (SELECT s.id FROM sources s "
                                 "JOIN records r ON r.source_id = s.id WHERE s.asset_role BETWEEN 0 AND 7 LIMIT 1)"},
        {"record renamed",
         "UPDATE records SET display_name = 'Zed', search_text = 'zed text' WHERE id = " + someRecord},
        {"record moved to another source",
         "UPDATE records SET source_id = (SELECT id FROM sources WHERE project <> (SELECT s.project FROM sources s "
         "JOIN records r ON r.source_id = s.id WHERE r.id = " +
             someRecord + ") LIMIT 1) WHERE id = " + someRecord},
        {"record id changed", "UPDATE records SET id = 'ffffffffffffffff' WHERE id = " + someRecord},
        {"record replaced", "INSERT OR REPLACE INTO records (id, source_id, display_name, kind, start_frame, "
                            "end_frame, bars, duration, search_text) SELECT id, source_id, 'Replaced', kind, "
                            "start_frame, end_frame, bars, duration, 'replaced' FROM records WHERE id = " +
                                lastRecord},
        {"record id taken over", "UPDATE OR REPLACE records SET id = " + lastRecord + " WHERE id = " + someRecord},
        {"source replaced, foreign keys off",
         "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = " + someSource +
             "; UPDATE copy SET project = 'Replaced', asset_role = 1; INSERT OR REPLACE INTO sources SELECT * FROM "
             "copy"},
        {"source replaced, recursive triggers",
         "PRAGMA recursive_triggers = ON; CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = " + someSource +
             "; UPDATE copy SET project = 'Again', asset_role = 3; REPLACE INTO sources SELECT * FROM copy"},
        {"source id changed, foreign keys off", "UPDATE sources SET id = 'eeeeeeeeeeeeeeee' WHERE id = " + someSource},
        {"a record before its source",
         "INSERT INTO records (id, source_id, display_name, kind, start_frame, "
         "end_frame, bars, duration, search_text) VALUES ('00000000000000aa', "
         "'0000000000000abc', 'Early', 1, 0, 10, 0, 0.1, 'early')",
         false},
        {"its source after it", "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = " + someSource +
                                    "; UPDATE copy SET id = '0000000000000abc', path = path || '.copy'; "
                                    "INSERT INTO sources SELECT * FROM copy"},
        {"source deleted, foreign keys off", "DELETE FROM sources WHERE id = '0000000000000abc'"},
        {"source deleted, foreign keys on", "PRAGMA foreign_keys = ON; DELETE FROM sources WHERE id = " + someSource},
        {"record deleted", "DELETE FROM records WHERE id = " + joinedRecord},
        // The keys, written as another program would.
        {"title key changed",
         "UPDATE source_search_keys SET title_key = 'other title' WHERE source_id = " + keyedSource, false, true},
        {"title key replaced",
         "INSERT OR REPLACE INTO source_search_keys (source_id, title_key, project_key) "
         "SELECT source_id, 'replaced', project_key FROM source_search_keys WHERE source_id = " +
             keyedSource,
         false, true},
        {"title key of another source's row",
         "INSERT OR REPLACE INTO source_search_keys (rowid, source_id, title_key, project_key) SELECT "
         "(SELECT max(rowid) FROM source_search_keys), id, 'taken', '' FROM sources WHERE id NOT IN (SELECT "
         "source_id FROM source_search_keys) LIMIT 1",
         false, true},
        {"title key moved to another source",
         "UPDATE source_search_keys SET source_id = (SELECT max(id) FROM sources WHERE id NOT IN (SELECT source_id "
         "FROM source_search_keys)) WHERE source_id = (SELECT min(source_id) FROM source_search_keys)",
         false, true},
        {"title key deleted",
         "DELETE FROM source_search_keys WHERE source_id = (SELECT max(source_id) FROM "
         "source_search_keys)",
         false, true},
        // Folder keys written as another program would, with the values of
        // their sources; below, dropped with what they depend on.
        {"folder keys added",
         "INSERT INTO source_title_order (key_kind, search_key, exact_group, exact_rank, "
         "project, source_id) SELECT 1, 'added', CASE WHEN asset_role IN (5,6,7) THEN 0 ELSE 1 "
         "END, CASE asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 "
         "THEN 4 ELSE 5 END, project, id FROM sources",
         false, true},
        {"a source after its keys",
         "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = " + someSource +
             "; UPDATE copy SET id = '0000000000000abd', path = path || '.later'; "
             "INSERT INTO sources SELECT * FROM copy",
         false},
        {"role changed under the keys", "UPDATE sources SET asset_role = (asset_role + 4) % 9", false, true},
        {"role of another type under the keys",
         "UPDATE sources SET asset_role = 'y' WHERE id = (SELECT min(f.source_id) FROM source_title_order f JOIN "
         "sources s ON s.id = f.source_id WHERE f.key_kind = 1 AND s.asset_role BETWEEN 0 AND 7)",
         false, true},
        {"source with folder keys renamed", "UPDATE sources SET name = 'renamed.wav' WHERE id = " + folderSource, false,
         true},
        {"source with folder keys replaced",
         "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = " + folderSource +
             "; UPDATE copy SET name = 'replaced.wav'; REPLACE INTO sources SELECT * FROM copy",
         false, true},
        {"source with folder keys deleted", "DELETE FROM sources WHERE id = " + folderSource, false, true},
    };
    for (const Write& write : writes) {
        const std::string before = shellRows(database, storedRows);
        const std::string titlesBefore = shellRows(database, storedTitleRows);
        expectInStep(database, write.sql, write.label);
        if (write.changesRows) {
            EXPECT_NE(shellRows(database, storedRows), before) << write.label << " changed nothing";
        }
        if (write.changesTitles) {
            EXPECT_NE(shellRows(database, storedTitleRows), titlesBefore) << write.label << " changed no title row";
        }
    }

    // The run over what the statements left.
    again = indexWith(database, root, tarq::ProvenancePolicy::All);
    EXPECT_EQ(again.failed, 0u) << again.error;
    expectInStep(database, "", "index after the statements");
}

// A REPLACE that removes another source (its path taken) without delete
// triggers leaves the rows of that source's records, with foreign keys off;
// search joins every record to its source again, so they list nothing.
TEST(SearchOrder, RowsOfASourceAReplaceRemovedListNothing) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seeder(database);
        for (int n = 0; n < 2; ++n) {
            SourceRow s;
            s.id = idOf(n);
            s.path = "/library/Project/take " + std::to_string(n) + ".wav";
            seeder.source(s);
            seeder.inventory(s.path, 0);
            seeder.record({idOf(100 + n), s.id, "take", 0, 0, 44100, 0, 1.0, "warm take"});
        }
    }
    tarq::SampleLibrary library(database.string());
    ASSERT_EQ(library.search("warm", 10, std::nullopt, false, false).size(), 2u);
    shellRows(database, "CREATE TEMP TABLE copy AS SELECT * FROM sources WHERE id = '" + idOf(1) +
                            "'; UPDATE copy SET id = '" + idOf(7) +
                            "', path = '/library/Project/take 0.wav'; "
                            "INSERT OR REPLACE INTO sources SELECT * FROM copy");
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM record_search_order"), "2");
    const auto found = library.search("warm", 10, std::nullopt, false, false);
    ASSERT_EQ(found.size(), 1u) << library.lastError();
    EXPECT_EQ(found[0].id, idOf(101));
}

// A record without an id (written by another program) has no row to be read
// in order by: search reads without the rows while one exists.
TEST(SearchOrder, ARecordWithoutAnIdIsFoundAsBefore) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seeder(database);
        SourceRow s;
        s.id = idOf(1);
        s.path = "/library/Project/take.wav";
        seeder.source(s);
        seeder.inventory(s.path, 0);
        seeder.record({idOf(100), s.id, "b take", 0, 0, 44100, 0, 1.0, "warm take"});
    }
    shellRows(database, "INSERT INTO records (id, source_id, display_name, kind, start_frame, end_frame, bars, "
                        "duration, search_text) VALUES (NULL, '" +
                            idOf(1) + "', 'a take', 0, 0, 10, 0, 0.1, 'warm')");
    tarq::SampleLibrary library(database.string());
    const auto found = library.search("warm", 10, std::nullopt, false, false);
    ASSERT_EQ(found.size(), 2u) << library.lastError();
    EXPECT_EQ(found[0].displayName, "a take");
    EXPECT_EQ(found[0].id, "");
    EXPECT_EQ(found[1].id, idOf(100));
}

// A file from before the rows gets them at its first open that can write;
// one opened while another process holds the write lock opens as before and
// is searched without them.
TEST(SearchOrder, AFileWithoutTheRowsGetsThemAtAWritableOpen) {
    SessionTempDir dir;
    const fs::path root = dir.path / "Music";
    const fs::path database = dir.path / "catalogue.sqlite";
    writeTone(root / "Night Drive" / "Audio Files" / "bass take.wav", 0.5, 110);
    writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
    ASSERT_EQ(indexWith(database, root).indexed, 2u);
    const char* dropped = "DROP TABLE record_search_order; DROP TRIGGER records_search_order_insert; "
                          "DROP TRIGGER records_search_order_update; DROP TRIGGER records_search_order_delete; "
                          "DROP TRIGGER sources_search_order_insert; DROP TRIGGER sources_search_order_update; "
                          "DROP TRIGGER sources_search_order_delete;";
    struct Layout {
        const char* sql;
        const char* left; // objects of record_search_order it leaves
    };
    const Layout layouts[] = {
        {dropped, "0"},
        {"DROP TRIGGER sources_search_order_update; UPDATE sources SET project = 'Renamed'", "8"},
        // The title rows' table alone, with its triggers left to fail.
        {"DROP TABLE source_title_order", "9"},
        // Again, with sources to key at the open.
        {"UPDATE sources SET name = name; DROP TABLE source_title_order", "9"},
        {"DROP TRIGGER sources_title_order_role; UPDATE sources SET asset_role = (asset_role + 4) % 9", "9"},
    };
    const auto ids = [](const std::vector<tarq::LibraryRecord>& found) {
        std::vector<std::string> list;
        for (const tarq::LibraryRecord& record : found) list.push_back(record.id);
        return list;
    };
    for (const auto& [layout, left] : layouts) {
        executeSql(database, layout);
        // The folder above both projects: a title search by folder, answered
        // whether or not the rows that hold the folder keys are there.
        std::vector<std::string> byFolder;
        {
            const PythonHolder lock("import sqlite3, sys\n"
                                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                    "db.execute('BEGIN IMMEDIATE')\n"
                                    "print('locked', flush=True)\n"
                                    "sys.stdin.read()\n",
                                    database);
            tarq::SampleLibrary locked(database.string());
            ASSERT_TRUE(locked.valid()) << locked.lastError();
            const auto found = locked.search("night", 10, std::nullopt, false, false);
            EXPECT_EQ(found.size(), 2u) << locked.lastError();
            byFolder = ids(locked.search("music", 10, std::nullopt, false, false));
        }
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%search_order%'"), left);
        tarq::SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%search_order%'"), "9");
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%title_order%'"), "7");
        expectInStep(database, "", layout);
        EXPECT_NE(scalar(database, "SELECT count(*) FROM source_title_order"), "0");
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0") << layout;
        EXPECT_EQ(library.search("night", 10, std::nullopt, false, false).size(), 2u);
        EXPECT_EQ(byFolder.size(), 2u) << layout;
        EXPECT_EQ(ids(library.search("music", 10, std::nullopt, false, false)), byFolder) << layout;
    }
}

} // namespace

} // namespace tarq::test
