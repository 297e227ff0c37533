// tarq_bench preflight DATABASE ROOT...: one unbounded preflight scan.

#include "Bench.h"

#include "tarq/Preflight.h"

#include <cstdio>

namespace {

const tarq::bench::Register preflightRow("preflight", [](const std::vector<std::string>& args) {
    // At least two arguments are needed: the database and one root.
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tarq_bench preflight DATABASE ROOT...\n");
        return 2;
    }
    tarq::PreflightOptions options;
    // Zero lifts both limits, as in the shared set-up scan.
    options.maximumEntries = 0;
    options.maximumDurationMs = 0;
    // All the roots go into a single scan, not one scan each.
    const tarq::PreflightSummary summary =
        tarq::preflightDirectories(args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);
    std::printf("entries=%llu recorded=%llu status=%s\n", static_cast<unsigned long long>(summary.entriesSeen),
                static_cast<unsigned long long>(summary.recordedEntries), summary.status.c_str());
    // Status 3 marks an incomplete scan, apart from 2 for wrong usage and 1 for an exception.
    return summary.complete ? 0 : 3;
});

} // namespace
