#include "Bench.h"

#include <cstdio>
#include <exception>

namespace tarq::bench {
std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> table;
    return table;
}
} // namespace tarq::bench

int main(int argc, char** argv) {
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
