#pragma once
// A tiny registry: each bench source registers named rows that bench/run
// calls as `tarq_bench NAME ARGS...`.

#include <cstdint>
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

// Unbounded preflight, enrichment and all-audio hashing of one root into
// database: the archive a row measures from. The scan id, or -1 when a step
// stopped incomplete.
std::int64_t scanEnrichAndHash(const std::string& database, const std::string& root);

} // namespace tarq::bench
