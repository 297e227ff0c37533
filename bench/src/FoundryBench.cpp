// tarq_bench foundry-open DATABASE: opens (and so creates or upgrades) a
//   foundry file once and prints the seconds the open took.

#include "Bench.h"

#include "tarq/Foundry.h"

#include <chrono>
#include <cstdio>

namespace {

int foundryOpen(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench foundry-open DATABASE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    tarq::SampleFoundry foundry(args[0]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!foundry.valid()) {
        std::fprintf(stderr, "%s\n", foundry.lastError().c_str());
        return 1;
    }
    std::printf("%.3f\n", elapsed.count());
    return 0;
}

tarq::bench::Register foundryOpenRow("foundry-open", foundryOpen);

} // namespace
