// The archive commands through the built tool: one pass of the whole
// pipeline on a fixture archive with a duplicate, then the scan-id and option
// refusals, and a refused step.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace tarq::test {
namespace {

// The value of key in a summary line.
std::string valueOf(const std::string& line, const std::string& key) {
    for (const std::string& pair : split(line, ' ')) {
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    }
    return "<none>";
}

class ArchiveCommandsTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    std::string database = (dir.path / "db" / "catalogue.db").string();
    fs::path archive = dir.path / "archive";
    fs::path library = dir.path / "library";

    // Leaves two equal files and one of another length, so a hash limited to duplicate sizes has
    // exactly two candidates. The database is new, which makes this scan number 1, the id the
    // tests use. A failed assertion here keeps the test body from running.
    void SetUp() override {
        writeTone(archive / "Song" / "Recordings" / "take.wav", 0.5, 220.0);
        // copy_file does not create the folder it copies into.
        fs::create_directories(archive / "Backup" / "Recordings");
        fs::copy_file(archive / "Song" / "Recordings" / "take.wav", archive / "Backup" / "Recordings" / "take.wav");
        writeTone(archive / "Song" / "Recordings" / "other.wav", 0.75, 330.0);
        ASSERT_EQ(run({"preflight", archive.string()}).status, 0);
    }

    Result run(std::vector<std::string> words) {
        words.insert(words.begin(), database);
        return runTool(words);
    }
};

// What a killed report left beside its target goes with the next report
// there; a file of that form that is not ours (another user's) stays, and
// so does the earlier report until the new one replaces it.
TEST_F(ArchiveCommandsTest, AReportSweepsWhatAKilledReportLeftBesideItsTarget) {
    const fs::path folder = dir.path / "reports";
    const fs::path target = folder / "inventory.tsv";
    // The two leftovers need different process numbers, since one name must vanish from the
    // listing while the other stays.
    const std::string left = "inventory.tsv.tmp." + std::to_string(endedProcessId());
    const std::string users = "inventory.tsv.tmp." + std::to_string(endedProcessId());
    writeFile(folder / left, "scan_id\troot_path\n1\t/a killed report's partial\n");
    writeFile(folder / users, "a user's 23-byte file.\n");
    // Giving a file to another user needs root's rights; without them the test stops here. Both
    // leftovers have the same form of name, so the owner is what must save this one.
    ASSERT_EQ(::chown((folder / users).c_str(), 65534, 65534), 0);
    writeFile(target, "an earlier report\n");
    const Result report = run({"preflight-report", "1", target.string()});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(folderListing(folder), (std::vector<std::string>{"inventory.tsv", users}));
    EXPECT_EQ(readFile(folder / users), "a user's 23-byte file.\n");
    EXPECT_EQ(readFile(target).rfind("scan_id\troot_path\trelative_path\t", 0), 0u);
}

// The archive reached at a second path, through a bind mount or a link, is
// still the archive: no report, library or plan report goes into it.
TEST_F(ArchiveCommandsTest, OutputsThroughABindMountOrALinkOfTheArchiveAreRefused) {
    // dedup-report and plan need current digests. Without these two steps they would refuse for
    // that reason, and the place of the output would go untested.
    ASSERT_EQ(run({"enrich", "1"}).status, 0);
    ASSERT_EQ(run({"hash", "1", "--all-audio"}).status, 0);
    const fs::path bind = dir.path / "bindw";
    const fs::path link = dir.path / "linkw";
    fs::create_directories(bind);
    fs::create_symlink(archive, link);
    const std::string before = treeListing(archive);
    const std::string inventoryRefusal = "preflight output must be outside every immutable source root: ";
    const std::string reportRefusal = "archive output must remain outside immutable source roots\n";
    const std::string libraryRefusal = "TARQ library destination and immutable source roots must be disjoint\n";
    // The mount is made in a child process, so this process keeps its own view of the file system
    // and the mount ends with the child's namespace.
    const ChildOutcome child = runChild([&](int report) {
        std::string failures;
        // The order matters: first a mount namespace of its own, then private propagation for the
        // whole tree, so that the bind does not spread back to the parent, and last the bind. A
        // refusal at any step leaves mounted false.
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount(archive.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) == 0;
        struct Case {
            std::vector<std::string> words;
            std::string err;
            bool needsMount;
        };
        const std::string b = bind.string();
        const std::string l = link.string();
        // A link is resolved before the refusal, so the inventory message names the path inside
        // the archive. A bind mount has no link to resolve, and the message keeps the path under
        // bindw; comparing path text alone would therefore miss those cases. The last case offers
        // the archive itself, at its second path, as the library.
        const Case cases[] = {
            {{"preflight-report", "1", b + "/inv.tsv"}, inventoryRefusal + b + "/inv.tsv\n", true},
            {{"preflight-report", "1", b + "/Song/new/inv.tsv"}, inventoryRefusal + b + "/Song/new/inv.tsv\n", true},
            {{"preflight-report", "1", l + "/inv.tsv"},
             inventoryRefusal + (archive / "inv.tsv").string() + "\n",
             false},
            {{"dedup-report", "1", b + "/dups.tsv"}, reportRefusal, true},
            {{"dedup-report", "1", l + "/Song/dups.tsv"}, reportRefusal, false},
            {{"plan", "1", b + "/library", (dir.path / "plan.tsv").string()}, libraryRefusal, true},
            {{"plan", "1", b, (dir.path / "plan.tsv").string()}, libraryRefusal, true},
        };
        for (const Case& c : cases) {
            if (c.needsMount && !mounted) continue;
            const Result result = run(c.words);
            // Failures are gathered as text and sent through the report, because a gtest
            // expectation that fails in the child is not recorded in the parent.
            if (result.status != 1 || result.err != c.err)
                failures += c.words[0] + " " + c.words[2] + ": " + std::to_string(result.status) + " " + result.err;
        }
        writeReport(report, failures);
        return mounted ? 0 : 77;
    });
    // These checks come before the skip, so the link cases count even where mounting is refused
    // and the child exits with 77.
    EXPECT_EQ(child.report, "");
    EXPECT_EQ(treeListing(archive), before) << "nothing was written into the archive";
    if (child.exitCode() == 77) GTEST_SKIP() << "no private mount namespace with bind mounts here: links alone tested";
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(ArchiveCommandsTest, ThePipelinePrintsEachStepsSummary) {
    const Result enrich = run({"enrich", "1"});
    ASSERT_EQ(enrich.status, 0) << enrich.err;
    EXPECT_EQ(keysOf(enrich.out.substr(0, enrich.out.size() - 1)),
              (std::vector<std::string>{"scan_id", "reclassified", "projects", "sessions_associated",
                                        "audio_associated", "priority_projects"}));
    EXPECT_EQ(enrich.out.rfind("scan_id=1 ", 0), 0u);

    // Duplicate sizes only: the two copies; one file at most, the second
    // limit winning, leaves the run incomplete with its stop reason last.
    const Result limited = run({"hash", "1", "--max-files", "5", "--max-files", "1"});
    EXPECT_EQ(limited.status, 3) << limited.err;
    // The 13 added below is the length of " stop_reason=": the cut keeps that key and drops its
    // text, whose blanks would otherwise split into false keys.
    const std::string line = limited.out.substr(0, limited.out.size() - 1);
    // The stop reason is last, and its text may hold blanks.
    EXPECT_EQ(keysOf(line.substr(0, line.find(" stop_reason=") + 13)),
              (std::vector<std::string>{"run_id", "scan_id", "status", "complete", "candidates", "already_hashed",
                                        "files_hashed", "bytes_hashed", "errors", "remaining", "duplicate_groups",
                                        "duplicate_files", "redundant_bytes", "stop_reason"}));
    // other.wav has a size of its own and is no candidate; of the two copies, the limit lets one
    // be hashed.
    EXPECT_EQ(valueOf(line, "candidates") + " " + valueOf(line, "files_hashed") + " " + valueOf(line, "complete"),
              "2 1 0");

    // In milliseconds this limit is 18446744073709551000, still below 2^64. One second more would
    // pass it, and is refused in the table of the next test.
    const Result all = run({"hash", "1", "--all-audio", "--max-seconds", "18446744073709551"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    // A complete run prints no stop_reason key, hence the marker for an absent one.
    EXPECT_EQ(valueOf(all.out.substr(0, all.out.size() - 1), "stop_reason"), "<none>");
    EXPECT_EQ(valueOf(all.out.substr(0, all.out.size() - 1), "duplicate_groups"), "1");

    const std::string dedup = (dir.path / "dedup.tsv").string();
    EXPECT_EQ(run({"dedup-report", "1", dedup}).out, dedup + "\n");
    EXPECT_TRUE(fs::exists(dedup));

    // A report refused inside the scanned root: the stored plan stays, and
    // no summary is printed.
    const Result refused = run({"plan", "1", library.string(), (archive / "plan.tsv").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(refused.err.empty());
    EXPECT_FALSE(fs::exists(archive / "plan.tsv"));
    // Three files but two contents: the pair of copies takes one row.
    EXPECT_EQ(sqliteShell(database, "SELECT count(*) FROM archive_copy_plan WHERE scan_id = 1"), "2");

    const std::string planReport = (dir.path / "plan.tsv").string();
    const Result plan = run({"plan", "1", library.string(), planReport});
    ASSERT_EQ(plan.status, 0) << plan.err;
    const std::string planLine = plan.out.substr(0, plan.out.size() - 1);
    EXPECT_EQ(keysOf(planLine),
              (std::vector<std::string>{"scan_id", "unique_files", "planned_bytes", "original_files", "original_bytes",
                                        "review_files", "review_bytes", "imported_files", "imported_bytes",
                                        "duplicate_files_skipped", "redundant_bytes_skipped", "report"}));
    EXPECT_EQ(valueOf(planLine, "unique_files") + " " + valueOf(planLine, "duplicate_files_skipped") + " " +
                  valueOf(planLine, "report"),
              "2 1 " + planReport);

    fs::create_directories(library);
    const Result copy = run({"copy", "1", library.string(), "--max-bytes", "1000000000"});
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    const std::string copyLine = copy.out.substr(0, copy.out.size() - 1);
    EXPECT_EQ(keysOf(copyLine), (std::vector<std::string>{"scan_id", "status", "complete", "planned", "copied",
                                                          "copied_bytes", "verified_existing", "errors", "remaining"}));
    EXPECT_EQ(valueOf(copyLine, "copied"), "2");
    // Counted on disk, so a temporary file left behind in the library would show as a third.
    EXPECT_EQ(commandText("find " + quoted(library.string()) + " -type f | wc -l"), "2");

    // The second copy finds both files in place and counts them as verified, which makes a
    // repeated run succeed.
    const Result again = run({"copy", "1", library.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(valueOf(again.out.substr(0, again.out.size() - 1), "verified_existing"), "2");
}

TEST_F(ArchiveCommandsTest, ScanIdsAndOptionsAreRefusedBeforeAnyStep) {
    const std::string lib = library.string();
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // The scan id is read first, so "-1 --bogus" complains of the id and not of the option.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. An option that needs
    // a value but stands last is reported as unknown.
    const Case cases[] = {
        {{"enrich", "x"}, "enrich requires a valid scan id"},
        {{"enrich", "9223372036854775808"}, "enrich requires a valid scan id"},
        {{"hash", "-1", "--bogus"}, "hash requires a valid scan id"},
        {{"dedup-report", "1x", "d.tsv"}, "dedup-report requires a valid scan id"},
        {{"plan", "", lib, "p.tsv"}, "plan requires a valid scan id"},
        {{"copy", "0x1", lib}, "copy requires a valid scan id"},
        {{"hash", "1", "--bogus"}, "unknown hash option: --bogus"},
        {{"hash", "1", "extra"}, "unknown hash option: extra"},
        {{"hash", "1", "--max-files"}, "unknown hash option: --max-files"},
        {{"hash", "1", "--max-files", "0"}, "--max-files requires a positive integer"},
        {{"hash", "1", "--max-bytes", "1k"}, "--max-bytes requires a positive integer"},
        {{"hash", "1", "--max-seconds", "18446744073709552"}, "--max-seconds value is too large"},
        {{"copy", "1", lib, "--all-audio"}, "unknown copy option: --all-audio"},
        {{"copy", "1", lib, "--max-files", "-3"}, "--max-files requires a positive integer"},
        {{"copy", "1", lib, "--max-seconds"}, "unknown copy option: --max-seconds"},
    };
    for (const Case& c : cases) {
        const Result result = run(c.words);
        // Status 2 stands for misuse of the command line; a step that starts and then refuses
        // gives 1, as the next test expects.
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err + "\n");
    }
    EXPECT_FALSE(fs::exists(library));
}

TEST_F(ArchiveCommandsTest, ARefusedStepPrintsOnlyTheLibrarysMessage) {
    // No current digests yet: planning is refused, and nothing is printed on
    // standard output. A scan that does not exist is refused by every step.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"plan", "1", library.string(), (dir.path / "p.tsv").string()},
          {"enrich", "7"},
          {"hash", "7"},
          {"copy", "7", library.string()}}) {
        const Result result = run(words);
        EXPECT_EQ(result.status, 1) << words[0];
        EXPECT_EQ(result.out, "") << words[0];
        EXPECT_FALSE(result.err.empty()) << words[0];
        EXPECT_EQ(result.err.back(), '\n');
    }
    EXPECT_FALSE(fs::exists(dir.path / "p.tsv"));
}

// The README names the query that lists a copy's errors; it must find them.
TEST_F(ArchiveCommandsTest, TheReadmesQueryListsTheErrorsOfACopy) {
    ASSERT_EQ(run({"enrich", "1"}).status, 0);
    ASSERT_EQ(run({"hash", "1", "--all-audio"}).status, 0);
    ASSERT_EQ(run({"plan", "1", library.string(), (dir.path / "plan.tsv").string()}).status, 0);
    // A different file where the copy would install one of the plan's files.
    const std::string relative = sqliteShell(
        database, "SELECT destination_relative FROM archive_copy_plan ORDER BY destination_relative LIMIT 1");
    // The name planned for one of the two files is now taken by other content, so that file
    // becomes the single error and the copy ends incomplete with status 3.
    writeFile(library / relative, "not the planned content");
    const Result copy = run({"copy", "1", library.string()});
    EXPECT_EQ(copy.status, 3) << copy.err;
    EXPECT_NE(copy.out.find(" errors=1 "), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find(" stop_reason=copy errors require review\n"), std::string::npos) << copy.out;

    std::string query;
    // Takes what follows the database name on the README's indented shell line; if several lines
    // match, the last is used. Changing the indentation, the prompt or the database name there
    // leaves query empty, and the assertion below fails.
    for (const std::string& line : split(readFile(TARQ_SOURCE_DIR "/README.md"), '\n')) {
        const std::string prefix = "    $ sqlite3 -readonly ~/tarq.db ";
        if (line.rfind(prefix, 0) == 0 && line.find("archive_copy_results") != std::string::npos)
            query = line.substr(prefix.size());
    }
    ASSERT_FALSE(query.empty()) << "README shows no query of archive_copy_results";
    // The README's own quoting goes to the shell untouched; just its database path is replaced by
    // the fixture's.
    const std::string listed = commandText("sqlite3 -readonly " + tarq::test::quoted(database) + " " + query);
    const std::vector<std::string> fields = split(listed, '|');
    // sqlite3 puts a bar between columns, so two fields mean one row of two columns; a second row
    // would bring another bar and a third field.
    ASSERT_EQ(fields.size(), 2u) << listed;
    EXPECT_EQ(fields[0], (fs::canonical(library) / relative).string());
    EXPECT_FALSE(fields[1].empty());
    // The copy must report the conflicting file, not overwrite it.
    EXPECT_EQ(readFile(library / relative), "not the planned content");
}

} // namespace
} // namespace tarq::test
