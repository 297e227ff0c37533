#pragma once
// The decisions an archive import makes for one audio row, as plain
// functions of the row, its project and the look-ups the caller did:
// provenance that only ever becomes stricter, the root that holds the file,
// the asset id, the lane with its rights and first job state, the priority,
// and whether a stored asset's context changed.

#include "tarq/AudioClassification.h"
#include "tarq/Foundry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarq::foundry {

// One audio row of the archive's project query.
struct ArchiveAudioRow {
    std::string path;
    std::int64_t logicalBytes = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::string digest;
    AudioProvenance provenance = AudioProvenance::Original;
    double provenanceConfidence = 0;
    std::string provenanceReason;
    std::string priorityLabel;
};

// What the foundry already stores for the row's path.
struct StoredImportAsset {
    std::string id;
    std::string sourceDigest;
    double projectTempo = 0;
    std::string sessionContext;
    AudioProvenance provenance = AudioProvenance::Original;
    double provenanceConfidence = 0;
    std::string provenanceReason;
    RightsState rightsState = RightsState::OwnedOriginal;
    double rightsConfidence = 0;
    std::string rightsReason;
};

struct ProvenanceDecision {
    AudioProvenance provenance = AudioProvenance::Original;
    double confidence = 0;
    std::string reason;
};

// Archive value, then the current classifier, then recurrence of the same
// content under distinctProjectNames project names, then the stored value:
// each stage can only make the class stricter.
ProvenanceDecision decideProvenance(const ArchiveAudioRow& row, std::uint64_t distinctProjectNames,
                                    const std::optional<StoredImportAsset>& stored);

// The lane a final provenance puts a file in.
enum class ImportLane { Original, Review, Imported };

struct LaneDecision {
    ImportLane lane = ImportLane::Review;
    RightsState rightsState = RightsState::OriginalOwnershipReview;
    double rightsConfidence = 0;
    std::string rightsReason;
    AnalysisJobState jobState = AnalysisJobState::Discovered;
    std::string checkpoint;
};

// Lane, rights and first job state of one row: by the final provenance,
// with a stored asset's rights kept while its provenance did not change and
// a duplicate's job set aside as complete.
LaneDecision decideLane(AudioProvenance provenance, const std::optional<StoredImportAsset>& stored, bool duplicate);

// Set only for a stored asset whose tempo, session context or provenance
// differs from the new one.
bool importContextChanged(const std::optional<StoredImportAsset>& stored, double projectTempo,
                          const std::string& sessionContext, AudioProvenance provenance);

// Base priority by the owner and collaborator words in "name path", plus 5
// for a "priority" label.
std::int32_t importPriority(const std::string& projectName, const std::string& projectPath,
                            const std::string& priorityLabel);

// An active Archive Corpus root as the import sees it.
struct RegisteredRoot {
    std::string id;
    std::string path;
};

// The first root, longest path first, at or beneath which path lies; none
// when no root holds it.
const RegisteredRoot* rootForPath(const std::vector<RegisteredRoot>& rootsLongestFirst, const std::string& path);

} // namespace tarq::foundry
