#pragma once
// The pieces of a verified export: its file names, the loudness gain and the
// checks and moves in the destination folder, all relative to one folder
// descriptor.
#include "tarq/AudioFile.h"
#include "tarq/Catalogue.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarq::catalogue {

// At most 48 bytes of ASCII letters, digits and single "-" for every other
// run; "untitled" when nothing is left.
std::string safeFilePart(std::string_view text);

// "TARQ__project__instrument[__NNNBPM][__NNbar]__norm|raw__id__digest.wav".
std::string exportFileName(const LibraryRecord& record, bool normalize, const std::string& digest);

// ".tarq-export-partial-v1-ID-PID-NONCE-ATTEMPT".
std::string exportPartialName(const std::string& id, std::uint64_t nonce, unsigned attempt);

// Brings the RMS level towards -18 dBFS with the peak at or below -1 dBFS and
// at most a gain of 4; leaves silence alone.
void applyExportGain(AudioClip& clip);

// Same device, inode and file type.
bool sameFileObject(const struct stat& a, const struct stat& b);

// Throws "TARQ export directory path changed during export" unless path
// (not following a final link) names the directory open at descriptor.
void verifyPinnedDirectoryPath(const std::string& path, int descriptor);

enum class ExistingExport : std::int32_t { Absent = 0, Identical = 1, Conflicting = 2 };

// What lies at name in the folder: nothing, a regular file of exactly the
// expected size and digest that stayed unchanged while it was read, or
// anything else (message says what).
ExistingExport verifyExistingExport(int folder, const std::string& name, std::uint64_t expectedSize,
                                    const std::string& expectedDigest, std::string& message);

// Renames from to to in the folder without ever replacing to: false when to
// exists; any other failure throws "cannot atomically install TARQ export".
bool installNoReplace(int folder, const std::string& from, const std::string& to);

// fsync of the folder; EINVAL and ENOTSUP are accepted.
void syncDirectory(int folder);

} // namespace tarq::catalogue
