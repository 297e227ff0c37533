// preflight and preflight-report through the built tool: option and scan-id
// refusals, the summary line, limits, and databases refused inside a root.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include "platform/files/FileIdentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tarq::test {
namespace {

// Works on a small source root of two tones and a text note, reached through run, which puts the
// catalogue path in front of the command words. SetUp makes no database, so the tests about
// reports run preflight first and then ask for scan 1. Results are judged by the exit status, both
// output streams and, where it matters, the catalogue rows and the files left on disk. Status 2
// stands for a refused command line, 1 for an operation that failed and 3 for a scan stopped by a
// limit.
class PreflightCommandsTest : public ::testing::Test {
protected:
    // Must stay the first member: root and database are built from dir.path, and members are
    // initialised in the order they are declared.
    SessionTempDir dir;
    fs::path root = dir.path / "archive";
    // The db folder is not created by SetUp, so its absence after a command shows that nothing was
    // opened or written there.
    std::string database = (dir.path / "db" / "catalogue.db").string();

    // Two files share an extension and one stands alone, which gives a full scan two extension
    // groups. The tones differ in length, so their byte sizes differ too.
    void SetUp() override {
        writeTone(root / "Recordings" / "a.wav", 0.5, 220.0);
        writeTone(root / "Recordings" / "b.wav", 0.25, 330.0);
        writeFile(root / "notes.txt", "notes");
    }

    // Takes the words by value because it inserts the database in front of them. Tests that need
    // another spelling of the database path call runTool themselves.
    Result run(std::vector<std::string> words, const RunOptions& options = {}) {
        words.insert(words.begin(), database);
        return runTool(words, options);
    }
};

TEST_F(PreflightCommandsTest, OptionRefusalsComeBeforeAnythingIsOpened) {
    const std::string r = root.string();
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds.
    // 18446744073709552 seconds fits as a number, but times 1000 it passes 2^64, while
    // 18446744073709551 does not. An option takes the next word as its value even when that word
    // looks like an option; with no word left it counts as unknown. The last row shows that a good
    // first value does not hide a bad repeat.
    const Case cases[] = {
        {{"preflight"}, "preflight requires at least one source root"},
        {{"preflight", "--max-entries", "0", r}, "--max-entries requires a positive integer"},
        {{"preflight", "--max-entries", "-1", r}, "--max-entries requires a positive integer"},
        {{"preflight", "--max-entries", "1x", r}, "--max-entries requires a positive integer"},
        {{"preflight", "--max-entries", "18446744073709551616", r}, "--max-entries requires a positive integer"},
        {{"preflight", "--max-entries", "--max-seconds", r}, "--max-entries requires a positive integer"},
        {{"preflight", "--max-seconds", "0", r}, "--max-seconds requires a positive integer"},
        {{"preflight", "--max-seconds", "18446744073709552", r}, "--max-seconds value is too large"},
        {{"preflight", r, "--max-entries"}, "unknown preflight option: --max-entries"},
        {{"preflight", r, "--max-seconds"}, "unknown preflight option: --max-seconds"},
        {{"preflight", r, "-x", r}, "unknown preflight option: -x"},
        {{"preflight", r, "-"}, "unknown preflight option: -"},
        {{"preflight", "--max-entries", "5", "--max-entries", "0", r}, "--max-entries requires a positive integer"},
    };
    for (const Case& c : cases) {
        const Result result = run(c.words);
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err + "\n");
    }
    // One check after the loop covers all the cases, since a folder created by an earlier one
    // would still be there.
    EXPECT_FALSE(fs::exists(fs::path(database).parent_path()));
}

TEST_F(PreflightCommandsTest, ACompleteScanPrintsItsSummaryAndExtensionLines) {
    // The largest accepted time limit is no limit at all, not an instant stop.
    const Result result = run({"preflight", "--max-seconds", "18446744073709551", root.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = split(result.out, '\n');
    // One summary line, then one line for .wav and one for .txt.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(keysOf(lines[0]), preflightSummaryKeys);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("scan_id=1 status=complete complete=1 ", 0), 0u) << lines[0];
    // 12 is the length of "fingerprint=". Taking the rest of the line works because the
    // fingerprint is the last value on it.
    const std::string fingerprint = lines[0].substr(lines[0].rfind("fingerprint=") + 12);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(Catalogue(database).rows("SELECT metadata_fingerprint FROM preflight_scans WHERE id = 1"), fingerprint);

    // The byte total comes from Python's own stat calls, so the tool's sum is compared with a
    // figure it had no part in.
    const std::string sizes =
        python("import os,sys; print(sum(os.stat(p).st_size for p in sys.argv[1:]))",
               {(root / "Recordings" / "a.wav").string(), (root / "Recordings" / "b.wav").string()});
    const std::vector<std::string> wav = split(lines[1], '\t');
    ASSERT_EQ(wav.size(), 5u);
    EXPECT_EQ(wav[0] + " " + wav[1] + " " + wav[2] + " " + wav[3], "extension .wav 2 " + sizes);
    const std::vector<std::string> txt = split(lines[2], '\t');
    ASSERT_EQ(txt.size(), 5u);
    EXPECT_EQ(txt[0] + " " + txt[1] + " " + txt[2] + " " + txt[3], "extension .txt 1 5");
}

// The root and the second folder hold seven entries even with the two folders themselves counted,
// so a limit of 9 would let the scan finish. Status 3 therefore shows that the later value, 1, is
// the one in force, and that options may stand between roots.
TEST_F(PreflightCommandsTest, AnEntryLimitEndsIncompleteWithItsStopReasonLast) {
    const fs::path second = dir.path / "second";
    writeFile(second / "x.txt", "x");
    const Result result =
        run({"preflight", root.string(), "--max-entries", "9", "--max-entries", "1", second.string()});
    EXPECT_EQ(result.status, 3) << result.err;
    const std::string line = split(result.out, '\n').at(0);
    std::vector<std::string> keys = preflightSummaryKeys;
    keys.push_back("stop_reason");
    // The line is cut right after " stop_reason=", 13 characters long, so that words in the reason
    // itself cannot be read as further keys.
    EXPECT_EQ(keysOf(line.substr(0, line.find(" stop_reason=") + 13)), keys);
    EXPECT_NE(line.find(" complete=0 "), std::string::npos) << line;
    EXPECT_EQ(Catalogue(database).rows("SELECT root_path FROM preflight_roots ORDER BY rowid"),
              root.string() + "\n" + second.string())
        << "roots in command-line order";
}

TEST_F(PreflightCommandsTest, ADatabaseInsideARootIsRefusedBeforeItIsCreated) {
    fs::create_directories(dir.path / "links");
    // The link dangles, as planted.db does not exist. Opening a database through it would create
    // the file inside the root.
    fs::create_symlink(root / "planted.db", dir.path / "links" / "catalogue.db");
    struct Case {
        std::string database;
        fs::path workingDirectory;
        std::string refused; // the path the refusal names
    };
    // Relative names count from the working folder: "../x/../catalogue.db" seen from Recordings
    // comes to catalogue.db in the root, although no folder x exists.
    const Case cases[] = {
        {(root / "catalogue.db").string(), {}, (root / "catalogue.db").string()},
        {"catalogue.db", root / "Recordings", (root / "Recordings" / "catalogue.db").string()},
        {"../x/../catalogue.db", root / "Recordings", (root / "catalogue.db").string()},
        {(dir.path / "links" / "catalogue.db").string(), {}, (root / "planted.db").string()},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.workingDirectory = c.workingDirectory;
        const Result result = runTool({c.database, "preflight", root.string()}, options);
        EXPECT_EQ(result.status, 1) << c.database;
        EXPECT_EQ(result.out, "") << c.database;
        EXPECT_EQ(result.err, "preflight output must be outside every immutable source root: " + c.refused + "\n");
    }
    // The pattern also matches side files such as catalogue.db-wal, so not even those may be left
    // in the root.
    EXPECT_EQ(commandText("find " + quoted(root.string()) + " -name '*.db*' | wc -l"), "0");
}

TEST_F(PreflightCommandsTest, ReportScanIdsAreReadStrictly) {
    ASSERT_EQ(run({"preflight", root.string()}).status, 0);
    const std::string refused = "preflight-report requires a valid scan id\n";
    struct Case {
        std::string scanId;
        int status;
    };
    // Leading white space, one plus sign and leading zeros are accepted; anything after the digits
    // is not. 9223372036854775808 is 2^63, one past the signed 64-bit range. The minus rows matter
    // because C's unsigned parsers accept a sign and wrap the value round.
    const Case cases[] = {
        {"1", 0},
        {"+1", 0},
        {" 1", 0},
        {"\t\n+1", 0},
        {"01", 0},
        {"9223372036854775808", 2},
        {"18446744073709551616", 2},
        {"-1", 2},
        {" -1", 2},
        {"1x", 2},
        {"0x1", 2},
        {"", 2},
        {"1 ", 2},
        {"+", 2},
        {"+-1", 2},
    };
    for (const Case& c : cases) {
        const fs::path report = dir.path / "reports" / "scan.tsv";
        // Removes the report of the case before, so that it cannot pass for this one's. Removing a
        // path that does not exist is no error.
        fs::remove(report);
        const Result result = run({"preflight-report", c.scanId, report.string()});
        EXPECT_EQ(result.status, c.status) << "'" << c.scanId << "'";
        if (c.status == 0) {
            EXPECT_EQ(result.out, report.string() + "\n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(split(readFile(report), '\n').size(), 4u) << "a header and the three files";
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, refused) << "'" << c.scanId << "'";
        }
    }

    // The destination is printed as typed; scan ids that are valid numbers
    // but name no scan reach the library and fail there.
    RunOptions inDir;
    inDir.workingDirectory = dir.path;
    const Result relative = runTool({database, "preflight-report", "1", "typed.tsv"}, inDir);
    EXPECT_EQ(relative.status, 0);
    EXPECT_EQ(relative.out, "typed.tsv\n");
    // 9223372036854775807 is the largest id that parses, one below the first refused row above.
    for (const char* unknown : {"0", "9223372036854775807"}) {
        const Result result = run({"preflight-report", unknown, (dir.path / "none.tsv").string()});
        EXPECT_EQ(result.status, 1) << unknown;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, refused);
        EXPECT_FALSE(fs::exists(dir.path / "none.tsv"));
    }
}

// A report that cannot take its target's place says which report, which
// path and why: a folder at the target, an earlier report the user may
// replace but not read, another program's lock on the earlier report.
TEST_F(PreflightCommandsTest, AReportThatCannotBeInstalledNamesItsTargetAndTheCause) {
    ASSERT_EQ(run({"preflight", root.string()}).status, 0);
    const fs::path reports = dir.path / "reports";
    fs::create_directories(reports / "folder.tsv");
    const std::string folderTarget = (reports / "folder.tsv").string();
    Result result = run({"preflight-report", "1", folderTarget});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "cannot install preflight TSV: " + folderTarget + ": Is a directory\n");

    const fs::path locked = reports / "locked.tsv";
    writeFile(locked, "earlier report\n");
    {
        // The lock belongs to this open file, so the tool's own open of the same path conflicts
        // with it. O_CLOEXEC keeps the descriptor out of programs started from here, and the end
        // of the block closes it and frees the lock.
        const platform::FileDescriptor holder(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        result = run({"preflight-report", "1", locked.string()});
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "preflight TSV target is locked by another writer: " + locked.string() + "\n");
    EXPECT_EQ(readFile(locked), "earlier report\n");

    // The folder and the catalogue are the unprivileged user's; the earlier
    // report is root's and private to it.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    // Has to run before unreadable.tsv is written: the recursive chown would otherwise hand over
    // that file as well, and the tool could open it. It needs root rights itself.
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(fs::path(database).parent_path().string()) + " " +
                           quoted(reports.string()))
                              .c_str()),
              0);
    const fs::path unreadable = reports / "unreadable.tsv";
    writeFile(unreadable, "root's report\n");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
    RunOptions asNobody;
    asNobody.asNobody = true;
    result = run({"preflight-report", "1", unreadable.string()}, asNobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "cannot install preflight TSV: " + unreadable.string() +
                              ": cannot open the earlier report to take its lock: Permission denied\n");
    EXPECT_EQ(readFile(unreadable), "root's report\n");
    // A listing of just the three targets shows that the failed installs left no temporary files
    // behind.
    EXPECT_EQ(folderListing(reports), (std::vector<std::string>{"folder.tsv", "locked.tsv", "unreadable.tsv"}));
}

} // namespace
} // namespace tarq::test
