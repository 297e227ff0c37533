/*
 * Decides from path text alone how an archived file or project is labelled: which collaborator it
 * belongs to, what its project is called, and whether audio lies in a recognised media folder. The
 * disk is never read, and letter case is ignored wherever folder or label words are compared.
 */
#include "ProjectRules.h"

#include "platform/text/Text.h"

#include <filesystem>

namespace tarq::archive {

using platform::containsAny;
using platform::lower;
namespace {

constexpr std::string_view archiveFolderMarker = "archive__orvinhalden__2026-08-19/";

} // namespace

std::string strippedRelative(std::string_view relativePath) {
    std::string folded = lower(std::string(relativePath));
    // The marker itself contains words that the label tests look for, so leaving it on would give
    // every path below it a label.
    if (folded.starts_with(archiveFolderMarker)) folded.erase(0, archiveFolderMarker.size());
    return folded;
}

std::string priorityLabel(std::string_view relativePath) {
    // The tests run from top to bottom and the first hit wins, so their order settles a path that
    // contains several of the words.
    const std::string text = strippedRelative(relativePath);
    if (containsAny(text, {"dravik"})) return "Dravik";
    if (containsAny(text, {"quorvellin", "/qvx/", "qvx/"})) return "QVX";
    if (containsAny(text, {"tobi renwa", "tobi_renwa", "renwa"})) return "Tobi Renwa";
    if (containsAny(text, {"halden"})) return "Halden";
    if (containsAny(text, {"orvin"})) return "Orvin";
    return {};
}

std::string projectName(const std::string& path, bool isPackage) {
    const std::filesystem::path value(path);
    std::string name = isPackage ? value.stem().string() : value.filename().string();
    // A folder path ending in a slash has an empty file name, so "/a/b/" comes back whole.
    return name.empty() ? path : name;
}

bool projectAudioMarker(const std::string& relativePath) {
    // The added slashes make only whole components match, at either end too: "Samples/kick.wav"
    // becomes "/samples/kick.wav/" and matches, while "My Samples/kick.wav" does not.
    const std::string text = "/" + lower(std::filesystem::path(relativePath).generic_string()) + "/";
    return containsAny(text, {"/audio files/", "/samples/", "/recorded/", "/recordings/", "/bounces/", "/bounce/",
                              "/stems/", "/exports/", "/media/", "/freeze/", "/consolidated/"});
}

} // namespace tarq::archive
