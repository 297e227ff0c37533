#pragma once
// Sample packs: their members, the curator's decisions, the layout of a
// sealed pack and what one export published.

#include "tarq/Export.h"
#include "tarq/foundry/Enums.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

// One member of a pack, bound to the render it ships.
struct PackItem {
    std::string id;
    std::string packId;
    std::string candidateId;
    std::string renderedAssetId;
    std::int32_t position = 0;
};

// A named, ordered set of candidates; items by position, then id.
struct SamplePack {
    std::string id;
    std::string name;
    std::string artist;
    std::string project;
    std::string session;
    std::string instrument;
    PackState state = PackState::Draft;
    bool shareable = false;
    std::string exportPath;     // folder of the last sealed export
    std::string manifestDigest; // SHA-256 of that export's manifest
    std::vector<PackItem> items;
};

// A curator's ranked choice about one candidate considered for a pack.
struct PackCurationDecision {
    std::string candidateId;
    bool selected = false;
    double rankScore = 0.0; // finite, 0 to 1
    std::string reason;     // not empty
};

// Where an item of the given type lands in a sealed pack ("Loops/Drums",
// "One-Shots/Kicks", "Stems", "Full Recordings", ...), from the words of the
// source file's name.
TARQ_EXPORT std::string packCategory(CandidateType type, const std::string& sourcePath);
// Free text as one file-name component: letters, digits, blanks, "-", "_",
// "(" and ")" kept, every other byte "_", outer blanks trimmed, "Untitled"
// when nothing is left, at most 120 bytes.
TARQ_EXPORT std::string safeComponent(std::string value);

// What one sealed pack export published.
struct PackExportSummary {
    std::string packId;
    std::string exportPath; // the published pack folder
    std::uint64_t itemCount = 0;
    std::uint64_t totalBytes = 0; // registered sizes of the exported renders
    std::string manifestDigest;   // SHA-256 of Documentation/MANIFEST.json
    std::string checksumsDigest;  // SHA-256 of Documentation/SHA256SUMS.txt
    bool shareable = false;
    bool sealed = false;
};

} // namespace tarq
