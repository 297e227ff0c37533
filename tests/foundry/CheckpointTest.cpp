// Archive import checkpoints: project and completion records, the archive
// database key against sha256sum, the asset fingerprint against a Python
// recomputation, and "current" against SQL changes of every identity column.

#include "ArchiveFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {

namespace {

// Serves as a bare key: 64 characters meet the length check and nothing derives it from real data.
// Do not confuse it with the asset fingerprint, which the store works out itself and keeps in the
// same row. Tests that need a second import use 64 times 'e'.
const std::string fingerprint(64, 'f');

// The asset fingerprint worked out by Python from the tables, with SQLite's
// own text form of every value.
std::string pythonAssetFingerprint(const fs::path& database) {
    // Each row adds its eleven values, each ended by a NUL with NULL counted as empty text, then a
    // line feed. A fold hashes the seed, the previous chain value in hex and the buffer, so every
    // block depends on those before it. Folding is tested only after a whole row, so a block may
    // exceed 1048576 bytes but never splits a row. Ordering by id makes the result independent of
    // where rows are stored.
    return python(
        "import hashlib,sqlite3\n"
        "db=sqlite3.connect(" +
        pythonString(database.string()) +
        ")\n"
        "cols=['id','source_path','source_digest','project_path','project_name','project_tempo','session_context',"
        "'provenance','provenance_confidence','provenance_reason','canonical_asset_id']\n"
        "sql='SELECT '+','.join('CAST(%s AS TEXT)'%c for c in cols)+' FROM foundry_assets ORDER BY id'\n"
        "seed=b'tarq-foundry-archive-assets-chain-1'\n"
        "chain=hashlib.sha256(seed).hexdigest()\n"
        "buf=b'tarq-foundry-archive-assets-1\\n'\n"
        "def fold():\n"
        "    global chain,buf\n"
        "    if buf: chain=hashlib.sha256(seed+b'\\n'+chain.encode()+b'\\n'+buf).hexdigest(); buf=b''\n"
        "for row in db.execute(sql):\n"
        "    for v in row: buf+=(v or '').encode()+b'\\0'\n"
        "    buf+=b'\\n'\n"
        "    if len(buf)>=1048576: fold()\n"
        "fold()\n"
        "print(chain,end='')\n");
}

class Checkpoints : public ::testing::Test {
protected:
    // Must stay the first member: foundry and db are initialised from it, in order of declaration.
    const ArchiveTree& tree = archiveTree();
    Foundry foundry{tree.archive};
    std::string db = tree.database.string();

    void importAll() {
        // A failed ASSERT leaves only this helper, so the remaining projects are skipped but the
        // calling test goes on.
        for (const fs::path& project : {tree.halden, tree.beat, tree.third}) {
            ASSERT_EQ(foundry->importArchiveProject(db, tree.scanId, project.string(), 10).error, "");
        }
    }
    // Recording again under the same fingerprint replaces the row, which lets tests renew a stale
    // completion and read the table without a WHERE. The count of 3 is stored as given: it is
    // accepted even before any project has been imported.
    void complete() { foundry->recordArchiveImportCompleted(fingerprint, db, tree.scanId, 3); }
    bool current() const {
        // The first call looks up by import fingerprint, the second by archive database and scan,
        // and they can disagree. A false result therefore shows only that at least one failed;
        // tests that need both to fail ask them separately.
        return foundry->archiveImportCompleted(fingerprint) && foundry->archiveImportCheckpointValid(db, tree.scanId);
    }
};

TEST_F(Checkpoints, ArgumentsAreCheckedByLengthAndRangeOnly) {
    const std::string digestText = "archive import fingerprint must be a SHA-256 digest";
    // One character short, one too many and none at all: only exactly 64 passes.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
        EXPECT_EQ(errorOf([&] { foundry->archiveImportCompleted(bad); }), digestText);
        EXPECT_EQ(errorOf([&] { foundry->archiveImportRecorded(bad); }), digestText);
        EXPECT_EQ(errorOf([&] { foundry->archiveImportedProjects(bad); }), digestText);
        EXPECT_EQ(errorOf([&] { foundry->clearArchiveImportProgress(bad); }), digestText);
        EXPECT_EQ(errorOf([&] { foundry->recordArchiveProjectImported(bad, "/p"); }),
                  "archive project import checkpoint identity is invalid");
        // Scan 1 and count 1 are acceptable, which leaves the fingerprint as the only reason for
        // the error. Both writers answer with one message for all their arguments, where the calls
        // above name the digest.
        EXPECT_EQ(errorOf([&] { foundry->recordArchiveImportCompleted(bad, db, 1, 1); }),
                  "archive import checkpoint identity is invalid");
    }
    // Any 64 characters will do.
    const std::string odd = std::string(63, '!') + "\xff";
    // The text is neither hexadecimal nor valid UTF-8, yet it gets the plain answer that nothing
    // is recorded instead of an error.
    EXPECT_FALSE(foundry->archiveImportRecorded(odd));
    EXPECT_EQ(errorOf([&] { foundry->recordArchiveProjectImported(fingerprint, ""); }),
              "archive project import checkpoint identity is invalid");
    // Scan ids start at 1, so zero and a negative number are the values just outside the range.
    for (const std::int64_t scan : {std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_EQ(errorOf([&] { foundry->archiveImportCheckpointValid(db, scan); }),
                  "archive import checkpoint scan is invalid");
        EXPECT_EQ(errorOf([&] { foundry->recordArchiveImportCompleted(fingerprint, db, scan, 1); }),
                  "archive import checkpoint identity is invalid");
    }
    EXPECT_EQ(errorOf([&] { foundry->recordArchiveImportCompleted(fingerprint, db, 1, 0); }),
              "archive import checkpoint identity is invalid");
    // A path that does not exist and a path that is a directory give different errors, so a caller
    // can tell them apart.
    EXPECT_EQ(errorOf([&] { foundry->archiveImportCheckpointValid((foundry.dir / "none").string(), 1); }),
              "archive import database identity is unavailable");
    EXPECT_EQ(errorOf([&] { foundry->recordArchiveImportCompleted(fingerprint, foundry.dir.str(), 1, 1); }),
              "archive import database identity is not a regular file");
    // None of them touches the last error.
    EXPECT_EQ(foundry->lastError(), "");

    // An invalid handle throws its own last error.
    tarq::SampleFoundry broken("/dev/null/foundry/f.sqlite");
    // /dev/null is a device, so no directory can be made below it and opening fails whatever the
    // user's permissions.
    ASSERT_FALSE(broken.valid());
    EXPECT_EQ(errorOf([&] { broken.archiveImportRecorded(fingerprint); }), broken.lastError());
    EXPECT_EQ(errorOf([&] { broken.archiveImportCheckpointValid(db, 1); }), broken.lastError());
}

TEST_F(Checkpoints, ProjectRecordsKeepTheirFirstTimeAndListInByteOrder) {
    for (const char* path : {"/b", "/a", "/B", "/a"}) foundry->recordArchiveProjectImported(fingerprint, path);
    // No real clock would give 7, so finding it again after the repeated call proves that the
    // existing row was left alone.
    executeSql(foundry.file, "UPDATE foundry_archive_project_imports SET completed_at=7 WHERE project_path='/a'");
    foundry->recordArchiveProjectImported(fingerprint, "/a");
    // 'B' is 0x42 and 'a' is 0x61, so "/B" comes first; an order that ignores case would put it
    // after "/a". The repeated "/a" is listed once.
    EXPECT_EQ(foundry->archiveImportedProjects(fingerprint), (std::vector<std::string>{"/B", "/a", "/b"}));
    EXPECT_EQ(foundry.shell("SELECT completed_at FROM foundry_archive_project_imports WHERE project_path='/a'"), "7");
    EXPECT_TRUE(foundry->archiveImportedProjects(std::string(64, 'e')).empty());

    // Project records alone do not count as a completion.
    EXPECT_FALSE(foundry->archiveImportRecorded(fingerprint));
    complete();
    EXPECT_TRUE(foundry->archiveImportRecorded(fingerprint));
    // One call removes both kinds of record, the completion and the projects listed under it.
    foundry->clearArchiveImportProgress(fingerprint);
    EXPECT_FALSE(foundry->archiveImportRecorded(fingerprint));
    EXPECT_TRUE(foundry->archiveImportedProjects(fingerprint).empty());
}

TEST_F(Checkpoints, TheArchiveKeyAndAssetFingerprintMatchIndependentOracles) {
    // With no assets the header alone is folded once.
    complete();
    EXPECT_TRUE(current());
    EXPECT_EQ(foundry.shell("SELECT asset_fingerprint FROM foundry_archive_imports"),
              pythonAssetFingerprint(foundry.file));

    importAll();
    // The import added assets, so the completion recorded over the empty table is out of date.
    EXPECT_FALSE(current());
    // Through a link the key is the real file's.
    const fs::path link = foundry.dir / "link.sqlite";
    fs::create_symlink(tree.database, link);
    foundry->recordArchiveImportCompleted(fingerprint, link.string(), tree.scanId, 3);
    EXPECT_TRUE(current());
    // The key is the SHA-256 of a header line followed by the path of the database, without a
    // final line feed. sha256sum prints a file name after the digest, hence the cut at 64
    // characters. The record was made through the link, while both this path and the one current()
    // asks with are the real file's.
    EXPECT_EQ(foundry.shell("SELECT archive_key||'|'||scan_id||'|'||project_count||'|'||asset_revision FROM"
                            " foundry_archive_imports"),
              commandOutput("printf 'tarq-archive-database-1\\n%s' " + quoted(tree.database.string()) + " | sha256sum")
                      .substr(0, 64) +
                  "|" + std::to_string(tree.scanId) + "|3|" + foundry.revision());
    EXPECT_EQ(foundry.shell("SELECT asset_fingerprint FROM foundry_archive_imports"),
              pythonAssetFingerprint(foundry.file));
}

TEST_F(Checkpoints, ACompletionIsCurrentUntilAnAssetIdentityColumnChanges) {
    importAll();
    complete();
    ASSERT_TRUE(current());
    const std::string asset = foundry.shell("SELECT min(id) FROM foundry_assets");
    const std::string where = " WHERE id='" + asset + "'";

    // Columns the revision does not count leave the completion current.
    for (const char* change : {"status=status+1", "rights_state=3", "size_bytes=size_bytes+1", "updated=updated+5",
                               "provenance=provenance"}) {
        // The last entry names an identity column but assigns its own value, so the revision must
        // follow changed values and not merely the columns an UPDATE mentions.
        executeSql(foundry.file, std::string("UPDATE foundry_assets SET ") + change + where);
        EXPECT_TRUE(current()) << change;
    }
    const std::vector<std::string> identityChanges = {
        "source_path=source_path||'.moved'",
        "source_digest='" + std::string(64, '0') + "'",
        "project_path=project_path||'/x'",
        "project_name='Other'",
        "project_tempo=project_tempo+0.5",
        "session_context='changed'",
        "provenance=provenance+1",
        "provenance_confidence=provenance_confidence/2",
        "provenance_reason='another reason'",
        "canonical_asset_id='someone'",
    };
    // The changes pile up on one asset. Renewing the completion at the end of each pass makes it
    // current again, so the next failure can come only from the next column.
    for (const std::string& change : identityChanges) {
        executeSql(foundry.file, "UPDATE foundry_assets SET " + change + where);
        EXPECT_FALSE(foundry->archiveImportCompleted(fingerprint)) << change;
        EXPECT_FALSE(foundry->archiveImportCheckpointValid(db, tree.scanId)) << change;
        complete();
        EXPECT_TRUE(current()) << change;
    }

    // Deleting an asset and writing it back restores the fingerprint but
    // not the revision.
    const std::string fingerprintBefore = pythonAssetFingerprint(foundry.file);
    // Foreign keys are off so that rows referring to the asset neither block the delete nor vanish
    // with it.
    executeSql(foundry.file, "PRAGMA foreign_keys=OFF; CREATE TABLE saved AS SELECT * FROM foundry_assets" + where +
                                 "; DELETE FROM foundry_assets" + where +
                                 "; INSERT INTO foundry_assets SELECT * FROM saved; DROP TABLE saved;");
    EXPECT_EQ(pythonAssetFingerprint(foundry.file), fingerprintBefore);
    // The fingerprint is equal again, so only the revision can have made the completion stale.
    EXPECT_FALSE(current());
    complete();
    EXPECT_TRUE(current());

    // A record from before the revision existed is never current.
    executeSql(foundry.file, "UPDATE foundry_archive_imports SET asset_revision=-1");
    EXPECT_FALSE(foundry->archiveImportCompleted(fingerprint));
    EXPECT_FALSE(foundry->archiveImportCheckpointValid(db, tree.scanId));
    // This asks only whether a completion exists, not whether it still matches the assets.
    EXPECT_TRUE(foundry->archiveImportRecorded(fingerprint));
    // Renewed first, so that the refusal below comes from the second completion and not from the
    // revision of -1.
    complete();

    // Two completions for one archive file and scan: neither is the checkpoint.
    foundry->recordArchiveImportCompleted(std::string(64, 'e'), db, tree.scanId, 1);
    // The lookup by fingerprint still finds one row. The lookup by archive and scan now matches
    // two and refuses to choose.
    EXPECT_TRUE(foundry->archiveImportCompleted(fingerprint));
    EXPECT_FALSE(foundry->archiveImportCheckpointValid(db, tree.scanId));
}

} // namespace

} // namespace tarq::test
