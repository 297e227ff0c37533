// The search keys kept beside each source: an index run writes exactly the
// keys that working every source out afresh gives, keeps them in step as
// files change, and a source another program changes is answered by its new
// name.

#include "IndexRunSupport.h"
#include "SearchTestSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

namespace fs = std::filesystem;

const std::string keyDump = "SELECT source_id, title_key, project_key FROM source_search_keys ORDER BY 1;"
                            "SELECT search_key, source_id FROM source_title_order WHERE key_kind = 1 ORDER BY 2, 1;";

std::string dump(const fs::path& database) {
    return shell("sqlite3 -batch " + quoted(database.string()) + " " + quoted(keyDump));
}

// Drops the keys as a file from before them would lack them; the next open
// works every source out again.
std::string rebuiltDump(const fs::path& database) {
    executeSql(database, "DROP TRIGGER sources_search_keys_insert; DROP TRIGGER sources_search_keys_update;"
                         "DROP TRIGGER sources_search_keys_delete; DROP TABLE source_search_keys;"
                         "DROP TABLE source_search_pending;");
    tarq::SampleLibrary library(database.string());
    EXPECT_TRUE(library.valid()) << library.lastError();
    return dump(database);
}

TEST(SearchKeys, AnIndexRunWritesTheKeysThatWorkingEverySourceOutGives) {
    SessionTempDir dir;
    const fs::path root = dir.path / "Music";
    const fs::path database = dir.path / "catalogue.sqlite";
    writeTone(root / "Album" / "Song One" / "Song One Project" / "Audio Files" / "01 vocal take.wav", 0.5, 500);
    writeTone(root / "Album" / "Song One" / "Song One Project" / "Audio Files" / "bass take.wav", 0.5, 110);
    writeTone(root / "Night Drive" / "Bounces" / "Night Drive full mix.wav", 0.5, 400);
    writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
    ASSERT_EQ(indexWith(database, root, tarq::ProvenancePolicy::All).indexed, 4u);
    // No open came between the run and this read: the run wrote the keys.
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    const std::string written = dump(database);
    EXPECT_NE(written.find("|vocal take|song one\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nalbum|"), std::string::npos) << written;
    EXPECT_EQ(written, rebuiltDump(database));

    // Renamed, removed and added files, then the run again.
    fs::rename(root / "Night Drive" / "Stems" / "drums stem.wav", root / "Night Drive" / "Stems" / "perc stem.wav");
    fs::remove(root / "Album" / "Song One" / "Song One Project" / "Audio Files" / "bass take.wav");
    writeTone(root / "Album" / "Song Two" / "Song Two Project" / "guitar take.wav", 0.5, 220);
    const tarq::IndexSummary again = indexWith(database, root, tarq::ProvenancePolicy::All);
    EXPECT_EQ(again.failed, 0u) << again.error;
    EXPECT_EQ(again.removed, 2u);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    const std::string rewritten = dump(database);
    EXPECT_EQ(rewritten.find("drums stem"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("bass take"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("|perc stem|night drive\n"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten, rebuiltDump(database));
}

TEST(SearchKeys, ASourceRenamedByAnotherProgramIsFoundByItsNewName) {
    SessionTempDir dir;
    const fs::path root = dir.path / "Music";
    const fs::path database = dir.path / "catalogue.sqlite";
    writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    tarq::SampleLibrary library(database.string());
    ASSERT_EQ(library.search("drums stem", 10, std::nullopt, false, false).size(), 1u);

    // Under the open handle, as an older build or a script would.
    executeSql(database, "UPDATE sources SET name = 'Midnight Rain.wav'");
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "1");
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_keys"), "0");
    const auto renamed = library.search("midnight rain", 10, std::nullopt, false, false);
    ASSERT_EQ(renamed.size(), 1u) << library.lastError();
    EXPECT_EQ(renamed[0].matchReason, "Exact song/title context \xC2\xB7 Stem");
    // The old name is no title any more: only the instrument words find it.
    for (const tarq::LibraryRecord& r : library.search("\"drums stem\"", 10, std::nullopt, false, false))
        EXPECT_EQ(r.matchReason.find("Exact song/title"), std::string::npos) << r.matchReason;

    // The next open keys it.
    tarq::SampleLibrary reopened(database.string());
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM source_search_pending"), "0");
    EXPECT_EQ(scalar(database, "SELECT title_key FROM source_search_keys"), "midnight rain");
    EXPECT_EQ(reopened.search("midnight rain", 10, std::nullopt, false, false).size(), 1u);

    // A deleted source takes its keys with it, foreign keys on or off.
    executeSql(database, "PRAGMA foreign_keys=OFF; DELETE FROM sources");
    EXPECT_EQ(scalar(database, "SELECT (SELECT count(*) FROM source_search_keys) + "
                               "(SELECT count(*) FROM source_title_order) + "
                               "(SELECT count(*) FROM source_search_pending)"),
              "0");
}

// The objects of the layout before the folder keys became rows of
// source_title_order, with the DDL that layout had: the folder key table with
// its index and triggers, the key triggers writing into it, the pending marks
// with rowids, and three indexes no statement read.
constexpr const char* previousLayout =
    "DROP TRIGGER sources_search_keys_insert; DROP TRIGGER sources_search_keys_update; "
    "DROP TRIGGER sources_search_keys_delete;"
    "CREATE TABLE source_folder_keys (folder_key TEXT NOT NULL, source_id TEXT NOT NULL, "
    "PRIMARY KEY (folder_key, source_id)) WITHOUT ROWID;"
    "INSERT INTO source_folder_keys SELECT search_key, source_id FROM source_title_order WHERE key_kind = 1;"
    "CREATE INDEX source_folder_keys_source_idx ON source_folder_keys(source_id);"
    "CREATE TEMP TABLE marks AS SELECT source_id FROM source_search_pending; DROP TABLE source_search_pending;"
    "CREATE TABLE source_search_pending (source_id TEXT PRIMARY KEY);"
    "INSERT INTO source_search_pending SELECT source_id FROM temp.marks;"
    "CREATE TRIGGER sources_search_keys_insert AFTER INSERT ON sources BEGIN "
    "DELETE FROM source_search_keys WHERE source_id = NEW.id; "
    "DELETE FROM source_folder_keys WHERE source_id = NEW.id; "
    "INSERT OR IGNORE INTO source_search_pending (source_id) VALUES (NEW.id); END;"
    "CREATE TRIGGER sources_search_keys_update AFTER UPDATE OF id, name, path, project ON sources BEGIN "
    "DELETE FROM source_search_keys WHERE source_id IN (OLD.id, NEW.id); "
    "DELETE FROM source_folder_keys WHERE source_id IN (OLD.id, NEW.id); "
    "DELETE FROM source_search_pending WHERE source_id = OLD.id; "
    "INSERT OR IGNORE INTO source_search_pending (source_id) VALUES (NEW.id); END;"
    "CREATE TRIGGER sources_search_keys_delete AFTER DELETE ON sources BEGIN "
    "DELETE FROM source_search_keys WHERE source_id = OLD.id; "
    "DELETE FROM source_folder_keys WHERE source_id = OLD.id; "
    "DELETE FROM source_search_pending WHERE source_id = OLD.id; END;"
    "CREATE TRIGGER source_folder_keys_title_order_insert AFTER INSERT ON source_folder_keys BEGIN "
    "DELETE FROM source_title_order WHERE source_id = NEW.source_id AND +key_kind = 1 AND +search_key = "
    "NEW.folder_key; INSERT INTO source_title_order (key_kind, search_key, exact_group, exact_rank, project, "
    "source_id) SELECT 1, NEW.folder_key, CASE WHEN (s.asset_role=5 OR s.asset_role=6 OR s.asset_role=7) THEN 0 "
    "ELSE 1 END, CASE s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 "
    "END, s.project, NEW.source_id FROM sources s WHERE s.id = NEW.source_id; END;"
    "CREATE TRIGGER source_folder_keys_title_order_update AFTER UPDATE ON source_folder_keys BEGIN "
    "DELETE FROM source_title_order WHERE +key_kind = 1 AND ((source_id = OLD.source_id AND +search_key = "
    "OLD.folder_key) OR (source_id = NEW.source_id AND +search_key = NEW.folder_key)); INSERT INTO "
    "source_title_order (key_kind, search_key, exact_group, exact_rank, project, source_id) SELECT 1, "
    "NEW.folder_key, CASE WHEN (s.asset_role=5 OR s.asset_role=6 OR s.asset_role=7) THEN 0 ELSE 1 END, CASE "
    "s.asset_role WHEN 1 THEN 0 WHEN 0 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 ELSE 5 END, s.project, "
    "NEW.source_id FROM sources s WHERE s.id = NEW.source_id; END;"
    "CREATE TRIGGER source_folder_keys_title_order_delete AFTER DELETE ON source_folder_keys BEGIN "
    "DELETE FROM source_title_order WHERE source_id = OLD.source_id AND +key_kind = 1 AND +search_key = "
    "OLD.folder_key; END;"
    "CREATE INDEX records_source_idx ON records(source_id);"
    "CREATE INDEX sources_asset_role_idx ON sources(asset_role);"
    "CREATE INDEX sources_instrument_class_idx ON sources(instrument_class);";

std::string objects(const fs::path& database) {
    return scalar(database, "SELECT group_concat(type || ' ' || name || ' ' || tbl_name, ', ') FROM (SELECT * FROM "
                            "sqlite_master ORDER BY type, name)");
}

// What a user sees of a catalogue: the results, in order, of a title, a
// folder, a project, an instrument and a plain-text search, and the rows of
// the keys.
std::string answers(const fs::path& database) {
    tarq::SampleLibrary library(database.string());
    EXPECT_TRUE(library.valid()) << library.lastError();
    std::string out;
    for (const char* query : {"bass take", "music", "night drive", "sunrise", "bass", "take", "\"full mix\""}) {
        out += std::string(query) + ":";
        for (const tarq::LibraryRecord& r : library.search(query, 50, std::nullopt, true, true))
            out += " " + r.id + "|" + r.matchReason;
        out += "\n";
    }
    return out + dump(database) +
           shell("sqlite3 -batch " + quoted(database.string()) + " " +
                 quoted("SELECT * FROM source_title_order ORDER BY 1, 2, 3, 4, 5, 6;"));
}

// A catalogue of the layout before opens with today's: its folder keys
// become title order rows, its pending marks are kept, the indexes nobody
// read go, and it answers as a catalogue made afresh, before and after a
// later run: its folder rows kept while the triggers that kept them were all
// there, worked out anew otherwise.
TEST(SearchKeys, ACatalogueOfThePreviousLayoutOpensAsAFreshOne) {
    // Then with a folder row the triggers of that layout would not have
    // kept: it goes with the rest.
    const char* damages[] = {"", "DROP TRIGGER source_folder_keys_title_order_update; INSERT INTO source_title_order "
                                 "SELECT 1, 'stale', exact_group, exact_rank, project, source_id FROM "
                                 "source_title_order WHERE key_kind = 0;"};
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        SessionTempDir dir;
        const fs::path root = dir.path / "Music";
        const fs::path previous = dir.path / "previous.sqlite";
        const fs::path fresh = dir.path / "fresh.sqlite";
        writeTone(root / "Night Drive" / "Audio Files" / "bass take.wav", 0.5, 110);
        writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
        writeTone(root / "Sunrise" / "Bounces" / "Sunrise full mix.wav", 0.5, 400);
        ASSERT_EQ(indexWith(previous, root, tarq::ProvenancePolicy::All).indexed, 3u);
        ASSERT_EQ(indexWith(fresh, root, tarq::ProvenancePolicy::All).indexed, 3u);
        const std::string freshObjects = objects(fresh);
        executeSql(previous, previousLayout);
        executeSql(previous, damage);
        // A source another program wrote under that layout: pending, its keys
        // gone from the old tables.
        executeSql(previous, "UPDATE sources SET project = project WHERE id = (SELECT min(id) FROM sources)");
        ASSERT_EQ(scalar(previous, "SELECT count(*) FROM source_search_pending"), "1");
        ASSERT_NE(scalar(previous, "SELECT count(*) FROM source_folder_keys"), "0");

        EXPECT_EQ(answers(previous), answers(fresh));
        EXPECT_EQ(objects(previous), freshObjects);
        EXPECT_EQ(scalar(previous, "SELECT count(*) FROM source_search_pending"), "0");

        writeTone(root / "Sunrise" / "Audio Files" / "guitar take.wav", 0.5, 220);
        fs::remove(root / "Night Drive" / "Stems" / "drums stem.wav");
        for (const fs::path& database : {previous, fresh}) {
            const tarq::IndexSummary again = indexWith(database, root, tarq::ProvenancePolicy::All);
            EXPECT_EQ(again.failed, 0u) << again.error;
            EXPECT_EQ(again.indexed, 1u);
        }
        EXPECT_EQ(answers(previous), answers(fresh));
        EXPECT_EQ(objects(previous), freshObjects);
    }
}

// A title that names more sources than SQLite takes parameters: the
// statement fails to prepare with SQLite's own words, as it always did, and
// the search returns nothing.
TEST(SearchKeysSlow, ATitleOfMoreSourcesThanSQLiteTakesFailsWithItsMessage) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    int sources = 0; // with the limit's own parameter, one more than SQLite takes
    {
        Seeder seeder(database);
        seeder.catalogue().exec("BEGIN");
        tarq::platform::Statement insert(
            seeder.catalogue().db(),
            "INSERT INTO sources (id,root_path,path,name,project,instrument,musical_key,bpm,bpm_confidence,"
            "duration,peak_dbfs,rms_dbfs,sample_rate,channels,frame_count,active_start,active_end,size_bytes,"
            "modified,waveform) VALUES (printf('%016x',?1),'/r',printf('/r/%d/Same Title.wav',?1),'Same Title.wav',"
            "'Project','','',0,0,0,0,0,0,1,0,0,0,0,0,x'')");
        sources = sqlite3_limit(seeder.catalogue().db(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        for (int n = 0; n < sources; ++n) {
            insert.bind(1, n).run();
            insert.reset();
        }
        seeder.catalogue().exec("COMMIT");
    }
    tarq::SampleLibrary library(database.string());
    EXPECT_TRUE(library.search("Same Title", 10, std::nullopt, false, false).empty());
    EXPECT_EQ(library.lastError(), "variable number must be between ?1 and ?" + std::to_string(sources));
}

} // namespace

} // namespace tarq::test
