#include "Bench.h"

#include "tarq/FileDigest.h"

#include <cstdio>

namespace {

// sha256-file PATH: prints the digest as sha256sum would, without the name.
const tarq::bench::Register sha256FileRow("sha256-file", [](const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench sha256-file PATH\n");
        return 2;
    }
    std::printf("%s\n", tarq::sha256File(args[0]).c_str());
    return 0;
});

} // namespace
