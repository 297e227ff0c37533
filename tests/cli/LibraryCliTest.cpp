// The front end as scripts see it: standard output, standard error and exit
// status of the built tool for start-up, dispatch, the index commands and
// failed writes of standard output.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarq::test {
namespace {

// The summary line of an index run with these counters (those left out
// being 0).
std::string indexLine(const IndexCounts& counts) {
    // The order and the names come from indexCounters, so a test only names the counters that are
    // not zero and the rest still appear as name=0.
    std::string line;
    for (const IndexCounter& counter : indexCounters) {
        // Each entry holds a pointer to a member of IndexCounts, which .* reads from this run's
        // counts. Only the first pair goes without a leading space, since line is still empty
        // then.
        line += (line.empty() ? "" : " ") + std::string(counter.name) + "=" + std::to_string(counts.*counter.counts);
    }
    return line + "\n";
}

// The constructor writes no music and no catalogue; a test that needs the tree calls writeTree,
// and the others rely on its absence.
class LibraryCliTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    // The db folder is not made here, so an index run on this path also has to create the
    // catalogue's directory.
    std::string database = (dir.path / "db" / "catalogue.db").string();
    fs::path root = dir.path / "music";

    // One Original and one Review file, so a plain index run finds two and indexes one.
    void writeTree() {
        writeTone(root / "Recordings" / "take.wav", 1.0, 220.0);
        writeTone(root / "Desktop" / "idea.wav", 1.0, 330.0);
    }
};

TEST_F(LibraryCliTest, FewerThanTwoWordsGiveTheUsageAndCreateNothing) {
    const fs::path work = dir.path / "work";
    fs::create_directories(work);
    // No words at all, then a database alone. The path with a folder in it would leave sub behind
    // if the tool made the database's directory before it counted the words.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"new.db"}, {"sub/new.db"}}) {
        // The braces set only the working directory, so anything made under a relative path lands
        // in work, where it can be seen.
        const Result result = runTool(arguments, {work});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usage);
    }
    EXPECT_TRUE(fs::is_empty(work));
}

// A command line that cannot run is refused whole before anything is
// opened: unknown words and wrong word counts answer with the usage text,
// bad values with their own message, and no database, journal or folder is
// made, wherever the database path points.
TEST_F(LibraryCliTest, UsageErrorsCreateNothing) {
    // DB is a relative name and would appear in the working directory if a case opened it.
    // Commands are case-sensitive, so Index is as unknown as frobnicate.
    const std::vector<std::vector<std::string>> usageCases = {
        {"index", "tarq.db", "Music"}, // the database and the command swapped
        {"DB", "frobnicate"},
        {"DB", "--help"},
        {"DB", "nonsense"},
        {"DB", "Index", "x"},
        {"DB", "index"},
        {"DB", "index", "a", "b"},
        {"DB", "index-review"},
        {"DB", "index-review", "a", "b"},
        {"DB", "preflight-report", "1"},
        {"DB", "preflight-report", "1", "a", "b"},
        {"DB", ""},
        {"DB", "search"},
        {"DB", "search", "a", "b"},
        {"DB", "search", "a", "--include-full-mixes"},
        {"DB", "audit"},
        {"DB", "audit", "review", "x"},
        {"DB", "export", "0123456789abcdef"},
        {"DB", "export", "0123456789abcdef", "out", "x"},
        {"DB", "enrich"},
        {"DB", "enrich", "1", "2"},
        {"DB", "hash"},
        {"DB", "dedup-report", "1"},
        {"DB", "dedup-report", "1", "d.tsv", "x"},
        {"DB", "plan", "1", "lib"},
        {"DB", "plan", "1", "lib", "p.tsv", "x"},
        {"DB", "copy", "1"},
        {"DB", "copy"},
        {"sub/new.db", "frobnicate"},
    };
    struct ValueCase {
        std::vector<std::string> arguments;
        std::string err;
    };
    // These have a known command and enough words, so they get past the usage check and fail on a
    // value. Options belong to their command: --all-audio is listed for hash, yet copy calls it
    // unknown. A limit of 0 is refused because it is not positive.
    const ValueCase valueCases[] = {
        {{"DB", "audit", "all"}, "invalid provenance; use original, review, or imported"},
        {{"DB", "enrich", "x"}, "enrich requires a valid scan id"},
        {{"DB", "hash", "1", "--bogus"}, "unknown hash option: --bogus"},
        {{"DB", "hash", "1", "--max-files", "0"}, "--max-files requires a positive integer"},
        {{"DB", "copy", "1", "lib", "--all-audio"}, "unknown copy option: --all-audio"},
        {{"DB", "plan", "-1", "lib", "p.tsv"}, "plan requires a valid scan id"},
        {{"DB", "preflight", "-x"}, "unknown preflight option: -x"},
    };
    std::vector<ValueCase> cases;
    // The usage text already ends in a newline, while the messages above do not and get theirs in
    // the next loop.
    for (const std::vector<std::string>& arguments : usageCases) cases.push_back({arguments, usage});
    for (const ValueCase& c : valueCases) cases.push_back({c.arguments, c.err + "\n"});

    const fs::path work = dir.path / "work";
    fs::create_directories(work);
    for (const ValueCase& c : cases) {
        // Reads two words, so each case needs at least the database and a command.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        const Result result = runTool(c.arguments, {work});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(fs::is_empty(work)) << commandOutput("ls -A " + quoted(work.string()));
        // Starts the next case with an empty folder, so that something left behind fails only the
        // case that made it.
        fs::remove_all(work);
        fs::create_directories(work);
    }
}

TEST_F(LibraryCliTest, ACatalogueThatCannotOpenIsReportedWithStatusOne) {
    // A plain file stands where the catalogue's parent folder would have to be, so creating that
    // folder must fail.
    writeFile(dir.path / "plain", "x");
    // The music root does not exist either, yet the database error is the one reported: the
    // catalogue is opened before the root is looked at.
    const Result result = runTool({(dir.path / "plain" / "c.db").string(), "index", root.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Only the start of the message is fixed; the reason after it is left open.
    EXPECT_EQ(result.err.rfind("cannot create TARQ database directory: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
}

// A catalogue path that is a FIFO (or leads to one) is refused at once: the
// tool must not wait for a writer. timeout only ends a tool that hangs.
TEST_F(LibraryCliTest, ACatalogueThatIsAFifoIsRefusedAtOnce) {
    // Made by hand, since mkfifo does not create missing parent folders.
    fs::create_directories(dir.path / "db");
    const fs::path fifo = dir.path / "db" / "catalogue.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir.path / "db" / "link.db");
    for (const fs::path& path : {fifo, dir.path / "db" / "link.db"}) {
        for (const std::string& command : {std::string("search x"), std::string("audit review"),
                                           "preflight-report 1 " + quoted((dir.path / "out.tsv").string())}) {
            SCOPED_TRACE(path.string() + " " + command);
            // Both streams are merged, so the comparison of the output below also shows that
            // nothing but the refusal was printed. A tool killed by timeout ends with a status
            // other than 1 and fails the check.
            const CommandResult result = runShell("timeout -s KILL 60 " + quoted(toolPath()) + " " +
                                                  quoted(path.string()) + " " + command + " 2>&1 </dev/null");
            ASSERT_TRUE(WIFEXITED(result.status));
            EXPECT_EQ(WEXITSTATUS(result.status), 1);
            // The path is named as it was given: for the link this is link.db, not the FIFO it
            // leads to.
            EXPECT_EQ(result.output, "database is not a regular file: " + path.string() + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(dir.path / "out.tsv"));
}

// A catalogue path that leads to no regular file (a folder, a FIFO, a
// device, through a link or not) is refused before SQLite opens it, naming
// the path, with nothing made in or beside it. A link to a file opens the
// file it leads to, as links always did.
TEST_F(LibraryCliTest, ACatalogueThatIsNoFileIsRefusedNamingItsPath) {
    writeTree();
    const fs::path db = dir.path / "db";
    std::vector<NonFileDatabase> cases = plantNonFileDatabases(db, ".db");
    // Borrows the refusal of the last planted case, so that case must expect the same wording as a
    // device. Reordering the helper's list could break this line.
    cases.push_back({"/dev/null", cases.back().refusal});
    // Taken after planting, so the listing already holds the planted entries and differs later
    // only through what the tool does.
    const std::string before = treeListing(db);
    for (const NonFileDatabase& c : cases) {
        // One command that writes the catalogue and one that only reads it, as both must refuse
        // the path.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"index", root.string()}, std::vector<std::string>{"search", "take"}}) {
            SCOPED_TRACE(c.path + " " + command[0]);
            std::vector<std::string> words{c.path};
            words.insert(words.end(), command.begin(), command.end());
            const Result result = runTool(words);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.refusal + c.path + "\n");
        }
    }
    // The digest covers modification times, so even a journal made and deleted again would show
    // through its folder's time.
    EXPECT_EQ(treeListing(db), before);
    // SQLite names its write-ahead log after the database path. This one would lie outside db,
    // where the listing cannot see it.
    EXPECT_FALSE(fs::exists("/dev/null-wal"));

    // An empty file is still a regular file, and SQLite takes it for a new, empty database.
    writeFile(db / "target.db", "");
    fs::create_symlink(db / "target.db", db / "file-link.db");
    const Result linked = runTool({(db / "file-link.db").string(), "index", root.string()});
    EXPECT_EQ(linked.status, 0) << linked.err;
    // Asks the target itself, so the rows did go through the link. The count is 1 because a plain
    // index run leaves the Review file out.
    EXPECT_EQ(sqliteShell(db / "target.db", "SELECT count(*) FROM sources"), "1");
}

TEST_F(LibraryCliTest, IndexAndIndexReviewPrintTheirSummaryLine) {
    writeTree();
    struct Case {
        std::string command;
        std::string directory;
        std::string out;
        std::string err;
        int status;
    };
    const std::string missing = (dir.path / "missing").string();
    // The order matters, as each run builds on the catalogue the one before it left. The first
    // indexes the Original and the second finds it unchanged. index-review then adds the Review
    // file (indexed=1, unchanged=1), and the next plain index takes it out again (removed=1). A
    // missing root counts as one failure and reports nothing found or removed.
    const Case cases[] = {
        {"index", root.string(), indexLine({.found = 2, .original = 1, .review = 1, .indexed = 1, .records = 1}), "",
         0},
        {"index", root.string(), indexLine({.found = 2, .original = 1, .review = 1, .unchanged = 1}), "", 0},
        {"index-review", root.string(),
         indexLine({.found = 2, .original = 1, .review = 1, .indexed = 1, .unchanged = 1, .records = 1}), "", 0},
        {"index", root.string(), indexLine({.found = 2, .original = 1, .review = 1, .unchanged = 1, .removed = 1}), "",
         0},
        {"index", missing, indexLine({.failed = 1}), "library root is not a directory: " + missing + "\n", 1},
    };
    for (const Case& c : cases) {
        const Result result = runTool({database, c.command, c.directory});
        EXPECT_EQ(result.out, c.out) << c.command << " " << c.directory;
        EXPECT_EQ(result.err, c.err) << c.command << " " << c.directory;
        EXPECT_EQ(result.status, c.status) << c.command << " " << c.directory;
    }
}

TEST_F(LibraryCliTest, FailedFilesAndSetsMakeTheStatusOne) {
    const fs::path junk = root / "Recordings" / "junk.wav";
    // Provenance comes from the path, not the content, so the file still counts as found and
    // original before it fails.
    writeFile(junk, "not audio");
    Result result = runTool({database, "index", root.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, indexLine({.found = 1, .original = 1, .failed = 1}));
    EXPECT_EQ(result.err.rfind(junk.string() + ": ", 0), 0u) << result.err;

    // Without this the second run would fail on the junk again, and its status would say nothing
    // about the set. No removal is counted for the deleted file.
    fs::remove(junk);
    const fs::path set = root / "Song" / "Song.als";
    // The gzip layer is sound but the XML element is never closed, so the set fails when its
    // content is parsed. sessionsFailed alone must give status 1, with failed at 0.
    writeGzip(set, "<Ableton>");
    result = runTool({database, "index", root.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, indexLine({.sessions = 1, .sessionsFailed = 1}));
    EXPECT_EQ(result.err.rfind(set.string() + ": ", 0), 0u) << result.err;
}

TEST_F(LibraryCliTest, AnErrorTextWithoutFailuresIsWrittenButKeepsStatusZero) {
    // Only an unprivileged user meets a root it cannot read; the walk error
    // is reported, nothing failed.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    // The folder is handed to the unprivileged user so that the tool can create c.db in it, while
    // music beside it stays closed.
    const fs::path base = dir.path / "nobody";
    fs::create_directories(base / "music");
    // Changing the owner needs root, so the test has to run as root; the tool alone drops its
    // rights.
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(base.string())).c_str()), 0);
    // Mode 0 shuts out even the owner. Root would read the folder all the same, which is why the
    // tool must run as nobody.
    ASSERT_EQ(::chmod((base / "music").c_str(), 0), 0);
    RunOptions options;
    options.asNobody = true;
    const Result result = runTool({(base / "c.db").string(), "index", (base / "music").string()}, options);
    EXPECT_EQ(result.status, 0);
    // All counters are 0: an unreadable root is not counted as failed, unlike a missing one, and
    // so the status stays 0.
    EXPECT_EQ(result.out, indexLine({}));
    EXPECT_EQ(result.err, (base / "music").string() + ": Permission denied\n");
}

TEST_F(LibraryCliTest, AFailedWriteOfStandardOutputIsStatusOne) {
    writeTree();
    struct Case {
        StandardOutput output;
        std::string err;
    };
    // The closed pipe must give status 1 and a message. A tool ended by SIGPIPE would show up as
    // 141 (128 + 13) with no message, so it has to outlive the signal and report the write error.
    for (const Case& c : {Case{StandardOutput::Full, "cannot write to standard output: No space left on device\n"},
                          Case{StandardOutput::ClosedPipe, "cannot write to standard output: Broken pipe\n"}}) {
        RunOptions options;
        options.output = c.output;
        // Both cases share one database, so the second run finds its file unchanged. The expected
        // result is the same, because it depends on the lost summary line and not on what was
        // indexed.
        const Result result = runTool({database, "index", root.string()}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
} // namespace tarq::test
