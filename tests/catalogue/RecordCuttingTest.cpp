/*
 * Tests how a source description becomes catalogue records. The helper source() builds a
 * SourceData in memory and makeRecords cuts it: the whole file comes first, then back-to-back
 * loops from the active region where tempo, role and options allow them. inferKind and
 * normalizeApostrophes are also called directly, because their results feed the kinds and the
 * search text checked through makeRecords. No audio is read, so the paths need not exist and every
 * length is frame arithmetic at 44.1 kHz.
 */
#include "Records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {

namespace {

using tarq::AudioAssetRole;
using tarq::SampleKind;
using tarq::catalogue::inferKind;
using tarq::catalogue::makeRecords;
using tarq::catalogue::normalizeApostrophes;
using tarq::catalogue::RecordCutOptions;
using tarq::catalogue::RecordData;
using tarq::catalogue::SourceData;

// Gives 64 characters that are the same on each call. The record ids written out below depend on
// this value, so changing it breaks them.
std::string digest() {
    std::string text;
    for (int i = 0; i < 32; ++i) text += "ab";
    return text;
}

// A 44.1 kHz source of the given length whose active region is given.
SourceData source(const std::string& path, const std::string& name, std::uint64_t frames, std::uint64_t activeStart,
                  std::uint64_t activeEnd, double bpm) {
    SourceData data;
    data.id = "0123456789abcdef";
    data.path = path;
    data.name = name;
    data.contentDigest = digest();
    data.bpm = bpm;
    data.analysis.metadata.sampleRate = 44100.0;
    data.analysis.metadata.frameCount = frames;
    // Derived from the frame count so that both lengths agree: 4410000 frames give 100 s.
    data.analysis.duration = static_cast<double>(frames) / 44100.0;
    data.analysis.activeStart = activeStart;
    data.analysis.activeEnd = activeEnd;
    return data;
}

// A bar of four beats lasts 240 / bpm seconds, which is 2 s at 120 BPM, so 16 bars are 32 s.
constexpr std::uint64_t loop16At120 = 1411200; // llround(16 * 240 * 44100 / 120)

TEST(RecordKind, WordRulesComeBeforeDurationAndBarRules) {
    struct Case {
        const char* path;
        double duration;
        double bpm;
        SampleKind expected;
    };
    const Case cases[] = {
        {"/lib/any/kick_01.wav", 2.0, 0.0, SampleKind::OneShot},
        {"/lib/any/KICK_01.wav", 2.0, 0.0, SampleKind::OneShot},
        {"/lib/any/kick_01.wav", 12.0, 0.0, SampleKind::Recording}, // too long for the one-shot word rule
        {"/lib/any/kick_01.wav", 100.0, 0.0, SampleKind::Stem},     // 90 s or more is a stem
        {"/lib/One Shots/pad.wav", 11.9, 0.0, SampleKind::OneShot},
        {"/lib/any/Big Hit.wav", 3.0, 0.0, SampleKind::OneShot},
        {"/lib/any/hit.wav", 3.0, 0.0, SampleKind::Recording}, // " hit" needs its blank
        {"/lib/Trackout/guitar.wav", 3.0, 0.0, SampleKind::Stem},
        {"/lib/any/groove.wav", 20.0, 0.0, SampleKind::Loop},
        {"/lib/any/Drum Loop.wav", 95.0, 0.0, SampleKind::Stem}, // the stem rule comes first
        {"/lib/any/a.wav", 8.0, 120.0, SampleKind::Loop},        // exactly 4 bars
        {"/lib/any/a.wav", 8.078, 120.0, SampleKind::Loop},      // 4.039 bars
        {"/lib/any/a.wav", 8.1, 120.0, SampleKind::Recording},   // 4.05 bars
        {"/lib/any/a.wav", 64.0, 240.0, SampleKind::Loop},       // 64 bars
        {"/lib/any/a.wav", 65.0, 240.0, SampleKind::Recording},  // 65 bars
        {"/lib/any/a.wav", 0.5, 120.0, SampleKind::OneShot},     // a quarter bar rounds to 0
        {"/lib/any/a.wav", 1.5, 0.0, SampleKind::OneShot},
        {"/lib/any/a.wav", 2.0, 0.0, SampleKind::Recording},
    };
    // Several cases share a path, so a failure message needs the duration and tempo to tell them
    // apart.
    for (const Case& c : cases)
        EXPECT_EQ(inferKind(c.path, c.duration, c.bpm), c.expected) << c.path << " " << c.duration << " s at " << c.bpm;
}

// The loops cover frames 1000 to 1412200 and 1412200 to 2823400. A third would end at 4234600,
// past the active end at 3529000, so it is left out and not shortened.
TEST(RecordCutting, LoopsAreBackToBackFromTheActiveRegionAndThePartialLoopIsDropped) {
    // 100 s at 120 BPM; the active region is 2.5 loops of 16 bars long.
    const SourceData data =
        source("/lib/Song/Drums/take.wav", "take.wav", 4410000, 1000, 1000 + loop16At120 * 5 / 2, 120.0);
    const std::vector<RecordData> records = makeRecords(data, RecordCutOptions{});
    ASSERT_EQ(records.size(), 3u);

    // The ids are spelled out so that a change in how they are derived fails here, even if the new
    // ids still differ from each other.
    EXPECT_EQ(records[0].id, "80cd54cc7fca1ec3");
    EXPECT_EQ(records[0].displayName, "take.wav");
    // At 100 s the whole file passes the 90 s limit for a stem, although 50 whole bars also fit.
    EXPECT_EQ(records[0].kind, SampleKind::Stem);
    EXPECT_EQ(records[0].startFrame, 0u);
    EXPECT_EQ(records[0].endFrame, 4410000u);
    EXPECT_EQ(records[0].bars, 50u);
    EXPECT_DOUBLE_EQ(records[0].duration, 100.0);

    EXPECT_EQ(records[1].id, "963b32ff3015f461");
    // The literal is split because a hex escape takes every hex digit that follows it; joined, the
    // digits of 16 would become part of the last byte's escape. Loop names also drop the file
    // extension, which the whole-file record keeps.
    EXPECT_EQ(records[1].displayName, "take \xC2\xB7 bars 1\xE2\x80\x93"
                                      "16");
    EXPECT_EQ(records[1].kind, SampleKind::Loop);
    EXPECT_EQ(records[1].startFrame, 1000u);
    EXPECT_EQ(records[1].endFrame, 1000u + loop16At120);
    EXPECT_EQ(records[1].bars, 16u);
    EXPECT_DOUBLE_EQ(records[1].duration, 32.0);

    EXPECT_EQ(records[2].id, "2573a31f8a85b651");
    EXPECT_EQ(records[2].displayName, "take \xC2\xB7 bars 17\xE2\x80\x93"
                                      "32");
    // The end frame is exclusive, so the second loop starts exactly where the first one ends.
    EXPECT_EQ(records[2].startFrame, 1000u + loop16At120);
    EXPECT_EQ(records[2].endFrame, 1000u + 2 * loop16At120);
}

// Each case blocks loops for one reason, and the whole-file record must remain with its full
// length and its own bar count.
TEST(RecordCutting, OnlyTheWholeFileRecordWhenLoopsCannotBeCut) {
    struct Case {
        const char* what;
        double bpm;
        AudioAssetRole role;
        RecordCutOptions options;
        std::uint64_t activeEnd;
        // Counted over the whole file, whether or not loops are cut: 100 s * 1e9 / 240 rounds to
        // 416666667. At 1e13 BPM the count would be about 4.17e12, so it stops at the largest
        // 32-bit value.
        std::uint32_t wholeBars;
    };
    const std::uint64_t frames = 4410000;
    const Case cases[] = {
        {"no tempo", 0.0, AudioAssetRole::UnknownAsset, {}, frames, 0},
        {"full mix", 120.0, AudioAssetRole::FullMix, {}, frames, 50},
        {"master", 120.0, AudioAssetRole::Master, {}, frames, 50},
        {"reference", 120.0, AudioAssetRole::Reference, {}, frames, 50},
        {"no loop bars", 120.0, AudioAssetRole::UnknownAsset, {0, 512}, frames, 50},
        {"no loops allowed", 120.0, AudioAssetRole::UnknownAsset, {16, 0}, frames, 50},
        {"active region shorter than a loop", 120.0, AudioAssetRole::UnknownAsset, {}, loop16At120 - 1, 50},
        {"loop below two frames", 1e9, AudioAssetRole::UnknownAsset, {}, frames, 416666667u},
        {"bar count beyond 32 bits", 1e13, AudioAssetRole::UnknownAsset, {}, frames, 4294967295u},
    };
    for (const Case& c : cases) {
        SourceData data = source("/lib/Song/take.wav", "take.wav", frames, 0, c.activeEnd, c.bpm);
        data.assetRole = c.role;
        const std::vector<RecordData> records = makeRecords(data, c.options);
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].endFrame, frames) << c.what;
        EXPECT_EQ(records[0].bars, c.wholeBars) << c.what;
    }
}

// The cap counts loops only, so a limit of 2 gives three records with the whole file. Without it,
// 4410000 / 1411200 = 3.125 leaves room for three loops.
TEST(RecordCutting, LoopCountIsCappedAndAnArrangementRoleOnlyStopsLoops) {
    SourceData data = source("/lib/Song/take.wav", "take.wav", 4410000, 0, 4410000, 120.0);
    EXPECT_EQ(makeRecords(data, RecordCutOptions{16, 2}).size(), 3u);
    EXPECT_EQ(makeRecords(data, RecordCutOptions{16, 512}).size(), 4u); // three whole loops fit in 100 s
    // Stem is not one of the roles that stop loops, so the result matches the one for an unknown
    // role.
    data.assetRole = AudioAssetRole::Stem;
    EXPECT_EQ(makeRecords(data, RecordCutOptions{}).size(), 4u);
}

TEST(RecordCutting, AWholeFileLoopOfExactlyOneLoopIsNotRepeated) {
    // 32 s at 120 BPM is 16 bars: the whole file is a Loop with the loop's id.
    const SourceData loop = source("/lib/Song/take.wav", "take.wav", loop16At120, 0, loop16At120, 120.0);
    const std::vector<RecordData> one = makeRecords(loop, RecordCutOptions{});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].kind, SampleKind::Loop);
    // Of the two equal records the whole-file one is kept; the cut loop would carry a bar range in
    // its name.
    EXPECT_EQ(one[0].displayName, "take.wav");
    EXPECT_EQ(one[0].bars, 16u);

    // The same audio named as a stem keeps both: the kinds, and so the ids, differ.
    const SourceData stem = source("/lib/Song/stem take.wav", "stem take.wav", loop16At120, 0, loop16At120, 120.0);
    // Both records span frames 0 to 1411200. The word in the file name makes the first a stem
    // before the bar rule is reached.
    const std::vector<RecordData> two = makeRecords(stem, RecordCutOptions{});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].kind, SampleKind::Stem);
    EXPECT_EQ(two[1].kind, SampleKind::Loop);
    EXPECT_NE(two[0].id, two[1].id);
}

TEST(RecordCutting, IdsFollowDigestFramesAndKindButNotNamesOrTimes) {
    SourceData data = source("/lib/Song/take.wav", "take.wav", 4410000, 0, 4410000, 120.0);
    const std::vector<RecordData> before = makeRecords(data, RecordCutOptions{});
    data.modified = 42;
    data.project = "Renamed";
    data.trackName = "Lead";
    EXPECT_EQ(makeRecords(data, RecordCutOptions{})[0].id, before[0].id);
    // One changed digest character is enough to give another id, with frames and kind as before.
    data.contentDigest[0] = 'c';
    EXPECT_NE(makeRecords(data, RecordCutOptions{})[0].id, before[0].id);
}

// The instrument enters as given and keeps its capitals, while path, name, project, key and
// aliases are lower-cased. The double blank before "my" is the separator plus the blank that the
// aliases begin with. The tempo 127.6 is rounded to 128.
TEST(RecordSearchText, JoinsTheLowerCasedPartsAndTheRoundedTempo) {
    SourceData data = source("/Lib/Rock\xE2\x80\x99n Roll/Take.WAV", "Take.WAV", 44100 * 3, 0, 44100 * 3, 127.6);
    data.project = "Rock\xE2\x80\x99n Roll";
    data.instrument = "Synth Bass";
    data.musicalKey = "D Minor";
    data.aliases = " My Set LEAD Hook";
    const std::vector<RecordData> records = makeRecords(data, RecordCutOptions{});
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].searchText,
              "/lib/rock'n roll/take.wav take.wav rock'n roll Synth Bass d minor  my set lead hook 128 bpm");
    // Only the search text is folded; the display name keeps the file's own spelling.
    EXPECT_EQ(records[0].displayName, "Take.WAV");

    // With no tempo the BPM part disappears. The separator before the aliases is written even when
    // they are empty, hence the trailing blank.
    data.bpm = 0.0;
    data.aliases.clear();
    EXPECT_EQ(makeRecords(data, RecordCutOptions{})[0].searchText,
              "/lib/rock'n roll/take.wav take.wav rock'n roll Synth Bass d minor ");
}

// Only the complete three-byte right single quotation mark is replaced, and adjacent ones are each
// replaced.
TEST(RecordSearchText, ApostrophesAreNormalizedByteExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"it\xE2\x80\x99s", "it's"},
        {"\xE2\x80\x99\xE2\x80\x99", "''"},
        {"\xE2\x80\x98left\xE2\x80\x9D", "\xE2\x80\x98left\xE2\x80\x9D"}, // other quotation marks stay
        {"cut \xE2\x80", "cut \xE2\x80"},                                 // an incomplete sequence stays
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeApostrophes(in), out);
}

} // namespace

} // namespace tarq::test
