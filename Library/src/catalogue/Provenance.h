#pragma once
// The provenance classifier: which rule of the path decides whether audio is
// the user's own, needs review, or was made by others.

#include "tarq/AudioClassification.h"

#include <filesystem>
#include <string_view>

namespace tarq {

struct ProvenanceClass {
    AudioProvenance provenance = AudioProvenance::Review;
    double confidence = 0.0;
    std::string_view reason; // one of the classifier's constant texts
};

// File names downloaded from this sample website start with this marker,
// like the "looperman-" and "freesound-" markers beside it.
inline constexpr std::string_view sampleSiteDomainMarker = "loopdepot.net-";

ProvenanceClass classifyProvenance(const std::filesystem::path& path);

// Whether an index run under the policy catalogues audio of that class.
bool policyIncludes(ProvenancePolicy policy, AudioProvenance provenance);

} // namespace tarq
