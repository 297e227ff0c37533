/*
 * These tests run the inventory report writer against small scanned folder trees and compare the
 * bytes it leaves on disk with the database, the file system and the exact error text. Most of
 * them build a ScannedTree, pass its database and scan id to writePreflightTsv, then list the
 * output folder by name, so a leftover partial fails the comparison as surely as a wrong report.
 * Tests that need a second process, such as one that holds a lock, is killed or runs under a
 * resource limit, fork a child and inspect the result from the parent. The last test drives
 * TsvReportWriter directly, without a database. Changing a file's owner to 65534 needs privilege,
 * so the suite expects to run as root.
 */
#include "PreflightTestSupport.h"

#include "platform/text/TsvReport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <tuple>

namespace tarq::test {

namespace {

// Fifteen tab-separated names and a closing LF, 171 bytes in all. Tests use its length to cut the
// first line off a report, so the LF has to stay part of it.
const std::string header =
    "scan_id\troot_path\trelative_path\tpath\tkind\textension\tlogical_bytes\tallocated_bytes\tmodified_ns\tdevice\t"
    "inode\tpackage_path\tprovenance\tprovenance_confidence\tprovenance_reason\n";

// The directory iterator gives names in no defined order, so they are sorted before the exact
// comparisons. Subfolders are listed by name but not entered, and dot files are included.
std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Members are initialised in this order, and root and database are both built from dir, so dir has
// to stay first. The database sits beside root and not under it, because a database inside a
// source root is refused.
struct ScannedTree {
    TempDir dir;
    fs::path root = dir.path / "root";
    fs::path database = dir.path / "db.sqlite";
    std::int64_t scanId = 0;
    ScannedTree() {
        writeFile(root / "Recordings/take.wav", 10);
        writeFile(root / "Splice/hit.wav", 20);
        // Tab, LF, CR and backslash are legal in file names and are the four characters the report
        // has to escape. This name and the next carry all of them between them.
        writeFile(root / "tab\there.wav", 1);
        writeFile(root / "line\nbreak\rand\\slash", 2);
        writeFile(root / "README", 30);
        writeFile(root / "Song.logicx/x.aif", 4);
        // The second root lies inside the first, so take.wav is reached through both. That gives
        // seven entries (five plain files, the package folder and the file in it) but eight
        // entry-to-root links, and the report has one line for each link.
        scanId = scan(database, {root.string(), (root / "Recordings").string()}).scanId;
    }
};

} // namespace

TEST(PreflightReport, FifteenEscapedColumnsThatRoundTrip) {
    ScannedTree tree;
    // Neither reports nor new exists yet, so the writer has to create both folders before it can
    // open its partial.
    const fs::path report = tree.dir.path / "reports/new/inventory.tsv";
    tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string());
    EXPECT_EQ(folderNames(report.parent_path()), std::vector<std::string>{"inventory.tsv"}); // no temporary left

    const std::string text = readFile(report);
    // Fatal, because the parsing further down starts at header.size() and would make no sense on a
    // text with another first line.
    ASSERT_EQ(text.substr(0, header.size()), header);

    // An outside reader: split, un-escape, and compare with the tables and
    // the file system.
    writeFile(tree.dir.path / "check.py", R"(import os, sqlite3, sys
def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == '\\':
            out.append({'\\': '\\', 't': '\t', 'n': '\n', 'r': '\r'}[s[i + 1]]); i += 2
        else:
            out.append(s[i]); i += 1
    return ''.join(out)
report, database, scan = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(report, 'rb').read().decode().split('\n')
assert lines[-1] == '', 'ends with LF'
rows = [line.split('\t') for line in lines[1:-1]]
assert all(len(r) == 15 for r in rows), [r for r in rows if len(r) != 15]
db = sqlite3.connect('file:' + database + '?mode=ro', uri=True)
expected = list(db.execute('SELECT e.path, r.root_path, r.relative_path FROM preflight_entries e JOIN'
    ' preflight_entry_roots r ON r.scan_id=e.scan_id AND r.path=e.path WHERE e.scan_id=? ORDER BY e.path, r.root_path', (scan,)))
got = [(unescape(r[3]), unescape(r[1]), unescape(r[2])) for r in rows]
assert got == expected, (got, expected)
for r in rows:
    path = unescape(r[3])
    assert os.path.lexists(path), path
    assert int(r[6]) == (0 if os.path.isdir(path) else os.lstat(path).st_size), path
    assert int(r[10]) == os.lstat(path).st_ino
    assert int(r[0]) == scan
print(len(rows))
)");
    // The script prints the row count as its last act, so a failed assertion inside it shows here
    // as output other than 8. It also fixes the order of rows, by path and then by root path, and
    // expects 0 logical bytes for a folder.
    EXPECT_EQ(shell("python3 " + quoted((tree.dir.path / "check.py").string()) + " " + quoted(report.string()) + " " +
                    quoted(tree.database.string()) + " " + std::to_string(tree.scanId)),
              "8\n"); // seven entries, take.wav through two roots

    // Lines of particular kinds, by their relative path under the outer root.
    std::map<std::string, std::vector<std::string>> byRelative;
    // Fields are split here without un-escaping, so the keys of byRelative are the escaped forms:
    // the file with a real tab is found under a backslash and the letter t.
    std::istringstream lines(text.substr(header.size()));
    for (std::string line; std::getline(lines, line);) {
        // Starting with one empty field makes 14 tabs give 15 fields and keeps empty columns, the
        // last one included. A split that dropped empty pieces would shift the column numbers used
        // below.
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == '\t') fields.emplace_back();
            else fields.back() += c;
        }
        // take.wav has a second line under the inner root, where its relative path is just
        // take.wav. Keeping the outer root's lines leaves one line for each relative path.
        if (fields.size() > 2 && fields[1] == tree.root.string()) byRelative[fields[2]] = fields;
    }
    // Column numbers count from 0, so 4 is kind, 6 is logical_bytes and 12 is provenance. Both
    // lookups use at(), which throws on an absent row or column instead of yielding an empty value
    // that might match.
    auto columns = [&](const std::string& relative, std::initializer_list<int> which) {
        std::vector<std::string> result;
        for (int i : which) result.push_back(byRelative.at(relative).at(i));
        return result;
    };
    // A file that is not audio still fills the provenance columns, with n/a, confidence 0 and an
    // empty reason. Its package path is empty because no session package encloses it.
    EXPECT_EQ(columns("README", {4, 5, 6, 11, 12, 13, 14}),
              (std::vector<std::string>{"other", "", "30", "", "n/a", "0", ""}));
    EXPECT_EQ(columns("Recordings/take.wav", {4, 5, 12, 13}),
              (std::vector<std::string>{"supported_audio", ".wav", "Original", "0.97"}));
    EXPECT_EQ(columns("Splice/hit.wav", {12, 13}), (std::vector<std::string>{"Imported", "0.99"}));
    // A package is a folder recorded as one entry: it has an extension and 0 logical bytes, and it
    // names itself as its package path. The bytes of x.aif are counted on that file's own line.
    EXPECT_EQ(columns("Song.logicx", {4, 5, 6, 11}),
              (std::vector<std::string>{"session_package", ".logicx", "0", (tree.root / "Song.logicx").string()}));
    EXPECT_EQ(columns("tab\\there.wav", {3}), (std::vector<std::string>{tree.root.string() + "/tab\\there.wav"}));
    // The name holds no dot, so the extension is empty even though the name is full of special
    // characters.
    EXPECT_EQ(columns("line\\nbreak\\rand\\\\slash", {4, 5}), (std::vector<std::string>{"other", ""}));
}

TEST(PreflightReport, ReplacesAnExistingReportAndRefusesRoots) {
    ScannedTree tree;
    const fs::path report = tree.dir.path / "inventory.tsv";
    writeFile(report, "old report\n");
    tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string());
    EXPECT_EQ(readFile(report).substr(0, header.size()), header);

    const std::string prefix = "preflight output must be outside every immutable source root: ";
    // output is the path as a caller would pass it, and reported is the resolved path the message
    // has to show. The relative case resolves against Splice, the current folder set below, and
    // the into-root case resolves through a link to Recordings.
    const struct {
        std::string output;
        std::string reported;
    } cases[] = {
        {(tree.root / "inventory.tsv").string(), (tree.root / "inventory.tsv").string()},
        {tree.root.string(), tree.root.string()},
        {(tree.root / "Recordings/sub/r.tsv").string(), (tree.root / "Recordings/sub/r.tsv").string()},
        {"relative.tsv", (tree.root / "Splice/relative.tsv").string()},
        {(tree.dir.path / "into-root/r.tsv").string(), (tree.root / "Recordings/r.tsv").string()},
    };
    fs::create_directory_symlink(tree.root / "Recordings", tree.dir.path / "into-root");
    // The relative case depends on this folder being current. Being declared after tree, the
    // object is also destroyed before the temporary folder is.
    ScopedCurrentPath inside(tree.root / "Splice");
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(tree.database.string(), tree.scanId, c.output); }),
                  prefix + c.reported);
    }
    // The pattern ends in a wildcard so that it would also find a partial such as
    // inventory.tsv.tmp.123, not just an installed report.
    EXPECT_EQ(shell("find " + quoted(tree.root.string()) + " -name '*.tsv*' | wc -l"), "0\n");
    // The refused target named a folder that does not exist. Its absence shows that the check runs
    // before output folders are created.
    EXPECT_FALSE(fs::exists(tree.root / "Recordings/sub"));

    // A link at the target is replaced by the rename, never written through.
    const fs::path linked = tree.dir.path / "linked.tsv";
    // The link itself lies outside the roots, so the target is accepted, but it points at a source
    // file. Writing through it would overwrite README, which the last check of this test compares
    // with its 30 fill characters.
    fs::create_symlink(tree.root / "README", linked);
    tarq::writePreflightTsv(tree.database.string(), tree.scanId, linked.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linked)));
    EXPECT_EQ(readFile(tree.root / "README"), std::string(30, 'x'));
}

TEST(PreflightReport, UnknownScansAndMissingTables) {
    ScannedTree tree;
    const fs::path report = tree.dir.path / "r.tsv";
    // The two readers differ on an id with no rows: the report refuses it with an error, while the
    // extension summary just comes back empty.
    EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(tree.database.string(), 4242, report.string()); }),
              "unknown or empty preflight scan");
    EXPECT_TRUE(tarq::preflightExtensionSummary(tree.database.string(), 4242).empty());
    EXPECT_FALSE(fs::exists(report));

    // A catalogue file that never held a scan: SQLite names the missing
    // table, and no table is created.
    const fs::path bare = tree.dir.path / "bare.sqlite";
    // One unrelated table makes this a valid SQLite file, so the failures below come from the
    // queries and not from opening the file. The listing of sqlite_master further down then has to
    // show that table alone.
    executeSql(bare, "CREATE TABLE sources (path TEXT)");
    EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(bare.string(), 1, report.string()); }),
              "no such table: preflight_roots");
    EXPECT_EQ(errorOf([&] { tarq::preflightExtensionSummary(bare.string(), 1); }), "no such table: preflight_entries");
    EXPECT_EQ(errorOf([&] { tarq::preflightFindings(bare.string(), 1, std::nullopt, 1, 0); }),
              "no such table: preflight_matches");
    EXPECT_EQ(shell("sqlite3 " + quoted(bare.string()) + " 'SELECT name FROM sqlite_master'"), "sources\n");
    EXPECT_FALSE(fs::exists(report));

    // A database that is not there is not created.
    EXPECT_EQ(errorOf([&] { tarq::preflightExtensionSummary((tree.dir.path / "none.sqlite").string(), 1); }),
              "unable to open database file: " + (tree.dir.path / "none.sqlite").string() +
                  ": No such file or directory");
    // SQLite can create an absent file when it opens a database, so a mistyped path could
    // otherwise leave an empty catalogue behind.
    EXPECT_FALSE(fs::exists(tree.dir.path / "none.sqlite"));
}

// A stored kind, provenance or match kind that no enumerator has (a row
// another program wrote) is refused by name, not read as some other value,
// and the report is not installed.
TEST(PreflightReport, StoredValuesOutsideTheirEnumerationsAreRefused) {
    struct Case {
        const char* sql;
        const char* message;
    };
    // The values probe both ends of each range. Provenance -1 is a legal stored value, used for
    // entries that are not audio, so the low case there is -2, while 3 lies just above the highest
    // value, 2. For a kind, -1 is already out of range.
    const Case cases[] = {
        {"UPDATE preflight_entries SET kind=9 WHERE path LIKE '%README'",
         "stored preflight entry kind is out of range: 9"},
        {"UPDATE preflight_entries SET kind=-1 WHERE path LIKE '%README'",
         "stored preflight entry kind is out of range: -1"},
        {"UPDATE preflight_entries SET provenance=3 WHERE path LIKE '%take.wav'",
         "stored audio provenance is out of range: 3"},
        {"UPDATE preflight_entries SET provenance=-2 WHERE path LIKE '%take.wav'",
         "stored audio provenance is out of range: -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // A fresh tree for each case, since the bad value written by one case would stay in a
        // shared database and be reported again by the next.
        ScannedTree tree;
        const fs::path report = tree.dir.path / "r.tsv";
        executeSql(tree.database, c.sql);
        EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string()); }),
                  c.message);
        // The row is refused while the report is being made, so the listing is exact: neither
        // r.tsv nor a partial of it may be there.
        EXPECT_EQ(folderNames(tree.dir.path), (std::vector<std::string>{"db.sqlite", "root"}));
    }

    ScannedTree tree;
    // The values follow the table's column order, with 7 as the match kind. The paths need not
    // exist, because the stored kind is rejected when the row is read.
    executeSql(tree.database, "INSERT INTO preflight_matches VALUES (" + std::to_string(tree.scanId) +
                                  ", '/a', '/b', 7, 0.5, 'other program')");
    EXPECT_EQ(errorOf([&] { tarq::preflightFindings(tree.database.string(), tree.scanId, std::nullopt, 10, 0); }),
              "stored preflight match kind is out of range: 7");
}

// Extensions are folded to lower case before they are grouped, so a.wav and b.WAV give .wav with 2
// files and 100 + 50 = 150 bytes. Groups come largest first, and .aif and .mp3, tied at 40 bytes
// and one file, come in name order. README and Makefile share the [none] group with 7 + 3 = 10
// bytes, and the package folder counts as one .logicx entry of 0 bytes.
TEST(PreflightReport, ExtensionTotals) {
    TempDir dir;
    const fs::path root = dir.path / "r";
    writeFile(root / "a.wav", 100);
    writeFile(root / "b.WAV", 50);
    writeFile(root / "c.aif", 40);
    writeFile(root / "d.mp3", 40);
    writeFile(root / "README", 7);
    writeFile(root / "Makefile", 3);
    writeFile(root / "P.logicx/e.txt", 1);
    const fs::path database = dir.path / "db.sqlite";
    const auto summary = scan(database, {root.string()});
    const auto totals = tarq::preflightExtensionSummary(database.string(), summary.scanId);
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
    for (const auto& total : totals) got.emplace_back(total.key, total.count, total.logicalBytes);
    EXPECT_EQ(
        got,
        (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
            {".wav", 2, 150}, {".aif", 1, 40}, {".mp3", 1, 40}, {"[none]", 2, 10}, {".txt", 1, 1}, {".logicx", 1, 0}}));
    // Allocated sizes agree with the table, summed by an outside reader.
    const std::string allocated =
        shell("sqlite3 " + quoted(database.string()) +
              " \"SELECT sum(allocated_bytes) FROM preflight_entries WHERE extension='.wav'\"");
    EXPECT_EQ(std::to_string(totals[0].allocatedBytes) + "\n", allocated);
}

// Whatever is already at the partial's name and is not an abandoned partial
// of ours (a link, a FIFO, a user's file, a file with a second name, a file
// a live writer holds) stays as it was; the report goes to the next name of
// its family and is installed.
TEST(PreflightReport, AFileAtThePartialsNameStaysAndTheReportGoesToTheNextName) {
    // plant puts something at the partial's first name, and untouched tells afterwards whether it
    // is still as planted. Both also get the folder, for cases that need a second file beside it.
    struct Case {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& folder)> plant;
        std::function<bool(const fs::path& at, const fs::path& folder)> untouched;
    };
    // Declared outside the loop so that the child holding the lock lives until the test ends. A
    // flock goes when its holder exits, and the planted file would then look abandoned.
    std::vector<std::unique_ptr<RunningChild>> holders;
    const std::string userBytes = "a user's 23-byte file.\n";
    const Case cases[] = {
        {"a link",
         [](const fs::path& at, const fs::path& folder) {
             writeFile(folder / "victim.txt", "precious\n");
             fs::create_symlink(folder / "victim.txt", at);
         },
         [](const fs::path& at, const fs::path& folder) {
             return fs::read_symlink(at) == folder / "victim.txt" && readFile(folder / "victim.txt") == "precious\n";
         }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const fs::path& at, const fs::path&) { return fs::is_fifo(fs::symlink_status(at)); }},
        {"another user's file",
         [&](const fs::path& at, const fs::path&) {
             writeFile(at, userBytes);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         [&](const fs::path& at, const fs::path&) {
             // Owner and content are both checked, since a file removed and written again with the
             // same bytes would belong to this process's user. lstat is used so that a link put in
             // its place would not be followed.
             struct stat status {};
             return readFile(at) == userBytes && ::lstat(at.c_str(), &status) == 0 && status.st_uid == 65534;
         }},
        {"a file with a second name",
         [&](const fs::path& at, const fs::path& folder) {
             writeFile(at, userBytes);
             fs::create_hard_link(at, folder / "second name");
         },
         [&](const fs::path& at, const fs::path& folder) {
             // equivalent compares device and inode, so it fails if the name was given a new file
             // even when the bytes are the same.
             return readFile(at) == userBytes && fs::equivalent(at, folder / "second name");
         }},
        {"a file a running writer holds",
         [&](const fs::path& at, const fs::path&) {
             writeFile(at, userBytes);
             // The lock has to belong to another process. The planted name carries this test's own
             // process id, so the id cannot tell that a writer is alive and the lock is what marks
             // the file as in use.
             holders.push_back(livingChild([&] { return lockWholeFile(at, FileLock::Flock); }));
             ASSERT_TRUE(holders.back());
         },
         [&](const fs::path& at, const fs::path&) { return readFile(at) == userBytes; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScannedTree tree;
        const fs::path folder = tree.dir.path / "out";
        const fs::path report = folder / "inventory.tsv";
        fs::create_directories(folder);
        // The name the writer tries first: the target, .tmp. and the id of the calling process.
        // Planting there forces it on to a further name of the family.
        const fs::path at = report.string() + ".tmp." + std::to_string(::getpid());
        c.plant(at, folder);
        // Taken after planting, so it holds the obstacle and its companion file. With the report
        // as the sole addition, the listing also proves that the partial under the further name is
        // gone.
        std::vector<std::string> expected = folderNames(folder);
        expected.push_back("inventory.tsv");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string()); }), "");
        EXPECT_TRUE(c.untouched(at, folder));
        EXPECT_EQ(folderNames(folder), expected);
        EXPECT_EQ(readFile(report).substr(0, header.size()), header);
    }
}

// A report killed while it holds its partial leaves it behind; the next
// report into that folder removes it, and every other abandoned partial of
// its family (an earlier build's among them), and nothing else.
TEST(PreflightReport, AKilledReportsPartialGoesWithTheNextReportIntoItsFolder) {
    ScannedTree tree;
    const fs::path folder = tree.dir.path / "out";
    const fs::path report = folder / "inventory.tsv";
    // The writer is allocated with new and not deleted, because leaving the lambda would otherwise
    // run its destructor and remove the partial this test needs. The child then stays alive,
    // holding it, until it is killed.
    auto killed = livingChild([&] {
        // Stopped here, its partial written and held, until it is killed.
        auto* writer = new tarq::platform::TsvReportWriter(report, {"create ", "finish ", "", false});
        writer->write(header);
        return true;
    });
    ASSERT_TRUE(killed);
    const std::string held = "inventory.tsv.tmp." + std::to_string(killed->pid());
    ASSERT_EQ(folderNames(folder), std::vector<std::string>{held});
    killed.reset(); // SIGKILL, reaped
    // SIGKILL gives the child no chance to run a destructor, so its partial has to be there still.
    // Without it the clean-up below would have less to prove.
    ASSERT_EQ(folderNames(folder), std::vector<std::string>{held});

    const std::string partial = "inventory.tsv.tmp.";
    const std::string ended = std::to_string(endedProcessId());
    const auto running = livingChild();
    ASSERT_TRUE(running);
    // A name belongs to the family when it is the target's name, .tmp., a process id and at most
    // one further -number. These four fit that form, and no live writer holds them.
    const std::vector<std::string> abandoned = {
        held,
        partial + std::to_string(endedProcessId()),  // an earlier build's, never locked
        partial + ended + "-7",                      // a further name of a killed writer
        partial + std::to_string(::getpid()) + "-3", // an earlier process's under this process's id
    };
    // Apart from the first, whose process is running, each name breaks the form in one way: an id
    // of 0, a leading zero, trailing text, two numbers, a sign, another target, an absent dot or
    // an extra one in front.
    const std::vector<std::string> kept = {
        partial + std::to_string(running->pid()), // a live writer's (an earlier build locks nothing)
        partial + "0",
        partial + "0" + ended,
        partial + ended + "x",
        partial + ended + "-1-2",
        partial + "-" + ended,
        partial + ended + ".1",
        "other.tsv.tmp." + ended,
        "inventory.tsv.tmp" + ended,
        ".inventory.tsv.tmp." + ended,
    };
    for (const std::string& name : abandoned) {
        // The killed writer's partial is already there and is left exactly as that writer wrote
        // it.
        if (name != held) writeFile(folder / name, "abandoned");
    }
    for (const std::string& name : kept) writeFile(folder / name, "not ours to remove");
    // The name is that of an abandoned partial, but the owner is another user, so it has to
    // survive. The folder made next has a fitting name as well and has to survive because it is
    // not a regular file.
    const std::string owned = partial + std::to_string(endedProcessId());
    writeFile(folder / owned, "another user's");
    ASSERT_EQ(::chown((folder / owned).c_str(), 65534, 65534), 0);
    const std::string inner = partial + std::to_string(endedProcessId());
    fs::create_directories(folder / inner / "inside");

    tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string());
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {owned, inner, "inventory.tsv"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderNames(folder), expected);
    for (const std::string& name : kept) EXPECT_EQ(readFile(folder / name), "not ours to remove") << name;
}

// Two threads of one process write reports of two scans to one target at
// once, round after round: each call either succeeds, and then the target
// held its complete report when it returned (when the other failed, the
// target still holds it), or fails saying why, leaving no partial behind.
TEST(PreflightReport, TwoThreadsOnOneTargetEachInstallTheirOwnReportOrFail) {
    ScannedTree tree;
    // The second scan has one root where the first has two, so its report has 7 lines after the
    // header instead of 8, and its scan id differs too. Each report can therefore be told from the
    // other.
    const std::int64_t scans[2] = {tree.scanId, scan(tree.database, {tree.root.string()}).scanId};
    const fs::path folder = tree.dir.path / "out";
    const fs::path report = folder / "inventory.tsv";
    std::string expected[2];
    for (int i = 0; i < 2; ++i) {
        // Written one after the other with no contention, these give the full text expected of
        // each scan.
        tarq::writePreflightTsv(tree.database.string(), scans[i], report.string());
        expected[i] = readFile(report);
    }
    ASSERT_NE(expected[0], expected[1]);
    const std::string changed = "preflight TSV target changed while the report was written: " + report.string();
    // The other call may still hold its turn on the earlier report.
    const std::string locked = "preflight TSV target is locked by another writer: " + report.string();

    int bothSucceeded = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds start with no target and odd rounds with the report left by the round
        // before, so both creating and replacing are raced.
        if (round % 2 == 0) fs::remove(report);
        std::string failure[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // i is captured by value because the loop changes it while threads start. Each thread
            // writes its own failure slot, and the slots are read after the joins, so they need no
            // lock.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spinning until both threads have arrived makes the two calls start as close
                // together as possible.
                while (ready.load() < 2) {
                }
                failure[i] =
                    errorOf([&] { tarq::writePreflightTsv(tree.database.string(), scans[i], report.string()); });
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < 2; ++i) {
            if (!failure[i].empty()) {
                EXPECT_TRUE(failure[i] == changed || failure[i] == locked) << failure[i];
            }
        }
        // At least one call has to succeed in each round. If both failed, the comparison with the
        // installed report below would have no winner to name.
        ASSERT_TRUE(failure[0].empty() || failure[1].empty());
        const std::string installed = readFile(report);
        if (failure[0].empty() && failure[1].empty()) {
            ++bothSucceeded;
            EXPECT_TRUE(installed == expected[0] || installed == expected[1]);
        } else {
            // With a single success the index is that of the call whose failure text is empty, and
            // the target has to hold that call's report and not the other's.
            EXPECT_EQ(installed, expected[failure[0].empty() ? 0 : 1]);
        }
        ASSERT_EQ(folderNames(folder), std::vector<std::string>{"inventory.tsv"});
    }
    // Printed and not asserted, because how often both calls succeed depends on how the threads
    // are scheduled.
    std::printf("rounds in which both calls succeeded, one after the other: %d of 200\n", bothSucceeded);
}

TEST(PreflightReport, FailuresRemoveTheTemporaryAndKeepTheTarget) {
    ScannedTree tree;
    // The rename fails onto a folder: the report, the target and the cause.
    const fs::path folderTarget = tree.dir.path / "taken";
    // A file inside makes the target a folder in real use. Renaming a file onto it fails with
    // EISDIR, after the partial has been completely written.
    writeFile(folderTarget / "inside", 1);
    EXPECT_EQ(errorOf([&] { tarq::writePreflightTsv(tree.database.string(), tree.scanId, folderTarget.string()); }),
              "cannot install preflight TSV: " + folderTarget.string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(folderNames(tree.dir.path), (std::vector<std::string>{"db.sqlite", "root", "taken"}));

    // A write that fails (file size limit) reports "cannot finish" and
    // leaves the old report in place.
    const fs::path report = tree.dir.path / "reports/r.tsv";
    writeFile(report, "previous\n");
    // The size limit and the signal setting apply to a whole process, so they are set in a child
    // and cannot disturb later tests.
    const int status = inChild([&] {
        // Passing the size limit raises SIGXFSZ, which ends the process by default. Ignoring it
        // turns the event into an ordinary write error that the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The header line alone is 171 bytes, so a limit of 100 is exceeded whatever rows follow.
        const struct rlimit limit = {100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        const std::string message =
            errorOf([&] { tarq::writePreflightTsv(tree.database.string(), tree.scanId, report.string()); });
        // Worked out inside the child, because the partial carries the child's process id. The
        // exit code tells a failed setup (90) from a wrong message (91).
        const std::string temporary = report.string() + ".tmp." + std::to_string(::getpid());
        return message == "cannot finish preflight TSV: " + temporary ? 0 : 91;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(folderNames(report.parent_path()), std::vector<std::string>{"r.tsv"});
    EXPECT_EQ(readFile(report), "previous\n");

    // A folder that cannot be made: the system's message alone.
    writeFile(tree.dir.path / "plain", "");
    // plain is a regular file, so no folder can be made below it and the call ends before there is
    // a partial to name.
    EXPECT_EQ(errorOf([&] {
                  tarq::writePreflightTsv(tree.database.string(), tree.scanId,
                                          (tree.dir.path / "plain/sub/r.tsv").string());
              }),
              std::strerror(ENOTDIR));
}

TEST(TsvReportWriter, EscapesAndDiscardsUnlessInstalled) {
    // The sixth case is a backslash followed by the letter t. Doubling the backslash keeps it
    // distinct from an escaped tab when read back. The string with a NUL is built with its length,
    // 8, since a plain literal would stop at the NUL, and bytes above ASCII pass through
    // unchanged.
    const struct {
        std::string raw, escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a\tb", "a\\tb"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\\b", "a\\\\b"},
        {"\\t", "\\\\t"},
        {"", ""},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarq::platform::tsvEscape(c.raw), c.escaped) << c.raw;

    TempDir dir;
    const fs::path target = dir.path / "report.tsv";
    {
        // This writer leaves its scope without install(), and its destructor has to remove the
        // partial.
        tarq::platform::TsvReportWriter writer(target, {"create ", "finish ", "install failed", false});
        writer.writeLine({"a", "b"});
        EXPECT_TRUE(fs::exists(writer.temporaryPath()));
        // Abandoned, e.g. by a failing row read.
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
    {
        tarq::platform::TsvReportWriter writer(target, {"create ", "finish ", "install failed", false});
        // Fields are joined by tabs and the line ends with LF, so the empty last field still
        // leaves its tab. write() below adds its text as it is, with nothing appended.
        writer.writeLine({"a", "b", ""});
        writer.write("tail\n");
        writer.install();
    }
    EXPECT_EQ(readFile(target), "a\tb\t\ntail\n");
    EXPECT_EQ(folderNames(dir.path), std::vector<std::string>{"report.tsv"});

    fs::create_directories(dir.path / "dir/inner");
    // This writer is still alive when the folder is listed, so the partial has to be removed by
    // the failed install() itself and not by the destructor.
    tarq::platform::TsvReportWriter writer(dir.path / "dir", {"create ", "finish ", "install failed", false});
    EXPECT_EQ(errorOf([&] { writer.install(); }),
              "install failed: " + (dir.path / "dir").string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(folderNames(dir.path), (std::vector<std::string>{"dir", "report.tsv"}));
}

} // namespace tarq::test
