#pragma once
// Fixtures for the preflight tests: files of a given size and a scan of
// roots.

#include "support/TestSupport.h"
#include "tarq/Preflight.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// size bytes of one fill character.
inline void writeFile(const fs::path& path, std::size_t size, char fill = 'x') {
    writeFile(path, std::string(size, fill));
}

inline tarq::PreflightSummary scan(const fs::path& database, const std::vector<std::string>& roots,
                                   tarq::PreflightOptions options = {}) {
    return tarq::preflightDirectories(database.string(), roots, options);
}

} // namespace tarq::test
