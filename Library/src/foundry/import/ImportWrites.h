#pragma once
// What an archive import writes for one decided audio row, inside the
// import's transaction: the asset, the clean-up of its stale candidates when
// its context changed, and its analysis job.

#include "import/ImportRules.h"
#include "store/FoundryImpl.h"

#include <cstdint>
#include <string>

namespace tarq::foundry {

struct AssetWrite {
    std::string id;
    std::string rootId;
    const ArchiveAudioRow* row = nullptr;
    std::string projectPath;
    std::string projectName;
    double projectTempo = 0;
    std::string sessionContext;
    std::int32_t priority = 0;
    ProvenanceDecision provenance;
    LaneDecision lane;
    std::string canonicalAssetId; // empty when the row is no duplicate
    std::int64_t now = 0;
};

// Prepared once, after the import's transaction began; every use resets the
// statement and clears its bindings first.
class ImportWriter {
public:
    explicit ImportWriter(sqlite3* db);

    // Inserts the asset, or refreshes the stored row of the same path
    // (its id, root, path and first time stay).
    void writeAsset(const AssetWrite& asset);
    // Removes the rows of the asset's candidates that nobody used or
    // edited, demoting used Review candidates to Proposed. Files on disk are
    // not touched.
    void removeStaleCandidates(const std::string& assetId);
    // Inserts the job, or updates it: a changed context restarts it in its
    // lane; otherwise a job waiting for review or finished keeps its state.
    void writeJob(const AssetWrite& asset, bool contextChanged);

private:
    Statement asset_;
    Statement demote_;
    Statement staleRenders_;
    Statement staleCandidates_;
    Statement job_;
};

} // namespace tarq::foundry
