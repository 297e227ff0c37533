#pragma once
// Archive import: what one project import of a finished archive scan
// brought in.

#include <cstdint>
#include <string>

namespace tarq {

// The result of one archive project import.
struct ArchiveImportSummary {
    std::uint64_t examined = 0;           // audio rows read from the archive
    std::uint64_t imported = 0;           // rows whose asset and job were written
    std::uint64_t existing = 0;           // rows whose path was already an asset
    std::uint64_t duplicates = 0;         // rows whose content equals an earlier asset
    std::uint64_t provenanceRejected = 0; // rows placed in the Imported lane
    std::uint64_t review = 0;             // rows placed in the Review lane
    std::uint64_t original = 0;           // rows placed in the Original lane
    std::string projectName;              // as the archive stores it
    std::string sessionContext;           // the session paths in path order, joined by " | "
    std::string error;                    // empty on success
};

} // namespace tarq
