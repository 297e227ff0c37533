#pragma once
// The verified copy of a registered file out of the foundry, and the guard
// that keeps export folders apart from the read-only source roots.

#include <cstdint>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace tarq::foundry {

// Throws "TARQ export cannot enter or contain an immutable source root" when
// exportDirectory is, lies beneath or contains an active read-only root.
void requireExportOutsideSources(sqlite3* db, const std::filesystem::path& exportDirectory);

// Copies the file at sourcePath, proved against its registered size and
// SHA-256, to destination (folder and file name) through an exclusive
// partial, without ever replacing an existing name. An identical regular
// file already there is accepted without writing; anything else there is a
// conflict. The partial is removed on every failure. Throws on any failure.
void copyVerifiedFile(const std::string& sourcePath, const std::string& expectedDigest, std::uint64_t expectedSize,
                      const std::filesystem::path& destination);

} // namespace tarq::foundry
