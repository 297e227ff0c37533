#pragma once
// Analysis runs: their limits, what one run did and the progress of the
// work as a whole.

#include "tarq/foundry/Enums.h"

#include <array>
#include <cstdint>
#include <string>

namespace tarq {

// Bounds of one analysis run; a run refuses a zero in any field and a
// maximumAnalysisSeconds that is not above zero.
struct AnalysisLimits {
    std::uint64_t maximumFiles = 0;      // jobs one run takes (the job query's row limit)
    std::uint64_t maximumBytes = 0;      // source bytes one run analyses; the first job always runs
    std::int64_t maximumDurationMs = 0;  // wall-clock budget, tested between jobs
    double maximumAnalysisSeconds = 0.0; // longest stretch of audio analysed per file
};

// What one analysis run did. The run never throws: failures are counted and
// the last one's text kept in error.
struct AnalysisRunSummary {
    std::uint64_t attempted = 0;
    std::uint64_t analyzed = 0; // jobs that reached candidate storage
    std::uint64_t bytesAnalyzed = 0;
    std::uint64_t candidates = 0; // candidate rows inserted or updated
    std::uint64_t provenanceRejected = 0;
    std::uint64_t rejected = 0; // role or quality gate
    std::uint64_t offline = 0;
    std::uint64_t failed = 0;
    std::string stopReason; // "maximum duration reached", "maximum bytes reached" or empty
    std::string error;
};

// A snapshot of the analysis work; only committed states are seen.
struct AnalysisProgress {
    std::array<std::uint64_t, 10> jobsByState{}; // by AnalysisJobState value
    std::uint64_t assets = 0;                    // assets that have a job
    std::uint64_t totalBytes = 0;
    std::uint64_t completedBytes = 0; // jobs in CandidateReview or Complete
    std::uint64_t projectSessions = 0;
    std::uint64_t sessionsWithCandidates = 0;
    std::uint64_t candidates = 0;
};

} // namespace tarq
