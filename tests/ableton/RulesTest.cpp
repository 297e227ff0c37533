// What a Live Set yields: track names, the master tempo, and which file
// references count, in which order.

#include "LiveSetFiles.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

// Checks the rules by which the reader turns a set into track names, a tempo and references. Each
// test composes small set XML as text and compares what comes back with values spelled out beside
// it. readSet stores the text as a plain or gzip file, runs inspect on it, expects nothing on
// standard error and returns a copy of the result. A failed read is thrown, since a gtest ASSERT
// cannot be used in a function that returns a value. The last test calls inspect directly because
// it needs a path of its own.
tarq::AbletonSessionMetadata readSet(const std::string& xml, bool gzip = false) {
    TempDir dir;
    const std::string path = (dir.path / "set.als").string();
    if (gzip) writeGzipFile(path, xml);
    else writeFile(path, xml);
    Outcome outcome = inspect(path);
    if (!outcome.result) throw std::runtime_error(outcome.error);
    EXPECT_EQ(outcome.stderrText, "");
    return *outcome.result;
}

} // namespace

TEST(AbletonRules, TrackNameIsTheUserNameOnlyWhenItIsUseful) {
    // The effective name steps in when the user name is empty or exactly Audio, Midi or MIDI. The
    // whole text is matched with its case, so "audio" and "Audio " with a trailing space are kept
    // as they stand.
    const struct {
        const char* userName;
        const char* expected;
    } cases[] = {
        {"", "3-Audio"},    {"Audio", "3-Audio"}, {"Midi", "3-Audio"},  {"MIDI", "3-Audio"},
        {"audio", "audio"}, {"midi", "midi"},     {"Audio ", "Audio "}, {"Lead Vox", "Lead Vox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userName);
        const auto set = readSet(syntheticSet(syntheticTrack(c.userName, "3-Audio", syntheticClip("c", "/a.wav", ""))));
        // Stops here if the clip gave no reference, since reading references[0] of an empty vector
        // is undefined.
        ASSERT_EQ(set.references.size(), 1u);
        EXPECT_EQ(set.references[0].trackName, c.expected);
    }
    // Neither name: the (empty) effective name is used.
    const auto bare =
        readSet(syntheticSet("<AudioTrack><DeviceChain><Sample><Events>" + syntheticClip("c", "/a.wav", "") +
                             "</Events></Sample></DeviceChain></AudioTrack>"));
    ASSERT_EQ(bare.references.size(), 1u);
    EXPECT_EQ(bare.references[0].trackName, "");
}

TEST(AbletonRules, MasterTempoIsTheFirstPlausibleManualValue) {
    // Values are tried in order and the first one from 20 to 400, both ends included, wins: 19.9
    // and 400.1 are passed over and 133 is taken. Text after a leading number is ignored and
    // exponents are read. Words, empty values, nan, inf and negative numbers are skipped, and the
    // tempo is 0 when nothing qualifies.
    const struct {
        std::vector<std::string> manual;
        double expected;
    } cases[] = {
        {{"120"}, 120},
        {{"19.9", "400.1", "133"}, 133},
        {{"20"}, 20},
        {{"400"}, 400},
        {{"120.5bpm"}, 120.5},
        {{"fast", "", "90"}, 90},
        {{"1e2"}, 100},
        {{"100", "130"}, 100},
        {{"nan", "inf", "-120", "1e999"}, 0},
        {{"19.999999"}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.manual));
        // Both element names for the main track must give the same tempo. Comparing doubles
        // exactly works because every expected value here has an exact binary form.
        EXPECT_EQ(readSet(syntheticSet("", syntheticMain(c.manual))).tempo, c.expected);
        EXPECT_EQ(readSet(syntheticSet("", syntheticMain(c.manual, "MasterTrack"))).tempo, c.expected);
    }
}

TEST(AbletonRules, OnlyTheMasterTracksDirectTempoValueCounts) {
    // A tempo-like element in an audio track, a Manual nested one level too
    // deep, and a Tempo after the main track has closed are all ignored.
    const std::string decoys =
        "<AudioTrack><Name><EffectiveName Value=\"A\"/></Name><DeviceChain><Tempo><Manual Value=\"77\"/></Tempo>"
        "</DeviceChain></AudioTrack>";
    const std::string deep = "<MainTrack><Tempo><Inner><Manual Value=\"88\"/></Inner></Tempo></MainTrack>";
    const std::string after = "<Transport><Tempo><Manual Value=\"99\"/></Tempo></Transport>";
    // 77, 88 and 99 all lie in the accepted range, so a result of 0 shows that they were rejected
    // for their place and not for their value.
    EXPECT_EQ(readSet(syntheticSet(decoys, deep + after)).tempo, 0);
    // The MainTrack's tempo may sit at any depth below it.
    EXPECT_EQ(readSet(syntheticSet(decoys, deep + syntheticMain({"140"}) + after)).tempo, 140);
}

TEST(AbletonRules, ReferencesAreDistinctByAllFourFieldsInFirstSeenOrder) {
    const std::string tracks =
        syntheticTrack("Drums", "1-Audio",
                       syntheticClip("Kick", "/s/kick.wav", "kick.wav") + syntheticClip("Snare", "/s/snare.wav", "") +
                           syntheticClip("Kick", "/s/kick.wav", "kick.wav") +     // repeat: dropped
                           syntheticClip("Kick 2", "/s/kick.wav", "kick.wav") +   // other clip name
                           syntheticClip("Kick", "/s/kick.wav", "other/kick.wav") // other relative path
                       ) +
        syntheticTrack("Perc", "2-Audio",
                       syntheticClip("Kick", "/s/kick.wav", "kick.wav") + // other track
                           syntheticClip("Snare", "/s/snare.wav", ""));
    // Each bracket holds path, relative path, track name and clip name, in that order. Seven clips
    // give six references: only the third Drums clip equals an earlier one in all four fields,
    // while the Perc clips differ from Drums clips by track name alone.
    const std::string expected =
        "[/s/kick.wav|kick.wav|Drums|Kick][/s/snare.wav||Drums|Snare][/s/kick.wav|kick.wav|Drums|Kick 2]"
        "[/s/kick.wav|other/kick.wav|Drums|Kick][/s/kick.wav|kick.wav|Perc|Kick][/s/snare.wav||Perc|Snare]";
    EXPECT_EQ(describe(readSet(syntheticSet(tracks)).references), expected);
    EXPECT_EQ(describe(readSet(syntheticSet(tracks), true).references), expected);
}

TEST(AbletonRules, WhichFileReferencesCount) {
    // An empty expected text means that no reference is produced. The nesting rules differ by
    // element: FileRef may lie deeper inside SampleRef, but Path must be a direct child of
    // FileRef, and the clip's Name a direct child of AudioClip. A clip name that does not count
    // leaves its field empty and keeps the reference.
    const struct {
        const char* what;
        std::string tracks;
        std::string expected;
    } cases[] = {
        {"relative path only", syntheticTrack("T", "", syntheticClip("c", "", "rel.wav")), "[|rel.wav|T|c]"},
        {"path only, no clip name", syntheticTrack("T", "", syntheticClip("", "/abs.wav", "")), "[/abs.wav||T|]"},
        {"neither value", syntheticTrack("T", "", syntheticClip("c", "", "")), ""},
        {"no Path or RelativePath elements",
         syntheticTrack("T", "",
                        "<AudioClip><SampleRef><FileRef><Type Value=\"1\"/></FileRef></SampleRef></AudioClip>"),
         ""},
        {"empty FileRef element",
         syntheticTrack("T", "", "<AudioClip><Name Value=\"c\"/><SampleRef><FileRef/></SampleRef></AudioClip>"), ""},
        {"audio clip outside an audio track",
         "<MidiTrack><Name><UserName Value=\"M\"/></Name>" + syntheticClip("c", "/m.wav", "m.wav") + "</MidiTrack>",
         ""},
        {"sample reference outside a clip",
         syntheticTrack("T", "",
                        "<Simpler><SampleRef><FileRef><Path Value=\"/x.wav\"/></FileRef></SampleRef></Simpler>"),
         ""},
        {"file reference outside a sample reference",
         syntheticTrack("T", "", "<AudioClip><FileRef><Path Value=\"/x.wav\"/></FileRef></AudioClip>"), ""},
        {"path values nested too deep",
         syntheticTrack(
             "T", "",
             "<AudioClip><SampleRef><FileRef><Wrap><Path Value=\"/x.wav\"/></Wrap></FileRef></SampleRef></AudioClip>"),
         ""},
        {"file reference deeper in the sample reference",
         syntheticTrack("T", "",
                        "<AudioClip><SampleRef><Inner><FileRef><Path "
                        "Value=\"/x.wav\"/></FileRef></Inner></SampleRef></AudioClip>"),
         "[/x.wav||T|]"},
        {"clip name nested too deep is not the clip's",
         syntheticTrack("T", "",
                        "<AudioClip><Loop><Name Value=\"no\"/></Loop><SampleRef><FileRef><Path "
                        "Value=\"/x.wav\"/></FileRef></SampleRef></AudioClip>"),
         "[/x.wav||T|]"},
        {"names do not leak into the next track",
         syntheticTrack("First", "1", syntheticClip("a", "/a.wav", "")) + "<AudioTrack>" +
             syntheticClip("b", "/b.wav", "") + "</AudioTrack>",
         "[/a.wav||First|a][/b.wav|||b]"},
        {"XML escapes are decoded", syntheticTrack("R&amp;B", "", syntheticClip("&lt;1&gt;", "/a&quot;b.wav", "")),
         "[/a\"b.wav||R&B|<1>]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(readSet(syntheticSet(c.tracks)).references), c.expected);
    }
}

TEST(AbletonRules, ManyReferencesKeepTheirOrderWhereverTheySitInTheSet) {
    // Thousands of references bunched at the start, spread evenly, or
    // bunched at the end of a long set: the list holds each distinct one once,
    // in document order, plain or compressed.
    std::string clips;
    std::string expected;
    for (int i = 0; i < 9000; ++i) {
        // For i = 7 the number is 4, so this clip equals the one written at i = 4 in all four
        // fields and must be dropped.
        const int file = i % 4 == 3 ? i - 3 : i; // every fourth repeats an earlier clip
        clips += syntheticClip("c" + std::to_string(file), "/s/" + std::to_string(file) + ".wav", "");
        if (i % 4 != 3) expected += "[/s/" + std::to_string(file) + ".wav||T|c" + std::to_string(file) + "]";
    }
    std::string filler;
    // MIDI tracks yield no references, so the filler shifts the audio track within the file
    // without changing the expected list.
    for (int i = 0; i < 20000; ++i) filler += "<MidiTrack><Name><UserName Value=\"m\"/></Name></MidiTrack>";
    const struct {
        const char* where;
        std::string tracks;
    } cases[] = {
        {"at the start", syntheticTrack("T", "", clips) + filler},
        {"at the end", filler + syntheticTrack("T", "", clips)},
        {"alone", syntheticTrack("T", "", clips)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (const bool gzip : {false, true}) {
            const auto set = readSet(syntheticSet(c.tracks), gzip);
            EXPECT_EQ(describe(set.references), expected);
            // Three of every four clips are new: 9000 * 3 / 4 = 6750.
            EXPECT_EQ(set.references.size(), 6750u);
        }
    }
}

TEST(AbletonRules, NameIsThePathsStemAndThePathIsKeptAsPassed) {
    TempDir dir;
    fs::create_directory(dir.path / "Project.v2 Project");
    // The path leaves the folder and enters it again, so it opens the same file as the short form
    // would. A reader that normalised it would fail the path check below.
    const std::string path = (dir.path / "Project.v2 Project" / ".." / "Project.v2 Project" / "Mix.final.als").string();
    writeFile(path, syntheticSet(""));
    const Outcome outcome = inspect(path);
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->path, path);
    // Only the last extension is removed, so the earlier dot in the file name stays.
    EXPECT_EQ(outcome.result->name, "Mix.final");
    EXPECT_EQ(outcome.result->tempo, 0);
}

} // namespace tarq::test
