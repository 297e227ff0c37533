#pragma once
// Path rules of the preflight: root resolution, output normalisation and the
// refusal of outputs (the database, reports) at or below a scanned root.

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

// true when path equals base or lies below it, compared by components (/a/b
// lies below /a, /ab does not).
bool sameOrDescendant(const std::filesystem::path& path, const std::filesystem::path& base);

// Throws "preflight output must be outside every immutable source root: " +
// normalised output when the output is a root or lies below one.
void requireOutputOutsideRoots(const std::string& outputPath, const std::vector<std::string>& roots);

// The same for a database: a symbolic link as last component is followed
// too (SQLite opens through it). Returns the normalised path to open.
std::filesystem::path requireDatabaseOutsideRoots(const std::string& databasePath,
                                                  const std::vector<std::string>& roots);

// Throws message when output would land on the database or on its "-wal",
// "-shm" or "-journal" file: named as typed, through a symbolic link (on
// either side), or as the same existing file. A report's rename over any of
// them would lose the catalogue.
void requireOutputNotDatabase(const std::string& outputPath, const std::string& databasePath,
                              const std::string& message);

} // namespace tarq::preflight
