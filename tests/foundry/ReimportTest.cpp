// Re-imports and refusals of the archive project import: what a second
// import keeps, resets and leaves, and every refused archive, scan and
// project with its exact text and nothing written.

#include "ArchiveFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace tarq::test {

namespace {

// The INSERT names no columns, so the values must match the table's columns in number and order,
// and a schema change has to be followed here. The range is 100 frames long: a start of 400 gives
// 400 to 500, and the start is written once more near the end of the row.
std::string candidateSql(const std::string& id, const std::string& assetId, int state, int start) {
    const std::string s = std::to_string(start);
    return "INSERT INTO foundry_candidates VALUES('" + id + "','" + assetId + "',0," + std::to_string(state) + "," + s +
           "," + std::to_string(start + 100) + ",0,1,0,0,0,'',0,0.5,0.5,0,0,0,0,0,0,0,0,0,0,0,0,0,'',34,1,1," + s +
           ",0,0);";
}

// This row also depends on the table's column order. The one flag that varies is human_edited,
// which decides below whether a candidate with nothing else to protect it outlives a changed
// context.
std::string recipeSql(const std::string& candidateId, int humanEdited) {
    return "INSERT INTO foundry_edit_recipes VALUES('" + candidateId +
           "','text','digest',0,100,0,0,0,0,0,0,1,0,0,1,1," + std::to_string(humanEdited) + ",1,0,100);";
}

// The ten columns the revision counts, for every asset.
std::string identities(const Foundry& foundry) {
    // The id stands in front of the ten counted columns, and the rows are sorted by it, so two
    // dumps can be compared as plain strings.
    return foundry.shell("SELECT id,source_path,source_digest,project_path,project_name,project_tempo,"
                         "session_context,provenance,provenance_confidence,provenance_reason,canonical_asset_id"
                         " FROM foundry_assets ORDER BY id");
}

class Reimport : public ::testing::Test {
protected:
    // Declared first because members are initialised in order of declaration, and foundry, take2
    // and copy are all built from it. The tree is only read; a test that needs another scan result
    // changes a copy of its database.
    const ArchiveTree& tree = archiveTree();
    Foundry foundry{tree.archive};
    std::string take2 = (tree.halden / "Samples" / "Recorded" / "take2.wav").string();
    std::string copy = (tree.halden / "Audio Files" / "take1 copy.wav").string();

    // The default limit of 10 lies above the four supported audio files of this project, so it
    // does not get in the way.
    tarq::ArchiveImportSummary import(const fs::path& database, std::uint64_t limit = 10) {
        return foundry->importArchiveProject(database.string(), tree.scanId, tree.halden.string(), limit);
    }
    // Joins the asset's status with its job's state, checkpoint, attempts and last error. For
    // example, "3|7|no-candidates|0|" is status 3, state 7, that checkpoint, no attempts and an
    // empty error. The inner join yields no row if the asset has no job.
    std::string job(const std::string& path) const {
        return foundry.shell("SELECT a.status||'|'||j.state||'|'||j.checkpoint||'|'||j.attempts||'|'||j.last_error"
                             " FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id WHERE a.source_path=" +
                             sqlText(path));
    }
    std::string assetIdOf(const std::string& path) const {
        return foundry.shell("SELECT id FROM foundry_assets WHERE source_path=" + sqlText(path));
    }
};

TEST_F(Reimport, AnUnchangedProjectKeepsIdentityRevisionAndFinishedJobs) {
    ASSERT_EQ(import(tree.database).error, "");
    const std::string before = identities(foundry);
    const std::string revision = foundry.revision();
    // Analysis finished take2 with no candidates; the copy's job failed.
    executeSql(foundry.file, "UPDATE foundry_jobs SET state=7,checkpoint='no-candidates' WHERE asset_id='" +
                                 assetIdOf(take2) +
                                 "';UPDATE foundry_jobs SET state=8,checkpoint='failed',attempts=3,"
                                 "last_error='decode failed' WHERE asset_id='" +
                                 assetIdOf(copy) + "'");

    const tarq::ArchiveImportSummary again = import(tree.database);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.examined, 4u);
    EXPECT_EQ(again.existing, 4u);
    // The imported count takes in assets that were already there, so it is 4 here, not 0.
    EXPECT_EQ(again.imported, 4u);
    EXPECT_EQ(again.duplicates, 1u); // the copy is still the canonical asset
    EXPECT_EQ(identities(foundry), before);
    // The revision follows changes to the identity columns, so writing equal values again must not
    // move it.
    EXPECT_EQ(foundry.revision(), revision);
    // A finished job keeps its place; the status follows the lane.
    EXPECT_EQ(job(take2), "3|7|no-candidates|0|");
    // A failed job takes its lane's state back and keeps its history.
    EXPECT_EQ(job(copy), "6|6|provenance-review|3|decode failed");
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_project_sessions"), "1");
}

TEST_F(Reimport, AFileTheScanNoLongerListsStaysAsItWas) {
    ASSERT_EQ(import(tree.database).error, "");
    const std::string before = identities(foundry);
    const fs::path changed = tree.copyDatabase(foundry.dir / "gone");
    // The row is deleted from the copy alone, so this scan lists three of the four files while the
    // stored assets still number four.
    executeSql(changed, "DELETE FROM archive_project_audio WHERE audio_path=" + sqlText(take2));
    const tarq::ArchiveImportSummary again = import(changed);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.examined, 3u);
    EXPECT_EQ(identities(foundry), before);
    EXPECT_EQ(job(take2), "3|3|hash-verified|0|");
}

TEST_F(Reimport, ReviewersRightsAndCandidatesSurviveAndAChangedContextClearsOnlyWhatNobodyUsed) {
    ASSERT_EQ(import(tree.database).error, "");
    const std::string asset = assetIdOf(take2);
    // Each candidate has a different claim to stay. The one called unused has only an unedited
    // recipe and a render, curated has a decision in a pack, approved is in state 2, and edited
    // has a recipe changed by hand. The job gets values that differ from a fresh one, so a reset
    // can be seen.
    executeSql(
        foundry.file,
        "UPDATE foundry_assets SET rights_state=0,rights_confidence=1,rights_reason='owner confirmed' WHERE id='" +
            asset + "';" + candidateSql("unused", asset, 1, 0) + recipeSql("unused", 0) +
            "INSERT INTO foundry_rendered_assets VALUES('render','unused','/out/r.wav','s','r','f',1,1,1,1);" +
            candidateSql("curated", asset, 1, 200) + candidateSql("approved", asset, 2, 400) +
            candidateSql("edited", asset, 0, 600) + recipeSql("edited", 1) +
            "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated)"
            " VALUES('pack','Pack','a','p','s','i',0,0,1,1);"
            "INSERT INTO foundry_pack_curation_decisions VALUES('pack','curated',1,0.5,'kept',1);"
            "UPDATE foundry_jobs SET state=6,checkpoint='candidate-review',attempts=2,analyzer_version=34,"
            "bytes_completed=4044 WHERE asset_id='" +
            asset + "'");
    // Lists candidates as id:state pairs in id order, so one string shows both which rows are gone
    // and which states were reset.
    const std::string candidates = "SELECT group_concat(id||':'||state, ' ') FROM (SELECT id,state FROM "
                                   "foundry_candidates ORDER BY id)";

    // Nothing changed: rights, candidates, recipes and the job all stay.
    ASSERT_EQ(import(tree.database).error, "");
    EXPECT_EQ(foundry.shell("SELECT rights_state||'|'||rights_confidence||'|'||rights_reason FROM foundry_assets"
                            " WHERE id='" +
                            asset + "'"),
              "0|1.0|owner confirmed");
    EXPECT_EQ(foundry.shell(candidates), "approved:2 curated:1 edited:0 unused:1");
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_rendered_assets"), "1");
    EXPECT_EQ(job(take2), "3|6|candidate-review|2|");

    // One more session of the project changes every asset's context.
    const fs::path changed = tree.copyDatabase(foundry.dir / "sessions");
    // The session context is built from the project's session rows, so one more row alters the
    // text stored with each of its assets although no audio file changed.
    executeSql(changed, "INSERT INTO archive_project_sessions(scan_id,project_path,session_path) VALUES(" +
                            std::to_string(tree.scanId) + "," + sqlText(tree.halden.string()) + "," +
                            sqlText((tree.halden / "Old.als").string()) + ")");
    // Read after the unchanged import, so that the rise of 4 below comes from the new context
    // alone, one step for each of the four assets.
    const std::string revision = foundry.revision();
    const tarq::ArchiveImportSummary again = import(changed);
    ASSERT_EQ(again.error, "");
    // Old.als comes before Set.als although its row was added later, so the sessions are not
    // joined in the order of insertion.
    EXPECT_EQ(again.sessionContext, (tree.halden / "Old.als").string() + " | " + (tree.halden / "Set.als").string());
    EXPECT_EQ(std::stoll(foundry.revision()), std::stoll(revision) + 4);
    // The unused candidate is gone. Of the kept ones, curated falls from state 1 to 0, approved
    // stays at 2 and edited was at 0 already.
    EXPECT_EQ(foundry.shell(candidates), "approved:2 curated:0 edited:0");
    // The only render belonged to the deleted candidate, and it has to go with it, as does that
    // candidate's recipe.
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_rendered_assets"), "0");
    EXPECT_EQ(foundry.shell("SELECT group_concat(candidate_id) FROM foundry_edit_recipes"), "edited");
    // State 6 with two attempts becomes state 3 with none, and the analyzer version and byte count
    // set above return to 0, so nothing of the finished run counts for the new one.
    EXPECT_EQ(job(take2), "3|3|hash-verified|0|");
    EXPECT_EQ(
        foundry.shell("SELECT analyzer_version||'|'||bytes_completed FROM foundry_jobs WHERE asset_id='" + asset + "'"),
        "0|0");
    // The provenance did not change, so the reviewer's rights stay.
    EXPECT_EQ(foundry.shell("SELECT rights_state FROM foundry_assets WHERE id='" + asset + "'"), "0");
    // A changed duplicate is set aside again.
    EXPECT_EQ(job((tree.halden / "Samples" / "Recorded" / "take1.wav").string()), "7|7|exact-duplicate|0|");
}

// A class or a standing outside the lists, as an earlier build stored them,
// does not stop a re-import: it reads as the strictest class and as unknown
// rights, which is what the import then writes.
TEST_F(Reimport, StoredValuesOutsideTheListsReadAsTheStrictest) {
    ASSERT_EQ(import(tree.database).error, "");
    const std::string original = assetIdOf(take2);
    const std::string odd = assetIdOf(copy);
    // The first asset has only its rights out of range, so its provenance of 0 must stay. The
    // second has both values out of range and comes back with 2 for the class; the rights become 4
    // in both.
    executeSql(foundry.file, "UPDATE foundry_assets SET rights_state=9 WHERE id='" + original +
                                 "';UPDATE foundry_assets SET provenance=7,rights_state=255 WHERE id='" + odd + "'");
    const tarq::ArchiveImportSummary again = import(tree.database);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(foundry.shell("SELECT provenance||'|'||rights_state FROM foundry_assets WHERE id='" + original + "'"),
              "0|4");
    EXPECT_EQ(foundry.shell("SELECT provenance||'|'||rights_state FROM foundry_assets WHERE id='" + odd + "'"), "2|4");
}

TEST_F(Reimport, ANewDigestAtAStoredPathIsRefusedAndNothingOfTheImportRemains) {
    ASSERT_EQ(import(tree.database).error, "");
    const std::string before = identities(foundry);
    const std::string revision = foundry.revision();
    const fs::path changed = tree.copyDatabase(foundry.dir / "digest");
    // 64 hexadecimal digits are the length of a SHA-256 digest, so the value has the right form
    // and merely differs from the stored one.
    executeSql(changed, "UPDATE archive_hashes SET digest='" + std::string(64, 'a') + "' WHERE path=" + sqlText(take2));
    // The new session would change the context of assets handled before the refusal. Without it, a
    // rollback that failed to happen could go unseen, because those rows would be written back
    // with equal values.
    executeSql(changed, "INSERT INTO archive_project_sessions(scan_id,project_path,session_path) VALUES(" +
                            std::to_string(tree.scanId) + "," + sqlText(tree.halden.string()) + ",'/x/New.als')");
    const tarq::ArchiveImportSummary again = import(changed);
    const std::string text =
        "archive content identity changed at an existing immutable path; explicit re-ingest is required: " + take2;
    EXPECT_EQ(again.error, text);
    EXPECT_EQ(foundry->lastError(), text);
    EXPECT_EQ(again.examined, 3u); // the rows handled before the refusal
    // Identities, revision and session count each show a different trace that a half-finished
    // import would leave.
    EXPECT_EQ(identities(foundry), before);
    EXPECT_EQ(foundry.revision(), revision);
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_project_sessions"), "1");
}

// A duplicate look-up that fails inside SQLite fails the whole import in
// SQLite's words; it is never read as "no earlier asset of this content".
TEST_F(Reimport, AFailedDuplicateLookUpFailsTheImportWithSqlitesMessage) {
    {
        // This is the query for the oldest asset with a given digest, with rowid settling equal
        // times. The text has to agree with the importer's own SQL for the failure to strike
        // there.
        InterruptedStatements interrupted("WHERE source_digest=?1 ORDER BY created, rowid LIMIT 1");
        // The store is opened with the interruption already in place; the check of valid() shows
        // that opening it is not what fails.
        tarq::SampleFoundry importing(foundry.file.string());
        ASSERT_TRUE(importing.valid()) << importing.lastError();
        const tarq::ArchiveImportSummary failed =
            importing.importArchiveProject(tree.database.string(), tree.scanId, tree.halden.string(), 10);
        EXPECT_EQ(failed.error, "interrupted");
        EXPECT_EQ(importing.lastError(), "interrupted");
    }
    // The three tables are read after the block has closed the failing store, and a failure
    // part-way through must have left no row in them.
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_assets"), "0");
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_jobs"), "0");
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_project_sessions"), "0");
    // The same import now succeeds on the same database, so the failed one left nothing behind
    // that stands in its way.
    const tarq::ArchiveImportSummary imported = import(tree.database);
    EXPECT_EQ(imported.error, "");
    EXPECT_EQ(imported.duplicates, 1u); // take1 and its copy
}

// A path that names a FIFO or a device is refused before SQLite opens it
// (a read-only open of a FIFO would wait for a writer for good, with the
// handle's mutex held). Each call runs in a child that an alarm ends.
TEST(ArchiveImportRefusal, DatabasePathsThatAreNoFilesAreRefusedAtOnce) {
    const ArchiveTree& tree = archiveTree();
    Foundry foundry(tree.archive);
    const fs::path fifo = foundry.dir / "archive.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link itself is no FIFO, so the check has to look at what it leads to.
    fs::create_symlink(fifo, foundry.dir / "archive-link.sqlite");
    const std::string halden = tree.halden.string();
    // The same FIFO is reached by its path, by a link and by two forms of URI, because a check of
    // plain paths alone would miss the others. The message must repeat the name as it was given,
    // not the path it resolves to.
    for (const std::string& archive :
         {fifo.string(), (foundry.dir / "archive-link.sqlite").string(), "file:" + fifo.string() + "?mode=ro",
          "file://localhost" + fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(archive);
        const std::string expected = "cannot open TARQ archive database: database is not a regular file: " + archive;
        EXPECT_EQ(inChildWithin(60,
                                [&] {
                                    const tarq::ArchiveImportSummary summary =
                                        foundry->importArchiveProject(archive, tree.scanId, halden, 10);
                                    return summary.error == expected && summary.examined == 0 ? 0 : 1;
                                }),
                  0);
    }
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_assets"), "0");

    // The store itself.
    EXPECT_EQ(inChildWithin(60,
                            [&] {
                                tarq::SampleFoundry store(fifo.string());
                                // The store reports the bare reason; the words "cannot open TARQ
                                // archive database" are put in front by the import only.
                                return !store.valid() &&
                                               store.lastError() == "database is not a regular file: " + fifo.string()
                                           ? 0
                                           : 1;
                            }),
              0);
}

// What a call in a child (that an alarm ends, should an open block) came to.
std::string inWatchedChild(const std::function<std::string()>& body) {
    // The text travels back through the report descriptor. If the alarm fires, SIGALRM's default
    // action ends the child before it reports, so the caller's comparison fails instead of
    // waiting.
    return runChild([&](int report) {
               ::alarm(60);
               return writeReport(report, body()) ? 0 : 1;
           })
        .report;
}

// A store or archive path that leads to no regular file (a folder, a FIFO, a
// device, through a link or not) is refused before SQLite opens it, naming
// the path, with nothing made in or beside it. A link to a file opens that
// file, as links always did.
TEST(ArchiveImportRefusal, DatabasePathsThatAreNoFilesAreRefusedNamingThem) {
    const ArchiveTree& tree = archiveTree();
    Foundry foundry(tree.archive);
    CanonicalDir dir;
    std::vector<NonFileDatabase> cases = plantNonFileDatabases(dir.path, ".sqlite");
    // The refusal of the last planted case is reused for /dev/zero, so this line depends on the
    // order in which the helper returns its cases.
    const std::string notFile = cases.back().refusal;
    // The URI form of the first case shares its refusal. It is added for the import; the store
    // loop below skips names that begin with "file:".
    cases.insert(cases.begin() + 2, {"file:" + cases.front().path + "?mode=ro", cases.front().refusal});
    cases.push_back({"/dev/zero", notFile});
    // The listing holds types, sizes and full modification times of the whole folder, so a new log
    // or journal, or a change to an existing entry, alters the text.
    const std::string before = commandOutput("ls -lAR --time-style=full-iso " + quoted(dir.str()));
    const std::string halden = tree.halden.string();
    for (const NonFileDatabase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inWatchedChild([&] {
                      const tarq::ArchiveImportSummary summary =
                          foundry->importArchiveProject(c.path, tree.scanId, halden, 10);
                      // Error and count go into one string because the child can hand back only
                      // text.
                      return summary.error + " examined=" + std::to_string(summary.examined);
                  }),
                  "cannot open TARQ archive database: " + c.refusal + c.path + " examined=0");
        // The store takes every name as a file name.
        if (c.path.rfind("file:", 0) == 0) continue;
        EXPECT_EQ(inWatchedChild([&] {
                      tarq::SampleFoundry store(c.path);
                      return std::to_string(store.valid()) + " " + store.lastError();
                  }),
                  "0 " + c.refusal + c.path);
    }
    EXPECT_EQ(commandOutput("ls -lAR --time-style=full-iso " + quoted(dir.str())), before);
    // SQLite puts a write-ahead log next to its database, which for this case would be in /dev,
    // outside the folder listed above.
    EXPECT_FALSE(fs::exists("/dev/zero-wal"));
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_assets"), "0");

    const fs::path archiveLink = dir / "archive-link.sqlite";
    // The same kind of link is accepted when it leads to a regular file, so links as such are not
    // the reason for a refusal.
    fs::create_symlink(tree.database, archiveLink);
    EXPECT_EQ(foundry->importArchiveProject(archiveLink.string(), tree.scanId, halden, 10).error, "");
    EXPECT_NE(foundry.shell("SELECT count(*) FROM foundry_assets"), "0");
    writeFile(dir / "store.sqlite", "");
    fs::create_symlink(dir / "store.sqlite", dir / "store-link.sqlite");
    EXPECT_TRUE(tarq::SampleFoundry((dir / "store-link.sqlite").string()).valid());
    // SQLite takes an empty file as an empty database, so the store could build its schema there.
    // Reading it through the real path shows that the schema went into the link's target and did
    // not replace the link.
    EXPECT_EQ(sqliteShell(dir / "store.sqlite", "SELECT value FROM foundry_schema_metadata"), "13");
}

// The catalogue and archive file is only read by the foundry: a store opened
// on it (or on any file with the catalogue's or the scans' tables) is
// refused with nothing written, not even a log beside it.
TEST(ArchiveImportRefusal, AStoreOnTheCatalogueFileIsRefusedUntouched) {
    const ArchiveTree& tree = archiveTree();
    CanonicalDir dir;
    const fs::path archive = tree.copyDatabase(dir / "archive");
    const fs::path catalogue = dir / "catalogue.sqlite";
    // The tables hold no rows, so the store must recognise such a file by its schema, not by its
    // contents.
    executeSql(catalogue, "CREATE TABLE sources(id TEXT PRIMARY KEY); CREATE TABLE records(id TEXT)");
    const fs::path scans = dir / "scans.sqlite";
    executeSql(scans, "CREATE TABLE preflight_scans(id INTEGER PRIMARY KEY)");
    for (const fs::path& file : {archive, catalogue, scans}) {
        SCOPED_TRACE(file.string());
        const std::string digest = sha256sum(file);
        const std::string tables = sqliteShell(file, "SELECT group_concat(name) FROM sqlite_master");
        tarq::SampleFoundry store(file.string());
        EXPECT_FALSE(store.valid());
        EXPECT_EQ(store.lastError(), "TARQ Foundry database must not be a catalogue or archive database");
        EXPECT_EQ(sha256sum(file), digest);
        // The digest covers the main file alone. In write-ahead mode a change can sit in the log
        // while that file stays the same, so the log is looked for separately.
        EXPECT_FALSE(fs::exists(file.string() + "-wal"));
        EXPECT_EQ(sqliteShell(file, "SELECT group_concat(name) FROM sqlite_master"), tables);
    }
    // Another database's tables of other names do not stand in the way.
    const fs::path other = dir / "other.sqlite";
    executeSql(other, "CREATE TABLE notes(text TEXT)");
    EXPECT_TRUE(tarq::SampleFoundry(other.string()).valid());
}

TEST(ArchiveImportRefusal, EachRefusalHasItsTextAndWritesNothing) {
    const ArchiveTree& tree = archiveTree();
    Foundry foundry(tree.archive);
    const std::string halden = tree.halden.string();
    // Each case gets a folder and a copy of its own under its name, so no change reaches another
    // case or the shared tree. The names must therefore differ.
    const auto changedCopy = [&](const std::string& name, const std::string& sql) {
        const fs::path copy = tree.copyDatabase(foundry.dir / name);
        executeSql(copy, sql);
        return copy.string();
    };
    const std::string scan = " WHERE id=" + std::to_string(tree.scanId);
    // The file is longer than SQLite's header but does not begin with its signature. SQLite reads
    // the header only at the first access, so the refusal comes after the open call itself has
    // succeeded.
    writeFile(foundry.dir / "text.sqlite", std::string(4096, 'x'));
    struct Case {
        std::string name;
        std::string database;
        std::string project;
        std::uint64_t limit;
        std::string error;
    };
    const std::string scanRefused = "archive import requires a complete, error-free preflight scan";
    // The scan is refused alike for a bad status, a non-zero error count and a missing row. The
    // unknown project differs from the real one by a trailing slash only, so project paths must
    // match exactly. A limit of 3 is one below the four files present.
    const std::vector<Case> cases = {
        {"partial", changedCopy("partial", "UPDATE preflight_scans SET status='partial'" + scan), halden, 10,
         scanRefused},
        {"failed", changedCopy("failed", "UPDATE preflight_scans SET status='failed'" + scan), halden, 10, scanRefused},
        {"errors", changedCopy("errors", "UPDATE preflight_scans SET errors=1" + scan), halden, 10, scanRefused},
        {"no scan", changedCopy("noscan", "DELETE FROM preflight_scans"), halden, 10, scanRefused},
        {"missing file", (foundry.dir / "missing.sqlite").string(), halden, 10,
         "cannot open TARQ archive database: unable to open database file: " +
             (foundry.dir / "missing.sqlite").string() + ": No such file or directory"},
        {"not a database", (foundry.dir / "text.sqlite").string(), halden, 10,
         "cannot open TARQ archive database: file is not a database"},
        {"unknown project", tree.database.string(), halden + "/", 10,
         "archive project is not present in the verified scan"},
        {"no limit", tree.database.string(), halden, 0, "archive import maximumFiles must be positive"},
        {"over the limit", tree.database.string(), halden, 3,
         "archive project contains 4 supported audio files, exceeding the explicit import limit of 3"},
        // Files without a verified digest still count towards the limit.
        {"unverified counts", changedCopy("stale", "UPDATE archive_hashes SET status='stale'"), halden, 3,
         "archive project contains 4 supported audio files, exceeding the explicit import limit of 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tarq::ArchiveImportSummary summary =
            foundry->importArchiveProject(c.database, tree.scanId, c.project, c.limit);
        EXPECT_EQ(summary.error, c.error);
        EXPECT_EQ(foundry->lastError(), c.error);
        EXPECT_EQ(summary.examined, 0u);
    }
    // The counts are added up, so a total of 0 means that each of the three tables is empty after
    // the whole list of cases.
    EXPECT_EQ(foundry.shell("SELECT (SELECT count(*) FROM foundry_assets)+(SELECT count(*) FROM foundry_jobs)+"
                            "(SELECT count(*) FROM foundry_project_sessions)"),
              "0");
    // A refused import must not record the scan as completed on the root either.
    EXPECT_EQ(foundry.shell("SELECT last_completed_scan FROM foundry_source_roots"), "0");
    // SQLite creates a missing file when it is opened with the create flag, so the archive must be
    // opened without it.
    EXPECT_FALSE(fs::exists(foundry.dir / "missing.sqlite"));

    // A limit equal to the count is accepted; unverified files count but are
    // not imported.
    const tarq::ArchiveImportSummary stale = foundry->importArchiveProject(
        changedCopy("stale2", "UPDATE archive_hashes SET status='stale' WHERE path LIKE '%take2.wav'"), tree.scanId,
        halden, 4);
    // Four files meet the limit of 4, but take2 has no verified digest now, which leaves three to
    // examine.
    EXPECT_EQ(stale.error, "");
    EXPECT_EQ(stale.examined, 3u);
    // The last refusal above left its text in lastError, and a successful import has to clear it.
    EXPECT_EQ(foundry->lastError(), "");

    // The import does not test the scan's metadata fingerprint; a "file:"
    // name is a URI and stays read-only.
    const std::string unfingerprinted =
        changedCopy("nofingerprint", "UPDATE preflight_scans SET metadata_fingerprint=''" + scan);
    // Taken before the import and compared after it, to show that reading through the URI left the
    // file's bytes alone.
    const std::string digest = sha256sum(unfingerprinted);
    const tarq::ArchiveImportSummary uri =
        foundry->importArchiveProject("file:" + unfingerprinted + "?mode=ro", tree.scanId, halden, 4);
    EXPECT_EQ(uri.error, "");
    EXPECT_EQ(uri.examined, 4u);
    EXPECT_EQ(sha256sum(unfingerprinted), digest);
    const tarq::ArchiveImportSummary writable =
        foundry->importArchiveProject("file:" + unfingerprinted + "?mode=rw", tree.scanId, halden, 4);
    // A URI's mode may not ask for more access than the flags of the open call allow, so "rw"
    // fails on a read-only open. Only the fixed start of the message is compared, as the rest is
    // not the importer's own text.
    EXPECT_TRUE(writable.error.starts_with("cannot open TARQ archive database: ")) << writable.error;
}

TEST(ArchiveImportRefusal, RootsMustHoldEveryFile) {
    const ArchiveTree& tree = archiveTree();
    CanonicalDir dir;
    // Built directly instead of through the Foundry fixture, so that it starts without any
    // registered root, which the first refusal needs.
    tarq::SampleFoundry foundry((dir / "foundry.sqlite").string());
    const std::string db = tree.database.string();
    EXPECT_EQ(foundry.importArchiveProject(db, tree.scanId, tree.halden.string(), 10).error,
              "no Archive Corpus source root is registered");
    // A root of another role does not count; a root elsewhere holds nothing.
    foundry.registerSourceRoot("Beat", tree.beat.string(), tarq::observedVolumeUuid(tree.beat.string()),
                               tarq::SourceRootRole::ArchiveCorpus, true, "", {});
    foundry.registerSourceRoot("Out", dir.str(), tarq::observedVolumeUuid(dir.str()),
                               tarq::SourceRootRole::DerivedOutput, false, "", {});
    // An archive root exists by now, so the refusal is no longer about a missing root but about
    // where the file lies.
    const tarq::ArchiveImportSummary summary = foundry.importArchiveProject(db, tree.scanId, tree.halden.string(), 10);
    EXPECT_EQ(summary.error, "archive asset falls outside registered archive roots: " +
                                 (tree.halden / "Audio Files" / "take1 copy.wav").string());
    // The very first file is refused, and it is itself included in the count.
    EXPECT_EQ(summary.examined, 1u);
    EXPECT_EQ(sqliteShell(dir / "foundry.sqlite", "SELECT count(*) FROM foundry_assets"), "0");
}

TEST(ArchiveImportRoots, AnInactiveRootIsRecountedButHoldsNoAsset) {
    const ArchiveTree& tree = archiveTree();
    Foundry foundry(tree.archive);
    // A second archive root at the project's own folder, within the wider root that the fixture
    // registered, so both would contain the project's files.
    const std::string inner =
        foundry
            ->registerSourceRoot("Beat", tree.beat.string(), tarq::observedVolumeUuid(tree.beat.string()),
                                 tarq::SourceRootRole::ArchiveCorpus, true, "", {})
            .id;
    // The nearer root is taken out of use directly in the table, and its count is set to a wrong 9
    // so that the recount can be told from a value left alone.
    executeSql(foundry.file, "UPDATE foundry_source_roots SET active=0,discovered_files=9 WHERE id='" + inner + "'");
    // The limit of 2 is just enough for this project, whose two files are counted under the outer
    // root below.
    ASSERT_EQ(foundry->importArchiveProject(tree.database.string(), tree.scanId, tree.beat.string(), 2).error, "");
    // With DISTINCT a single id in the result means that every asset went to the outer root.
    EXPECT_EQ(foundry.shell("SELECT group_concat(DISTINCT root_id) FROM foundry_assets"), foundry.rootId);
    // The 9 has become 0 and the scan is recorded, so the update after an import reaches inactive
    // roots as well.
    EXPECT_EQ(foundry.shell("SELECT discovered_files||'|'||last_completed_scan FROM foundry_source_roots WHERE id='" +
                            inner + "'"),
              "0|" + std::to_string(tree.scanId));
    // Of the two files found, one counts as an original and one as waiting for review.
    EXPECT_EQ(foundry.shell("SELECT discovered_files||'|'||original_files||'|'||review_files FROM foundry_source_roots"
                            " WHERE id='" +
                            foundry.rootId + "'"),
              "2|1|1");
}

} // namespace

} // namespace tarq::test
