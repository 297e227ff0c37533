#pragma once
// Fixtures for the preflight tests: the shared temporary trees, database
// look-ups and oracles, files of a given size, and a scan of roots.

#include "support/TestSupport.h"
#include "tarq/Preflight.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace preflight_test {

namespace fs = std::filesystem;
using test_support::errorOf;
using test_support::executeSql;
using test_support::inChild;
using test_support::dropToNobody;
using test_support::query;
using test_support::quoted;
using test_support::readFile;
using test_support::Rows;
using test_support::scalar;
using test_support::ScopedCurrentPath;
using test_support::shell;
using test_support::TempDir;
using test_support::writeFile;

// size bytes of one fill character.
inline void writeFile(const fs::path& path, std::size_t size, char fill = 'x') {
    writeFile(path, std::string(size, fill));
}

inline tarq::PreflightSummary scan(const fs::path& database, const std::vector<std::string>& roots,
                                   tarq::PreflightOptions options = {}) {
    return tarq::preflightDirectories(database.string(), roots, options);
}

} // namespace preflight_test
