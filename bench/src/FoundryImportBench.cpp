// tarq_bench foundry-archive ARCHIVE_DB ROOT: preflight, enrichment and
// all-audio hashing of ROOT (the untimed set-up), printing the scan id;
// tarq_bench foundry-init FOUNDRY_DB ROOT: a foundry file with ROOT as its
// Archive Corpus root (untimed); tarq_bench foundry-import FOUNDRY_DB
// ARCHIVE_DB SCAN PROJECT: one archive project import.

#include "Bench.h"

#include "tarq/Archive.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"
#include "tarq/Preflight.h"

#include <cstdio>
#include <string>

namespace {

const tarq::bench::Register archiveRow("foundry-archive", [](const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench foundry-archive ARCHIVE_DB ROOT\n");
        return 2;
    }
    const std::int64_t scanId = tarq::bench::scanEnrichAndHash(args[0], args[1]);
    if (scanId < 0) return 3;
    std::printf("%lld\n", static_cast<long long>(scanId));
    return 0;
});

const tarq::bench::Register initRow("foundry-init", [](const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench foundry-init FOUNDRY_DB ROOT\n");
        return 2;
    }
    tarq::SampleFoundry foundry(args[0]);
    if (!foundry.valid()) {
        std::fprintf(stderr, "%s\n", foundry.lastError().c_str());
        return 1;
    }
    foundry.registerSourceRoot("Archive", args[1], tarq::observedVolumeUuid(args[1]),
                               tarq::SourceRootRole::ArchiveCorpus, true, "archive", {});
    return 0;
});

const tarq::bench::Register importRow("foundry-import", [](const std::vector<std::string>& args) {
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: tarq_bench foundry-import FOUNDRY_DB ARCHIVE_DB SCAN PROJECT\n");
        return 2;
    }
    tarq::SampleFoundry foundry(args[0]);
    const tarq::ArchiveImportSummary summary =
        foundry.importArchiveProject(args[1], std::stoll(args[2]), args[3], 1000000);
    if (!summary.error.empty()) {
        std::fprintf(stderr, "%s\n", summary.error.c_str());
        return 1;
    }
    std::printf("examined=%llu imported=%llu\n", static_cast<unsigned long long>(summary.examined),
                static_cast<unsigned long long>(summary.imported));
    return 0;
});

} // namespace
