// Review calibration: the analysis scores set beside what reviewers kept,
// by the newest review of each candidate over every pack.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

namespace tarq {
namespace {

// Running totals for one slice. add takes in one candidate at a time, and finish turns the sums
// into means once the last one is in. The sums stay outside the slice, so its rates and means are
// not set before finish. Project names go into a set, so ten candidates from one project count as
// one.
struct Accumulator {
    ReviewCalibrationSlice slice;
    std::set<std::string> projects;
    double usefulness = 0.0;
    double quality = 0.0;
    double score = 0.0;
    double confidence = 0.0;

    void add(bool keep, std::int32_t u, std::int32_t q, double s, double c, const std::string& project) {
        ++slice.reviewed;
        ++(keep ? slice.kept : slice.rejected);
        usefulness += u;
        quality += q;
        score += s;
        confidence += c;
        projects.insert(project);
    }

    // Uses only the two minimums of the report. Three kept out of four reviewed give a keepRate of
    // 0.75.
    ReviewCalibrationSlice finish(const ReviewCalibrationReport& report) {
        slice.projects = projects.size();
        // An empty slice would divide by zero, so its rates and means keep their initial values.
        if (slice.reviewed > 0) {
            const auto n = static_cast<double>(slice.reviewed);
            slice.keepRate = static_cast<double>(slice.kept) / n;
            slice.meanUsefulness = usefulness / n;
            slice.meanQuality = quality / n;
            slice.meanScore = score / n;
            slice.meanConfidence = confidence / n;
        }
        // Both minimums must be met, so many reviews from too few projects are still not
        // sufficient.
        slice.sufficient = slice.reviewed >= report.minimumReviews && slice.projects >= report.minimumProjects;
        return slice;
    }
};

constexpr const char* typeLabels[] = {"One-Shot", "Loop", "Stem", "Complete Recording"};
// A type added to the enum stops the build here. The four accumulators in calibrate rest on the
// same count.
static_assert(std::size(typeLabels) == foundry::storedCount<CandidateType>());
constexpr const char* bandLabels[] = {"0.00-0.59", "0.60-0.69", "0.70-0.79", "0.80-0.89", "0.90-1.00"};

// Each limit belongs to the band above it: 0.6 gives band 1 and 0.595 still gives band 0, although
// the labels show two digits. NaN would fail every comparison and land in band 4, so calibrate
// tests the score with unit first.
std::size_t bandOf(double score) {
    if (score < 0.6) return 0;
    if (score < 0.7) return 1;
    if (score < 0.8) return 2;
    if (score < 0.9) return 3;
    return 4;
}

bool unit(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// The newest review of every candidate, totalled overall, by type and by
// score band; only reads.
ReviewCalibrationReport calibrate(sqlite3* db) {
    ReviewCalibrationReport report;
    report.overall.label = "All reviewed candidates";
    Accumulator overall;
    overall.slice.label = report.overall.label;
    std::vector<Accumulator> types(4);
    for (std::size_t i = 0; i < types.size(); ++i) types[i].slice.label = typeLabels[i];
    std::vector<Accumulator> bands(5);
    for (std::size_t i = 0; i < bands.size(); ++i) bands[i].slice.label = bandLabels[i];

    // The loop below depends on this order: reviews of one candidate stand together, newest first,
    // and rowid settles equal times.
    foundry::Statement rows(db, "SELECT r.candidate_id,r.decision,r.usefulness,r.quality,r.created,c.candidate_type,"
                                "c.score,c.confidence,a.project_name FROM foundry_pack_reviews r "
                                "JOIN foundry_candidates c ON c.id=r.candidate_id "
                                "JOIN foundry_assets a ON a.id=c.asset_id "
                                "ORDER BY r.candidate_id,r.created DESC,r.rowid DESC");
    std::string previous;
    // Without this flag, a first row with an empty id would equal the empty previous and be
    // skipped as superseded.
    bool first = true;
    while (rows.step()) {
        ++report.reviewRows;
        std::string candidateId = rows.columnText(0);
        // Only the first row of each candidate counts. Rows A, A, B give reviewRows 3,
        // supersededReviews 1 and calibratedCandidates 2. Skipped rows are not checked for valid
        // values either.
        if (!first && candidateId == previous) {
            ++report.supersededReviews;
            continue;
        }
        first = false;
        previous = std::move(candidateId);
        const auto decision = static_cast<std::int32_t>(rows.columnInt64(1));
        const auto usefulness = static_cast<std::int32_t>(rows.columnInt64(2));
        const auto quality = static_cast<std::int32_t>(rows.columnInt64(3));
        const std::int64_t created = rows.columnInt64(4);
        const std::int64_t type = rows.columnInt64(5);
        const double score = rows.columnDouble(6);
        const double confidence = rows.columnDouble(7);
        if ((decision != 0 && decision != 1) || usefulness < 1 || usefulness > 5 || quality < 1 || quality > 5 ||
            !unit(score) || !unit(confidence)) {
            throw std::runtime_error("review calibration encountered invalid stored evidence");
        }
        // Must come before type is used as an index into types.
        if (!foundry::storedInRange<CandidateType>(type)) {
            throw std::runtime_error("review calibration encountered an unknown candidate type");
        }
        const auto typeIndex = static_cast<std::size_t>(type); // typeLabels stand in stored order
        ++report.calibratedCandidates;
        // Rows are ordered by candidate id, not by time, so the latest time has to be searched
        // for.
        report.latestReviewAt = std::max(report.latestReviewAt, created);
        const std::string project = rows.columnText(8);
        const bool keep = decision == 1;
        // Each candidate enters the total, one type and one band, so the types, like the bands,
        // add up to the overall count.
        overall.add(keep, usefulness, quality, score, confidence, project);
        types[typeIndex].add(keep, usefulness, quality, score, confidence, project);
        bands[bandOf(score)].add(keep, usefulness, quality, score, confidence, project);
    }
    report.overall = overall.finish(report);
    // Slices without reviews are reported too, so byType has four entries and byScoreBand five, in
    // label order.
    for (Accumulator& slice : types) report.byType.push_back(slice.finish(report));
    for (Accumulator& slice : bands) report.byScoreBand.push_back(slice.finish(report));
    return report;
}

} // namespace

ReviewCalibrationReport SampleFoundry::reviewCalibration() const {
    return foundry::plainThrowing(impl_.get(), [&] { return calibrate(impl_->db.get()); });
}

} // namespace tarq
