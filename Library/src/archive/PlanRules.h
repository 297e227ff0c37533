#pragma once
// The rules a stored library plan is made of: the destination root's one
// normal form, the disjointness of library and sources, the checked relative
// target, the choice of the copy to keep, the layout names and the per-row
// plan fingerprint. Stored plans and libraries already copied depend on
// every one of them, so the planner, the plan report and the copy share
// this one definition.

#include "tarq/AudioClassification.h"

#include <cstdint>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::archive {

// One hashed copy the planner considers.
struct PlanSource {
    std::string digest;
    std::uint64_t logicalBytes = 0;
    std::string path;
    AudioProvenance provenance = AudioProvenance::Original;
    std::string priorityLabel;
    std::string projectName;
    std::string extension;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};

// Absolute (before canonicalisation), weakly canonical, lexically normal,
// without a trailing separator; a symbolic link at the root is refused, a
// missing root accepted.
std::string normalizedDestinationRoot(const std::string& root);

// Refuses a destination inside a source root or containing one.
void requireDisjointDestination(const std::filesystem::path& destination, const std::vector<std::string>& sourceRoots);

// A library destination checked against a scan: the root in its normal
// form, the scan's source roots, neither inside the other, and every source
// root still the directory the scan saw. The planner, the plan report and the
// copy all start from it.
struct CheckedDestination {
    std::string root;
    std::vector<std::string> sourceRoots;
};
CheckedDestination checkedDestination(sqlite3* connection, std::int64_t scanId, const std::string& destinationRoot);

// root / relative after refusing absolute texts, empty, "." and ".."
// components, an escape from root and a target inside a source root.
std::filesystem::path validatedRelativeTarget(const std::filesystem::path& root, const std::string& relative,
                                              const std::vector<std::string>& sourceRoots);

// Whether candidate should replace current as the copy kept for a content
// whose lane is content.
bool betterPlanSource(const PlanSource& candidate, const PlanSource& current, AudioProvenance content);

// Control bytes, '/', ':' and backslash become '_'; leading, then trailing
// blanks and dots go; empty becomes "Untitled"; cut to limit bytes.
std::string sanitizeComponent(std::string_view text, std::size_t limit);

// Sanitised stem followed directly by the sanitised extension without its
// dot: kick.wav gives kickwav.
std::string safeFileName(std::string_view path);

// "Originals", "Review" or "Legacy Libraries".
const char* libraryLane(AudioProvenance provenance);

// Imported if any copy is, else Original if any copy is, else Review.
AudioProvenance contentLane(const std::vector<PlanSource>& group);

// Media/lane/priority/project/digest__name of the chosen copy.
std::string relativeDestination(const PlanSource& chosen, AudioProvenance lane);

// sha256Text of the ten fields joined by line feeds.
std::string planFingerprint(const std::string& scanFingerprint, const std::string& destinationRoot,
                            const std::string& digest, std::uint64_t logicalBytes, const std::string& sourcePath,
                            const std::string& destinationRelative, std::int64_t device, std::int64_t inode,
                            std::int64_t modifiedNs, std::int64_t changedNs);

} // namespace tarq::archive
