#pragma once
// The role of a source in a production (take, stem, loop, full mix, master,
// ...), from its folders, names, project, track and clip, and its analysis.

#include "tarq/AudioAnalysis.h"
#include "tarq/AudioClassification.h"

#include <filesystem>
#include <string>

namespace tarq {

struct AssetDecision {
    AudioAssetRole role = AudioAssetRole::UnknownAsset;
    double confidence = 0.0;
    std::string reason;
};

// The only file-system access is resolving the file's path relative to the
// root, to tell whether it lies directly in the root.
AssetDecision classifyAsset(const std::filesystem::path& file, const std::filesystem::path& root,
                            const std::string& project, const std::string& trackName, const std::string& clipName,
                            const WavAnalysis& analysis);

// Where a file lies from its library root, as far as the role asks.
enum class RootPlacement { DirectlyInRoot, Elsewhere };

// The same for a caller that already knows the file's placement; touches no
// file.
AssetDecision classifyAsset(const std::filesystem::path& file, RootPlacement placement, const std::string& project,
                            const std::string& trackName, const std::string& clipName, const WavAnalysis& analysis);

} // namespace tarq
