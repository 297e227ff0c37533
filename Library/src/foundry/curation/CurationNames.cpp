// Display names of the curation enumerations.

#include "tarq/Foundry.h"

namespace tarq {

// The switch has no default, so a value outside the list falls through to the last return. Rows
// are read as stored and may hold any integer, and such a state still gets a name instead of an
// error.
std::string candidateStateName(CandidateState state) {
    switch (state) {
    case CandidateState::Proposed:
        return "Proposed";
    case CandidateState::Review:
        return "Review";
    case CandidateState::Approved:
        return "Approved";
    case CandidateState::Rejected:
        return "Rejected";
    }
    return "Unknown";
}

// Unknown is a listed standing here, and a value outside the list gives the same text, so the name
// alone can't tell the two apart.
std::string rightsStateName(RightsState state) {
    switch (state) {
    case RightsState::OwnedOriginal:
        return "Owned Original";
    case RightsState::OriginalOwnershipReview:
        return "Original - Ownership Review";
    case RightsState::ThirdPartyImported:
        return "Third-Party/Imported";
    case RightsState::ReferenceOnly:
        return "Reference Only";
    case RightsState::Unknown:
        return "Unknown";
    }
    return "Unknown";
}

std::string packStateName(PackState state) {
    switch (state) {
    case PackState::Draft:
        return "Draft";
    case PackState::Review:
        return "Review";
    case PackState::Approved:
        return "Approved";
    case PackState::Exported:
        return "Exported";
    case PackState::Archived:
        return "Archived";
    }
    return "Unknown";
}

} // namespace tarq
