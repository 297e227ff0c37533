// Nothing the tool writes lands under a scanned root or in place of its own
// database: reports aimed at the database, exports into a scanned root, and
// archive commands on a database that now lies inside a scanned root.

#include "CliRunner.h"
#include "catalogue/IndexRunSupport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace tarq::test {
namespace {

// Starts from a catalogue outside the archive whose one preflight has stored that archive as a
// scanned root, then aims reports, exports and archive commands at places they must not touch. A
// refusal has to give status 1, an exact message and nothing on standard output. A digest of the
// database or a listing of the archive, taken beforehand and compared after the commands, shows
// that nothing changed. Where a test ends with a permitted destination, it shows that the refusal
// depends on the place and not on the command.
class ScannedRootsTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path archive = dir.path / "archive";
    fs::path database = dir.path / "db" / "catalogue.db";

    void SetUp() override {
        // Both folders hold the same bytes, so the archive contains a true duplicate. The Backup
        // folder is made first because copy_file does not create parent folders.
        writeTone(archive / "Song" / "Recordings" / "take.wav", 0.5, 220.0);
        fs::create_directories(archive / "Backup" / "Recordings");
        fs::copy_file(archive / "Song" / "Recordings" / "take.wav", archive / "Backup" / "Recordings" / "take.wav");
        ASSERT_EQ(run({"preflight", archive.string()}).status, 0);
    }

    // An empty db stands for the fixture's own database; other tests pass a link or a copy to have
    // the command open that instead.
    Result run(std::vector<std::string> words, const fs::path& db = {}, const RunOptions& options = {}) {
        words.insert(words.begin(), db.empty() ? database.string() : db.string());
        return runTool(words, options);
    }
};

TEST_F(ScannedRootsTest, APreflightReportNeverReplacesTheDatabaseOrItsFiles) {
    const fs::path folder = database.parent_path();
    fs::create_symlink(database, dir.path / "link.tsv");
    fs::create_directory_symlink(folder, dir.path / "db-folder");
    fs::create_symlink(database, dir.path / "db-link");
    struct Case {
        fs::path database;      // as the command names it
        std::string target;     // the report path
        fs::path workingFolder; // empty: the test's own
    };
    // The targets reach the database by its plain name, relative to its folder, through a dot, a
    // file link and a folder link, or name one of SQLite's side files. In the last row the command
    // opens db-link but the target is catalogue.db-wal: adding "-wal" to the name as typed would
    // give db-link-wal and miss it.
    const std::vector<Case> cases = {
        {database, database.string(), {}},
        {database, "catalogue.db", folder},
        {database, "./catalogue.db", folder},
        {database, (dir.path / "db" / "." / "catalogue.db").string(), {}},
        {database, database.string() + "-wal", {}},
        {database, database.string() + "-shm", {}},
        {database, database.string() + "-journal", {}},
        {database, (dir.path / "link.tsv").string(), {}},
        {database, (dir.path / "db-folder" / "catalogue.db").string(), {}},
        {dir.path / "db-link", database.string(), {}},
        {dir.path / "db-link", database.string() + "-wal", {}},
    };
    const std::string before = sha256sum(database);
    for (const Case& c : cases) {
        const Result r = run({"preflight-report", "1", c.target}, c.database, {c.workingFolder});
        EXPECT_EQ(r.status, 1) << c.target;
        EXPECT_EQ(r.out, "") << c.target;
        EXPECT_EQ(r.err, "archive output must not replace the TARQ database\n") << c.target;
        EXPECT_EQ(sha256sum(database), before) << c.target;
        EXPECT_EQ(sqliteShell(database, "SELECT count(*) FROM preflight_scans"), "1") << c.target;
        // A journal file here could only be the report just refused or a leftover. The -wal file
        // gets no such check because it may rightly stay beside a closed database.
        EXPECT_FALSE(fs::exists(database.string() + "-journal")) << c.target;
    }
    // Replacing the link itself by a rename would leave the database's digest unchanged, so the
    // link needs its own check.
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.tsv"));
    // A report beside the database is still written.
    const Result r = run({"preflight-report", "1", (folder / "inventory.tsv").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(folder / "inventory.tsv"));
}

TEST_F(ScannedRootsTest, AnExportIntoAScannedRootIsRefusedBeforeAnythingIsCreated) {
    // A catalogued take inside the archive root the preflight scanned.
    ASSERT_EQ(run({"index", archive.string()}).status, 0);
    const std::string id = sqliteShell(database, "SELECT id FROM records LIMIT 1");
    // Guards the cases below: an empty answer would make the exports fail for want of a record,
    // not because of their destination.
    ASSERT_EQ(id.size(), 16u);
    fs::create_directory_symlink(archive / "Song", dir.path / "song-link");
    const std::string listing = treeListing(archive);
    // The root itself, new folders directly and deeper below it, a way in through a link from
    // outside, and a path that enters by ".." from a folder that does not exist.
    for (const fs::path& destination :
         {archive, archive / "Exports", archive / "Song" / "Exports" / "deeper", dir.path / "song-link" / "Exports",
          dir.path / "elsewhere" / ".." / "archive" / "Exports"}) {
        const Result r = run({"export", id, destination.string()});
        EXPECT_EQ(r.status, 1) << destination;
        EXPECT_EQ(r.out, "") << destination;
        EXPECT_EQ(r.err, "TARQ export destination must lie outside every scanned archive root\n") << destination;
        EXPECT_EQ(treeListing(archive), listing) << destination;
    }
    // Working out where the ".." path leads must not create the folder it passes through.
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
    // Beside the root, the export goes ahead.
    const Result r = run({"export", id, (dir.path / "archive-exports").string()});
    // The name archive-exports begins with the root's own name, so a comparison of bare text
    // prefixes would refuse it wrongly.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeListing(archive), listing);
}

TEST_F(ScannedRootsTest, AnExportThroughABindMountOfAScannedRootIsRefused) {
    ASSERT_EQ(run({"index", archive.string()}).status, 0);
    const std::string id = sqliteShell(database, "SELECT id FROM records LIMIT 1");
    ASSERT_EQ(id.size(), 16u);
    const fs::path bind = dir.path / "bindw";
    fs::create_directories(bind);
    const std::string listing = treeListing(archive);
    // The mount is made in a child process with its own mount namespace, so it is never visible to
    // the test process and goes away with the child.
    const ChildOutcome child = runChild([&](int report) {
        // The order counts: first a namespace of its own, then all mounts made private so that
        // nothing spreads back to the host, and only then the bind mount. 77 reports that one of
        // these steps was not permitted.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(archive.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        // Differences are gathered as text and sent through the report, since a failed expectation
        // in the child would not count in the parent's test result.
        std::string failures;
        for (const fs::path& destination : {bind, bind / "Exports", bind / "Song" / "Exports"}) {
            const Result r = run({"export", id, destination.string()});
            if (r.status != 1 || r.err != "TARQ export destination must lie outside every scanned archive root\n")
                failures += destination.string() + ": " + std::to_string(r.status) + " " + r.err;
        }
        writeReport(report, failures);
        return 0;
    });
    if (child.exitCode() == 77) GTEST_SKIP() << "no private mount namespace with bind mounts here";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.report, "");
    EXPECT_EQ(treeListing(archive), listing);
}

TEST_F(ScannedRootsTest, ADatabaseMovedIntoAScannedRootIsRefusedByEveryArchiveCommand) {
    // Enriching and hashing come first so that the later commands find the data they build on, and
    // the database's place is the only thing left to refuse.
    ASSERT_EQ(run({"enrich", "1"}).status, 0);
    ASSERT_EQ(run({"hash", "1", "--all-audio"}).status, 0);
    // Closed and checkpointed: the file alone holds every table, its log
    // kept empty beside it.
    ASSERT_EQ(fs::file_size(database.string() + "-wal"), 0u);
    const fs::path inside = archive / "Song" / "catalogue.db";
    fs::copy_file(database, inside);
    fs::create_symlink(inside, dir.path / "outside-link.db");
    const fs::path library = dir.path / "library";
    fs::create_directories(library);
    // Taken after the copy, so it includes the database inside the root and would show any side
    // file created next to it.
    const std::string listing = treeListing(archive);
    // The path is the resolved one, so the run through the outside link must name the real file as
    // well.
    const std::string message =
        "preflight output must be outside every immutable source root: " + fs::canonical(inside).string() + "\n";
    // The output paths all lie outside the archive, so none of them can be the cause of the
    // refusal.
    const std::vector<std::vector<std::string>> commands = {
        {"preflight-report", "1", (dir.path / "inventory.tsv").string()},
        {"enrich", "1"},
        {"hash", "1", "--all-audio"},
        {"dedup-report", "1", (dir.path / "dedup.tsv").string()},
        {"plan", "1", library.string(), (dir.path / "plan.tsv").string()},
        {"copy", "1", library.string()},
    };
    for (const fs::path& db : {inside, dir.path / "outside-link.db"}) {
        for (const std::vector<std::string>& words : commands) {
            const Result r = run(words, db);
            EXPECT_EQ(r.status, 1) << db << " " << words[0];
            EXPECT_EQ(r.out, "") << db << " " << words[0];
            EXPECT_EQ(r.err, message) << db << " " << words[0];
            EXPECT_EQ(treeListing(archive), listing) << db << " " << words[0];
        }
    }
    // A command line that cannot run is refused before the database is looked at.
    const Result bogus = run({"hash", "1", "--bogus"}, inside);
    EXPECT_EQ(bogus.status, 2);
    EXPECT_EQ(bogus.err, "unknown hash option: --bogus\n");
    EXPECT_EQ(treeListing(archive), listing);
    for (const char* report : {"inventory.tsv", "dedup.tsv", "plan.tsv"}) EXPECT_FALSE(fs::exists(dir.path / report));
    EXPECT_TRUE(fs::is_empty(library));
    // The database outside the root goes on working.
    EXPECT_EQ(run({"plan", "1", library.string(), (dir.path / "plan.tsv").string()}).status, 0);
    EXPECT_EQ(treeListing(archive), listing);
}

} // namespace
} // namespace tarq::test
