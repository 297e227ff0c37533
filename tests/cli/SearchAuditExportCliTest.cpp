// The search, audit and export commands as tables of cases: what each prints
// on standard output and standard error and how it exits, including failed
// listings, failed writes of standard output and refused exports.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace tarq::test {
namespace {

// Puts the search, audit and export commands through tables of cases, which check runs in order on
// one indexed database, comparing status, standard output and standard error. The expected search
// listings come from the library itself by way of expectedSearch, so those cases show that the
// tool prints what the library answers. failReasonsAt changes the table for good, so a test calls
// it only after the steps that need readable rows. Tests of odd names and odd sample rates build
// databases of their own.
const std::string fullDisk = "cannot write to standard output: No space left on device\n";

// The listing the tool must print for a search: the library's own answer
// with the display names and %g numbers.
std::string expectedSearch(const std::string& database, const std::string& query, bool fullMixes) {
    tarq::SampleLibrary library(database);
    std::string text;
    // %g keeps six significant digits and drops trailing zeros: 120.0 becomes "120" and 1.0/3
    // becomes "0.333333".
    const auto number = [](double value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%g", value);
        return std::string(buffer);
    };
    // Only the query and the full-mix flag vary. The other arguments are fixed here and have to
    // agree with what the search command passes, or the two listings may differ.
    for (const tarq::LibraryRecord& r : library.search(query, 200, std::nullopt, fullMixes, false)) {
        // The order is the tool's column order, counted from 0: the project is column 7 and the
        // display name column 11, which the test of tabs and line feeds relies on. Texts go in
        // unescaped, so this suits only catalogues without tabs, line feeds or backslashes.
        const std::vector<std::string> fields = {r.id,
                                                 tarq::sampleKindName(r.kind),
                                                 tarq::audioAssetRoleName(r.assetRole),
                                                 tarq::instrumentClassName(r.instrumentClass),
                                                 number(r.instrumentConfidence),
                                                 r.matchReason,
                                                 r.instrument,
                                                 r.project,
                                                 number(r.bpm),
                                                 r.trackName,
                                                 r.clipName,
                                                 r.displayName};
        for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
        text += "\n";
    }
    return text;
}

// A row of a table. The output kind comes last with a default, so that only rows with a failing
// standard output need to name it.
struct Case {
    std::string label;
    std::vector<std::string> words; // after the database
    int status;
    std::string out;
    std::string err;
    StandardOutput output = StandardOutput::Captured;
};

class SearchAuditExportCli : public ::testing::Test {
protected:
    SessionTempDir dir;
    std::string database = (dir.path / "catalogue.db").string();
    fs::path root = dir.path / "music";

    // Two of the three names contain "bass", but one of them is a full mix, so a search with full
    // mixes has something to add to a search without them.
    void SetUp() override {
        writeTone(root / "Night Drive" / "Recordings" / "bass take.wav", 3.0, 82.0);
        writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 3.0, 300.0);
        writeTone(root / "Night Drive" / "Bounces" / "Night Drive full mix bass.wav", 3.0, 400.0);
        ASSERT_EQ(runTool({database, "index", root.string()}).status, 0);
    }

    std::string sql(const std::string& statement) const { return sqliteShell(database, statement); }

    // Uses expectations rather than assertions, so one failed row does not hide the rest. The rows
    // share the database and the folders, and a later row sees what an earlier one left.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::vector<std::string> arguments = {database};
            arguments.insert(arguments.end(), c.words.begin(), c.words.end());
            RunOptions options;
            options.output = c.output;
            const Result result = runTool(arguments, options);
            EXPECT_EQ(result.status, c.status) << c.label;
            // With a full disk or a closed pipe there is no captured text to compare, so the row's
            // out is ignored and the error text and status decide.
            if (c.output == StandardOutput::Captured) {
                EXPECT_EQ(result.out, c.out) << c.label;
            }
            EXPECT_EQ(result.err, c.err) << c.label;
        }
    }

    // From here on every read of a reason in the inventory fails at the
    // row whose stored reason is "boom".
    void failReasonsAt(const std::string& path) {
        // The real column is renamed and a virtual one, computed at each read, takes its name. For
        // the marked row it evaluates abs(-2^63), which has no signed 64-bit result, so SQLite
        // stops with "integer overflow". The index lets SQLite deliver rows in listing order
        // without sorting; a sort would read every reason before giving out the first row. The
        // path goes into the statement between single quotes and must not contain one.
        sql("CREATE INDEX audit_order ON provenance_inventory"
            "(provenance, root_path COLLATE NOCASE, path COLLATE NOCASE);"
            "UPDATE provenance_inventory SET reason='boom' WHERE path='" +
            path +
            "';"
            "ALTER TABLE provenance_inventory RENAME COLUMN reason TO stored_reason;"
            "ALTER TABLE provenance_inventory ADD COLUMN reason TEXT GENERATED ALWAYS AS "
            "(CASE WHEN stored_reason='boom' THEN abs(-9223372036854775807-1) ELSE stored_reason END) VIRTUAL;");
    }
};

TEST_F(SearchAuditExportCli, Search) {
    const std::string bass = expectedSearch(database, "bass", false);
    const std::string bassWithMixes = expectedSearch(database, "bass", true);
    const std::string project = expectedSearch(database, "night drive", false);
    // Without these checks, a search that finds nothing would agree with an empty expectation and
    // the cases would prove nothing.
    ASSERT_FALSE(bass.empty());
    ASSERT_FALSE(project.empty());
    // The 100,000-byte word is longer than the 50,000 bytes SQLite allows a LIKE pattern by
    // default. For a misplaced option the expected text is what the tool prints when run with no
    // arguments, so the usage text is not repeated here.
    check({
        {"instrument", {"search", "bass"}, 0, bass, ""},
        {"with full mixes", {"search", "--include-full-mixes", "bass"}, 0, bassWithMixes, ""},
        {"project", {"search", "night drive"}, 0, project, ""},
        {"nothing found", {"search", "zzzzqqqq"}, 0, "", ""},
        {"a 100,000-byte word", {"search", std::string(100000, 'q')}, 1, "", "LIKE or GLOB pattern too complex\n"},
        {"full disk", {"search", "bass"}, 1, "", fullDisk, StandardOutput::Full},
        {"closed pipe",
         {"search", "bass"},
         1,
         "",
         "cannot write to standard output: Broken pipe\n",
         StandardOutput::ClosedPipe},
        {"option after the query", {"search", "bass", "--include-full-mixes"}, 2, "", runTool({}).err},
    });
    // The whole arrangement comes last, with its stamp.
    EXPECT_NE(bassWithMixes.find("\tFull mix \xC2\xB7 included because full-mix searching is enabled\t"),
              std::string::npos);

    // Comes after the table because the change cannot be undone. The marked take matches "bass",
    // so the search has to read its reason.
    failReasonsAt((root / "Night Drive" / "Recordings" / "bass take.wav").string());
    check({{"failed read", {"search", "bass"}, 1, "", "integer overflow\n"}});
}

TEST_F(SearchAuditExportCli, Audit) {
    const std::string rows = sql("SELECT path FROM provenance_inventory WHERE provenance=0 ORDER BY path");
    const std::vector<std::string> paths = {root / "Night Drive" / "Bounces" / "Night Drive full mix bass.wav",
                                            root / "Night Drive" / "Recordings" / "bass take.wav",
                                            root / "Night Drive" / "Stems" / "drums stem.wav"};
    // Fixes the order the next steps build on: the drums stem is last, so two rows come before the
    // one that will fail.
    ASSERT_EQ(rows, paths[0] + "\n" + paths[1] + "\n" + paths[2]);
    const Result listed = runTool({database, "audit", "original"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Each line keeps its line feed, so that lines can be joined again into the exact text
    // expected below.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u);

    failReasonsAt(paths[2]);
    // On the full disk both faults are reported, the failed read first and the failed write after
    // it. The class must be one of the exact lower-case words: neither capitals nor the stored
    // number 0 will do.
    check({
        // The rows read before the failure stay printed.
        {"failed read", {"audit", "original"}, 1, lines[0] + lines[1], "integer overflow\n"},
        {"full disk", {"audit", "original"}, 1, "", "integer overflow\n" + fullDisk, StandardOutput::Full},
        {"other class", {"audit", "imported"}, 0, "", ""},
        {"capitals", {"audit", "ORIGINAL"}, 2, "", "invalid provenance; use original, review, or imported\n"},
        {"number", {"audit", "0"}, 2, "", "invalid provenance; use original, review, or imported\n"},
        {"two words", {"audit", "original", "review"}, 2, "", runTool({}).err},
    });
}

// A TAB, line feed or backslash in a path, title or project is written as
// the reports write it, so every listed item stays one line of its fields.
TEST_F(SearchAuditExportCli, TextsHoldingTabsAndLineFeedsStayOnTheirLine) {
    const fs::path odd = dir.path / "odd";
    // The song folder holds a tab and a backslash, the file name a tab and a line feed, so the
    // project and the title are both affected.
    const fs::path take = odd / "Tab\tSong\\x" / "Recordings" / "odd\ttake\nline bass.wav";
    writeTone(take, 3.0, 82.0);
    writeFile(odd / "notes.a\tb", "hi");
    const std::string oddDatabase = (dir.path / "odd.db").string();
    ASSERT_EQ(runTool({oddDatabase, "index", odd.string()}).status, 0);

    const Result search = runTool({oddDatabase, "search", "odd"});
    ASSERT_EQ(search.status, 0) << search.err;
    const std::vector<std::string> record = split(search.out, '\t');
    // Twelve fields mean that no raw tab got through; one in the project or the name would have
    // added a field.
    ASSERT_EQ(record.size(), 12u) << search.out;
    // Read without the C++ escaping, the text is Tab\tSong\\x: the tab has become a backslash and
    // a t, and the single backslash is doubled.
    EXPECT_EQ(record[7], "Tab\\tSong\\\\x");
    EXPECT_EQ(record[11], "odd\\ttake\\nline bass.wav\n");

    const Result audit = runTool({oddDatabase, "audit", "original"});
    ASSERT_EQ(audit.status, 0) << audit.err;
    const std::vector<std::string> row = split(audit.out, '\t');
    ASSERT_EQ(row.size(), 6u) << audit.out;
    EXPECT_EQ(row[5], odd.string() + "/Tab\\tSong\\\\x/Recordings/odd\\ttake\\nline bass.wav\n");

    const Result preflight = runTool({oddDatabase, "preflight", odd.string()});
    ASSERT_EQ(preflight.status, 0) << preflight.err;
    const std::vector<std::string> lines = split(preflight.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << preflight.out;
    // The extension runs from the last dot, so it includes the tab, and "hi" gives one file of 2
    // bytes. The last field is taken from the line itself and so is not checked.
    EXPECT_EQ(lines[2], "extension\t.a\\tb\t1\t2\t" + split(lines[2], '\t').back());
}

TEST_F(SearchAuditExportCli, Export) {
    // A source can have several records; frame 0 picks one that starts with the file.
    const std::string id = sql("SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id "
                               "WHERE s.name='drums stem.wav' AND r.start_frame=0");
    ASSERT_EQ(id.size(), 16u);
    const fs::path out = dir.path / "exports";
    const Result first = runTool({database, "export", id, out.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out.rfind((out / "TARQ__Night-Drive__drums__").string(), 0), 0u) << first.out;
    // Drops the line feed after the path. The prefix check before it has already ruled out an
    // empty output.
    const std::string exported = first.out.substr(0, first.out.size() - 1);
    // The name carries the record id and the SHA-256 of the file's own bytes, so it can be checked
    // against the file, and the same export arrives at the same name again.
    EXPECT_NE(exported.find("__norm__" + id + "__" + sha256sum(exported) + ".wav"), std::string::npos);

    fs::create_directories(dir.path / "target");
    fs::create_symlink(dir.path / "target", dir.path / "link");
    writeFile(dir.path / "file", "x");
    const std::string notFound = "sample record not found\n";
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The id must match exactly: another case, one more character or the wildcard "%" finds
    // nothing. The destination must be a real folder, so neither a link to one nor a plain file is
    // accepted.
    check({
        {"again: the same file", {"export", id, out.string()}, 0, first.out, ""},
        {"empty id", {"export", "", out.string()}, 1, "", notFound},
        {"capital id", {"export", upper, out.string()}, 1, "", notFound},
        {"longer id", {"export", id + "0", out.string()}, 1, "", notFound},
        {"pattern", {"export", "%", out.string()}, 1, "", notFound},
        {"link destination",
         {"export", id, (dir.path / "link").string()},
         1,
         "",
         "cannot safely open TARQ export directory: Not a directory\n"},
        {"file destination",
         {"export", id, (dir.path / "file").string()},
         1,
         "",
         "cannot create export directory: Not a directory\n"},
        {"full disk", {"export", id, (dir.path / "full").string()}, 1, "", fullDisk, StandardOutput::Full},
        {"one argument", {"export", id}, 2, "", runTool({}).err},
    });
    // One name in the listing shows that the repeated export added no second file and that the
    // refused ids left nothing, hidden files included.
    EXPECT_EQ(commandText("ls -A " + quoted(out.string())), fs::path(exported).filename().string());
    // The refused export must not have written through the link into the folder behind it.
    EXPECT_TRUE(fs::is_empty(dir.path / "target"));
    // The failed write of the path does not undo the verified file.
    EXPECT_EQ(commandText("ls -A " + quoted((dir.path / "full").string())), fs::path(exported).filename().string());
}

// An AIFF may declare a rate between 0 and 1 Hz, which the catalogue reads
// and indexes; its export cannot carry that rate in a WAV header (whole
// hertz), so it is refused and leaves no file. At 1.5 Hz the header says 1.
TEST_F(SearchAuditExportCli, AnExportWhoseRateTheWavHeaderCannotHoldIsRefused) {
    // A 16-bit mono AIFF of 4,000 frames whose 80-bit rate is given as its
    // exponent word and mantissa.
    const std::string makeAiff = R"(
import math, struct, sys
n = 4000
data = b''.join(struct.pack('>h', int(8000 * math.sin(2 * math.pi * i / 40))) for i in range(n))
comm = struct.pack('>hIhHQ', 1, n, 16, int(sys.argv[2], 0), int(sys.argv[3], 0))
ssnd = struct.pack('>II', 0, 0) + data
body = b'AIFF' + b'COMM' + struct.pack('>I', len(comm)) + comm + b'SSND' + struct.pack('>I', len(ssnd)) + ssnd
open(sys.argv[1], 'wb').write(b'FORM' + struct.pack('>I', len(body)) + body)
)";
    struct RateCase {
        std::string name;
        std::string exponent;
        std::string mantissa;
        bool exported;
    };
    // The exponent word is offset by 0x3FFF and a mantissa of 0x8000000000000000 means 1.0. So
    // 0x3FFE gives 1.0 times 2^-1, or 0.5, and 0xC000000000000000 with 0x3FFF gives 1.5 times 2^0.
    const RateCase cases[] = {
        {"half", "0x3FFE", "0x8000000000000000", false},          // 0.5 Hz
        {"one and a half", "0x3FFF", "0xC000000000000000", true}, // 1.5 Hz
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has its own folder and database, so the query for the id below sees only this
        // case's file.
        const fs::path music = dir.path / c.name / "music";
        fs::create_directories(music / "Recordings");
        python(makeAiff, {(music / "Recordings" / "slow.aif").string(), c.exponent, c.mantissa});
        const std::string slowDatabase = (dir.path / c.name / "slow.db").string();
        const Result indexed = runTool({slowDatabase, "index", music.string()});
        ASSERT_EQ(indexed.status, 0) << indexed.err;
        const std::string id = sqliteShell(slowDatabase, "SELECT id FROM records");
        // Sixteen characters also mean exactly one record, as a second id would add a line.
        ASSERT_EQ(id.size(), 16u);

        const fs::path out = dir.path / c.name / "exports";
        const Result exported = runTool({slowDatabase, "export", id, out.string()});
        if (c.exported) {
            ASSERT_EQ(exported.status, 0) << exported.err;
            const std::string path = exported.out.substr(0, exported.out.size() - 1);
            EXPECT_EQ(commandText("soxi -r " + quoted(path)), "1");
        } else {
            EXPECT_EQ(exported.status, 1);
            EXPECT_EQ(exported.out, "");
            EXPECT_EQ(exported.err, "sample rate below 1 Hz refused for RIFF WAV output\n");
            // The refusal may come before or after the folder is made, so an empty folder is
            // accepted as well as none.
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << commandOutput("ls -A " + quoted(out.string()));
        }
    }
}

} // namespace
} // namespace tarq::test
