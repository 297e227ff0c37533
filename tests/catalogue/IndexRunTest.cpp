// Index runs over fixture trees: counters, the stored identity of each source
// against Python's os.stat and sha256sum, reuse, policies, options, stale
// rows and failures of the whole run.

#include "IndexRunSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {
namespace {

using tarq::IndexSummary;
using tarq::ProvenancePolicy;

// Builds small audio trees in a temporary folder, indexes them through the library and compares
// both the returned summary and the rows left in the database file with known results. The path is
// the same in nearly every test: files are written, a run fills the catalogue, something is
// changed (a file, the policy, the root), and a second run on the same database shows what was
// kept, redone or removed. The order of runs therefore matters, since later counters depend on the
// rows earlier runs stored. Each test gets its own fixture and so starts without a catalogue.
class IndexRunTest : public ::testing::Test {
protected:
    // Declared before the two paths because their initialisers read dir.path, and members are
    // initialised in declaration order. The database lies beside the music folder, not in it, so a
    // walk of root does not meet it.
    SessionTempDir dir;
    fs::path database = dir.path / "db" / "catalogue.db";
    fs::path root = dir.path / "music";

    // Two originals, one file for review, one imported, and a text file.
    void writeMixedTree() {
        // Duration fixes the frame counts checked later: 1.5 s at 44100 Hz is 66150 frames. The
        // second file is stereo, the others mono.
        writeTone(root / "Recordings" / "take one.wav", 1.5, 220.0);
        writeTone(root / "Recordings" / "take two.wav", 2.0, 330.0, 2);
        writeTone(root / "Desktop" / "idea.wav", 1.0, 440.0);
        writeTone(root / "Samples" / "Imported" / "bought.wav", 1.0, 550.0);
        writeFile(root / "Recordings" / "notes.txt", "not audio");
    }

    // indexWith destroys its library before it returns, so a query made after it reads what the
    // run left in the file, not the state of an open handle.
    std::string rows(const std::string& sql) { return Catalogue(database).rows(sql); }
};

TEST_F(IndexRunTest, AFirstRunCountsEveryClassAndASecondRunReusesEverySource) {
    writeMixedTree();
    const IndexSummary first = indexWith(database, root);
    // found, original, review, imported, indexed, unchanged, removed, failed, records, sessions, ...
    EXPECT_TRUE(
        countersAre(first, {.found = 4, .original = 2, .review = 1, .imported = 1, .indexed = 2, .records = 2}));
    EXPECT_EQ(first.error, "");

    const std::string r = root.string();
    // The expected rows give the stored class numbers: 0 original, 1 review, 2 imported. All four
    // audio files get an inventory row, but the flag in the last column is 1 only for the two that
    // the default policy catalogues.
    EXPECT_EQ(rows("SELECT path, provenance, indexed FROM provenance_inventory ORDER BY path"),
              r + "/Desktop/idea.wav|1|0\n" + r + "/Recordings/take one.wav|0|1\n" + r +
                  "/Recordings/take two.wav|0|1\n" + r + "/Samples/Imported/bought.wav|2|0");
    EXPECT_EQ(rows("SELECT root_path, count(*) FROM sources GROUP BY root_path"), r + "|2");

    // The ids are saved because the second run reports 0 records: that counter covers records
    // written by the run, so only the table can show that the old ones are still there.
    const std::string ids = rows("SELECT id FROM records ORDER BY id");
    const IndexSummary second = indexWith(database, root);
    EXPECT_TRUE(countersAre(second, {.found = 4, .original = 2, .review = 1, .imported = 1, .unchanged = 2}));
    EXPECT_EQ(rows("SELECT id FROM records ORDER BY id"), ids);
    EXPECT_EQ(rows("SELECT count(*) FROM provenance_inventory WHERE indexed = 1"), "2");
}

TEST_F(IndexRunTest, StoredIdentityAgreesWithAnIndependentReader) {
    writeMixedTree();
    ASSERT_EQ(indexWith(database, root).indexed, 2u);

    // id is the FNV-1a of the path with the catalogue's offset basis; device
    // and inode are the 64-bit values seen as signed.
    const std::string script = R"py(
import os, sqlite3, sys
def fnv(text):
    h = 0x14650fb0739d0383
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return '%016x' % h
def signed(v):
    return v - 2**64 if v >= 2**63 else v
db = sqlite3.connect(sys.argv[1])
for row in db.execute('SELECT id, path, size_bytes, modified, device, inode, changed_ns, length(waveform), '
                      'classification_version, channels, frame_count, sample_rate FROM sources ORDER BY path'):
    id, path, size, modified, device, inode, changed, waveform, version, channels, frames, rate = row
    st = os.stat(path)
    print(os.path.basename(path), id == fnv(path), size == st.st_size, modified == st.st_mtime_ns,
          changed == st.st_ctime_ns, device == signed(st.st_dev), inode == signed(st.st_ino),
          waveform, version, channels, frames, rate)
)py";
    // Frames are counted per channel: 2.0 s of stereo gives 88200, not 176400. The waveform takes
    // 1024 bytes for both files although their lengths differ.
    EXPECT_EQ(python(script, {database.string()}), "take one.wav True True True True True True 1024 3 1 66150 44100.0\n"
                                                   "take two.wav True True True True True True 1024 3 2 88200 44100.0");

    for (const char* name : {"take one.wav", "take two.wav"}) {
        const fs::path file = root / "Recordings" / name;
        EXPECT_EQ(rows("SELECT content_digest FROM sources WHERE path = '" + file.string() + "'"), sha256sum(file))
            << name;
    }
}

TEST_F(IndexRunTest, ATouchedFileIsAnalysedAgainAndKeepsItsRecordIds) {
    writeMixedTree();
    ASSERT_EQ(indexWith(database, root).indexed, 2u);
    const fs::path touched = root / "Recordings" / "take one.wav";
    // Serves the plain query and the join alike. The unqualified column name works in the join
    // only while records has no path column of its own.
    const std::string where = " WHERE path = '" + touched.string() + "'";
    const std::string ids = rows("SELECT r.id FROM records r JOIN sources s ON s.id = r.source_id" + where);

    // Only the time moves, the bytes stay. The file must still be analysed again, so its one
    // record is counted as written while its id remains the same.
    touchLater(touched, 5);
    const IndexSummary second = indexWith(database, root);
    EXPECT_EQ(second.indexed, 1u);
    EXPECT_EQ(second.unchanged, 1u);
    EXPECT_EQ(second.records, 1u);
    EXPECT_EQ(rows("SELECT modified FROM sources" + where), std::to_string(pythonMtimeNs(touched)));
    EXPECT_EQ(rows("SELECT r.id FROM records r JOIN sources s ON s.id = r.source_id" + where), ids);
}

TEST_F(IndexRunTest, ThePolicyDecidesWhichClassesAreCatalogued) {
    writeMixedTree();
    // The database is new here, so all three admitted files count as indexed: two originals and
    // the Desktop file.
    const IndexSummary review = indexWith(database, root, ProvenancePolicy::OriginalAndReview);
    EXPECT_EQ(review.indexed, 3u);
    EXPECT_EQ(rows("SELECT count(*) FROM sources WHERE path LIKE '%/Desktop/idea.wav'"), "1");

    // Back to originals only: the Review source goes, its provenance row stays.
    const IndexSummary original = indexWith(database, root, ProvenancePolicy::OriginalOnly);
    EXPECT_EQ(original.removed, 1u);
    EXPECT_EQ(original.unchanged, 2u);
    EXPECT_EQ(rows("SELECT count(*) FROM sources WHERE path LIKE '%/Desktop/idea.wav'"), "0");
    EXPECT_EQ(rows("SELECT provenance, indexed FROM provenance_inventory WHERE path LIKE '%/Desktop/idea.wav'"), "1|0");

    // The two originals are still catalogued and count as unchanged. The Desktop file, dropped by
    // the previous run, and the imported one are indexed now, which makes 2 new and 4 in total.
    const IndexSummary all = indexWith(database, root, ProvenancePolicy::All);
    EXPECT_EQ(all.indexed, 2u);
    EXPECT_EQ(rows("SELECT count(*) FROM sources"), "4");
}

TEST_F(IndexRunTest, APolicyOutsideTheEnumerationFailsTheRunAndRemovesNothing) {
    writeMixedTree();
    ASSERT_EQ(indexWith(database, root).indexed, 2u);
    // The expectation names only failed, so found must be 0 as well: the run is refused before it
    // reports any file.
    const IndexSummary summary = indexWith(database, root, static_cast<ProvenancePolicy>(3));
    EXPECT_TRUE(countersAre(summary, {.failed = 1}));
    EXPECT_EQ(summary.error, "unsupported provenance policy");
    EXPECT_EQ(rows("SELECT count(*) FROM sources"), "2");
    EXPECT_EQ(rows("SELECT count(*) FROM provenance_inventory"), "4");
}

TEST_F(IndexRunTest, LoopOptionsReachTheRecordCutter) {
    // 120 BPM from the name: one bar is 2 s, so 20 s hold two 4-bar loops.
    writeTone(root / "Recordings" / "groove 120bpm.wav", 20.0, 200.0);
    struct Case {
        std::uint32_t loopBars;
        std::uint32_t maximumLoops;
        std::uint64_t records;
    };
    // The whole file is always one record, and loops come on top: 1 + 2 = 3 with room for both, 1
    // + 1 = 2 when capped at one. Zero in either option means no loops, leaving 1.
    for (const Case& c : {Case{4, 512, 3}, Case{4, 1, 2}, Case{0, 512, 1}, Case{4, 0, 1}}) {
        // Each case needs an empty catalogue. With a shared one the file would be unchanged from
        // the second case on and its records would not be counted again.
        SessionTempDir fresh;
        tarq::SampleLibrary library((fresh.path / "c.db").string());
        tarq::IndexOptions options;
        options.loopBars = c.loopBars;
        options.maximumLoopsPerSource = c.maximumLoops;
        const IndexSummary summary = library.indexDirectory(root.string(), options);
        EXPECT_EQ(summary.records, c.records) << c.loopBars << " bars, at most " << c.maximumLoops;
        EXPECT_EQ(summary.error, "");
    }
    // Default options on a database no case above has used. Sixteen bars at 2 s each need 32 s, so
    // only the whole-file record remains.
    EXPECT_EQ(indexWith(database, root).records, 1u) << "16-bar loops do not fit in 20 s";
    EXPECT_EQ(rows("SELECT bpm, bpm_confidence FROM sources"), "120.0|1.0");
}

TEST_F(IndexRunTest, AMissingFileTakesItsRowsWithItOnTheNextRun) {
    writeMixedTree();
    // Both runs use the same policy. A narrower one in the second would also drop the review and
    // imported sources, and removed would no longer count just the deleted file.
    ASSERT_EQ(indexWith(database, root, ProvenancePolicy::All).indexed, 4u);
    const fs::path gone = root / "Recordings" / "take two.wav";
    const std::string id = rows("SELECT id FROM sources WHERE path = '" + gone.string() + "'");
    Catalogue catalogue(database);
    // The override spans the whole file, 2.0 s or 88200 frames. It hangs on the source id, so it
    // has to disappear together with the source.
    catalogue.exec("INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated, "
                   "content_digest) VALUES ('" +
                   id + "', 0, 88200, 2, 1, 'x')");
    // A row of another root is never touched by this root's runs.
    catalogue.exec("INSERT INTO provenance_inventory VALUES ('/elsewhere/a.wav', '/elsewhere', 0, 0.97, 'r', 1, 1, 1)");

    fs::remove(gone);
    const IndexSummary summary = indexWith(database, root, ProvenancePolicy::All);
    EXPECT_EQ(summary.found, 3u);
    // Counts sources, not rows: one missing file adds 1 although its source, record, override and
    // inventory rows all go.
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(summary.unchanged, 3u);
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM sources WHERE id = '" + id + "'"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM records WHERE source_id = '" + id + "'"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM record_kind_overrides"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM provenance_inventory WHERE path = '" + gone.string() + "'"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM provenance_inventory WHERE root_path = '/elsewhere'"), "1");
}

// An override is kept if its frame range matches a record and its digest matches the content. One
// second is 44100 frames, so 0 to 44100 fits; 0 to 100 matches no record, and 5 to 44100 with
// digest 'old' fails on both counts. Each run must really analyse the file again, hence the
// asserted indexed count.
TEST_F(IndexRunTest, OverridesSurviveOnlyWhileTheirFramesAndContentDo) {
    const fs::path file = root / "Recordings" / "take.wav";
    writeTone(file, 1.0, 220.0);
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    Catalogue catalogue(database);
    const std::string id = catalogue.rows("SELECT id FROM sources");
    const std::string digest = catalogue.rows("SELECT content_digest FROM sources");
    // Kept while its frames and content last; wrong frames; another content.
    catalogue.exec("INSERT INTO record_kind_overrides VALUES ('" + id + "', 0, 44100, 2, 1, '" + digest + "'), ('" +
                   id + "', 0, 100, 2, 1, '" + digest + "'), ('" + id + "', 5, 44100, 3, 1, 'old')");

    touchLater(file, 3); // same bytes: the matching override stays
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    EXPECT_EQ(catalogue.rows("SELECT start_frame, end_frame FROM record_kind_overrides"), "0|44100");

    // The length is unchanged, so the file size and the record's range stay the same and only the
    // digest tells the two contents apart.
    writeTone(file, 1.0, 230.0); // new content, same frames: the override no longer applies
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM record_kind_overrides"), "0");
}

TEST_F(IndexRunTest, ARootThatIsNotADirectoryFailsTheRunAndChangesNothing) {
    writeMixedTree();
    ASSERT_EQ(indexWith(database, root).indexed, 2u);
    const fs::path file = root / "Recordings" / "take one.wav";
    // Each pair holds the root passed in and the path the message must name. The last shows that
    // the root is normalised first: the ".." step and the trailing separator are gone from the
    // error.
    const std::pair<fs::path, fs::path> cases[] = {
        {dir.path / "missing", dir.path / "missing"},
        {file, file},
        {root / "Recordings" / ".." / "nothing" / "", root / "nothing"},
    };
    for (const auto& [bad, normal] : cases) {
        const IndexSummary summary = indexWith(database, bad);
        EXPECT_TRUE(countersAre(summary, {.failed = 1}));
        EXPECT_EQ(summary.error, "library root is not a directory: " + normal.string());
    }
    EXPECT_EQ(rows("SELECT count(*) FROM sources"), "2");
    EXPECT_EQ(rows("SELECT count(*) FROM provenance_inventory"), "4");

    // One handle serves both runs here, since indexWith opens a new library each time and could
    // not show an error being carried over or cleared.
    tarq::SampleLibrary library(database.string());
    library.indexDirectory((dir.path / "missing").string(), {});
    EXPECT_EQ(library.lastError(), "library root is not a directory: " + (dir.path / "missing").string());
    library.indexDirectory(root.string(), {});
    EXPECT_EQ(library.lastError(), "") << "a clean run clears the last error";
}

TEST_F(IndexRunTest, AnUnusableHandleReportsItsOpenFailure) {
    // A regular file cannot contain another, so the catalogue path below it cannot be opened. The
    // constructor does not throw; the failure shows through valid() and lastError().
    writeFile(dir.path / "plain", "a file where a folder should be");
    tarq::SampleLibrary library((dir.path / "plain" / "catalogue.db").string());
    ASSERT_FALSE(library.valid());
    const IndexSummary summary = library.indexDirectory(root.string(), {});
    EXPECT_TRUE(countersAre(summary, {.failed = 1}));
    EXPECT_EQ(summary.error, library.lastError());
    EXPECT_NE(summary.error, "");

    // The moved-from handle is used on purpose: calling it must return a summary with a fixed
    // message, even though the database now belongs to taker.
    tarq::SampleLibrary moved(database.string());
    tarq::SampleLibrary taker(std::move(moved));
    EXPECT_EQ(moved.indexDirectory(root.string(), {}).error, "TARQ library is unavailable");
}

} // namespace
} // namespace tarq::test
