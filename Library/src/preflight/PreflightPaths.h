#pragma once
// Path rules of the preflight: root resolution, output normalisation and the
// refusal of outputs (the database, reports) at or below a scanned root.

#include "tarq/Preflight.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarq::preflight {

// Canonical (every link resolved), lexically normal form of an existing
// path; throws "cannot resolve preflight path: " + path.
std::string normalizedExistingPath(const std::string& path);

// Absolute, lexically normal form of a file that may not exist yet: the
// parent folder made weakly canonical, the file name kept. Throws "cannot
// resolve output directory: " + folder.
std::filesystem::path normalizedOutputPath(const std::string& path);

// Throws "preflight output must be outside every immutable source root: " +
// normalised output when the output is a root or lies below one, by text or
// by the identity of a folder up its path (a link or a bind mount of a root
// is the root).
void requireOutputOutsideRoots(const std::string& outputPath, const std::vector<std::string>& roots);

// The same for a database: a symbolic link as last component is followed
// too (SQLite opens through it). Returns the normalised path to open.
std::filesystem::path requireDatabaseOutsideRoots(const std::string& databasePath,
                                                  const std::vector<std::string>& roots);

} // namespace tarq::preflight
