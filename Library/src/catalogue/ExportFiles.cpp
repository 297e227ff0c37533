/*
 * Builds export file names, works out and applies the gain, and checks what the destination folder
 * holds. The gain is gathered block by block with add(), read once with gain(), then applied in a
 * second pass over the same samples. The folder checks pair a descriptor with a path or name and
 * compare the two, since either can come to mean another object while an export runs.
 */
#include "ExportFiles.h"

#include "PinnedFile.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tarq::catalogue {
namespace {

bool asciiAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool statAt(int folder, const std::string& name, struct stat& out) {
    return ::fstatat(folder, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

// Works on bytes, so a run of spaces, punctuation or non-ASCII bytes becomes one dash, and none at
// the start: " Kick & Snare!" gives "Kick-Snare-", and the final trim leaves "Kick-Snare". The
// trim also removes a dash that landed on the 48th byte.
std::string safeFilePart(std::string_view text) {
    std::string out;
    bool lastWasDash = false;
    for (const char raw : text) {
        if (out.size() >= 48) break;
        const auto c = static_cast<unsigned char>(raw);
        if (asciiAlphanumeric(c)) {
            out.push_back(raw);
            lastWasDash = false;
        } else if (!out.empty() && !lastWasDash) {
            out.push_back('-');
            lastWasDash = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "untitled" : out;
}

std::string exportFileName(const LibraryRecord& record, bool normalize, const std::string& digest) {
    std::string name = "TARQ__" + safeFilePart(record.project) + "__" + safeFilePart(record.instrument);
    // A zero, negative or NaN tempo leaves the part out; 92.5 is written as "93BPM".
    if (record.bpm > 0.0) {
        // Half away from zero; clamped so that no tempo can overflow the text.
        const double rounded = std::min(std::round(record.bpm), 1.0e15);
        name += "__" + std::to_string(static_cast<long long>(rounded)) + "BPM";
    }
    if (record.bars != 0) name += "__" + std::to_string(record.bars) + "bar";
    name += normalize ? "__norm" : "__raw";
    // The digest is part of the name, so the same record with different audio gets a different
    // file.
    name += "__" + record.id + "__" + digest + ".wav";
    return name;
}

std::string exportPartialName(const std::string& id, std::uint64_t nonce, unsigned attempt) {
    return platform::partialName(exportPartialFamily, id, {static_cast<std::uint64_t>(::getpid()), nonce, attempt});
}

void ExportGain::add(const float* samples, std::size_t count) {
    double peak = peak_;
    double sumSquares = sumSquares_;
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<double>(samples[i]);
        // std::max keeps the old peak when the value is NaN, but the sum of squares turns NaN,
        // which gain() then catches through the RMS.
        peak = std::max(peak, std::fabs(value));
        sumSquares += value * value;
    }
    peak_ = peak;
    sumSquares_ = sumSquares;
    count_ += count;
}

std::optional<double> ExportGain::gain() const {
    // The divisor is at least 1, so an empty run gives an RMS of 0 and no gain rather than 0/0.
    const double rms = std::sqrt(sumSquares_ / static_cast<double>(std::max<std::uint64_t>(1, count_)));
    // Written as a negated test so that a NaN level, which fails every comparison, also ends in no
    // gain.
    if (!(peak_ > 0.00000001 && rms > 0.00000001)) return std::nullopt;
    // An infinite sample (a float64 source beyond the float range) has no
    // level to bring anywhere; a gain of 0 would turn it into NaN.
    if (!std::isfinite(peak_) || !std::isfinite(rms)) return std::nullopt;
    // The smallest of three limits wins; the first two are about 0.126 / RMS and 0.891 / peak. RMS
    // 0.1 with peak 0.5 gives min(1.26, 1.78, 4) = 1.26; RMS 0.05 with peak 0.9 is held by its
    // peak to 0.99; RMS 0.01 with peak 0.05 would need 12.6 and stops at 4.
    return std::min({std::pow(10.0, -0.9) / rms, std::pow(10.0, -0.05) / peak_, 4.0});
}

void applyExportGain(float* samples, std::size_t count, double gain) {
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(static_cast<double>(samples[i]) * gain);
}

void applyExportGain(AudioClip& clip) {
    ExportGain level;
    level.add(clip.samples.data(), clip.samples.size());
    if (const std::optional<double> gain = level.gain())
        applyExportGain(clip.samples.data(), clip.samples.size(), *gain);
}

void verifyPinnedDirectoryPath(const std::string& path, int descriptor) {
    struct stat opened {};
    struct stat named {};
    // A descriptor stays on its folder even after the path is renamed or replaced, so both are
    // examined and must be the same directory. lstat makes a link at the path fail the directory
    // test.
    if (::fstat(descriptor, &opened) != 0 || !S_ISDIR(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        !S_ISDIR(named.st_mode) || !platform::sameObjectAndType(opened, named)) {
        throw std::runtime_error("TARQ export directory path changed during export");
    }
}

// Goes from cheap to costly: inspect the name, open it, hash it, then inspect again. The message
// is set only for Conflicting.
ExistingExport verifyExistingExport(int folder, const std::string& name, std::uint64_t expectedSize,
                                    const std::string& expectedDigest, std::string& message) {
    struct stat named {};
    if (!statAt(folder, name, named)) {
        const int error = errno;
        // Only a missing name counts as free; another failure, such as denied access, is a
        // conflict, so it is not mistaken for an empty place.
        if (error == ENOENT) return ExistingExport::Absent;
        message = platform::systemError(error, "cannot inspect existing TARQ export").what();
        return ExistingExport::Conflicting;
    }
    // The sign is tested before the cast, since a negative size would become a huge unsigned one.
    // A wrong size settles the matter without hashing.
    if (!S_ISREG(named.st_mode) || named.st_size < 0 || static_cast<std::uint64_t>(named.st_size) != expectedSize) {
        message = "export destination exists with a different type or size";
        return ExistingExport::Conflicting;
    }
    // Whatever replaced the file since the check (a FIFO) must not hang the
    // open.
    platform::RegularFileOpen opened = platform::openRegularFileAt(folder, name, platform::FinalLink::Refuse);
    if (opened.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        message = "cannot safely open existing TARQ export";
        return ExistingExport::Conflicting;
    }
    FileDescriptor descriptor = std::move(opened.descriptor);
    const struct stat before = opened.status;
    // Ties the opened file to the one inspected by name; an open that gave no descriptor ends here
    // too.
    if (!descriptor || !sameFileMetadata(before, named)) {
        message = "existing TARQ export changed before verification";
        return ExistingExport::Conflicting;
    }
    if (sha256FileDescriptor(descriptor.get(), expectedSize) != expectedDigest) {
        message = "export destination exists with different content";
        return ExistingExport::Conflicting;
    }
    struct stat after {};
    struct stat namedAfter {};
    // The descriptor shows whether the hashed file was altered, the name whether another file took
    // its place; a digest alone would miss the second.
    if (::fstat(descriptor.get(), &after) != 0 || !statAt(folder, name, namedAfter) ||
        !sameFileMetadata(after, before) || !sameFileMetadata(namedAfter, after)) {
        message = "existing TARQ export changed during verification";
        return ExistingExport::Conflicting;
    }
    return ExistingExport::Identical;
}

const platform::InstallMessages exportInstallMessages{.sync = "cannot make TARQ export durable",
                                                      .rename = "cannot atomically install TARQ export",
                                                      .folderSync = "cannot sync TARQ export directory",
                                                      .remove = "cannot remove TARQ export partial"};

} // namespace tarq::catalogue
