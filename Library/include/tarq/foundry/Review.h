#pragma once
// Review of exported packs: what a response import applied, the progress
// of a pack's review and the calibration of scores against reviews.

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

// What one review response import applied.
struct PackReviewImportSummary {
    std::string packId;
    std::string responseDigest; // SHA-256 of the response as read
    std::uint64_t importedRows = 0;
    std::uint64_t keptRows = 0;
    std::uint64_t rejectedRows = 0;
};

// The newest stored review of one candidate of a pack.
struct PackReviewEvidence {
    bool present = false;
    bool keep = false;
    std::int32_t usefulness = 0; // 1 to 5
    std::int32_t quality = 0;    // 1 to 5
    std::string note;
    std::string responseDigest;
    std::int64_t created = 0;
};

// How far the review of a pack has come, by the newest review of each item.
struct PackReviewProgress {
    std::string packId;
    std::uint64_t totalItems = 0;
    std::uint64_t reviewedItems = 0;
    std::uint64_t keptItems = 0;
    std::uint64_t rejectedItems = 0;
    std::uint64_t staleRenders = 0; // render no longer of the current recipe or source
    std::string nextCandidateId;    // next unreviewed item after the current one
    bool currentRenderUpToDate = false;
    PackReviewEvidence evidence; // of the current candidate
};

// One group of reviewed candidates set beside their analysis scores.
struct ReviewCalibrationSlice {
    std::string label;
    std::uint64_t reviewed = 0;
    std::uint64_t kept = 0;
    std::uint64_t rejected = 0;
    std::uint64_t projects = 0; // distinct project names
    double keepRate = 0.0;
    double meanUsefulness = 0.0;
    double meanQuality = 0.0;
    double meanScore = 0.0;
    double meanConfidence = 0.0;
    bool sufficient = false; // enough reviews from enough projects
};

// Every reviewed candidate counted once, by its newest review.
struct ReviewCalibrationReport {
    std::uint64_t reviewRows = 0;
    std::uint64_t calibratedCandidates = 0;
    std::uint64_t supersededReviews = 0;
    std::int64_t latestReviewAt = 0;
    std::uint64_t minimumReviews = 20;
    std::uint64_t minimumProjects = 3;
    ReviewCalibrationSlice overall;
    std::vector<ReviewCalibrationSlice> byType;      // One-Shot, Loop, Stem, Complete Recording
    std::vector<ReviewCalibrationSlice> byScoreBand; // 0.00-0.59 up to 0.90-1.00
};

} // namespace tarq
