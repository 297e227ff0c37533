#pragma once
// File-system operations with which the verified copy writes into a library
// root. Everything works relative to open directory descriptors, never on
// path text, so a folder swapped for a link or another folder between two
// steps is detected instead of followed. Failures throw std::runtime_error
// with fixed texts; the copy decides which of them end the run.

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq::archive {

inline constexpr const char* partialPrefix = ".tarq-partial-v1-";
inline constexpr std::size_t copyBufferBytes = 1048576;

// Opens (creating what is missing, mode 0755) each component of folder below
// base without following links and requires every folder to sit on device.
// An empty folder gives a duplicate of base.
platform::FileDescriptor openDirectoryTree(int base, std::int64_t device, const std::string& folder);

// ".tarq-partial-v1-" + digest + "-" + pid + "-" + clock + "-" + attempt.
std::string partialName(const std::string& digest, std::uint64_t processId, std::uint64_t clockNs, unsigned attempt);

// Whether name has exactly the shape partialName produces.
bool generatedPartialName(std::string_view name);

// Removes partial files of this effective user, with one link, untouched for
// at least a day; syncs the folder when anything was removed.
void cleanupStalePartials(int directory);

// The outcome of verifyExistingTarget.
enum class TargetState : int { absent = 0, verified = 1, error = 2 };

// Whether name in directory is a regular file of size bytes whose SHA-256 is
// digest. Never throws for file-system or digest failures: they come back as
// error with their text in errorText (left untouched otherwise).
TargetState verifyExistingTarget(int directory, const std::string& name, std::uint64_t size, const std::string& digest,
                                 std::string& errorText);

// Copies exactly count bytes from offset 0 of source to the current position
// of destination through one 1 MiB buffer, then requires the source to end
// there.
void copyDescriptorBytes(int source, int destination, std::uint64_t count);

// The platform's no-replace rename and folder sync with the copy's texts:
// "cannot atomically install TARQ file" and "cannot sync TARQ destination
// directory". false when final already exists (the partial then stays).
bool installNoReplace(int directory, const std::string& partial, const std::string& final);
void syncDirectory(int directory);

// Unlinks a partial (an empty name does nothing; a vanished one is fine) and
// syncs the folder.
void removePartial(int directory, const std::string& name);

// count x unit, 0 for a unit of 0; a product beyond 64 bits throws.
std::uint64_t checkedFilesystemBytes(std::uint64_t count, std::uint64_t unit);

} // namespace tarq::archive
