/*
 * Feeds made-up file paths, track and clip names and audio facts to classifyAsset and checks the
 * role, confidence and reason that come back. A table covers the rules and their order of
 * precedence, then separate tests check how the full-mix score becomes a confidence, how a root
 * named through a symlink is treated, and how very long names are handled. Apart from the symlink
 * test, which builds real folders, the paths are plain text and nothing is created on disk. No
 * audio is read: duration and channel count are set by hand.
 */
#include "AssetRole.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace tarq::test {
namespace {

namespace fs = std::filesystem;

// Sets just the duration in seconds and the channel count (1 mono, 2 stereo). The other fields
// keep their defaults, so a row's result can't hinge on them unnoticed.
WavAnalysis sound(double duration, std::uint32_t channels) {
    WavAnalysis analysis;
    analysis.duration = duration;
    analysis.metadata.channels = channels;
    return analysis;
}

// The expected reasons are spelled out here rather than taken from the classifier, so a change of
// wording there must be repeated here.
constexpr const char* masterReason = "master/export evidence identifies a finished master";
constexpr const char* referenceReason = "reference/demo evidence identifies a complete-arrangement reference";
constexpr const char* fullMixReason =
    "duration, channel, export, project, and arrangement evidence indicate a full mix";
// Expected when stem evidence meets an instrument track, at 0.97. Stem evidence without such a
// track gives the next reason at 0.88.
constexpr const char* trackStemReason = "isolated source-track metadata identifies a stem";
constexpr const char* stemReason = "stem/trackout provenance identifies an isolated stem";
// Needs both kinds of evidence. The instrument track alone gives the clip reason at 0.86, and
// recording evidence alone gives the recording reason.
constexpr const char* takeReason = "DAW track metadata plus recording provenance identifies an isolated take";
constexpr const char* derivedReason = "processed/loop/resample provenance identifies reusable derived audio";
// Shared by two strengths of evidence: a recording folder scores 0.88, a take word in the name
// only 0.78. The confidence is what tells them apart.
constexpr const char* recordingReason = "recording-folder or take provenance identifies source audio";
constexpr const char* trackClipReason = "DAW track metadata identifies an isolated instrument clip";
// Short means under 45 s: 30 s mono lands here, while exactly 45.0 s mono falls through to the
// unknown reason.
constexpr const char* shortMonoReason = "short mono audio is a possible isolated clip; provenance is incomplete";
constexpr const char* unknownReason =
    "available provenance does not distinguish source audio from a complete arrangement";

// One row of the table. The fields from file to analysis are the classifier's arguments in its own
// order, the last three are the expected decision, and what only labels a failure.
struct AssetCase {
    const char* what;
    std::string file;
    std::string root;
    std::string project;
    std::string track;
    std::string clip;
    WavAnalysis analysis;
    AudioAssetRole role;
    double confidence;
    const char* reason;
};

// Full-mix rows add up points, and 5 is the lowest score that counts. For example, Tune.wav in
// Mixes at 75 s earns 2 for the folder and 2 for the length. Mono and with another project's name
// it stops at 4 and stays unknown; stereo (+1) and a matching project name (+1) make it 6, a full
// mix at 0.91.
TEST(AssetRole, RulesAndScores) {
    using R = AudioAssetRole;
    // Comparisons with NaN are false, so an unknown duration must count neither as short nor as
    // long enough. The two NaN rows check one side each.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<AssetCase> cases = {
        {"master folder, any length", "/x/Masters/a.wav", "/x", "", "", "", sound(3, 1), R::Master, 0.98, masterReason},
        {"master track", "/x/Song/a.wav", "/x", "", "Master", "", sound(3, 1), R::Master, 0.98, masterReason},
        {"master name in an export folder, 45 s", "/x/Exports/Master.wav", "/x", "", "", "", sound(45.0, 2), R::Master,
         0.98, masterReason},
        {"master name in an export folder, too short", "/x/Exports/Master.wav", "/x", "", "", "", sound(44.9, 1),
         R::InstrumentClip, 0.55, shortMonoReason},
        {"master name elsewhere", "/x/Other/Master.wav", "/x", "", "", "", sound(60, 1), R::UnknownAsset, 0.35,
         unknownReason},
        {"master token, not substring", "/x/Exports/Remastered.wav", "/x", "", "", "", sound(60, 1), R::UnknownAsset,
         0.35, unknownReason},
        {"master wins over reference", "/x/Masters/Demos/a.wav", "/x", "", "", "", sound(3, 1), R::Master, 0.98,
         masterReason},
        {"reference track", "/x/Song/a.wav", "/x", "", "Ref Vocal", "", sound(3, 1), R::Reference, 0.94,
         referenceReason},
        {"reference folder", "/x/Demos/a.wav", "/x", "", "", "", sound(3, 1), R::Reference, 0.94, referenceReason},
        {"reference name, 45 s", "/x/Song/Song Demo.wav", "/x", "", "", "", sound(45, 1), R::Reference, 0.94,
         referenceReason},
        {"reference name, too short", "/x/Song/Song Demo.wav", "/x", "", "", "", sound(30, 1), R::InstrumentClip, 0.55,
         shortMonoReason},
        {"full mix, score 9", "/Music/Song/Song Mixdown.wav", "/Music", "Song", "", "", sound(80, 2), R::FullMix, 0.98,
         fullMixReason},
        {"a bass track loses the mix points", "/Music/Song/Song Mixdown.wav", "/Music", "Song", "Bass", "DI",
         sound(80, 2), R::InstrumentClip, 0.86, trackClipReason},
        {"full mix in bounces, score 6", "/Music/Song/Bounces/Song Final.wav", "/Music", "Song", "", "", sound(80, 2),
         R::FullMix, 0.91, fullMixReason},
        {"mix-bus track alone, score 5", "/x/y/a.wav", "/x", "", "Main", "", sound(10, 1), R::FullMix, 0.855,
         fullMixReason},
        {"export folder, long, stereo, name project: score 6", "/x/Mixes/Tune.wav", "/x", "tune", "", "", sound(75, 2),
         R::FullMix, 0.91, fullMixReason},
        {"score 4 is no full mix", "/x/Mixes/Tune.wav", "/x", "other", "", "", sound(75, 1), R::UnknownAsset, 0.35,
         unknownReason},
        // "unlabeled project" earns no name point but may earn the folder points
        // (" Project" cleans to the fallback name "Unlabeled project")
        {"unlabeled project: folder points only", "/M/ Project/ Project.wav", "/M", "Unlabeled project", "", "",
         sound(80, 2), R::FullMix, 0.855, fullMixReason},
        {"stem evidence takes points", "/x/Stems/Song Mixdown.wav", "/x", "", "", "", sound(80, 2), R::Stem, 0.88,
         stemReason},
        {"stem with a track instrument", "/x/Stems/k.wav", "/x", "", "Kick", "", sound(3, 1), R::Stem, 0.97,
         trackStemReason},
        {"stem word in the name", "/x/Song/Bass Stem.wav", "/x", "", "", "", sound(3, 1), R::Stem, 0.88, stemReason},
        {"stem word in the clip", "/x/Song/a.wav", "/x", "", "", "Trackout 3", sound(3, 1), R::Stem, 0.88, stemReason},
        {"track instrument in a recording folder", "/x/Recordings/a.wav", "/x", "", "Vocal", "", sound(90, 1),
         R::IsolatedTake, 0.97, takeReason},
        {"track instrument and a take word", "/x/Song/take 3.wav", "/x", "", "Guitar", "", sound(90, 1),
         R::IsolatedTake, 0.97, takeReason},
        {"processed folder", "/x/Song/Samples/Processed/a.wav", "/x", "", "", "", sound(3, 1), R::LoopResample, 0.9,
         derivedReason},
        {"loop word", "/x/Song/drum loop.wav", "/x", "", "", "", sound(3, 1), R::LoopResample, 0.9, derivedReason},
        {"loops word in the track", "/x/Song/a.wav", "/x", "", "Loops", "", sound(3, 1), R::LoopResample, 0.9,
         derivedReason},
        {"recording folder", "/x/Recordings/a.wav", "/x", "", "", "", sound(90, 1), R::SourceRecording, 0.88,
         recordingReason},
        {"take word only", "/x/Song/Take 2.wav", "/x", "", "", "", sound(90, 1), R::SourceRecording, 0.78,
         recordingReason},
        {"track instrument only", "/x/Song/a.wav", "/x", "", "Synth Lead", "", sound(80, 2), R::InstrumentClip, 0.86,
         trackClipReason},
        {"short mono", "/x/Other/a.wav", "/x", "", "", "", sound(30, 1), R::InstrumentClip, 0.55, shortMonoReason},
        {"45 s mono is not short", "/x/Other/a.wav", "/x", "", "", "", sound(45.0, 1), R::UnknownAsset, 0.35,
         unknownReason},
        {"short stereo", "/x/Other/a.wav", "/x", "", "", "", sound(30, 2), R::UnknownAsset, 0.35, unknownReason},
        {"NaN duration", "/x/Other/a.wav", "/x", "", "", "", sound(nan, 1), R::UnknownAsset, 0.35, unknownReason},
        {"NaN duration is no master length", "/x/Exports/Master.wav", "/x", "", "", "", sound(nan, 2), R::UnknownAsset,
         0.35, unknownReason},
        {"folder markers match any case", "/X/STEMS/A.WAV", "/X", "", "", "", sound(3, 1), R::Stem, 0.88, stemReason},
        {"normalised path text", "/x/tmp/../Masters/a.wav", "/x", "", "", "", sound(3, 1), R::Master, 0.98,
         masterReason},
    };
    for (const auto& c : cases) {
        // Adds the row's label to a failure message, since every row fails at the same source
        // lines.
        SCOPED_TRACE(c.what);
        const AssetDecision decision = classifyAsset(c.file, c.root, c.project, c.track, c.clip, c.analysis);
        EXPECT_EQ(decision.role, c.role);
        // The confidence may be computed from a score, so rounding can leave it a hair away from
        // the decimal literal. The tolerance absorbs that but still separates neighbouring scores.
        EXPECT_NEAR(decision.confidence, c.confidence, 1e-12);
        EXPECT_EQ(decision.reason, c.reason);
    }
}

// The expected values follow 0.58 + 0.055 times the score, capped at 0.98. Score 6 gives 0.91 and
// 7 gives 0.965, while 8 would give 1.02 and is held at the cap.
TEST(AssetRole, FullMixConfidenceFollowsScore) {
    // mix-bus track (+5) plus export folder (+2) and stereo (+1): 8 and more stay at 0.98
    EXPECT_NEAR(classifyAsset("/x/y/a.wav", "/x", "", "Main", "", sound(10, 2)).confidence, 0.91, 1e-12);
    EXPECT_NEAR(classifyAsset("/x/Bounce/a.wav", "/x", "", "Main", "", sound(10, 1)).confidence, 0.965, 1e-12);
    EXPECT_NEAR(classifyAsset("/x/Bounce/a.wav", "/x", "", "Main", "", sound(10, 2)).confidence, 0.98, 1e-12);
    // Track 5, folder 2, stereo 1 and length 2 make at least 10, well past the cap, so further
    // evidence must not push the confidence above 0.98.
    EXPECT_NEAR(classifyAsset("/x/Bounce/a.wav", "/x", "", "Full Mix", "Main", sound(90, 2)).confidence, 0.98, 1e-12);
}

// Real folders are needed here because a link can only be resolved on disk. The audio files
// themselves are never created, so the classifier has to cope with a path whose last part doesn't
// exist.
TEST(AssetRole, DirectlyInTheRootResolvesLinks) {
    const TempDir dir("tarq-asset");
    const fs::path base = dir.path;
    fs::create_directories(base / "real" / "sub");
    fs::create_directory_symlink(base / "real", base / "link");
    // mix name +3, 80 s +2, stereo +1: 6; lying directly in the root adds 1
    const WavAnalysis stereo = sound(80, 2);
    EXPECT_NEAR(classifyAsset(base / "real" / "Mixdown.wav", base / "real", "", "", "", stereo).confidence, 0.965,
                1e-12);
    // One folder further down the extra point is gone, so the score drops from 7 to 6 and the
    // confidence from 0.965 to 0.91.
    EXPECT_NEAR(classifyAsset(base / "real" / "sub" / "Mixdown.wav", base / "real", "", "", "", stereo).confidence,
                0.91, 1e-12);
    // the root named through a link still contains the real file directly
    EXPECT_NEAR(classifyAsset(base / "real" / "Mixdown.wav", base / "link", "", "", "", stereo).confidence, 0.965,
                1e-12);
    // a file outside the root is not directly in it
    EXPECT_NEAR(classifyAsset(base / "Mixdown.wav", base / "real", "", "", "", stereo).confidence, 0.91, 1e-12);
}

// 100,000-byte names, tracks and projects are classified (a super-linear
// matcher would not finish).
TEST(AssetRole, LongInputs) {
    // Five bytes repeated 20,000 times make the 100,000. The repeated near-matches of a mix word
    // give a backtracking matcher the most work.
    std::string words;
    for (int i = 0; i < 20000; ++i) words += "mix- ";
    // The long text goes in as file name, project, track and clip at once, so each of these inputs
    // is exercised at full length in a single call.
    const AssetDecision decision =
        classifyAsset("/x/Song/" + words + ".wav", "/x", words, words, words + "kick", sound(80, 2));
    EXPECT_EQ(decision.role, AudioAssetRole::FullMix); // mix-bus words: +5 for the track, though it names a kick
}

} // namespace
} // namespace tarq::test
