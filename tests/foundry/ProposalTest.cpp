// Candidate proposal over WAV files written by the tests, in an "Audio Files"
// folder; the file names avoid every word list but the one each case is about.
#include "ProposalTestSupport.h"

#include "store/FixedText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace tarq::test {

using tarq::foundry::CandidateProposal;
namespace fs = std::filesystem;
namespace tf = tarq::foundry;

namespace {

// The folder name becomes part of every path handed to the proposal, so a test that changes it may
// change what the name evidence says.
struct ProposalFiles : ::testing::Test {
    TempDir dir{"tarq-proposal"};
    fs::path folder = dir / "Audio Files";

    fs::path write(const std::string& name, const Signal& signal) {
        const fs::path path = folder / name;
        writeWav(path, signal);
        return path;
    }
};

Signal singleHit(double hz, double decay) {
    Signal hit = silence(1.0);
    // The hit begins at frame 4410, after 0.1 s of silence at 44,100 frames per second. That
    // lead-in leaves room for a region to start before the attack.
    addHit(hit, 4410, 0.9, hz, decay, 0.6);
    return hit;
}

// The order is score from high to low, then type, then start frame, both rising. Comparing
// neighbours is enough because the order is transitive, and equal entries are allowed.
void expectOrdered(const std::vector<CandidateProposal>& proposals) {
    for (std::size_t i = 1; i < proposals.size(); ++i) {
        const auto& a = proposals[i - 1];
        const auto& b = proposals[i];
        EXPECT_TRUE(a.score > b.score ||
                    (a.score == b.score && (a.candidateType < b.candidateType ||
                                            (a.candidateType == b.candidateType && a.startFrame <= b.startFrame))))
            << i;
    }
}

} // namespace

TEST_F(ProposalFiles, DrumLabelledHitGivesOnePercussiveOneShotOnly) {
    const Proposed p = propose(workFor(write("kick hit.wav", singleHit(180.0, 0.06)), 120.0));
    // An assertion is needed because the next line takes the first element.
    ASSERT_EQ(p.proposals.size(), 1u) << describe(p);
    const CandidateProposal& shot = p.proposals[0];
    EXPECT_EQ(shot.candidateType, tarq::CandidateType::OneShot);
    EXPECT_DOUBLE_EQ(shot.typeConfidence, 0.96);
    EXPECT_DOUBLE_EQ(shot.completenessScore, 0.9);
    EXPECT_EQ(shot.rationale, "drum one-shot label; selected-event decay measured; attack-aligned; one event "
                              "isolated; peak standardized to -1 dBFS non-destructively");
    // The hit begins at 0.1 s; the region holds it and stays inside the file.
    EXPECT_LE(shot.startFrame, 4410u);
    // More than 0.1 s after the attack must be kept, so a region that cut the decay short would
    // fail.
    EXPECT_GT(shot.endFrame, 4410u + 4410u);
    EXPECT_LE(shot.endFrame, p.analysis.metadata.frameCount);
    EXPECT_EQ(shot.contextStartFrame, shot.startFrame);
    // A session tempo of 120 was given, yet a one-shot carries neither bars nor tempo.
    EXPECT_EQ(shot.bars, 0);
    EXPECT_EQ(shot.bpm, 0.0);
    EXPECT_GE(shot.gainDb, -24.0);
    EXPECT_LE(shot.gainDb, 18.0);
    EXPECT_DOUBLE_EQ(shot.score, shot.usefulnessScore);
    // The four weights add up to 1, and the last factor is the type confidence from above. A
    // one-shot proposed directly keeps this value as its score, unlike the drum slices in the
    // groove test, which are scaled down.
    EXPECT_DOUBLE_EQ(shot.usefulnessScore, std::clamp(0.35 * shot.transientTailScore + 0.25 * shot.isolationScore +
                                                          0.25 * shot.qualityScore + 0.15 * 0.96,
                                                      0.0, 1.0));
    // A mono drum name: 0.82 + 0.08.
    EXPECT_DOUBLE_EQ(shot.isolationScore, 0.9);
}

TEST_F(ProposalFiles, UnlabelledShortHitIsASustainedTransientOneShot) {
    // Neither a drum word nor a tempo is given, so the sound itself has to carry the decision.
    // Confidence falls from 0.96 to 0.72 for the same signal.
    const Proposed p = propose(workFor(write("low hit.wav", singleHit(180.0, 0.06))));
    ASSERT_EQ(p.proposals.size(), 1u) << describe(p);
    EXPECT_EQ(p.proposals[0].candidateType, tarq::CandidateType::OneShot);
    EXPECT_DOUBLE_EQ(p.proposals[0].typeConfidence, 0.72);
    // Searching backwards from position 0 can match at the start alone, so this checks a prefix
    // and lets further text follow.
    EXPECT_EQ(p.proposals[0].rationale.rfind("bounded sustained transient evidence; attack-aligned; one event "
                                             "isolated; peak standardized to -1 dBFS non-destructively",
                                             0),
              0u);
    EXPECT_DOUBLE_EQ(p.proposals[0].isolationScore, 0.63);
}

TEST_F(ProposalFiles, DrumGrooveAtSessionTempoGivesWholeBarLoops) {
    const Signal groove = drumGroove(10.0, 120.0);
    const Proposed p = propose(workFor(write("groove drums.wav", groove), 120.0));
    // The frame counts below assume that all 10 s are active: 441,000 frames, or five bars of
    // 88,200.
    ASSERT_EQ(p.analysis.activeStart, 0u);
    ASSERT_EQ(p.analysis.activeEnd, 441000u);
    expectOrdered(p.proposals);

    const auto loops = p.ofType(tarq::CandidateType::Loop);
    std::multiset<int> bars;
    // The groups are, in order: bars, rank, number taken, number evaluated, seam, recurrence,
    // accent and shift in milliseconds. Adding a group would renumber the lookups below.
    const std::regex pattern(
        "([0-9]+)-bar candidate at 120\\.00 BPM; rank ([12]) of ([12]) from ([0-9]+) phase-aligned regions; "
        "seam ([0-9]+)%; bar recurrence ([0-9]+)%; boundary accent ([0-9]+)%; fine boundary shift "
        "(-?[0-9]+\\.[0-9][0-9]) ms; selected-region peak standardized to -1 dBFS; tempo from DAW session "
        "metadata");
    // 10 s at 120 BPM: phase 0 has one more start than phases 1 to 7.
    const std::map<int, std::string> evaluated{{1, "33"}, {2, "25"}, {4, "9"}};
    // Loops of one length must start at least half their length apart. Four-bar loops in five bars
    // can start at most one bar apart where two are needed, so one is taken; the shorter lengths
    // have room for two.
    const std::map<int, std::string> taken{{1, "2"}, {2, "2"}, {4, "1"}};
    // The steps are multiples of 110 frames: 110 / 44,100 s is 2.49 ms and 220 frames are 4.99 ms.
    const std::set<std::string> shifts{"-4.99", "-2.49", "0.00", "2.49", "4.99"};
    for (const auto& loop : loops) {
        bars.insert(loop.bars);
        // A bar is four beats of half a second, or 88,200 frames. The fine shift moves both ends
        // together, so the length stays exact.
        EXPECT_EQ(loop.endFrame - loop.startFrame, static_cast<std::uint64_t>(88200 * loop.bars));
        EXPECT_LE(loop.endFrame, 441000u);
        EXPECT_EQ(loop.bpm, 120.0);
        EXPECT_EQ(loop.bpmConfidence, 0.98);
        EXPECT_EQ(loop.contextStartFrame, 0u);
        EXPECT_DOUBLE_EQ(loop.typeConfidence, 0.94);
        EXPECT_DOUBLE_EQ(loop.completenessScore, loop.bars >= 4 ? 0.9 : 0.78);
        EXPECT_GE(loop.seamScore, 0.6);
        std::smatch m;
        // The match must succeed before its groups are read.
        ASSERT_TRUE(std::regex_match(loop.rationale, m, pattern)) << loop.rationale;
        EXPECT_EQ(std::stoi(m[1]), loop.bars);
        EXPECT_EQ(m[3], taken.at(loop.bars));
        // Starts lie one bar apart within each of eight phases. One-bar loops have 5 starts in
        // phase 0 and 4 in each of the other seven, 33 in all; two bars give 4 + 7 * 3 = 25 and
        // four bars 2 + 7 * 1 = 9.
        EXPECT_EQ(m[4], evaluated.at(loop.bars));
        EXPECT_EQ(m[5], tf::fixedText(loop.seamScore * 100.0, 0));
        EXPECT_TRUE(shifts.count(m[8])) << m[8];
        // The recipe gain standardises the loop's own peak to -1 dBFS.
        float peak = 0.0f;
        // The end frame is exclusive, and the peak is taken over this loop alone. A peak of 0.5
        // would need about 5.02 dB, whatever the rest of the file reaches.
        for (std::uint64_t n = loop.startFrame; n < loop.endFrame; ++n)
            peak = std::max(peak, std::fabs(groove.samples[n]));
        EXPECT_NEAR(loop.gainDb, -1.0 - 20.0 * std::log10(peak), 1e-4);
    }
    // A multiset ignores the order by score but still counts how many loops of each length there
    // are.
    EXPECT_EQ(bars, (std::multiset<int>{1, 1, 2, 2, 4})) << describe(p);
    // Two loops of one bar count lie at least half a loop apart.
    for (std::size_t i = 0; i < loops.size(); ++i)
        for (std::size_t j = i + 1; j < loops.size(); ++j)
            if (loops[i].bars == loops[j].bars) {
                // Frames are unsigned, so the smaller start is subtracted from the larger; the
                // other way round would wrap to a huge distance and pass.
                const auto a = loops[i].startFrame, b = loops[j].startFrame;
                EXPECT_GE(a > b ? a - b : b - a, 88200u * loops[i].bars / 2);
            }
    EXPECT_TRUE(p.ofType(tarq::CandidateType::Stem).empty());
    EXPECT_TRUE(p.ofType(tarq::CandidateType::CompleteRecording).empty());
    // Slices are not required here, but any that appear must be scored at 0.82 of their
    // usefulness, which ranks them below an equally useful direct one-shot.
    for (const auto& slice : p.ofType(tarq::CandidateType::OneShot)) {
        EXPECT_EQ(slice.rationale,
                  "isolated drum transient slice; attack-aligned; peak standardized to -1 dBFS; audition isolation");
        EXPECT_DOUBLE_EQ(slice.score, 0.82 * slice.usefulnessScore);
        EXPECT_LE(slice.confidence, 0.78);
    }
}

TEST_F(ProposalFiles, NoiseNamedAsDrumsGivesNoLoop) {
    // A drum name and a session tempo are not enough: a region whose seam scores too low is
    // dropped, and noise has no bar that repeats.
    const Proposed p = propose(workFor(write("noise drums.wav", whiteNoise(10.0, 0.3)), 120.0));
    EXPECT_TRUE(p.ofType(tarq::CandidateType::Loop).empty()) << describe(p);
}

TEST_F(ProposalFiles, StemNameKeepsEveryTakenRegionWhateverItsSeam) {
    // The noise and tempo match the previous test, so the name alone makes the difference.
    const Proposed p = propose(workFor(write("vocal stem.wav", whiteNoise(10.0, 0.3)), 120.0));
    const auto loops = p.ofType(tarq::CandidateType::Loop);
    std::multiset<int> bars;
    for (const auto& loop : loops) {
        bars.insert(loop.bars);
        EXPECT_LT(loop.seamScore, 0.6);
        EXPECT_DOUBLE_EQ(loop.typeConfidence, 0.76);
        EXPECT_NE(loop.rationale.find("-bar candidate at 120.00 BPM"), std::string::npos);
    }
    // These are the same lengths as for the groove, since the number taken follows from duration
    // and spacing and not from the sound.
    EXPECT_EQ(bars, (std::multiset<int>{1, 1, 2, 2, 4})) << describe(p);
    const auto stems = p.ofType(tarq::CandidateType::Stem);
    ASSERT_EQ(stems.size(), 1u);
    EXPECT_EQ(stems[0].startFrame, 0u);
    EXPECT_EQ(stems[0].endFrame, 441000u);
    EXPECT_EQ(stems[0].bpm, 120.0);
    EXPECT_DOUBLE_EQ(stems[0].confidence, 0.9);
    EXPECT_EQ(stems[0].rationale, "source name and session path identify an isolated stem; active bounds retained");
    // The stem already covers the whole active region, so no complete recording is added for the
    // same frames.
    EXPECT_TRUE(p.ofType(tarq::CandidateType::CompleteRecording).empty());
}

TEST_F(ProposalFiles, MelodicLineWithChangingBarsIsAPossiblePhraseAndAComplete) {
    const Proposed p = propose(workFor(write("synth line.wav", melodicLine(10.0, 120.0)), 120.0));
    const auto loops = p.ofType(tarq::CandidateType::Loop);
    ASSERT_FALSE(loops.empty()) << describe(p);
    // Loops of the ordinary wording may appear as well, so the test asks for at least one phrase
    // and checks the phrase rules on those alone.
    bool phrase = false;
    for (const auto& loop : loops) {
        if (loop.rationale.find("-bar possible phrase at 120.00 BPM") == std::string::npos) continue;
        phrase = true;
        EXPECT_TRUE(loop.rationale.ends_with("; tempo from DAW session metadata; audition timing and loop point"));
        EXPECT_DOUBLE_EQ(loop.typeConfidence, 0.88);
    }
    EXPECT_TRUE(phrase);
    const auto complete = p.ofType(tarq::CandidateType::CompleteRecording);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].startFrame, p.analysis.activeStart);
    EXPECT_EQ(complete[0].endFrame, p.analysis.activeEnd);
    EXPECT_EQ(complete[0].rationale,
              "usable active region retained as a complete source recording; loop evidence is insufficient");
}

TEST_F(ProposalFiles, UnnamedLongFileIsOnlyACompleteRecordingSpanningWhatWasAnalysed) {
    // The tempo is known and the line is melodic, but the name has no word that opens the loop or
    // stem paths, so one complete recording is left.
    const fs::path path = write("field take.wav", melodicLine(6.0, 120.0));
    const Proposed whole = propose(workFor(path, 120.0));
    ASSERT_EQ(whole.proposals.size(), 1u) << describe(whole);
    EXPECT_EQ(whole.proposals[0].candidateType, tarq::CandidateType::CompleteRecording);
    EXPECT_DOUBLE_EQ(whole.proposals[0].completenessScore, 0.85);
    EXPECT_DOUBLE_EQ(whole.proposals[0].confidence, 0.58);

    // Analysis stopped at 2 s: the whole file, and the window in the text.
    const Proposed bounded = propose(workFor(path, 120.0), 2.0);
    ASSERT_EQ(bounded.proposals.size(), 1u) << describe(bounded);
    EXPECT_EQ(bounded.proposals[0].startFrame, 0u);
    // The end is 6 s * 44,100, not the 88,200 frames that were analysed: the limit bounds the
    // measurements and not the region.
    EXPECT_EQ(bounded.proposals[0].endFrame, 264600u);
    EXPECT_EQ(bounded.proposals[0].rationale,
              "full source retained as a complete recording; quality metrics cover a bounded 2.00-second analysis "
              "window; loop evidence is insufficient");
}

TEST_F(ProposalFiles, TempoComesFromSessionThenProjectNameThenAnalysis) {
    // A stem name makes sure of one proposal that carries the tempo, whatever the noise itself
    // would suggest.
    const fs::path path = write("vocal stem.wav", whiteNoise(3.0, 0.3));
    struct Case {
        double sessionTempo;
        std::string projectName;
        double analysisTempo, analysisConfidence;
        double bpm, bpmConfidence;
    };
    const Case cases[] = {
        {120.0, "95 Demo", 0.0, 0.0, 120.0, 0.98},  // the session wins
        {300.0, "95 Demo", 0.0, 0.0, 95.0, 0.9},    // out of range: the name
        {0.0, "Demo", 100.0, 0.1, 0.0, 0.1},        // weak analysis tempo: no bpm, its confidence kept
        {0.0, "1280 Demo", 100.0, 0.5, 100.0, 0.5}, // no leading tempo in the name
        {39.0, "  128 Demo", 0.0, 0.0, 128.0, 0.9},
    };
    for (const Case& c : cases) {
        // The callback replaces the measured tempo before proposals are made, so nothing found in
        // the noise can affect a case. The limit of 1800 s is far above the file's 3 s.
        const Proposed p = propose(workFor(path, c.sessionTempo, c.projectName), 1800.0, [&](tarq::WavAnalysis& a) {
            a.tempo = c.analysisTempo;
            a.tempoConfidence = c.analysisConfidence;
        });
        const auto stems = p.ofType(tarq::CandidateType::Stem);
        ASSERT_EQ(stems.size(), 1u) << c.projectName;
        // Exact comparison works because the chosen tempo is passed on and not computed. The weak
        // case gives 0 here while its confidence of 0.1 is still reported.
        EXPECT_EQ(stems[0].bpm, c.bpm) << c.projectName;
        EXPECT_EQ(stems[0].bpmConfidence, c.bpmConfidence) << c.projectName;
    }
}

TEST(LeadingProjectTempo, ReadsOnlyAnExplicitLeadingNumber) {
    // The range is 40 to 240 inclusive, and the number must end at something other than a letter
    // or digit: "40-a" passes and "120bpm Night" does not. "12.5 x" and "007 x" start with numbers
    // below the range.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"  128 Night", 128.0}, {"128", 128.0},   {"95 Demo", 95.0},
        {"240_x", 240.0},       {"40-a", 40.0},   {"1280 Night", {}},
        {"120bpm Night", {}},   {"39 Night", {}}, {"241 x", {}},
        {"Night 128", {}},      {"", {}},         {"   ", {}},
        {"12.5 x", {}},         {"007 x", {}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(tf::leadingProjectTempo(name), expected) << name;
}

// The third name is split into two literals because a hex escape takes every hex digit after it
// and would swallow the 95.
TEST(LeadingProjectTempo, TheProcessLocaleDoesNotChangeWhereTheNumberEnds) {
    // To std::isalnum in a Latin-1 locale 0xE9 (\u00e9) is a letter; the
    // reading keeps the C locale's classes, where it ends the number.
    const std::vector<std::string> names = {"120\xE9t\xE9", "128\xA0Night",
                                            "\xA0"
                                            "95 Demo",
                                            "120 caf\xE9"};
    std::vector<std::optional<double>> expected;
    for (const std::string& name : names) expected.push_back(tf::leadingProjectTempo(name));
    // Pinning one value keeps the comparison in the child from passing merely because each reading
    // is empty.
    ASSERT_EQ(expected[0], 120.0);
    TempDir dir("tarq-locale");
    // The locale belongs to the whole process, so it is changed in a child and the other tests
    // keep theirs. 77 means that no such locale was available; any other nonzero status is one
    // more than the index of the name that differed, so 3 points to names[2].
    const int status = inChild([&] {
        if (!useCommaLocale(dir.path, "de_DE.ISO-8859-1")) return 77;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (tf::leadingProjectTempo(names[i]) != expected[i]) return static_cast<int>(1 + i);
        }
        return 0;
    });
    ASSERT_NE(status, 77) << "no locale with a decimal comma could be built (localedef, Debian's locales)";
    EXPECT_EQ(status, 0);
}

TEST(FixedText, PrintfRoundingInEveryLocale) {
    // 0.125, 0.375, 2.5 and 3.5 are exact in binary, so they are true ties and round to the even
    // digit: 2.5 gives 2 and 3.5 gives 4. Values that are not finite are written as zero with the
    // requested decimals.
    const std::tuple<double, int, const char*> cases[] = {
        {120.0, 2, "120.00"}, {-220.0 * 1000.0 / 44100.0, 2, "-4.99"},
        {0.125, 2, "0.12"},   {0.375, 2, "0.38"},
        {2.5, 0, "2"},        {3.5, 0, "4"},
        {99.6, 0, "100"},     {0.5, 6, "0.500000"},
        {NAN, 6, "0.000000"}, {INFINITY, 2, "0.00"},
    };
    for (const auto& [value, decimals, text] : cases) EXPECT_EQ(tf::fixedText(value, decimals), text) << value;
    for (const auto& [value, decimals, text] : cases) {
        // printf writes words such as "nan" and "inf" for these, so there is nothing to compare.
        if (!std::isfinite(value)) continue;
        char printed[64];
        // The table is checked against the C library too, which shows that the expected texts
        // really are printf's rounding.
        std::snprintf(printed, sizeof printed, "%.*f", decimals, value);
        EXPECT_STREQ(printed, text);
    }
}

} // namespace tarq::test
