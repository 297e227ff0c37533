#pragma once
// Curation: candidates as the reviewer sees them, projects with their
// candidate counts, and renders of a candidate's recipe.

#include "tarq/AudioClassification.h"
#include "tarq/foundry/Enums.h"

#include <cstdint>
#include <string>

namespace tarq {

// One candidate as the reviewer sees it: its row joined with its asset.
struct FoundryCandidate {
    std::string id;
    std::string assetId;
    std::string rootId;
    std::string sourcePath;
    std::string sourceDigest;
    std::string projectPath;
    std::string projectName;
    std::string sessionContext;
    std::string trackName;
    std::string clipName;
    CandidateType candidateType = CandidateType::CompleteRecording;
    CandidateState state = CandidateState::Proposed;
    RightsState rightsState = RightsState::Unknown;
    AudioProvenance provenance = AudioProvenance::Review;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;          // first frame after the region
    std::uint64_t contextStartFrame = 0; // start of the region with its lead-in
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::int32_t bars = 0;
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    std::string musicalKey;
    double keyConfidence = 0.0;
    double score = 0.0;
    double confidence = 0.0;
    double provenanceScore = 0.0;
    double ownershipScore = 0.0;
    double sessionEvidenceScore = 0.0;
    double rhythmicStabilityScore = 0.0;
    double downbeatScore = 0.0;
    double completenessScore = 0.0;
    double seamScore = 0.0;
    double transientTailScore = 0.0;
    double isolationScore = 0.0;
    double qualityScore = 0.0;
    double duplicatePenalty = 0.0;
    double typeConfidence = 0.0;
    double usefulnessScore = 0.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    std::string rationale;
    std::int32_t analyzerVersion = 0;
};

// One project (known from its session rows) with its candidates counted by
// review state.
struct FoundryProjectSummary {
    std::string projectName;
    std::uint64_t activeCandidates = 0; // every state but Rejected
    std::uint64_t reviewCandidates = 0;
    std::uint64_t approvedCandidates = 0;
    std::uint64_t rejectedCandidates = 0;
};

// A rendered WAV file of a candidate's recipe, keyed by candidate and recipe
// digest.
struct RenderedAsset {
    std::string id;
    std::string candidateId;
    std::string path;
    std::string sourceDigest;
    std::string recipeDigest;
    std::string fileDigest;
    std::uint64_t sizeBytes = 0;
    bool durable = false;
    bool verified = false; // cleared in the store when the candidate's recipe changes
};

} // namespace tarq
