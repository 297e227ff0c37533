#pragma once
// What the analysis run knows of one job's asset, and what proposal hands to
// candidate storage. Internal to the foundry.

#include "store/FoundryTables.h"

#include <cstdint>
#include <string>

namespace tarq::foundry {

// One row of the analysis job query, in column order.
struct AssetWork {
    std::string id;
    std::string rootId;
    std::string rootPath;
    std::string volumeUuid;
    std::string sourcePath;
    std::string sourceDigest;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::string projectPath;
    std::string projectName;
    double projectTempo = 0.0;
    std::string sessionContext;
    std::int32_t priority = 0;
    AudioProvenance provenance = AudioProvenance::Review;
    double provenanceConfidence = 0.0;
    RightsState rightsState = RightsState::Unknown;
};

struct CandidateProposal {
    CandidateType candidateType = CandidateType::CompleteRecording;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint64_t contextStartFrame = 0;
    std::int32_t bars = 0;
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    double score = 0.0;
    double confidence = 0.0;
    double rhythmicStabilityScore = 0.0;
    double downbeatScore = 0.0;
    double completenessScore = 0.0;
    double seamScore = 0.0;
    double transientTailScore = 0.0;
    double isolationScore = 0.0;
    double qualityScore = 0.0;
    double typeConfidence = 0.0;
    double usefulnessScore = 0.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    std::uint64_t fadeInFrames = 64;
    std::uint64_t fadeOutFrames = 64;
    double gainDb = 0.0;
    std::string rationale;
};

} // namespace tarq::foundry
