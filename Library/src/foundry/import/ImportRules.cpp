/*
 * Decides, without touching the database, how an archive file enters the foundry. The provenance
 * decision comes first, and its result feeds both the lane, with its rights and job state, and the
 * test for a changed context. Values stored by an earlier import are passed in, so that a repeated
 * import keeps stricter provenance and matching rights. Priority and root depend on names and
 * paths alone.
 */
#include "import/ImportRules.h"

#include "platform/files/Paths.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "tarq/AudioClassification.h"

#include <cmath>

namespace tarq::foundry {
namespace {

constexpr AudioProvenance original = AudioProvenance::Original;
constexpr AudioProvenance review = AudioProvenance::Review;
constexpr AudioProvenance imported = AudioProvenance::Imported;
constexpr RightsState rightsOwnershipReview = RightsState::OriginalOwnershipReview;
constexpr RightsState rightsThirdParty = RightsState::ThirdPartyImported;
constexpr AnalysisJobState jobEligibilityPending = AnalysisJobState::EligibilityPending;
constexpr AnalysisJobState jobCandidateReview = AnalysisJobState::CandidateReview;
constexpr AnalysisJobState jobComplete = AnalysisJobState::Complete;
// Reached at three names: a sound in two projects stays Original, one in three goes to Review.
constexpr std::uint64_t recurrenceThreshold = 3;
// Absorbs rounding in the stored tempo: 120 and 120.0000005 count as equal, 120 and 120.01 do not.
constexpr double tempoTolerance = 0.000001;

} // namespace

// Starts from the scan's verdict and replaces it only by a stricter one. Class, confidence and
// reason are replaced together, so the reason kept belongs to the class returned.
ProvenanceDecision decideProvenance(const ArchiveAudioRow& row, std::uint64_t distinctProjectNames,
                                    const std::optional<StoredImportAsset>& stored) {
    ProvenanceDecision decision{row.provenance, row.provenanceConfidence, row.provenanceReason};

    const ProvenanceAssessment current = assessAudioProvenance(row.path);
    if (stricterProvenance(current.provenance, decision.provenance)) {
        decision = {current.provenance, current.confidence,
                    "current TARQ policy overrides historical scan: " + current.reason};
    }

    // The same content under several project names is more likely a reused
    // library sound than the musician's own take.
    if (decision.provenance == original && distinctProjectNames >= recurrenceThreshold) {
        decision = {review, 0.94,
                    "exact content recurs across " + std::to_string(distinctProjectNames) +
                        " distinct project names; reusable-library provenance requires review"};
    }

    // Comes last, so neither a newer scan nor a looser policy can relax what is already stored. On
    // equal classes the fresh confidence and reason stand.
    if (stored && stricterProvenance(stored->provenance, decision.provenance)) {
        decision = {stored->provenance, stored->provenanceConfidence, stored->provenanceReason};
    }
    return decision;
}

// Provenance fixes lane, default rights and first job state; a class that is neither Imported nor
// Original goes to Review.
LaneDecision decideLane(AudioProvenance provenance, const std::optional<StoredImportAsset>& stored, bool duplicate) {
    LaneDecision decision;
    if (provenance == imported) {
        decision = {ImportLane::Imported,
                    rightsThirdParty,
                    0.99,
                    "archive provenance identifies imported or vendor material",
                    jobComplete,
                    "provenance-rejected"};
    } else if (provenance == original) {
        decision = {ImportLane::Original,
                    rightsOwnershipReview,
                    0.82,
                    "session-associated original lane; ownership still requires pack review",
                    jobEligibilityPending,
                    "hash-verified"};
    } else {
        decision = {ImportLane::Review,
                    rightsOwnershipReview,
                    0.45,
                    "ambiguous Review lane requires human eligibility confirmation",
                    jobCandidateReview,
                    "provenance-review"};
    }
    // A reviewer's rights decision survives a re-import unless the
    // provenance became stricter.
    if (stored && stored->provenance == provenance) {
        decision.rightsState = stored->rightsState;
        decision.rightsConfidence = stored->rightsConfidence;
        decision.rightsReason = stored->rightsReason;
    }
    // Applied after the lane is chosen, and touches the job alone. An Original duplicate keeps its
    // lane and rights, but its job is complete at once, as the canonical asset carries the work.
    if (duplicate) {
        decision.jobState = jobComplete;
        decision.checkpoint = "exact-duplicate";
    }
    return decision;
}

// The stored provenance is compared with the newly decided one, so a move from Original to Review
// counts as a change even when tempo and sessions are the same.
bool importContextChanged(const std::optional<StoredImportAsset>& stored, double projectTempo,
                          const std::string& sessionContext, AudioProvenance provenance) {
    if (!stored) return false;
    return std::fabs(stored->projectTempo - projectTempo) > tempoTolerance ||
           stored->sessionContext != sessionContext || stored->provenance != provenance;
}

// The first matching group wins, so a text that matches the first and the third gets 100. Without
// a match the base is 50, and the label adds 5 to either, which gives 55 or 105 here.
std::int32_t importPriority(const std::string& projectName, const std::string& projectPath,
                            const std::string& priorityLabel) {
    const std::string text = platform::lower(projectName + " " + projectPath);
    std::int32_t priority = 50;
    if (platform::containsAny(text, {"halden"})) {
        priority = 100;
    } else if (platform::containsAny(text, {"dravik"})) {
        priority = 90;
    } else if (platform::containsAny(text, {"orvin", "qvx"})) {
        priority = 80;
    } else if (platform::containsAny(text, {"tobi renwa", "renwa"})) {
        priority = 70;
    }
    if (platform::lower(priorityLabel) == "priority") priority += 5;
    return priority;
}

// Takes the first match and so depends on the caller's order, longest path first. The pointer
// refers into the caller's vector and is valid only while that vector is unchanged; null means
// that no root contains the path.
const RegisteredRoot* rootForPath(const std::vector<RegisteredRoot>& rootsLongestFirst, const std::string& path) {
    for (const RegisteredRoot& root : rootsLongestFirst) {
        if (platform::sameOrDescendantLexically(root.path, path)) return &root;
    }
    return nullptr;
}

} // namespace tarq::foundry
