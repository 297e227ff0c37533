#pragma once
// The foundry's enumerations and their display texts. Each is stored as its
// integer in the foundry's tables, so a value never changes meaning.

#include "tarq/Export.h"

#include <cstdint>
#include <string>

namespace tarq {

// What may happen beneath a source root. Stored as an integer.
enum class SourceRootRole : std::int32_t {
    ArchiveCorpus = 0, // always read-only; archive imports file their assets here
    CurrentWorkingSessions = 1,
    CuratedOriginals = 2,
    Review = 3,
    Imported = 4,
    ReleaseStorage = 5,
    DerivedOutput = 6, // always writable; renders and pack exports go here
};

// The state of an asset's analysis job. Stored as an integer.
enum class AnalysisJobState : std::int32_t {
    Discovered = 0,
    HashPending = 1,
    HashVerified = 2,
    EligibilityPending = 3,
    AnalysisPending = 4,
    Analyzing = 5,
    CandidateReview = 6,
    Complete = 7,
    Failed = 8,
    SourceOffline = 9,
};

// What kind of sample a candidate is. Stored as an integer.
enum class CandidateType : std::int32_t {
    OneShot = 0,
    Loop = 1,
    Stem = 2,
    CompleteRecording = 3,
};

// Display texts; "Unknown" for a value outside the list.
TARQ_EXPORT std::string sourceRootRoleName(SourceRootRole role);
TARQ_EXPORT std::string analysisJobStateName(AnalysisJobState state);
TARQ_EXPORT std::string candidateTypeName(CandidateType type);

// A reviewer's verdict on a candidate. Stored as an integer; analysis stores
// new candidates in Review.
enum class CandidateState : std::int32_t {
    Proposed = 0,
    Review = 1,
    Approved = 2,
    Rejected = 3,
};

// The rights standing of an asset, shared by every candidate cut from it.
// Stored as an integer.
enum class RightsState : std::int32_t {
    OwnedOriginal = 0,           // may enter packs; the only standing a shareable pack holds
    OriginalOwnershipReview = 1, // may enter packs; keeps a pack from being shareable
    ThirdPartyImported = 2,      // refused by packs
    ReferenceOnly = 3,           // refused by packs
    Unknown = 4,                 // refused by packs
};

// The life of a sample pack. Stored as an integer.
enum class PackState : std::int32_t {
    Draft = 0,
    Review = 1,
    Approved = 2, // only behind the approval gate
    Exported = 3,
    Archived = 4,
};

TARQ_EXPORT std::string candidateStateName(CandidateState state);
TARQ_EXPORT std::string rightsStateName(RightsState state);
TARQ_EXPORT std::string packStateName(PackState state);

} // namespace tarq
