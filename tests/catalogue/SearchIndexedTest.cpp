// Search over a catalogue filled by a real index run of a small library tree.

#include "IndexRunSupport.h"
#include "SearchTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace tarq::test {

namespace {

using tarq::LibraryRecord;
using tarq::SampleLibrary;
namespace fs = std::filesystem;

// A middle dot in UTF-8 between blanks, as it stands between a match reason and the role name.
const std::string dot = " \xC2\xB7 ";

// The tree is indexed once for the whole suite, and each test opens its own library on that
// catalogue. The tests share it, so they must only search: a write in one would change what the
// others find.
struct SearchIndexed : ::testing::Test {
    static void SetUpTestSuite() {
        dir = new SessionTempDir;
        root = dir->path / "Music";
        writeTone(root / "Night Drive" / "Bass" / "bass take 120bpm.wav", 4.0, 110);
        writeTone(root / "Night Drive" / "Stems" / "drums stem.wav", 3.0, 300);
        writeTone(root / "Night Drive" / "Bounces" / "Night Drive full mix.wav", 3.0, 400);
        writeTone(root / "Album" / "Song One" / "Song One Project" / "Audio Files" / "vocal take.wav", 2.5, 500);
        writeTone(root / "Downloads" / "splice" / "kick.wav", 0.5, 60);
        // Indexing with the All policy puts the imported kick into the catalogue too, so its
        // absence from a result is the work of the search and not of the indexing.
        const tarq::IndexSummary summary = indexWith(dir->path / "catalogue.sqlite", root, tarq::ProvenancePolicy::All);
        ASSERT_EQ(summary.failed, 0u) << summary.error;
        ASSERT_EQ(summary.indexed, 5u);
    }
    // Runs after the last test, when no fixture holds the catalogue open any more.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Initialized for each test, after the suite set-up has assigned dir.
    SampleLibrary library{(dir->path / "catalogue.sqlite").string()};

    static std::string relative(const LibraryRecord& r) { return fs::path(r.path).lexically_relative(root).string(); }
    // One file can have several records, so they are reduced to a set of files. The order is lost
    // here and has to be checked on the result list itself.
    static std::set<std::string> files(const std::vector<LibraryRecord>& records) {
        std::set<std::string> out;
        for (const LibraryRecord& r : records) out.insert(relative(r));
        return out;
    }

    static SessionTempDir* dir;
    static fs::path root;
};

SessionTempDir* SearchIndexed::dir = nullptr;
fs::path SearchIndexed::root;

// Case, extra blanks, quotation marks and a hyphen between the words make no difference: the three
// spellings must find the same project.
TEST_F(SearchIndexed, AProjectNameFindsTheWholeProjectArrangementsFirst) {
    for (const char* query : {"Night Drive", "\"  night drive \"", "night-drive"}) {
        // The last two arguments ask for full mixes beside an instrument request and for review
        // sources.
        const auto found = library.search(query, 200, std::nullopt, false, true);
        EXPECT_EQ(files(found),
                  (std::set<std::string>{"Night Drive/Bass/bass take 120bpm.wav", "Night Drive/Stems/drums stem.wav",
                                         "Night Drive/Bounces/Night Drive full mix.wav"}))
            << query;
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(relative(found[0]), "Night Drive/Bounces/Night Drive full mix.wav") << query;
        EXPECT_EQ(found[0].resultGroup, 2);
        // The reason names the project title for every record, also for files whose own name does
        // not contain it.
        for (const LibraryRecord& r : found)
            EXPECT_EQ(r.matchReason, "Exact project title" + dot + tarq::audioAssetRoleName(r.assetRole)) << query;
    }
    // A failed search would leave its message here.
    EXPECT_EQ(library.lastError(), "");
}

// The first query contains the project title, yet a complete file name narrows the result to that
// file. The second names a folder two levels above the project folder.
TEST_F(SearchIndexed, TitlesMatchByFileAndByFolderAboveTheProject) {
    const auto byFile = library.search("night drive full mix.wav", 200, std::nullopt, false, false);
    EXPECT_EQ(files(byFile), (std::set<std::string>{"Night Drive/Bounces/Night Drive full mix.wav"}));
    const auto byFolder = library.search("ALBUM", 200, std::nullopt, false, false);
    ASSERT_EQ(files(byFolder), (std::set<std::string>{"Album/Song One/Song One Project/Audio Files/vocal take.wav"}));
    EXPECT_EQ(byFolder[0].matchReason,
              "Exact song/title context" + dot + tarq::audioAssetRoleName(byFolder[0].assetRole));
}

TEST_F(SearchIndexed, InstrumentRequestsAndFullMixes) {
    // The extra word "my" does not keep the query from being taken as a request for an instrument.
    const auto drums = library.search("my drums", 200, std::nullopt, false, true);
    ASSERT_EQ(files(drums), (std::set<std::string>{"Night Drive/Stems/drums stem.wav"})); // never the imported kick
    EXPECT_EQ(drums[0].matchReason, "Isolated drums stem");

    // The bass file also has "take" in its name, so both words must count for the vocal file to be
    // the only result.
    const auto vocals = library.search("vocal take", 200, std::nullopt, false, false);
    EXPECT_EQ(files(vocals), (std::set<std::string>{"Album/Song One/Song One Project/Audio Files/vocal take.wav"}));

    // The full mix mentions no drum, so it is not added; "night drive" narrows both statements.
    EXPECT_EQ(library.search("drums", 200, std::nullopt, true, true).size(), 1u);
    // The drums stem and the full mix belong to the same project, but "bass" leaves them out.
    EXPECT_EQ(files(library.search("night drive bass", 200, std::nullopt, true, true)),
              (std::set<std::string>{"Night Drive/Bass/bass take 120bpm.wav"}));
}

TEST_F(SearchIndexed, PlainTextAndTheProvenanceFilter) {
    // More than the project title is asked for, so the title match does not apply. The words are
    // found in the path instead, and the reason says so.
    const auto found = library.search("night drive stems", 200, std::nullopt, false, false);
    ASSERT_EQ(files(found), (std::set<std::string>{"Night Drive/Stems/drums stem.wav"}));
    EXPECT_EQ(found[0].matchReason, "Metadata match" + dot + "Stem");

    // Everything catalogued, without the imported kick; review sources only when asked.
    const auto originals = library.search("", 200, std::nullopt, false, false);
    const auto withReview = library.search("", 200, std::nullopt, false, true);
    // Strictly fewer, so the tree must hold at least one review source; otherwise the filter would
    // go untested.
    EXPECT_LT(originals.size(), withReview.size());
    for (const LibraryRecord& r : withReview) EXPECT_NE(relative(r), "Downloads/splice/kick.wav");
    for (const LibraryRecord& r : originals) EXPECT_EQ(r.provenance, tarq::AudioProvenance::Original);
}

} // namespace

namespace {

// A Live Set names the track and clip of a take whose own name says nothing:
// the instrument request, the clip words and the project all find it.
TEST(SearchIndexedSession, TrackAndClipNamesOfALiveSetAreSearchable) {
    SessionTempDir dir;
    const fs::path root = dir.path / "music";
    const fs::path project = root / "Song Project";
    const fs::path take = project / "Samples" / "Recorded" / "take.wav";
    writeTone(take, 2.0, 110.0);
    // The Live Set does not refer to this file, so the track and clip queries must miss it while
    // the project query finds it.
    writeTone(project / "Samples" / "Recorded" / "other.wav", 1.0, 220.0);
    // The sample path is relative to the folder of the set. The set is the source of the track
    // name, the clip name and the tempo of 97 expected below.
    writeGzip(project / "Song.als", liveSetXml({{"Bass DI", {{"Verse", "Samples/Recorded/take.wav", ""}}}}, "97"));
    const fs::path database = dir.path / "catalogue.sqlite";
    ASSERT_EQ(indexWith(database, root).failed, 0u);

    SampleLibrary library(database.string());
    const auto bass = library.search("bass", 200, std::nullopt, false, false);
    ASSERT_EQ(bass.size(), 1u) << library.lastError();
    EXPECT_EQ(bass[0].path, take.string());
    EXPECT_EQ(bass[0].trackName, "Bass DI");
    EXPECT_EQ(bass[0].clipName, "Verse");
    EXPECT_EQ(bass[0].bpm, 97.0);
    // The classifier's own reason is preferred, and the general text stands in when it gave none.
    EXPECT_EQ(bass[0].matchReason,
              bass[0].instrumentReason.empty() ? "Instrument classification match" : bass[0].instrumentReason);

    // No folder or file name contains this word, so only the clip name can match.
    const auto verse = library.search("verse", 200, std::nullopt, false, false);
    ASSERT_EQ(verse.size(), 1u);
    EXPECT_EQ(verse[0].path, take.string());
    // The folder is called "Song Project", yet "song" counts as its exact title, and both files
    // below it are found.
    const auto song = library.search("\"song\"", 200, std::nullopt, false, false);
    ASSERT_EQ(song.size(), 2u);
    // rfind from position 0 tests for a prefix, so the role name after the dot is left open.
    for (const LibraryRecord& r : song) EXPECT_EQ(r.matchReason.rfind("Exact project title \xC2\xB7 ", 0), 0u);
}

} // namespace

} // namespace tarq::test
