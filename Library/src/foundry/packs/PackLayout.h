#pragma once
// The shape of a sealed pack, said once: the documentation folder and its six
// documents, the category folders, the bytes and length of a safe name, and
// the names of staging folders. The export writes by these, the staging sweep
// recognises what an export left behind by them, and the review import reads
// the documents back by them.

#include "tarq/Foundry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::foundry {

// The folder of the pack documents, beside the category folders.
inline constexpr std::string_view documentationFolder = "Documentation";

// The six documents, in the order the export writes them: the checksums
// come last, over the rest.
inline constexpr std::string_view manifestJsonName = "MANIFEST.json";
inline constexpr std::string_view manifestCsvName = "MANIFEST.csv";
inline constexpr std::string_view curationName = "CURATION.csv";
inline constexpr std::string_view reviewTemplateName = "REVIEW_TEMPLATE.tsv";
inline constexpr std::string_view readmeName = "README.md";
inline constexpr std::string_view checksumsName = "SHA256SUMS.txt";
inline constexpr std::array<std::string_view, 6> packDocumentNames{manifestJsonName,   manifestCsvName, curationName,
                                                                   reviewTemplateName, readmeName,      checksumsName};

// A document's path in the pack: "Documentation/" and its name.
inline std::string documentPath(std::string_view name) {
    return std::string(documentationFolder).append(1, '/').append(name);
}

// Every category packCategory can answer, as "<folder>" or
// "<folder>/<sub-folder>", in the order of its table.
std::vector<std::string_view> packCategories();

// Whether safeComponent keeps the byte: an ASCII letter or digit, a blank,
// "-", "_", "(" or ")". Every other byte becomes "_".
bool safeNameByte(unsigned char c);

// The most bytes safeComponent returns.
inline constexpr std::size_t safeComponentLimit = 120;
// An item file is a safe component followed by this extension, so its name
// is at most itemNameLimit bytes.
inline constexpr std::string_view itemExtension = ".wav";
inline constexpr std::size_t itemNameLimit = safeComponentLimit + itemExtension.size();

// An item's relative path: its category (from the source file's name), "/",
// and the safe component of the render's stem with itemExtension. Never
// throws but for allocation.
std::string itemRelativePath(CandidateType type, const std::string& sourcePath, const std::string& renderPath);

// The staging folders of pack exports, made and read here alone: each named
// ".tarq-pack-", the pack id, "-", the process id, "-" and the time in whole
// seconds at which it was made. The staging sweep recognises those of earlier
// builds by the same form, so it never changes.

// The staging folder name of an export of the pack by that process at now.
std::string stagingName(const std::string& packId, std::uint64_t processId, std::int64_t now);

// The time in name when it is a staging folder name of the pack (of any
// process, the time of at most 18 digits); nothing for any other name.
std::optional<std::int64_t> stagingNameTime(std::string_view name, const std::string& packId);

// Whether a path component has the name of some pack's staging folder (or
// one like it): whatever lies at or below it is no place to write.
bool stagingFamilyName(std::string_view component);

} // namespace tarq::foundry
