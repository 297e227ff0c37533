/*
 * Runs tables of audio paths through classifyProvenance and its public counterpart
 * assessAudioProvenance, and checks the class, the confidence and the reason text that come back.
 * The reason matters most: it shows which rule decided, so the tables pin down the order of the
 * rules as well as their results. Further tests cover the policy and display-name functions on
 * known and unknown enum values. The last group checks lower, tokens and containsAny alone, down
 * to single bytes and up to very long inputs.
 */
#include "Provenance.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {

using platform::containsAny;
using platform::lower;
using platform::tokens;
namespace {

// These texts must match the classifier's reasons word for word. Class and confidence alone do not
// identify a rule: this one and the download rule both give Imported at 0.99, and staging and
// commercialMix both give Review at 0.98.
constexpr const char* importedPath = "path identifies imported or third-party sample material";
constexpr const char* staging = "derived sample-library staging requires provenance reconciliation";
constexpr const char* download =
    "filename contains a download URL, third-party site, or calibrated producer-pack marker";
constexpr const char* commercialMix = "filename identifies a complete commercial-style mix or edit";
constexpr const char* producerPack = "calibrated producer-pack or sound-library filename requires provenance review";
constexpr const char* bpmKit = "commercial-style BPM/kit filename requires provenance review";
constexpr const char* processed = "DAW-managed processed, freeze, or consolidated audio requires provenance review";
constexpr const char* recordingArea = "path identifies a recording, audio-files, bounce, stem, or export area";
constexpr const char* noMarker = "audio lacks a recording/session path marker and requires provenance review";
constexpr const char* samplesArea = "audio inside an unrecognized DAW Samples area requires provenance review";

// An aggregate, filled by position in the tables below, so the order of the fields is part of how
// every row reads.
struct ProvenanceCase {
    std::string path;
    AudioProvenance provenance;
    double confidence;
    const char* reason;
};

// The class the rules give the case's path; returns it for further checks.
ProvenanceClass expectDecided(const ProvenanceCase& c) {
    // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void. They do not print the path themselves, so callers set a SCOPED_TRACE first.
    const ProvenanceClass decided = classifyProvenance(c.path);
    EXPECT_EQ(decided.provenance, c.provenance);
    EXPECT_DOUBLE_EQ(decided.confidence, c.confidence);
    EXPECT_EQ(decided.reason, c.reason);
    return decided;
}

TEST(Provenance, RulesDecideInOrder) {
    using P = AudioProvenance;
    // Many rows satisfy two rules at once and name the one that must win. Samples/Recorded is
    // expected at 0.97 and Samples/Processed at 0.96, so both are decided before the general
    // Samples rule at 0.88. A path that meets no rule, the empty one included, ends at Review with
    // 0.55.
    const std::vector<ProvenanceCase> cases = {
        // imported folders win over everything, even a recording-like name or area
        {"/Users/a/Music/Project/Samples/Imported/take.wav", P::Imported, 0.99, importedPath},
        {"/Vol/Archive/Splice/Recordings/vox.wav", P::Imported, 0.99, importedPath},
        {"/Vol/DJ/Rekordbox Export/x.wav", P::Imported, 0.99, importedPath}, // marker without closing slash
        {"/Vol/Sample_Library_Staging/x.wav", P::Review, 0.98, staging},
        {"/Vol/Dravik_Sample_Library_Staging/Recordings/x.wav", P::Review, 0.98, staging},
        // file-name rules come before the recording-area rule
        {"/Users/a/Recordings/www.freeloops.example Kick.wav", P::Imported, 0.99, download},
        {"/Users/a/Recordings/Snare [drums.kz].wav", P::Imported, 0.99, download},
        {"/Users/a/Recordings/Looperman-l-123-vox.wav", P::Imported, 0.99, download},
        {"/Users/a/Recordings/OMV_PST_pad.wav", P::Imported, 0.99, download},
        {"/Users/a/Bounces/Track (Original Mix).wav", P::Review, 0.98, commercialMix},
        {"/Users/a/Bounces/Track Radio Edit.wav", P::Review, 0.98, commercialMix},
        {"/Users/a/Stems/AA_Kick.wav", P::Review, 0.96, producerPack},
        {"/Users/a/Stems/boom_SFXB_01.wav", P::Review, 0.96, producerPack},
        {"/Users/a/Stems/boom_sfxb.wav", P::Review, 0.96, producerPack},
        {"/Users/a/Recordings/Top 128 Loop.wav", P::Review, 0.92, bpmKit},
        {"/Users/a/Recordings/Shaker 128 Loop.wav", P::Original, 0.97, recordingArea},
        {"/Users/a/Recordings/128_riser#3.wav", P::Review, 0.92, bpmKit},
        {"/Users/a/Recordings/Kit-Snare.wav", P::Review, 0.92, bpmKit},
        {"/Users/a/Recordings/kit_snare.wav", P::Review, 0.92, bpmKit},
        {"/Users/a/Song/Samples/Processed/Freeze/x.wav", P::Review, 0.96, processed},
        {"/Users/a/Song/Samples/Consolidated/x.wav", P::Review, 0.96, processed},
        {"/Users/a/Song/Samples/Recorded/x.wav", P::Original, 0.97, recordingArea},
        {"/Users/a/Song/Audio Files/x.wav", P::Original, 0.97, recordingArea},
        {"/Users/a/Song/Exports/x.wav", P::Original, 0.97, recordingArea},
        {"/Users/a/Song/Samples/x.wav", P::Review, 0.88, samplesArea},
        {"/Users/a/Desktop/x.wav", P::Review, 0.55, noMarker},
        // lexical normalisation of the path text, but not of the name
        {"/a/tmp/../Recordings/x.wav", P::Original, 0.97, recordingArea},
        {"/a//Recordings/./x.wav", P::Original, 0.97, recordingArea},
        {"recordings/x.wav", P::Review, 0.55, noMarker}, // relative: no leading slash
        {"/MUSIC/BOUNCE/X.WAV", P::Original, 0.97, recordingArea},
        {"", P::Review, 0.55, noMarker},
        {"/Users/a/Recordings/", P::Original, 0.97, recordingArea}, // a folder classifies too
        // a folder marker needs the whole folder name
        {"/Users/a/MyRecordings/x.wav", P::Review, 0.55, noMarker},
        {"/Users/a/Splicer/x.wav", P::Review, 0.55, noMarker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ProvenanceClass decided = expectDecided(c);

        // The public function must agree with the rules for each path. Its confidence is compared
        // exactly, without the small tolerance of EXPECT_DOUBLE_EQ, because both calls should hand
        // out the same constant.
        const ProvenanceAssessment public_ = assessAudioProvenance(c.path);
        EXPECT_EQ(public_.provenance, decided.provenance);
        EXPECT_EQ(public_.confidence, decided.confidence);
        EXPECT_EQ(public_.reason, c.reason);
    }
}

// Files of one folder come in turn, and folders that share a beginning follow
// each other: what one path's folder showed must not decide for another.
TEST(Provenance, FilesOfOneFolderInTurn) {
    using P = AudioProvenance;
    // The order of the rows is the test. Splice is followed by Splicer, which begins with the same
    // letters but is no marker. Rekordbox Cue.wav is Imported because of its own name, and x.wav
    // next to it in the same folder must still come out as Original. /v/Samples is a file name at
    // first and a folder in the next row.
    const std::vector<ProvenanceCase> sequence = {
        {"/v/Splice/a.wav", P::Imported, 0.99, importedPath},
        {"/v/Splice/b.wav", P::Imported, 0.99, importedPath},
        {"/v/Splicer/a.wav", P::Review, 0.55, noMarker},
        {"/v/Recordings/Rekordbox Cue.wav", P::Imported, 0.99, importedPath},
        {"/v/Recordings/x.wav", P::Original, 0.97, recordingArea},
        {"/v/Recordings/./y.wav", P::Original, 0.97, recordingArea},
        {"/v/Recordings/www.y.wav", P::Imported, 0.99, download},
        {"/v/Samples", P::Review, 0.55, noMarker},
        {"/v/Samples/x.wav", P::Review, 0.88, samplesArea},
        {"/v/Samples/Processed/x.wav", P::Review, 0.96, processed},
        {"/v/Samples/x.wav", P::Review, 0.88, samplesArea},
        {"Recordings/x.wav", P::Review, 0.55, noMarker},
        {"/Recordings/x.wav", P::Original, 0.97, recordingArea},
        {"/v/Sample Library Staging/x.wav", P::Review, 0.98, staging},
        {"/v/Sample Library Staging/x/../y.wav", P::Review, 0.98, staging},
        {"/v/x.wav", P::Review, 0.55, noMarker},
    };
    // The sequence is run forwards and then backwards, so each pair of neighbours is met in both
    // orders. At the turn /v/x.wav comes twice in a row, which also covers a repeated path.
    std::vector<ProvenanceCase> runs = sequence;
    // The reversed half is read from sequence, not from runs, since a vector must not insert a
    // range of its own elements.
    runs.insert(runs.end(), sequence.rbegin(), sequence.rend());
    for (const auto& c : runs) {
        SCOPED_TRACE(c.path);
        expectDecided(c);
        // Calling this right after the other classifier, path by path, takes both functions
        // through the same changes of folder.
        EXPECT_EQ(assessAudioProvenance(c.path).reason, c.reason);
    }
}

TEST(Provenance, SampleSiteDomainMarkerIsAFileNamePrefix) {
    // Fatal, because back() on an empty view is undefined and the substr below takes one from the
    // size.
    ASSERT_FALSE(sampleSiteDomainMarker.empty());
    ASSERT_EQ(sampleSiteDomainMarker.back(), '-');
    const std::string marker(sampleSiteDomainMarker);
    // The folder alone would give recordingArea, so the download reason proves that the marker was
    // found in the name and that the name rule came first.
    EXPECT_EQ(classifyProvenance("/Users/a/Recordings/" + marker + "kick-01.wav").reason, download);
    // the domain alone, without the dash, is not the marker
    const std::string bare = marker.substr(0, marker.size() - 1);
    EXPECT_EQ(classifyProvenance("/Users/a/Recordings/" + bare + ".wav").reason, recordingArea);
    // it is a name marker: in a folder name it does not count
    EXPECT_EQ(classifyProvenance("/Users/a/" + marker + "x/Recordings/kick.wav").reason, recordingArea);
}

// The name must hold a whole token that is a tempo from 40 to 240, both included, with a kit word
// after it: 90_Crash counts, Crash_90 does not.
TEST(Provenance, TempoAndKitWordTest) {
    struct Case {
        const char* name;
        bool bpmKitRule;
    };
    // A kit word may end in one # with digits, so loop#12 counts, while loop# and loop#1#2 do not.
    // tokens keeps # inside a token, which is why these reach the word test in one piece.
    const std::vector<Case> cases = {
        {"39 loop.wav", false},
        {"40 loop.wav", true},
        {"240 loop.wav", true},
        {"241 loop.wav", false},
        {"0120 loop.wav", true},                       // leading zeros allowed
        {"0000000000000000000000120 loop.wav", true},  // value fits although the run is long
        {"1234567890123456789012345 loop.wav", false}, // too long for 64 bits
        {"loop 128 loop.wav", false},                  // a kit word before the tempo ends the test
        {"120 loop#12.wav", true},
        {"120 loop#.wav", false},
        {"120 loop#1#2.wav", false},
        {"120 uplifters.wav", true},
        {"120 loops.wav", false}, // loops is not a kit word
        {"loop.wav", false},
        {"120.wav", false},
        {"kit.wav", false},
        {"bpm120_downlifter.wav", false}, // bpm120 is one token, not a tempo
        {"Crash_90.wav", false},
        {"90_Crash.wav", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProvenanceClass decided = classifyProvenance(std::string("/Users/a/Recordings/") + c.name);
        // Only whether this rule decided is checked. A name that fails the test falls through to
        // other rules, and which one takes it is left open here. The string_view makes this a
        // comparison of text, not of pointers.
        EXPECT_EQ(decided.reason == std::string_view(bpmKit), c.bpmKitRule);
    }
}

TEST(Provenance, PolicyAdmission) {
    // The value 7 lies outside the named classes. OriginalAndReview must admit it, since that
    // policy shuts out only Imported, while OriginalOnly must refuse it.
    const AudioProvenance classes[] = {AudioProvenance::Original, AudioProvenance::Review, AudioProvenance::Imported,
                                       static_cast<AudioProvenance>(7)};
    // Rows follow the numeric value of the policy, because the loop casts its index to the enum.
    // Columns follow the position in classes, not the enum's values. Renumbering the policies
    // therefore means reordering the rows.
    const bool expected[4][4] = {
        {true, false, false, false}, // OriginalOnly
        {true, true, false, true},   // OriginalAndReview: all but Imported
        {true, true, true, true},    // All
        {false, false, false, false} // unknown policy
    };
    for (int p = 0; p < 4; ++p) {
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(testing::Message() << "policy " << p << " class " << c);
            EXPECT_EQ(policyIncludes(static_cast<ProvenancePolicy>(p), classes[c]), expected[p][c]);
        }
    }
}

TEST(Provenance, DisplayNames) {
    EXPECT_STREQ(audioProvenanceName(AudioProvenance::Original), "Original");
    EXPECT_STREQ(audioProvenanceName(AudioProvenance::Review), "Review");
    EXPECT_STREQ(audioProvenanceName(AudioProvenance::Imported), "Imported");
    // Values past either end read as Review. The negative one matters because a check of the upper
    // bound alone would let it through.
    EXPECT_STREQ(audioProvenanceName(static_cast<AudioProvenance>(3)), "Review");
    EXPECT_STREQ(audioProvenanceName(static_cast<AudioProvenance>(-1)), "Review");
}

TEST(Text, Tokens) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V expected;
    };
    // Tokens are lowered, keep their order and their duplicates, and are never empty, so ____
    // gives none. Both bytes of the UTF-8 e-acute act as separators, which leaves caf.
    const std::vector<Case> cases = {
        {"", {}},
        {"____", {}},
        {"Kick_128-Loop#2.wav", {"kick", "128", "loop#2", "wav"}},
        {"Caf\xc3\xa9 120", {"caf", "120"}},
        {"a  b a", {"a", "b", "a"}},
        {"#x#", {"#x#"}},
        {"Ref Vocal", {"ref", "vocal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokens(c.text), c.expected);
    }
}

TEST(Text, LowerChangesOnlyAsciiCapitals) {
    std::string all;
    // All 256 byte values go in, the zero byte too, so the size check below also shows that the
    // text is not cut at a terminator.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string lowered = lower(all);
    ASSERT_EQ(lowered.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const int expected = (b >= 'A' && b <= 'Z') ? b + 32 : b;
        // Plain char may be signed, in which case byte 200 would read as -56; the cast brings it
        // back to 0 to 255.
        EXPECT_EQ(static_cast<unsigned char>(lowered[b]), expected) << "byte " << b;
    }
}

TEST(Text, ContainsAny) {
    EXPECT_FALSE(containsAny("anything", {}));
    EXPECT_TRUE(containsAny("/a/stems/x", {"/bounce/", "/stems/"}));
    EXPECT_FALSE(containsAny("/a/Stems/x", {"/stems/"})); // case-sensitive
    // An empty needle is found even in an empty text, whereas an empty list of needles above finds
    // nothing.
    EXPECT_TRUE(containsAny("", {""}));
}

// 100,000-byte inputs are handled without deep recursion (a super-linear
// matcher would not finish).
TEST(Text, LongInputs) {
    const std::string longName(100000, 'A');
    EXPECT_EQ(lower(longName), std::string(100000, 'a'));
    EXPECT_EQ(tokens(longName + " 120").size(), 2u);
    std::string separated;
    for (int i = 0; i < 50000; ++i) separated += "a_";
    // The text ends in a separator, and that must not add an empty token at the end.
    EXPECT_EQ(tokens(separated).size(), 50000u);
    EXPECT_FALSE(containsAny(longName, {"/stems/", "b"}));
    std::string manyTempos;
    // Here 25,000 tempos stand before the only kit word. Searching onwards from every tempo anew
    // would take time that grows with the square of their number.
    for (int i = 0; i < 25000; ++i) manyTempos += "120 ";
    EXPECT_EQ(assessAudioProvenance("/x/Recordings/" + manyTempos + "loop.wav").reason, bpmKit);
    // The run of slashes must collapse to one, leaving /x/Recordings/a.wav for the folder rule.
    EXPECT_EQ(assessAudioProvenance("/x/" + std::string(100000, '/') + "Recordings/a.wav").reason, recordingArea);
}

} // namespace
} // namespace tarq::test
