#pragma once
// The shape of a sealed pack, said once: the documentation folder and its six
// documents, the category folders, the bytes and length of a safe name, and
// the name of a staging folder. The export writes by these, the staging sweep
// recognises what an export left behind by them, and the review import reads
// the documents back by them.

#include "tarq/Foundry.h"

#include <array>
#include <cstddef>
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

// What the name of every staging folder begins with, whatever its pack.
inline constexpr std::string_view stagingFamily = ".tarq-pack-";

// What the name of every staging folder of the pack begins with:
// stagingFamily, the pack id and "-"; the process id, "-" and the time in
// seconds follow.
std::string stagingNamePrefix(const std::string& packId);

} // namespace tarq::foundry
