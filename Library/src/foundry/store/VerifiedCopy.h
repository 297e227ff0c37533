#pragma once
// The verified copy of a registered file out of the foundry. The guard that
// keeps its folders apart from the read-only source roots is SourceGuard.h.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarq::foundry {

// Copies the file at sourcePath, proved against its registered size and
// SHA-256, to destination (folder and file name) through an exclusive
// partial, without ever replacing an existing name. An identical regular
// file already there is accepted without writing; anything else there is a
// conflict. The partial is removed on every failure. Throws on any failure.
void copyVerifiedFile(const std::string& sourcePath, const std::string& expectedDigest, std::uint64_t expectedSize,
                      const std::filesystem::path& destination);

} // namespace tarq::foundry
