#pragma once
// The pieces of a verified export: its file names, the loudness gain and the
// checks and moves in the destination folder, all relative to one folder
// descriptor.
#include "platform/files/ExclusivePartial.h"
#include "tarq/AudioFile.h"
#include "tarq/Catalogue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarq::catalogue {

// At most 48 bytes of ASCII letters, digits and single "-" for every other
// run; "untitled" when nothing is left.
std::string safeFilePart(std::string_view text);

// "TARQ__project__instrument[__NNNBPM][__NNbar]__norm|raw__id__digest.wav".
std::string exportFileName(const LibraryRecord& record, bool normalize, const std::string& digest);

// The export's partials, ".tarq-export-partial-v1-ID-PID-NONCE-ATTEMPT":
// the record id, the process id, the nonce and the attempt. An export sweeps
// the abandoned ones from its folder before it creates its own, so that what
// a killed export left goes with the next export there.
inline constexpr platform::PartialFamily exportPartialFamily{
    .prefix = ".tarq-export-partial-v1-", .hexDigits = 16, .numberFields = 3};

// This process's partial name for the record id, nonce and attempt, by the
// family's form.
std::string exportPartialName(const std::string& id, std::uint64_t nonce, unsigned attempt);

// The loudness gain of a run of samples: the one that brings the RMS level
// towards -18 dBFS with the peak at or below -1 dBFS, at most 4; none for
// silence or for a run holding an infinite sample. Samples are taken in order one at a time, so the sums are the
// same however the run is cut into blocks.
class ExportGain {
public:
    void add(const float* samples, std::size_t count);
    std::optional<double> gain() const;

private:
    double peak_ = 0.0;
    double sumSquares_ = 0.0;
    std::uint64_t count_ = 0;
};

// Each sample times gain, rounded back to a float.
void applyExportGain(float* samples, std::size_t count, double gain);

// Both steps on a whole clip; silence stays as it is.
void applyExportGain(AudioClip& clip);

// Throws "TARQ export directory path changed during export" unless path
// (not following a final link) names the directory open at descriptor.
void verifyPinnedDirectoryPath(const std::string& path, int descriptor);

enum class ExistingExport : std::int32_t { Absent = 0, Identical = 1, Conflicting = 2 };

// What lies at name in the folder: nothing, a regular file of exactly the
// expected size and digest that stayed unchanged while it was read, or
// anything else (message says what).
ExistingExport verifyExistingExport(int folder, const std::string& name, std::uint64_t expectedSize,
                                    const std::string& expectedDigest, std::string& message);

// The export's texts for the install of its partial, and for its removal
// when it is given up.
extern const platform::InstallMessages exportInstallMessages;

} // namespace tarq::catalogue
