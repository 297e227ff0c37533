#pragma once
// File-system operations with which the verified copy writes into a library
// root. Everything works relative to open directory descriptors, never on
// path text, so a folder swapped for a link or another folder between two
// steps is detected instead of followed. Failures throw std::runtime_error
// with fixed texts; the copy decides which of them end the run.

#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq::archive {

inline constexpr const char* partialPrefix = ".tarq-partial-v1-";
// The form of the copy's partial names, by which they are both made and
// read: the prefix, the digest, then "-" with the process id, a clock value
// and the attempt. A leftover is swept once it is abandoned and a day
// untouched, since a copy of an earlier build holds no lock on the partial
// it fills.
inline constexpr platform::PartialFamily partialFamily{
    .prefix = partialPrefix, .hexDigits = 64, .numberFields = 3, .minimumAge = 86400};
inline constexpr std::size_t copyBufferBytes = 1048576;

// Opens (creating what is missing, mode 0755) each component of folder below
// base without following links and requires every folder to sit on device.
// An empty folder gives a duplicate of base.
platform::FileDescriptor openDirectoryTree(int base, std::int64_t device, const std::string& folder);

// The partial name of the digest's copy by that process, by that form.
std::string partialName(const std::string& digest, std::uint64_t processId, std::uint64_t clockNs, unsigned attempt);

// Whether name has exactly the shape partialName produces.
bool generatedPartialName(std::string_view name);

// Removes the abandoned partials of the copy (platform::
// removeAbandonedPartials: of this effective user, with one link, held by no
// lock, of a process that has ended, and untouched for at least a day);
// syncs the folder when anything was removed. A step that fails throws.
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

// The install of the copy's synced and checked partial as final: the
// platform's no-replace rename and folder sync with the copy's texts,
// "cannot atomically install TARQ file" and "cannot sync TARQ destination
// directory". false when final already exists (the partial then stays ours).
bool installNoReplace(platform::ExclusivePartial& partial, const std::string& final);
// The folder sync alone, with the same text.
void syncDirectory(int directory);

// Unlinks a partial that is still ours (one no longer ours, or vanished, is
// fine) and syncs the folder; a failed unlink throws "cannot remove TARQ
// partial".
void removePartial(platform::ExclusivePartial& partial);

// count x unit, 0 for a unit of 0; a product beyond 64 bits throws.
std::uint64_t checkedFilesystemBytes(std::uint64_t count, std::uint64_t unit);

} // namespace tarq::archive
