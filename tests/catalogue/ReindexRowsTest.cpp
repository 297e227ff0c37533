// A re-index that reuses unchanged files leaves every row of every table as
// a fresh index of the same tree writes it, and as the previous run left it.
// The catalogue is dumped by Python, table by table, every column quoted and
// the rows sorted, so that nothing the tool reads back can hide a difference.

#include "IndexRunSupport.h"
#include "IndexSources.h"
#include "platform/files/FileIdentity.h"
#include "platform/store/Sqlite.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace tarq::test {
namespace {

using tarq::IndexSummary;
using tarq::ProvenancePolicy;

// Every table's rows, columns by name so that a migrated file (its added
// columns last) dumps like a fresh one.
constexpr const char* dumpScript = R"(import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
only = sys.argv[2:]
for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"):
    if only and table not in only:
        continue
    columns = sorted(row[1] for row in db.execute('PRAGMA table_info("%s")' % table))
    print('table', table, ' '.join(columns))
    select = " || '|' || ".join('quote("%s")' % c for c in columns)
    for (row,) in db.execute('SELECT %s FROM "%s" ORDER BY 1' % (select, table)):
        print(row)
)";

// Every table, or only those named.
std::string dump(const fs::path& database, std::vector<std::string> tables = {}) {
    tables.insert(tables.begin(), database.string());
    return python(dumpScript, tables);
}

const std::vector<std::string> sourceTables = {"provenance_inventory", "record_kind_overrides", "records", "sources"};

class ReindexRows : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "db" / "catalogue.db";
    fs::path fresh = dir.path / "db" / "fresh.db";
    fs::path root = dir.path / "music";

    // Originals in folders whose names sort differently by bytes and by
    // component, a file for review, an imported one, a link to a folder and
    // a Live Set that gives one file a context.
    void writeTree() {
        writeTone(root / "Recordings" / "a" / "take one.wav", 1.0, 220.0);
        writeTone(root / "Recordings" / "a-b" / "take two.wav", 1.5, 330.0, 2);
        writeTone(root / "Recordings" / "a.b" / "Take.WAV", 1.0, 260.0);
        writeTone(root / "Recordings" / "Kick 120 bpm" / "kick.wav", 1.0, 80.0);
        writeTone(root / "Desktop" / "idea.wav", 1.0, 440.0);
        writeTone(root / "Samples" / "Imported" / "bought.wav", 1.0, 550.0);
        fs::create_directory_symlink(root / "Recordings" / "a", root / "Recordings" / "link");
        writeGzip(root / "Recordings" / "Song.als", liveSetXml({{"Bass", {{"Groove", "a/take one.wav", ""}}}}, "96"));
    }

    IndexSummary index(const fs::path& db, const fs::path& from, ProvenancePolicy policy) {
        return indexWith(db, from, policy);
    }
};

TEST_F(ReindexRows, AnUnchangedTreeLeavesEveryRowAsItWas) {
    writeTree();
    for (const ProvenancePolicy policy : {ProvenancePolicy::OriginalOnly, ProvenancePolicy::OriginalAndReview}) {
        SCOPED_TRACE(static_cast<int>(policy));
        fs::remove(database);
        fs::remove(database.string() + "-wal");
        fs::remove(database.string() + "-shm");
        const IndexSummary first = index(database, root, policy);
        ASSERT_EQ(first.failed, 0u) << first.error;
        const std::string before = dump(database);
        const IndexSummary again = index(database, root, policy);
        EXPECT_EQ(again.indexed, 0u);
        EXPECT_EQ(again.unchanged, first.indexed);
        EXPECT_EQ(dump(database), before);
    }
}

TEST_F(ReindexRows, ChangedAddedAndRemovedFilesGiveTheRowsOfAFreshIndex) {
    writeTree();
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalAndReview).failed, 0u);
    touchLater(root / "Recordings" / "a-b" / "take two.wav", 5);
    writeTone(root / "Recordings" / "a.b" / "Take.WAV", 1.0, 270.0);
    fs::remove(root / "Desktop" / "idea.wav");
    writeTone(root / "Recordings" / "new" / "added.wav", 1.0, 300.0);
    const IndexSummary again = index(database, root, ProvenancePolicy::OriginalAndReview);
    EXPECT_EQ(again.indexed, 3u);
    EXPECT_EQ(again.unchanged, 2u);
    EXPECT_EQ(again.removed, 1u);
    ASSERT_EQ(index(fresh, root, ProvenancePolicy::OriginalAndReview).failed, 0u);
    EXPECT_EQ(dump(database), dump(fresh));
}

// Rows a run left half-way (a reused file whose inventory row says not
// indexed, as after a crash between its two writes) and rows written from
// another root are brought to what the run writes for them; the sources keep
// the root they were written from.
TEST_F(ReindexRows, AReusedFileTakesTheInventoryValuesOfThisRun) {
    writeTree();
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    const std::string complete = dump(database);
    const std::string completeSources = dump(database, sourceTables);
    const std::string take = (root / "Recordings" / "a" / "take one.wav").string();
    sqliteShell(database, "UPDATE provenance_inventory SET indexed = 0, size_bytes = 1, confidence = 0.5, "
                          "reason = 'old', provenance = 1 WHERE path = '" +
                              take + "'");
    ASSERT_NE(dump(database), complete);
    const IndexSummary again = index(database, root, ProvenancePolicy::OriginalOnly);
    EXPECT_EQ(again.indexed, 0u);
    EXPECT_EQ(dump(database), complete);

    // From the inner folder the inventory rows follow that root, the sources
    // keep theirs.
    const fs::path inner = root / "Recordings";
    const IndexSummary fromInner = index(database, inner, ProvenancePolicy::OriginalOnly);
    EXPECT_EQ(fromInner.indexed, 0u);
    EXPECT_EQ(fromInner.unchanged, 4u);
    fs::copy_file(database, fresh);
    if (fs::exists(database.string() + "-wal")) fs::copy_file(database.string() + "-wal", fresh.string() + "-wal");
    sqliteShell(fresh, "UPDATE provenance_inventory SET root_path = '" + root.string() + "' WHERE root_path = '" +
                           inner.string() + "'");
    EXPECT_EQ(dump(fresh, sourceTables), completeSources);
    EXPECT_EQ(
        sqliteShell(database, "SELECT count(*) FROM provenance_inventory WHERE root_path = '" + inner.string() + "'"),
        "4");
}

// The reuse test compares the stored inventory values in SQL, so a value of
// another storage class with the same bytes is not the same value: the run
// rewrites the row. The sources values are read as numbers and texts, so a
// number stored as its text in a blob still matches and the row is kept.
TEST_F(ReindexRows, StoredValuesOfAnotherStorageClassCompareAsInSql) {
    writeTree();
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    const std::string complete = dump(database);
    std::vector<std::string> reused;
    std::istringstream paths(sqliteShell(database, "SELECT path FROM provenance_inventory WHERE indexed = 1"));
    for (std::string path; std::getline(paths, path);)
        if (!path.empty()) reused.push_back("'" + path + "'");
    ASSERT_EQ(reused.size(), 4u);
    const auto asBlob = [](const std::string& column) {
        return column + " = CAST(CAST(" + column + " AS TEXT) AS BLOB)";
    };
    // One change per reused file and run.
    const std::vector<std::vector<std::string>> rounds = {
        {asBlob("root_path"), asBlob("provenance"), asBlob("confidence"), asBlob("reason")},
        {asBlob("size_bytes"), asBlob("modified"), asBlob("indexed"), "confidence = 'high'"},
    };
    for (const std::vector<std::string>& changes : rounds) {
        SCOPED_TRACE(changes.front());
        for (std::size_t i = 0; i < changes.size(); ++i)
            sqliteShell(database, "UPDATE provenance_inventory SET " + changes[i] + " WHERE path = " + reused[i]);
        ASSERT_NE(dump(database), complete);
        const IndexSummary again = index(database, root, ProvenancePolicy::OriginalOnly);
        EXPECT_EQ(again.indexed, 0u);
        EXPECT_EQ(again.unchanged, 4u);
        EXPECT_EQ(again.failed, 0u) << again.error;
        EXPECT_EQ(dump(database), complete);
    }

    sqliteShell(database,
                "UPDATE sources SET " + asBlob("device") + ", " + asBlob("inode") + " WHERE path = " + reused[1]);
    const std::string kept = dump(database);
    const IndexSummary again = index(database, root, ProvenancePolicy::OriginalOnly);
    EXPECT_EQ(again.indexed, 0u);
    EXPECT_EQ(again.unchanged, 4u);
    EXPECT_EQ(dump(database), kept);
}

// The rows read ahead answer for the run's files while only this connection
// writes (it writes only the file at hand, so a stale answer for another
// file shows they were kept); once another connection writes, every file asks
// the catalogue again.
TEST_F(ReindexRows, RowsReadAheadAreLetGoOnceAnotherConnectionWrites) {
    writeTree();
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    std::vector<std::string> paths;
    std::vector<std::string> signatures;
    {
        std::istringstream rows(sqliteShell(database, "SELECT path || '|' || context_signature FROM sources "
                                                      "ORDER BY path"));
        for (std::string row; std::getline(rows, row);) {
            if (row.empty()) continue;
            paths.push_back(row.substr(0, row.find('|')));
            signatures.push_back(row.substr(row.find('|') + 1));
        }
    }
    ASSERT_EQ(paths.size(), 4u);
    // A file below the root without a row.
    paths.push_back((root / "Recordings" / "missing.wav").string());
    signatures.emplace_back();
    std::vector<const std::string*> pathOf;
    std::vector<const std::string*> signatureOf;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        pathOf.push_back(&paths[i]);
        signatureOf.push_back(&signatures[i]);
    }

    const std::string rootText = root.string();
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.isOpen());
    tarq::catalogue::IndexSourceStatements statements(db.get());
    const auto reuse = [&](std::size_t i) {
        struct stat status {};
        tarq::catalogue::StoredFileIdentity identity;
        if (::lstat(paths[i].c_str(), &status) == 0) {
            identity.sizeBytes = status.st_size;
            identity.modified = tarq::platform::modificationTimeNs(status);
            identity.changedNs = tarq::platform::changeTimeNs(status);
            identity.device = tarq::platform::storedDevice(status);
            identity.inode = tarq::platform::storedInode(status);
        }
        const auto answer =
            statements.reuse(i, paths[i], rootText, tarq::classifyProvenance(paths[i]), identity, signatures[i]);
        return std::pair(answer.reusable, answer.provenanceCurrent);
    };
    const std::pair current(true, true);
    const std::pair absent(false, false);

    db.exec("BEGIN");
    statements.readAhead(rootText, pathOf, signatureOf);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(reuse(i), current) << paths[i];
    EXPECT_EQ(reuse(4), absent);
    db.exec("COMMIT");

    const std::string notIndexed = "UPDATE provenance_inventory SET indexed = 0 WHERE path = ";
    db.exec((notIndexed + "'" + paths[3] + "'").c_str());
    db.exec("BEGIN");
    statements.keepReadAheadIfUnchanged();
    EXPECT_EQ(reuse(3), current);
    db.exec("COMMIT");

    sqliteShell(database, notIndexed + "'" + paths[2] + "'");
    db.exec("BEGIN");
    statements.keepReadAheadIfUnchanged();
    EXPECT_EQ(reuse(0), current);
    EXPECT_EQ(reuse(2), std::pair(true, false));
    EXPECT_EQ(reuse(3), std::pair(true, false));
    EXPECT_EQ(reuse(4), absent);
    db.exec("COMMIT");
}

// A row of the root whose path lies outside the root's folder is stale like
// any other row whose file the run did not find.
TEST_F(ReindexRows, ARowOfTheRootOutsideItsFolderIsRemovedAsStale) {
    writeTree();
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    const std::string take = (root / "Recordings" / "a-b" / "take two.wav").string();
    sqliteShell(database, "UPDATE sources SET id = 'ffffffffffffffff', path = '/elsewhere/take two.wav' "
                          "WHERE path = '" +
                              take + "'");
    const IndexSummary again = index(database, root, ProvenancePolicy::OriginalOnly);
    EXPECT_EQ(again.indexed, 1u);
    EXPECT_EQ(again.unchanged, 3u);
    EXPECT_EQ(again.removed, 1u);
    EXPECT_EQ(again.failed, 0u) << again.error;
    ASSERT_EQ(index(fresh, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    EXPECT_EQ(dump(database), dump(fresh));
}

// Reused files give their descriptors back in batches; whatever the run
// meets, none is left open once it returns, and the handle indexes on.
TEST_F(ReindexRows, NoDescriptorOutlivesARun) {
    for (int i = 0; i < 70; ++i)
        writeTone(root / "Recordings" / ("take " + std::to_string(i) + ".wav"), 0.05, 200.0 + i);
    writeFile(root / "Recordings" / "take 40 broken.wav", "RIFF not audio");
    tarq::SampleLibrary library(database.string());
    ASSERT_EQ(library.indexDirectory(root.string(), {}).indexed, 70u);
    const std::size_t before = openDescriptorCount();
    for (int run = 0; run < 2; ++run) {
        const IndexSummary again = library.indexDirectory(root.string(), {});
        EXPECT_EQ(again.unchanged, 70u);
        EXPECT_EQ(again.failed, 1u);
        EXPECT_EQ(openDescriptorCount(), before) << run;
    }
    // A run stopped by a failure of its own (the root is gone) closes too.
    fs::remove_all(root);
    EXPECT_EQ(library.indexDirectory(root.string(), {}).failed, 1u);
    EXPECT_EQ(openDescriptorCount(), before);
}

// Unchanged files share their reads; a file that fails or that the policy
// leaves out between them is written as before, and the handle is left with
// no transaction open: it indexes again, and the rows are a fresh index's.
TEST_F(ReindexRows, FailingAndExcludedFilesBetweenUnchangedOnesAreWrittenAsBefore) {
    writeTree();
    writeFile(root / "Recordings" / "a" / "broken.wav", "RIFF not audio");
    writeFile(root / "Recordings" / "a-b" / "bad.wav", "RIFF not audio either");
    tarq::SampleLibrary library(database.string());
    const IndexSummary first = library.indexDirectory(root.string(), {});
    ASSERT_EQ(first.failed, 2u) << first.error;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const IndexSummary again = library.indexDirectory(root.string(), {});
        EXPECT_EQ(again.failed, 2u);
        EXPECT_EQ(again.indexed, 0u);
        EXPECT_EQ(again.unchanged, first.indexed);
        EXPECT_EQ(again.removed, first.removed);
        EXPECT_EQ(again.error.find("could not quarantine"), std::string::npos) << again.error;
    }
    ASSERT_EQ(index(fresh, root, ProvenancePolicy::OriginalOnly).failed, 2u);
    EXPECT_EQ(dump(database), dump(fresh));
}

// A re-index killed part-way, wherever it stops, leaves a catalogue that the
// next run completes with the rows of a fresh index. The kill comes once the
// run has rewritten a few sources; a run that ends first is simply complete.
TEST_F(ReindexRows, ARunKilledPartWayIsCompletedByTheNextRun) {
    for (int i = 0; i < 12; ++i)
        writeTone(root / "Recordings" / ("take " + std::string(1, static_cast<char>('a' + i)) + ".wav"), 1.0,
                  200.0 + 20.0 * i);
    ASSERT_EQ(index(database, root, ProvenancePolicy::OriginalOnly).failed, 0u);
    for (const int killAfter : {0, 3}) {
        SCOPED_TRACE(killAfter);
        for (int i = 0; i < 12; i += 2)
            touchLater(root / "Recordings" / ("take " + std::string(1, static_cast<char>('a' + i)) + ".wav"), 7);
        const std::string before = sqliteShell(database, "SELECT group_concat(modified) FROM sources");
        RunningChild child([&](int) {
            indexWith(database, root, ProvenancePolicy::OriginalOnly);
            return 0;
        });
        ASSERT_GT(child.pid(), 0);
        for (;;) {
            if (child.finished()) break;
            // The child holds the write lock now and then; a busy read only
            // means "look again".
            std::string changed;
            try {
                changed = scalar(database, "SELECT count(*) FROM sources WHERE instr('," + before +
                                               ",', ',' || modified || ',') = 0");
            } catch (const std::exception&) {
            }
            if (!changed.empty() && std::stoi(changed) >= killAfter) {
                child.kill(SIGKILL);
                child.wait();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const IndexSummary next = index(database, root, ProvenancePolicy::OriginalOnly);
        EXPECT_EQ(next.failed, 0u) << next.error;
        EXPECT_EQ(next.found, 12u);
        fs::remove(fresh);
        fs::remove(fresh.string() + "-wal");
        fs::remove(fresh.string() + "-shm");
        ASSERT_EQ(index(fresh, root, ProvenancePolicy::OriginalOnly).failed, 0u);
        EXPECT_EQ(dump(database, sourceTables), dump(fresh, sourceTables));
    }
}

} // namespace
} // namespace tarq::test
