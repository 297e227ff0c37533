// tarq_bench foundry-curation DATABASE: opens a foundry file and prints the
//   median seconds of five calls each of the first candidate page (200 rows,
//   every project and state) and of the project summaries.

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
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench foundry-curation DATABASE\n");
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
    std::printf("%.4f %.4f %zu %zu\n", candidates, summaries, listed, projects);
    return 0;
}

tarq::bench::Register foundryCurationRow("foundry-curation", foundryCuration);

} // namespace
