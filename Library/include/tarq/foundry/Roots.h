#pragma once
// Source roots: the folders the foundry reads from and writes to, each
// pinned to the volume that held it when it was registered.

#include "tarq/foundry/Enums.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

// A registered folder with its volume pin, flags and counters.
struct SourceRoot {
    std::string id;
    std::string displayName;
    std::string path;       // canonical folder path
    std::string volumeUuid; // pinned at registration
    SourceRootRole role = SourceRootRole::Review;
    bool readOnly = true;
    bool active = true;
    bool online = false;
    std::string trustLabel;
    std::vector<std::uint8_t> securityBookmark; // opaque to the foundry
    std::uint64_t discoveredFiles = 0;
    std::uint64_t hashedFiles = 0;
    std::uint64_t analyzedFiles = 0;
    std::uint64_t candidateCount = 0;
    std::uint64_t failures = 0;
    std::string lastError; // why the root was last found offline
    std::int64_t lastCompletedScan = 0;
    std::uint64_t originalFiles = 0;
    std::uint64_t reviewFiles = 0;
    std::uint64_t importedFiles = 0;
};

} // namespace tarq
