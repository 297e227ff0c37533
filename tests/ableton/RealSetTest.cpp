// The set the application saved itself, as it is and with audio clips added
// in the structure the application writes; and the small set the other
// suites write in its place, read the same way.

#include "LiveSetFiles.h"

#include <gtest/gtest.h>

namespace tarq::test {

using tarq::AbletonSampleReference;

namespace {

const std::string kFixture = outsideLiveSet().string();

// Clips on both audio tracks of a set (one in the session view), a repeat of
// one clip, the same file on another track and a reference by relative path
// only.
std::string withRealisticClips(std::string xml) {
    const std::string kick = "/Users/me/Music/Rock &amp; Roll Project/Samples/Recorded/Kick.wav";
    const std::string snare = "/Users/me/Music/Rock &amp; Roll Project/Samples/Recorded/Snare 1.aif";
    xml = withAudioTrackClips(xml, 0, "Drums",
                              {audioClipXml("Kick", kick, "Samples/Recorded/Kick.wav"),
                               audioClipXml("Kick", kick, "Samples/Recorded/Kick.wav"),
                               audioClipXml("Snare Caf\xC3\xA9", snare, "Samples/Recorded/Snare 1.aif")},
                              audioClipXml("Hat Loop", "/Users/me/Music/Loops/Hat 120.wav", "../../Loops/Hat 120.wav"));
    xml = withAudioTrackClips(
        xml, 1, "",
        {audioClipXml("Kick", kick, "Samples/Recorded/Kick.wav"), audioClipXml("", "", "Samples/Imported/Pad.wav")});
    return xml;
}

// The application's set with those clips, and an audio clip pasted into a
// MIDI track (which must be ignored).
std::string realisticSetXml() {
    std::string xml = withRealisticClips(defaultLiveSetXml());
    const std::size_t midi = xml.find("<MidiTrack ");
    const std::size_t events = xml.find("<Events />", midi);
    xml.replace(events, 10, "<Events>" + audioClipXml("Stray", "/stray.wav", "stray.wav") + "</Events>");
    return xml;
}

const std::vector<AbletonSampleReference> kRealisticReferences = {
    // The session view comes before the arrangement in the set.
    {"/Users/me/Music/Loops/Hat 120.wav", "../../Loops/Hat 120.wav", "Drums", "Hat Loop"},
    {"/Users/me/Music/Rock & Roll Project/Samples/Recorded/Kick.wav", "Samples/Recorded/Kick.wav", "Drums", "Kick"},
    {"/Users/me/Music/Rock & Roll Project/Samples/Recorded/Snare 1.aif", "Samples/Recorded/Snare 1.aif", "Drums",
     "Snare Caf\xC3\xA9"},
    {"/Users/me/Music/Rock & Roll Project/Samples/Recorded/Kick.wav", "Samples/Recorded/Kick.wav", "4-Audio", "Kick"},
    {"", "Samples/Imported/Pad.wav", "4-Audio", ""},
};

// Every case here is about the file the application saved, so none runs
// where the outside fixtures folder is absent.
class AbletonRealSet : public ::testing::Test {
protected:
    void SetUp() override { TARQ_SKIP_WITHOUT_OUTSIDE_FIXTURE(outsideLiveSet()); }
};

} // namespace

TEST_F(AbletonRealSet, TheApplicationsOwnSetGivesItsTempoAndNoReferences) {
    const Outcome gz = inspect(kFixture);
    ASSERT_TRUE(gz.result) << gz.error;
    EXPECT_EQ(gz.result->path, kFixture);
    EXPECT_EQ(gz.result->name, "DefaultLiveSet");
    EXPECT_EQ(gz.result->tempo, 120.0);
    EXPECT_TRUE(gz.result->references.empty());
    EXPECT_EQ(gz.stderrText, "");

    TempDir dir;
    const std::string plain = (dir.path / "Default Live Set.als").string();
    writeFile(plain, defaultLiveSetXml());
    const Outcome unpacked = inspect(plain);
    ASSERT_TRUE(unpacked.result) << unpacked.error;
    EXPECT_EQ(unpacked.result->name, "Default Live Set");
    EXPECT_EQ(unpacked.result->tempo, 120.0);
    EXPECT_TRUE(unpacked.result->references.empty());
}

TEST_F(AbletonRealSet, ClipsAddedToACopyGiveDistinctReferencesInDocumentOrder) {
    TempDir dir;
    const std::string xml = realisticSetXml();
    const std::string gz = (dir.path / "Song.als").string();
    const std::string plain = (dir.path / "Song plain.als").string();
    writeGzipFile(gz, xml);
    writeFile(plain, xml);
    // The set must still be well-formed XML to an independent parser.
    ASSERT_EQ(std::system(("xmllint --noout " + quoted(plain)).c_str()), 0);

    for (const auto& path : {gz, plain}) {
        SCOPED_TRACE(path);
        const Outcome outcome = inspect(path);
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->path, path);
        EXPECT_EQ(outcome.result->tempo, 120.0);
        EXPECT_EQ(describe(outcome.result->references), describe(kRealisticReferences));
        EXPECT_EQ(outcome.stderrText, "");
    }
}

TEST_F(AbletonRealSet, TempoInAnOlderSetsMasterTrack) {
    std::string xml = defaultLiveSetXml();
    for (const std::string tag : {"<MainTrack ", "</MainTrack>"}) {
        const std::size_t at = xml.find(tag);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at + tag.find("MainTrack"), 9, "MasterTrack");
    }
    const std::size_t manual = xml.find("<Manual Value=\"120\" />");
    ASSERT_NE(manual, std::string::npos);
    xml.replace(manual, 22, "<Manual Value=\"98.5\" />");
    TempDir dir;
    const std::string path = (dir.path / "Old.als").string();
    writeGzipFile(path, xml);
    const Outcome outcome = inspect(path);
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->tempo, 98.5);
}

// The small set the other suites edit is laid out as the application's own:
// the same clips added the same way read back the same.
TEST(AbletonSmallSet, TheSameClipsAddedReadBackAsFromTheApplicationsOwnSet) {
    TempDir dir;
    const std::string plain = (dir.path / "Small.als").string();
    writeFile(plain, smallLiveSetXml());
    const Outcome empty = inspect(plain);
    ASSERT_TRUE(empty.result) << empty.error;
    EXPECT_EQ(empty.result->tempo, 120.0);
    EXPECT_TRUE(empty.result->references.empty());

    const std::string xml = withRealisticClips(smallLiveSetXml());
    writeFile(plain, xml);
    ASSERT_EQ(std::system(("xmllint --noout " + quoted(plain)).c_str()), 0);
    const std::string gz = (dir.path / "Small gz.als").string();
    writeCompressedLiveSet(gz, xml);
    for (const auto& path : {gz, plain}) {
        SCOPED_TRACE(path);
        const Outcome outcome = inspect(path);
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->tempo, 120.0);
        EXPECT_EQ(describe(outcome.result->references), describe(kRealisticReferences));
    }
}

} // namespace tarq::test
