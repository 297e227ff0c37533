// tarq_bench archive-hash DATABASE SCAN_ID: one unbounded hashing run over
// all audio of a scan (the front end's hash --all-audio).

#include "Bench.h"

#include "tarq/Archive.h"

#include <cstdio>
#include <string>

namespace {

const tarq::bench::Register archiveHashRow("archive-hash", [](const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench archive-hash DATABASE SCAN_ID\n");
        return 2;
    }
    tarq::ArchiveHashOptions options;
    options.duplicateSizesOnly = false;
    const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(args[0], std::stoll(args[1]), options);
    std::printf("run_id=%lld status=%s files_hashed=%llu bytes_hashed=%llu\n", static_cast<long long>(summary.runId),
                summary.status.c_str(), static_cast<unsigned long long>(summary.filesHashed),
                static_cast<unsigned long long>(summary.bytesHashed));
    return summary.complete ? 0 : 3;
});

} // namespace
