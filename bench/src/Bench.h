#pragma once
// A tiny registry: each bench source registers named rows that bench/run
// calls as `tarq_bench NAME ARGS...`.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarq::bench {

using Row = std::function<int(const std::vector<std::string>& args)>;

std::map<std::string, Row>& rows();

struct Register {
    Register(const std::string& name, Row row) { rows()[name] = std::move(row); }
};

} // namespace tarq::bench
