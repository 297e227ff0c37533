/*
 * Runs one benchmark chosen by name: main looks up the first argument in the row table and passes
 * the remaining arguments to that row, whose return value becomes the exit status. An exception
 * that leaves a row is printed and becomes status 1. The shared set-up scan carries one scan id
 * through preflight, enrichment and hashing.
 */
#include "Bench.h"

#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdio>
#include <exception>

namespace tarq::bench {
std::map<std::string, Row>& rows() {
    // Built on first call, so static objects in other source files can use the table whatever
    // order they are initialised in.
    static std::map<std::string, Row> table;
    return table;
}

std::int64_t scanEnrichAndHash(const std::string& database, const std::string& root) {
    PreflightOptions scanOptions;
    scanOptions.maximumEntries = 0;
    scanOptions.maximumDurationMs = 0;
    const PreflightSummary scan = preflightDirectories(database, {root}, scanOptions);
    if (!scan.complete) return -1;
    enrichArchiveScan(database, scan.scanId);
    ArchiveHashOptions hashOptions;
    hashOptions.duplicateSizesOnly = false;
    if (!hashArchiveAudio(database, scan.scanId, hashOptions).complete) return -1;
    return scan.scanId;
}
} // namespace tarq::bench

int main(int argc, char** argv) {
    // count does not insert, so an unknown name reaches the usage text without adding an empty row
    // to the list.
    if (argc < 2 || !tarq::bench::rows().count(argv[1])) {
        std::fprintf(stderr, "usage: tarq_bench ROW ARGS...\nrows:");
        for (const auto& [name, row] : tarq::bench::rows()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    try {
        return tarq::bench::rows()[argv[1]](std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
