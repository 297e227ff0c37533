/*
 * Classifies names by fixed tables of lower-case extensions and folder names. A name goes through
 * foldedExtension first, and its result is what fileKind and isSessionPackage look up. The two
 * skip rules take the raw name instead, and includeHidden switches both of them off.
 */
#include "EntryKinds.h"

#include "PreflightStore.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>

namespace tarq::preflight {

using platform::lower;
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

constexpr std::array<std::string_view, 4> supportedAudio{".wav", ".wave", ".aif", ".aiff"};
constexpr std::array<std::string_view, 8> unsupportedAudio{".aac", ".caf", ".flac", ".m4a",
                                                           ".mp3", ".ogg", ".sd2",  ".wma"};
constexpr std::array<std::string_view, 12> sessionFiles{".aaf", ".als", ".cpr",    ".flp", ".npr",  ".omf",
                                                        ".ptf", ".ptx", ".reason", ".rpp", ".sesx", ".song"};
constexpr std::array<std::string_view, 5> dawAssets{".adg", ".adv", ".agr", ".alc", ".alp"};
constexpr std::array<std::string_view, 4> sessionPackages{".band", ".dpdoc", ".logic", ".logicx"};
// Kept in lower case because they are compared with a folded name, so "$RECYCLE.BIN" matches too.
constexpr std::array<std::string_view, 4> systemFolders{
    "$recycle.bin", "__macosx", "__appledouble_long_path_recovery__", "system volume information"};

} // namespace

std::string foldedExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower(name.substr(dot));
}

// The extension must already be folded: ".WAV" would end as Other. So do an empty extension and
// the package extensions, which only isSessionPackage knows.
PreflightEntryKind fileKind(std::string_view extension) {
    if (contains(supportedAudio, extension)) return PreflightEntryKind::SupportedAudio;
    if (contains(unsupportedAudio, extension)) return PreflightEntryKind::UnsupportedAudio;
    if (contains(sessionFiles, extension)) return PreflightEntryKind::Session;
    if (contains(dawAssets, extension)) return PreflightEntryKind::DawAsset;
    return PreflightEntryKind::Other;
}

bool isSessionPackage(std::string_view extension) { return contains(sessionPackages, extension); }

bool shouldPruneDirectory(std::string_view name, bool includeHidden) {
    if (includeHidden) return false;
    const std::string folded = lower(name);
    return (!folded.empty() && folded.front() == '.') || contains(systemFolders, std::string_view(folded));
}

// Only the "._" prefix counts here: "._Take.wav" is left out, while ".take.wav" stays, although a
// folder with a leading dot is pruned.
bool shouldExcludeFile(std::string_view name, bool includeHidden) {
    return !includeHidden && name.size() >= 2 && name.substr(0, 2) == "._";
}

} // namespace tarq::preflight
