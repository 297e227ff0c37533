// The search keys kept beside each source: an index run writes exactly the
// keys that working every source out afresh gives, keeps them in step as
// files change, and a source another program changes is answered by its new
// name.

#include "IndexRunSupport.h"
#include "SearchTestSupport.h"

#include <gtest/gtest.h>

namespace {

using index_test::indexWith;
using index_test::writeTone;
using search_test::TempDir;
using test_support::scalar;
namespace fs = std::filesystem;

const std::string keyDump = "SELECT source_id, title_key, project_key FROM source_search_keys ORDER BY 1;"
                            "SELECT folder_key, source_id FROM source_folder_keys ORDER BY 2, 1;";

std::string dump(const fs::path& database) {
    return test_support::shell("sqlite3 -batch " + test_support::quoted(database.string()) + " " +
                               test_support::quoted(keyDump));
}

// Drops the keys as a file from before them would lack them; the next open
// works every source out again.
std::string rebuiltDump(const fs::path& database) {
    test_support::executeSql(database, "DROP TRIGGER sources_search_keys_insert; DROP TRIGGER sources_search_keys_update;"
                                       "DROP TRIGGER sources_search_keys_delete; DROP TABLE source_search_keys;"
                                       "DROP TABLE source_folder_keys; DROP TABLE source_search_pending;");
    tarq::SampleLibrary library(database.string());
    EXPECT_TRUE(library.valid()) << library.lastError();
    return dump(database);
}

TEST(SearchKeys, AnIndexRunWritesTheKeysThatWorkingEverySourceOutGives) {
    TempDir dir;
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
    TempDir dir;
    const fs::path root = dir.path / "Music";
    const fs::path database = dir.path / "catalogue.sqlite";
    writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 0.5, 300);
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    tarq::SampleLibrary library(database.string());
    ASSERT_EQ(library.search("drums stem", 10, std::nullopt, false, false).size(), 1u);

    // Under the open handle, as an older build or a script would.
    test_support::executeSql(database, "UPDATE sources SET name = 'Midnight Rain.wav'");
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
    test_support::executeSql(database, "PRAGMA foreign_keys=OFF; DELETE FROM sources");
    EXPECT_EQ(scalar(database, "SELECT (SELECT count(*) FROM source_search_keys) + "
                               "(SELECT count(*) FROM source_folder_keys) + "
                               "(SELECT count(*) FROM source_search_pending)"),
              "0");
}

// A title that names more sources than SQLite takes parameters: the
// statement fails to prepare with SQLite's own words, as it always did, and
// the search returns nothing.
TEST(SearchKeysSlow, ATitleOfMoreSourcesThanSQLiteTakesFailsWithItsMessage) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    int sources = 0; // with the limit's own parameter, one more than SQLite takes
    {
        search_test::Seeder seeder(database);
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
