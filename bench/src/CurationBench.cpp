// tarq_bench foundry-curation DATABASE [PROJECT]: opens a foundry file and
//   prints the median seconds of five calls each of the first candidate page
//   (200 rows, every project and state) and of the project summaries, then
//   the rows listed and projects summed. With PROJECT, the pages of the other
//   filter combinations too: "all review project project+review summaries
//   rows-of-each... projects".

#include "Bench.h"

#include "tarq/Foundry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

template <typename Body>
double medianSeconds(Body&& body) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

int foundryCuration(const std::vector<std::string>& args) {
    if (args.size() != 1 && args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench foundry-curation DATABASE [PROJECT]\n");
        return 2;
    }
    tarq::SampleFoundry foundry(args[0]);
    if (!foundry.valid()) {
        std::fprintf(stderr, "%s\n", foundry.lastError().c_str());
        return 1;
    }
    std::size_t listed = 0;
    std::size_t projects = 0;
    const double candidates = medianSeconds([&] { listed = foundry.candidates("", std::nullopt, 200, 0).size(); });
    const double summaries = medianSeconds([&] { projects = foundry.projectSummaries(1000, 0).size(); });
    if (!foundry.lastError().empty()) {
        std::fprintf(stderr, "%s\n", foundry.lastError().c_str());
        return 1;
    }
    if (args.size() == 1) {
        std::printf("%.4f %.4f %zu %zu\n", candidates, summaries, listed, projects);
        return 0;
    }
    const auto review = tarq::CandidateState::Review;
    std::size_t reviewed = 0, inProject = 0, reviewedInProject = 0;
    const double byState = medianSeconds([&] { reviewed = foundry.candidates("", review, 200, 0).size(); });
    const double byProject =
        medianSeconds([&] { inProject = foundry.candidates(args[1], std::nullopt, 200, 0).size(); });
    const double byBoth =
        medianSeconds([&] { reviewedInProject = foundry.candidates(args[1], review, 200, 0).size(); });
    if (!foundry.lastError().empty()) {
        std::fprintf(stderr, "%s\n", foundry.lastError().c_str());
        return 1;
    }
    std::printf("%.4f %.4f %.4f %.4f %.4f %zu %zu %zu %zu %zu\n", candidates, byState, byProject, byBoth, summaries,
                listed, reviewed, inProject, reviewedInProject, projects);
    return 0;
}

tarq::bench::Register foundryCurationRow("foundry-curation", foundryCuration);

} // namespace
