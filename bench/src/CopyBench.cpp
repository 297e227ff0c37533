// tarq_bench copy-plan DATABASE ROOT LIBRARY: preflight, enrichment, all-audio
// hashing and the plan of ROOT into LIBRARY (the untimed set-up);
// tarq_bench copy DATABASE SCAN LIBRARY: one unbounded verified copy.

#include "Bench.h"

#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdio>
#include <string>

namespace {

const tarq::bench::Register copyPlanRow("copy-plan", [](const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench copy-plan DATABASE ROOT LIBRARY\n");
        return 2;
    }
    const std::int64_t scanId = tarq::bench::scanEnrichAndHash(args[0], args[1]);
    if (scanId < 0) return 3;
    const tarq::ArchivePlanSummary plan = tarq::planArchiveLibrary(args[0], scanId, args[2]);
    std::printf("%lld %llu %llu\n", static_cast<long long>(scanId), static_cast<unsigned long long>(plan.uniqueFiles),
                static_cast<unsigned long long>(plan.plannedBytes));
    return 0;
});

const tarq::bench::Register copyRow("copy", [](const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench copy DATABASE SCAN LIBRARY\n");
        return 2;
    }
    const tarq::ArchiveCopySummary summary =
        tarq::executeArchiveCopyPlan(args[0], std::stoll(args[1]), args[2], tarq::ArchiveCopyOptions{});
    std::printf("copied=%llu copied_bytes=%llu status=%s\n", static_cast<unsigned long long>(summary.copied),
                static_cast<unsigned long long>(summary.copiedBytes), summary.status.c_str());
    return summary.complete ? 0 : 3;
});

} // namespace
