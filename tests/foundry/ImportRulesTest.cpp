/*
 * Feeds hand-built archive rows, stored assets and paths to the import decisions and compares each
 * result with fixed values. The decisions build on one another: the archive's provenance, the
 * current classifier, the number of project names and the stored asset settle the final
 * provenance, which then picks the lane with its rights, job state and checkpoint. Further tests
 * cover when a stored asset counts as changed, its priority and the registered root that holds its
 * path. Enumerations are mostly checked by their stored numbers, so renumbering one fails here.
 */
#include "import/ImportRules.h"
#include "store/FoundryTables.h"
#include "tarq/AudioClassification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarq::test {

namespace {

using namespace tarq::foundry;

// Provenance classes by their stored number, unknown ones included.
constexpr tarq::AudioProvenance P(int value) { return static_cast<tarq::AudioProvenance>(value); }

// The folder below Samples steers the classifier: Recorded gives Original and Imported gives
// Imported. The third path has neither folder.
constexpr const char* recordedPath = "/archive/Song Project/Samples/Recorded/take.wav";
constexpr const char* importedPath = "/archive/Song Project/Samples/Imported/kick.wav";
constexpr const char* unmarkedPath = "/archive/Song Project/Other/take.wav";

// The defaults 0.8 and "archive reason" act as markers: where a result still carries them, the
// archive's own assessment came through untouched.
ArchiveAudioRow row(const std::string& path, std::int32_t provenance, double confidence = 0.8,
                    const std::string& reason = "archive reason") {
    ArchiveAudioRow r;
    r.path = path;
    r.provenance = P(provenance);
    r.provenanceConfidence = confidence;
    r.provenanceReason = reason;
    return r;
}

// The rights set here differ from those of every lane in state, confidence and reason, so a test
// can tell kept rights from rights the lane has given.
StoredImportAsset stored(std::int32_t provenance, double confidence = 0.5, const std::string& reason = "stored") {
    StoredImportAsset s;
    s.provenance = P(provenance);
    s.provenanceConfidence = confidence;
    s.provenanceReason = reason;
    s.rightsState = tarq::RightsState::OwnedOriginal;
    s.rightsConfidence = 1.0;
    s.rightsReason = "reviewer owns it";
    return s;
}

// A higher stored number is stricter, and a later stage replaces the class only with a higher one.
// Confidence and reason move along with the class that wins.
TEST(ImportProvenance, OnlyEverBecomesStricter) {
    // The classifier is the oracle for the current-policy stage.
    const tarq::ProvenanceAssessment importedNow = tarq::assessAudioProvenance(importedPath);
    // The table relies on these two classifications; if the classifier changes its mind about
    // either path, the test stops here instead of reporting misleading rows.
    ASSERT_EQ(importedNow.provenance, tarq::AudioProvenance::Imported);
    ASSERT_EQ(tarq::assessAudioProvenance(recordedPath).provenance, tarq::AudioProvenance::Original);

    struct Case {
        const char* name;
        ArchiveAudioRow row;
        std::uint64_t names;
        std::optional<StoredImportAsset> stored;
        ProvenanceDecision expected;
    };
    // Three distinct names are the least that count as recurring; the row with two names keeps the
    // archive value.
    const std::string recurs = "exact content recurs across 3 distinct project names; reusable-library provenance "
                               "requires review";
    // Recurrence raises only class 0: with 5 names, a row already at 1 keeps its confidence of 0.3
    // and does not get 0.94. Confidence has no say in which class wins: in "stored review kept"
    // the stored 1 at 0.4 beats the archive's 0 at 0.8. The unknown class 7 outranks even a stored
    // 2, so a number this build doesn't know is never relaxed.
    const std::vector<Case> cases = {
        {"archive value kept", row(recordedPath, 0), 1, std::nullopt, {P(0), 0.8, "archive reason"}},
        {"current policy stricter",
         row(importedPath, 0),
         1,
         std::nullopt,
         {P(2), importedNow.confidence, "current TARQ policy overrides historical scan: " + importedNow.reason}},
        {"current policy less strict", row(recordedPath, 1, 0.6), 1, std::nullopt, {P(1), 0.6, "archive reason"}},
        {"three names", row(recordedPath, 0), 3, std::nullopt, {P(1), 0.94, recurs}},
        {"many names",
         row(recordedPath, 0),
         12,
         std::nullopt,
         {P(1), 0.94,
          "exact content recurs across 12 distinct project names; reusable-library provenance requires review"}},
        {"two names", row(recordedPath, 0), 2, std::nullopt, {P(0), 0.8, "archive reason"}},
        {"review never recounted", row(unmarkedPath, 1, 0.3), 5, std::nullopt, {P(1), 0.3, "archive reason"}},
        {"imported never recounted", row(recordedPath, 2, 0.99), 5, std::nullopt, {P(2), 0.99, "archive reason"}},
        {"stored imported kept", row(recordedPath, 0), 1, stored(2, 0.97, "kept"), {P(2), 0.97, "kept"}},
        {"stored review kept", row(recordedPath, 0), 1, stored(1, 0.4, "kept"), {P(1), 0.4, "kept"}},
        {"stored less strict ignored", row(recordedPath, 1, 0.6), 1, stored(0), {P(1), 0.6, "archive reason"}},
        {"unknown archive class is stricter than all",
         row(recordedPath, 7, 0.1),
         1,
         stored(2),
         {P(7), 0.1, "archive reason"}},
    };
    for (const Case& c : cases) {
        const ProvenanceDecision got = decideProvenance(c.row, c.names, c.stored);
        EXPECT_EQ(got.provenance, c.expected.provenance) << c.name;
        EXPECT_DOUBLE_EQ(got.confidence, c.expected.confidence) << c.name;
        EXPECT_EQ(got.reason, c.expected.reason) << c.name;
    }
}

// Class 2 goes to the Imported lane, class 0 to Original and the other values tried here to
// Review. Each lane brings its own rights, job state and checkpoint.
TEST(ImportLane, ByFinalProvenanceWithKeptRightsAndDuplicates) {
    const LaneDecision imported = decideLane(P(2), std::nullopt, false);
    EXPECT_EQ(imported.lane, ImportLane::Imported);
    EXPECT_EQ(storedValue(imported.rightsState), 2);
    EXPECT_DOUBLE_EQ(imported.rightsConfidence, 0.99);
    EXPECT_EQ(imported.rightsReason, "archive provenance identifies imported or vendor material");
    EXPECT_EQ(storedValue(imported.jobState), 7);
    EXPECT_EQ(imported.checkpoint, "provenance-rejected");

    const LaneDecision original = decideLane(P(0), std::nullopt, false);
    EXPECT_EQ(original.lane, ImportLane::Original);
    EXPECT_EQ(storedValue(original.rightsState), 1);
    EXPECT_DOUBLE_EQ(original.rightsConfidence, 0.82);
    EXPECT_EQ(original.rightsReason, "session-associated original lane; ownership still requires pack review");
    EXPECT_EQ(storedValue(original.jobState), 3);
    EXPECT_EQ(original.checkpoint, "hash-verified");

    // Unknown numbers land in Review beside class 1. So 3, though above Imported as a number, is
    // neither rejected nor let through as original but waits for a person.
    for (const std::int32_t other : {1, 3, -1}) {
        const LaneDecision review = decideLane(P(other), std::nullopt, false);
        EXPECT_EQ(review.lane, ImportLane::Review) << other;
        EXPECT_EQ(storedValue(review.rightsState), 1);
        EXPECT_DOUBLE_EQ(review.rightsConfidence, 0.45);
        EXPECT_EQ(review.rightsReason, "ambiguous Review lane requires human eligibility confirmation");
        EXPECT_EQ(storedValue(review.jobState), 6);
        EXPECT_EQ(review.checkpoint, "provenance-review");
    }

    // A reviewer's rights survive while the provenance stays; a stricter
    // provenance gives the lane's rights back.
    const LaneDecision kept = decideLane(P(0), stored(0), false);
    EXPECT_EQ(storedValue(kept.rightsState), 0);
    EXPECT_DOUBLE_EQ(kept.rightsConfidence, 1.0);
    EXPECT_EQ(kept.rightsReason, "reviewer owns it");
    // Here the final class is 1 against a stored 0, so the reviewer's judgement no longer applies
    // and the Review lane's 1 and 0.45 are used.
    const LaneDecision moved = decideLane(P(1), stored(0), false);
    EXPECT_EQ(storedValue(moved.rightsState), 1);
    EXPECT_DOUBLE_EQ(moved.rightsConfidence, 0.45);

    // A duplicate is set aside whatever its lane, which and whose rights stay.
    const LaneDecision duplicate = decideLane(P(0), stored(0), true);
    EXPECT_EQ(duplicate.lane, ImportLane::Original);
    EXPECT_EQ(storedValue(duplicate.jobState), 7);
    EXPECT_EQ(duplicate.checkpoint, "exact-duplicate");
    EXPECT_EQ(storedValue(duplicate.rightsState), 0);
}

TEST(ImportChange, TempoSessionsAndProvenanceOfAStoredAssetOnly) {
    StoredImportAsset s = stored(0);
    s.projectTempo = 120.0;
    s.sessionContext = "/p/a.als";
    // Without a stored asset there is nothing to differ from, so a first import doesn't count as a
    // change although all three values are new.
    EXPECT_FALSE(importContextChanged(std::nullopt, 99, "x", P(2)));
    EXPECT_FALSE(importContextChanged(s, 120.0, "/p/a.als", P(0)));
    // Tempos are compared with a tolerance: a difference of 0.0000009 is ignored, while 0.00001
    // counts in either direction. Exact comparison would report rounding noise as a change.
    EXPECT_FALSE(importContextChanged(s, 120.0000009, "/p/a.als", P(0)));
    EXPECT_TRUE(importContextChanged(s, 120.00001, "/p/a.als", P(0)));
    EXPECT_TRUE(importContextChanged(s, 119.99999, "/p/a.als", P(0)));
    // A second session joined to the context is enough, with tempo and provenance unchanged.
    EXPECT_TRUE(importContextChanged(s, 120.0, "/p/a.als | /p/b.als", P(0)));
    EXPECT_TRUE(importContextChanged(s, 120.0, "/p/a.als", P(1)));
}

// The word groups are tried from the highest priority down, and the first match settles the base;
// without a match it is 50.
TEST(ImportPriority, FirstMatchingWordsWithoutRegardToCasePlusTheLabel) {
    struct Case {
        const char* name;
        const char* path;
        const char* label;
        std::int32_t priority;
    };
    // The third row holds words of both the 100 and the 90 group and gets 100, not a sum. The
    // label adds 5 in any case of letters, giving 55 from 50 and 105 from 100, but it must be the
    // whole label: "priority project" adds nothing.
    const std::vector<Case> cases = {
        {"HALDEN sessions", "/a/x", "", 100},
        {"Song", "/a/Halden/Song", "", 100},
        {"Dravik and Halden", "/a", "", 100},
        {"Dravik demo", "/a", "", 90},
        {"qvx tape", "/a", "", 80},
        {"Orvin", "/a", "", 80},
        {"Tobi Renwa", "/a", "", 70},
        {"song", "/a/renwa/song", "", 70},
        {"Song", "/a/Song", "", 50},
        {"Song", "/a/Song", "PRIORITY", 55},
        {"Halden", "/a", "priority", 105},
        {"Song", "/a/Song", "priority project", 50},
        // The name and path are joined by one blank before matching.
        {"Tobi", "renwa", "", 70},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(importPriority(c.name, c.path, c.label), c.priority) << c.name << " " << c.path << " " << c.label;
    }
}

TEST(ImportRoot, TheLongestRootHoldingThePathWins) {
    // One root lies inside the other, so a file in the inner folder is below both and the choice
    // between them matters.
    const std::vector<RegisteredRoot> roots = {{"inner", "/archive/deep/inner"}, {"outer", "/archive"}};
    struct Case {
        const char* path;
        const char* root;
    };
    // A root matches by whole folder names: innerX begins with the text of inner but is another
    // folder, so its file falls to the outer root. The path with ".." is resolved first, turning
    // /archive/deep/x/../inner/a.wav into /archive/deep/inner/a.wav.
    for (const Case c : std::vector<Case>{{"/archive/deep/inner/a.wav", "inner"},
                                          {"/archive/deep/innerX/a.wav", "outer"},
                                          {"/archive/a.wav", "outer"},
                                          {"/archive/deep/x/../inner/a.wav", "inner"}}) {
        const RegisteredRoot* root = rootForPath(roots, c.path);
        // A null result means that no root holds the path, so it must be ruled out before the id
        // is read.
        ASSERT_NE(root, nullptr) << c.path;
        EXPECT_EQ(root->id, c.root) << c.path;
    }
    // The same folder boundary applies to the outer root: /archivex is not below /archive.
    EXPECT_EQ(rootForPath(roots, "/archivex/a.wav"), nullptr);
    EXPECT_EQ(rootForPath(roots, "/other/a.wav"), nullptr);
    EXPECT_EQ(rootForPath({}, "/archive/a.wav"), nullptr);
}

} // namespace

} // namespace tarq::test
