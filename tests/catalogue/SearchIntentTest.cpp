// How queries are classified: instrument families, intent words, quoting,
// apostrophes, exact projects and exact titles by file and by folder.

#include "SearchIntent.h"
#include "SearchTestSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

using tarq::InstrumentClass;
using tarq::catalogue::QueryIntent;
using tarq::catalogue::QueryMode;
using Strings = std::vector<std::string>;

// Turns a mode into a word so that a failed comparison prints "title" and not a bare number. The
// switch has no default, and a value without a case falls through to "?".
const char* modeName(QueryMode mode) {
    switch (mode) {
    case QueryMode::PlainText:
        return "plain";
    case QueryMode::Instrument:
        return "instrument";
    case QueryMode::ExactProject:
        return "project";
    case QueryMode::ExactTitle:
        return "title";
    }
    // Two different modes without a case would both give "?" and compare equal, so a new mode
    // needs its own name here to be told apart.
    return "?";
}

TEST(SearchIntent, TextHelpers) {
    // Blanks, tabs and line ends go from both ends only. Inner blanks and quotation marks stay,
    // and so does a vertical tab.
    const std::pair<std::string, std::string> trims[] = {
        {"", ""}, {" \t\r\n", ""}, {"  a b  ", "a b"}, {"\n\"x\"\t", "\"x\""}, {"\va\v", "\va\v"}};
    for (const auto& [in, out] : trims) EXPECT_EQ(tarq::catalogue::trimQuery(in), out) << in;

    // A valid id is sixteen characters, digits or lowercase a to f.
    for (const char* good : {"0123456789abcdef", "ffffffffffffffff"})
        EXPECT_TRUE(tarq::catalogue::validRecordId(good)) << good;
    // One too short, one too long, uppercase, a letter past f, and a NUL as sixteenth character.
    // That last one needs the explicit length 16: built from the bare literal, the string would
    // end at fifteen and only repeat the short case.
    for (const std::string& bad : Strings{"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF",
                                          "0123456789abcdeg", std::string("0123456789abcde\0", 16)})
        EXPECT_FALSE(tarq::catalogue::validRecordId(bad)) << bad;

    // A leading track number goes once, so "01 02 Song" keeps "02", and a name that is nothing but
    // "01" or "Project" keeps its word. Of a path only the last part counts. An mp3 ending stays
    // as a word, unlike wav, wave and aif.
    const std::pair<std::string, Strings> titles[] = {
        {"01 Night Drive Session.wav", {"night", "drive"}},
        {"Night Drive Project", {"night", "drive"}},
        {"Night Drive session project", {"night", "drive"}},
        {"Project", {"project"}},
        {"01", {"01"}},
        {"01 02 Song", {"02", "song"}},
        {"Song.AIFF", {"song"}},
        {"Song.mp3", {"song", "mp3"}},
        {"Don\xE2\x80\x99t Stop.wave", {"don", "t", "stop"}},
        {"Night Drive 124 BPM.wav", {"night", "drive"}},
        {"/Album/Song One.aif", {"song", "one"}},
    };
    for (const auto& [in, out] : titles) EXPECT_EQ(tarq::catalogue::titleIdentity(in), out) << in;
}

// One row of the table. Rows are filled by position, so the order of the fields matters, and a
// field left out must come back empty.
struct Expected {
    const char* query;
    QueryMode mode;
    // The numeric values of InstrumentClass, in the order the intent lists them.
    std::vector<int> classes = {};
    // Query words left over for the text search: "warm bass 808 loop" leaves only "warm".
    Strings terms = {};
    Strings words = {};
    // The stored spelling, not the typed one: "night-drive" gives "Night Drive".
    std::string project = {};
    Strings sourceIds = {};
};

TEST(SearchIntent, QueriesAreClassifiedInTheirTenSteps) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        // The block ends the seeder's life before the library opens the file.
        Seeder seed(database);
        const auto source = [&](int n, const std::string& path, const std::string& project) {
            SourceRow s;
            s.id = idOf(n);
            s.path = path;
            s.project = project;
            seed.source(s);
        };
        source(1, "/lib/Bass/one.wav", "Bass");
        source(2, "/lib/Night Drive/two.wav", "Night Drive");
        // One project is stored with a straight apostrophe, the next with a curly one, and the
        // queries type the opposite kind each time.
        source(3, "/lib/Dont/three.wav", "Don't Stop");
        source(4, "/lib/Wont/four.wav", "Won\xE2\x80\x99t Go");
        source(5, "/lib/Album X/Morning Song.wav", "Album X");
        // Track number, "session" and ending drop out, so this shares its title with source 5 and
        // both ids are expected.
        source(6, "/lib/Other/01 morning song session.aiff", "Other");
        source(7, "/lib/Album Y/Song Z/Song Z Project/Audio Files/take.wav", "Song Z");
        source(8, "/lib/Album Y/Song W/Song W Project/Audio Files/take.wav", "Song W");
        // The same folder name, but below its project folder: no folder match.
        source(9, "/lib/Song V/Album Y/take.wav", "Song V");
        source(10, "/lib/My Drums/Hidden.wav", "Kit"); // a title made only of intent words
        source(11, "/lib/Kit/my drums.wav", "Kit");
        // Sixteen characters but no record id. Its file title is also "morning song", yet the
        // expected ids stay 5 and 6.
        SourceRow invalid;
        invalid.id = "NOT-A-RECORD-ID!";
        invalid.path = "/lib/Other/morning song.wav";
        invalid.project = "Other";
        seed.source(invalid);
    }
    // Opening the library works out the search keys of the rows just seeded, which the read-only
    // connection below could not write.
    tarq::SampleLibrary library(database.string());
    ASSERT_TRUE(library.valid());
    // The classifier works on the handle's own kind of connection.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);

    // "bass" alone means classes 1, 2 and 3; "sub" or "808" beside it narrows them to 2 while both
    // words are reported. "pbass" belongs to class 7 and also stays as a term, and repeated terms
    // are kept twice. Quotes let a project called "Bass" win over the instrument.
    const Expected cases[] = {
        {"", QueryMode::PlainText},
        {"   ", QueryMode::PlainText},
        {"!!!", QueryMode::PlainText},
        {"\"", QueryMode::PlainText},
        {"ambient pad 120", QueryMode::PlainText},
        {"basses", QueryMode::PlainText},
        {"bass", QueryMode::Instrument, {1, 2, 3}, {}, {"bass"}},
        {"BASS", QueryMode::Instrument, {1, 2, 3}, {}, {"bass"}},
        {"\"bass\"", QueryMode::ExactProject, {}, {}, {}, "Bass"},
        {"  \" bass \"  ", QueryMode::ExactProject, {}, {}, {}, "Bass"},
        {"sub", QueryMode::Instrument, {6}, {}, {"synth"}},
        {"808", QueryMode::Instrument, {6}, {}, {"synth"}},
        {"sub bass", QueryMode::Instrument, {2}, {}, {"bass", "synth"}},
        {"808 bass", QueryMode::Instrument, {2}, {}, {"bass", "synth"}},
        {"upright bass", QueryMode::Instrument, {1}, {}, {"bass", "guitar"}},
        {"bass drum", QueryMode::Instrument, {1, 2, 3}, {}, {"bass"}},
        {"drum vocal", QueryMode::Instrument, {4}, {}, {"drum"}},
        {"vox", QueryMode::Instrument, {5}, {}, {"vocal"}},
        {"acoustic", QueryMode::Instrument, {7}, {}, {"guitar"}},
        {"pbass", QueryMode::Instrument, {7}, {"pbass"}, {"guitar"}},
        {"my drums", QueryMode::Instrument, {4}, {}, {"drum"}},
        {"bass lines lines", QueryMode::Instrument, {1, 2, 3}, {"lines", "lines"}, {"bass"}},
        {"warm bass 808 loop", QueryMode::Instrument, {2}, {"warm"}, {"bass", "synth"}},
        // Quoted but nothing of that name: back to the instrument request.
        {"\"sub bass loops\"", QueryMode::Instrument, {2}, {}, {"bass", "synth"}},
        {"Night Drive", QueryMode::ExactProject, {}, {}, {}, "Night Drive"},
        {"\" Night Drive \"", QueryMode::ExactProject, {}, {}, {}, "Night Drive"},
        {"night-drive", QueryMode::ExactProject, {}, {}, {}, "Night Drive"},
        {"Don\xE2\x80\x99t Stop", QueryMode::ExactProject, {}, {}, {}, "Don't Stop"},
        {"won't go", QueryMode::ExactProject, {}, {}, {}, "Won\xE2\x80\x99t Go"},
        {"Morning Song", QueryMode::ExactTitle, {}, {}, {}, {}, {idOf(5), idOf(6)}},
        {"02 morning song.wav", QueryMode::ExactTitle, {}, {}, {}, {}, {idOf(5), idOf(6)}},
        {"Album Y", QueryMode::ExactTitle, {}, {}, {}, {}, {idOf(7), idOf(8)}},
        // Only intent words: straight to the instrument even with such a title;
        // quoted, the title wins.
        {"my drums", QueryMode::Instrument, {4}, {}, {"drum"}},
        {"\"my drums\"", QueryMode::ExactTitle, {}, {}, {}, {}, {idOf(11)}},
        {"night drive bass", QueryMode::Instrument, {1, 2, 3}, {"night", "drive"}, {"bass"}},
    };
    // Expectations, not assertions, so one wrong row does not hide the rest, and each failure
    // names its query.
    for (const Expected& c : cases) {
        const QueryIntent intent = tarq::catalogue::queryIntent(db, c.query);
        EXPECT_STREQ(modeName(intent.mode), modeName(c.mode)) << c.query;
        std::vector<int> classes;
        // Plain integers compare directly with the table's lists; order and repeats count.
        for (InstrumentClass k : intent.classes) classes.push_back(static_cast<int>(k));
        EXPECT_EQ(classes, c.classes) << c.query;
        EXPECT_EQ(intent.terms, c.terms) << c.query;
        EXPECT_EQ(intent.instrumentWords, c.words) << c.query;
        EXPECT_EQ(intent.project, c.project) << c.query;
        // Checked in every mode, so ids left in a project or instrument intent fail too.
        EXPECT_EQ(intent.sourceIds, c.sourceIds) << c.query;
    }
    // The raw handle has no owner to close it.
    sqlite3_close(db);
}

} // namespace

} // namespace tarq::test
