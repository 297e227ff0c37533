// search, audit and export through the built tool, on an indexed fixture
// tree; numbers are checked against Python's "%g" and os.stat.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {
namespace {

// Each test starts from a catalogue that index-review has already filled from two tones of
// different provenance, and then runs the tool again on the same database. What a command prints
// therefore rests on the rows earlier runs stored, and the tests read those rows straight from
// SQLite to know what to expect. The database lies beside the music folder, not in it, so an index
// run never walks over it.
class CatalogueCommandsTest : public ::testing::Test {
protected:
    // Declared first because the initialisers below read dir.path, and members are initialised in
    // declaration order.
    SessionTempDir dir;
    std::string database = (dir.path / "catalogue.db").string();
    fs::path root = dir.path / "music";
    // The name supplies both the word searched for, bass, and the tempo that search has to print,
    // 120.
    fs::path original = root / "Recordings" / "bass take 120bpm.wav";
    // Stored with provenance 1, Review: index-review takes it in, while a plain index run excludes
    // it.
    fs::path review = root / "Desktop" / "idea.wav";

    void SetUp() override {
        writeTone(original, 3.0, 82.0);
        writeTone(review, 1.0, 330.0);
        // A fatal failure in SetUp keeps the test body from running on a catalogue that was never
        // filled.
        ASSERT_EQ(runTool({database, "index-review", root.string()}).status, 0);
    }
};

TEST_F(CatalogueCommandsTest, SearchPrintsTwelveFieldsPerRecordOfAnOriginalSource) {
    const Result result = runTool({database, "search", "bass"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = split(result.out, '\n');
    // Empty output splits into no lines, and the loop below would then pass without checking a
    // record.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = split(line, '\t');
        // Fatal, because the comparison below reads up to fields[11].
        ASSERT_EQ(fields.size(), 12u) << line;
        // The stored row, formatted by Python's %g (six significant digits).
        const std::string script = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
row = db.execute('SELECT s.instrument_confidence, s.instrument, s.project, s.bpm, s.track_name, s.clip_name, '
                 'r.display_name, s.path FROM records r JOIN sources s ON s.id = r.source_id WHERE r.id = ?',
                 (sys.argv[2],)).fetchone()
print('%g|%s|%s|%g|%s|%s|%s|%s' % row)
)py";
        // Field 0 is the record id, so each printed line is checked against its own row rather
        // than by position in the output.
        const std::string stored = python(script, {database, fields[0]});
        // Field 4 is the confidence and 6 to 11 are instrument, project, tempo, track, clip and
        // display name. Search does not print the source path in these fields, so the known path
        // is appended: a hit from the Desktop file would differ in the last part.
        EXPECT_EQ(fields[4] + "|" + fields[6] + "|" + fields[7] + "|" + fields[8] + "|" + fields[9] + "|" + fields[10] +
                      "|" + fields[11] + "|" + original.string(),
                  stored);
    }
    // %g drops the fraction of a whole number, so a stored 120.0 has to appear as 120.
    EXPECT_EQ(split(lines[0], '\t')[8], "120");

    // Nothing found prints nothing; the switch alone is a query; the switch
    // after the query is a usage error.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"search", "zzzzqqqq"},
                                                  {"search", "--include-full-mixes"},
                                                  {"search", "--include-full-mixes", "zzzzqqqq"}}) {
        std::vector<std::string> arguments = {database};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const Result none = runTool(arguments);
        EXPECT_EQ(none.status, 0) << words.back();
        EXPECT_EQ(none.out, "") << words.back();
        EXPECT_EQ(none.err, "") << words.back();
    }
    const Result misplaced = runTool({database, "search", "bass", "--include-full-mixes"});
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_EQ(misplaced.out, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(misplaced.err.rfind("usage: tarq_library_cli <database> index", 0), 0u);
}

TEST_F(CatalogueCommandsTest, AuditListsOneClassAndRefusesOtherWords) {
    // A raw string hands \t to Python as two characters, and Python turns them into the tab. The
    // class is passed twice: as the number the table stores and as the word audit prints.
    const std::string script = R"py(
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for confidence, indexed, reason, path in db.execute(
        'SELECT confidence, indexed, reason, path FROM provenance_inventory WHERE provenance = ?', (int(sys.argv[2]),)):
    print('%s\t%g\t%s\t%d\t%s\t%s' % (sys.argv[3], confidence, 'indexed' if indexed else 'excluded',
                                      os.stat(path).st_size, reason, path))
)py";
    // Read before the second index run but expected after it, so a plain index run must leave the
    // Original row as it was.
    const std::string originalLine = python(script, {database, "0", "Original"}) + "\n";
    const std::string reviewLine = python(script, {database, "1", "Review"}) + "\n";
    ASSERT_EQ(runTool({database, "index", root.string()}).status, 0); // the Review source is now excluded
    const std::string excludedLine = python(script, {database, "1", "Review"}) + "\n";
    // Had the second run changed nothing, the review case below could not show that audit prints
    // the present state.
    EXPECT_NE(reviewLine, excludedLine);

    struct Case {
        std::string word;
        int status;
        std::string out;
        std::string err;
    };
    const std::string invalid = "invalid provenance; use original, review, or imported\n";
    // Words match exactly, including case and spaces. Two have a second form, originals and
    // import, but reviews is refused. A class without files is no error: it prints nothing with
    // status 0. An empty word still counts as a word, so it gets the provenance message and not
    // the usage text.
    const Case cases[] = {
        {"original", 0, originalLine, ""},
        {"originals", 0, originalLine, ""},
        {"review", 0, excludedLine, ""},
        {"imported", 0, "", ""},
        {"import", 0, "", ""},
        {"Original", 2, "", invalid},
        {"review ", 2, "", invalid},
        {"", 2, "", invalid},
        {"reviews", 2, "", invalid},
    };
    for (const Case& c : cases) {
        const Result result = runTool({database, "audit", c.word});
        EXPECT_EQ(result.status, c.status) << "'" << c.word << "'";
        EXPECT_EQ(result.out, c.out) << "'" << c.word << "'";
        EXPECT_EQ(result.err, c.err) << "'" << c.word << "'";
    }
}

TEST_F(CatalogueCommandsTest, ExportPrintsTheInstalledPathAndReportsFailures) {
    // start_frame = 0 narrows the source's records to the one at its beginning, so that a single
    // id comes back.
    const std::string id = Catalogue(database).rows(
        "SELECT r.id FROM records r JOIN sources s ON s.id = r.source_id WHERE r.start_frame = 0 AND s.path = '" +
        original.string() + "'");
    // Stops the test when the query found no record, before an empty id reaches export.
    ASSERT_EQ(id.size(), 16u);
    // Not created here: export has to make the folder itself.
    const fs::path destination = dir.path / "out";
    const Result result = runTool({database, "export", id, destination.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Fatal, because back() is undefined on an empty string and size() - 1 would wrap around.
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    const fs::path exported = result.out.substr(0, result.out.size() - 1);
    EXPECT_EQ(exported.parent_path(), destination);
    // soxi opens the file, so this also shows that the printed path exists and holds readable
    // audio. With its error text discarded, a missing file gives an empty string and fails the
    // comparison.
    EXPECT_EQ(commandText("soxi -e " + quoted(exported.string()) + " 2>/dev/null"), "Floating Point PCM");

    // A well-formed id that matches no record is a failed run with status 1, not a usage error
    // with status 2.
    const Result unknown = runTool({database, "export", "0000000000000000", destination.string()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "sample record not found\n");
}

} // namespace
} // namespace tarq::test
