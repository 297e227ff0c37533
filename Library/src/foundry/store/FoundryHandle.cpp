// The handle itself and the display names of the foundry's enumerations.

#include "store/FoundryImpl.h"

#include <exception>

namespace tarq {

// Constructing a handle does not prove that the database opened, so callers ask valid() and then
// lastError() for the reason.
SampleFoundry::SampleFoundry(std::string databasePath) {
    try {
        // A database that cannot be opened or upgraded still yields an Impl, with db closed and
        // lastError filled, so the reason outlives the failed open.
        impl_ = std::make_unique<Impl>(databasePath);
    } catch (const std::exception&) {
        // Only allocation can fail here; a handle without state reports
        // itself unavailable instead of throwing out of the constructor.
        impl_.reset();
    }
}

// Defaulted here rather than where the class is declared, because destroying impl_ needs the
// complete Impl from FoundryImpl.h.
SampleFoundry::~SampleFoundry() = default;

// Takes no lock, so it answers at once even while a long operation holds the mutex.
bool SampleFoundry::valid() const { return foundry::isValid(impl_.get()); }

// Locks the handle's mutex, so it waits for a running operation. Calling it from inside an
// operation's body would deadlock, since the mutex is not recursive.
std::string SampleFoundry::lastError() const { return foundry::lastErrorOf(impl_.get()); }

std::string sourceRootRoleName(SourceRootRole role) {
    switch (role) {
    case SourceRootRole::ArchiveCorpus:
        return "Archive Corpus";
    case SourceRootRole::CurrentWorkingSessions:
        return "Current Working Sessions";
    case SourceRootRole::CuratedOriginals:
        return "Curated Originals";
    case SourceRootRole::Review:
        return "Review";
    case SourceRootRole::Imported:
        return "Imported";
    case SourceRootRole::ReleaseStorage:
        return "Release Storage";
    case SourceRootRole::DerivedOutput:
        return "Derived Output";
    }
    // Reached by a number outside the enumeration, such as one cast from a stored integer. Keeping
    // this after the switch, with no default case, lets the compiler warn when a new role has no
    // name.
    return "Unknown";
}

std::string analysisJobStateName(AnalysisJobState state) {
    switch (state) {
    case AnalysisJobState::Discovered:
        return "Discovered";
    case AnalysisJobState::HashPending:
        return "Hash Pending";
    case AnalysisJobState::HashVerified:
        return "Hash Verified";
    case AnalysisJobState::EligibilityPending:
        return "Eligibility Pending";
    case AnalysisJobState::AnalysisPending:
        return "Analysis Pending";
    case AnalysisJobState::Analyzing:
        return "Analyzing";
    case AnalysisJobState::CandidateReview:
        return "Candidate Review";
    case AnalysisJobState::Complete:
        return "Complete";
    case AnalysisJobState::Failed:
        return "Failed";
    case AnalysisJobState::SourceOffline:
        return "Source Offline";
    }
    // As for the roles, a value matching no case still gets a printable name instead of running
    // off the end of the function.
    return "Unknown";
}

std::string candidateTypeName(CandidateType type) {
    switch (type) {
    case CandidateType::OneShot:
        return "One-Shot";
    case CandidateType::Loop:
        return "Loop";
    case CandidateType::Stem:
        return "Stem";
    case CandidateType::CompleteRecording:
        return "Complete Recording";
    }
    return "Unknown";
}

} // namespace tarq
