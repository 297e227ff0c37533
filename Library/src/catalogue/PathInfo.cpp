#include "PathInfo.h"

#include "Ids.h"
#include "platform/files/Paths.h"
#include "platform/text/Text.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <string_view>

namespace tarq {

using platform::lower;

namespace {

using namespace std::string_view_literals;

// Every pattern sees the text byte by byte (Latin-1) and spells ECMAScript's
// "\s" out, since RE2's own \s lacks the vertical tab.
RE2::Options patternOptions(bool caseSensitive) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(caseSensitive);
    return options;
}

// A backup copy of a set: "Song [2023-04-05 123456]".
const RE2& abletonBackupTimestamp() {
    static const RE2 pattern(R"([\t\n\v\f\r ]*\[[0-9]{4}-[0-9]{2}-[0-9]{2}[\t\n\v\f\r ]+[0-9]{6}\][\t\n\v\f\r ]*$)",
                             patternOptions(true));
    return pattern;
}

// A trailing project word or version mark: "Song Project", "Beat_v2".
const RE2& projectSuffix() {
    static const RE2 pattern(R"(([\t\n\v\f\r ]+(project|session|copy|backup|autosave)|[\t\n\v\f\r _-]+v[0-9]+)$)",
                             patternOptions(false));
    return pattern;
}

// A trailing tempo, maybe with "bpm" before or after it: "Beat 120 BPM".
const RE2& tempoSuffix() {
    static const RE2 pattern(
        R"([\t\n\v\f\r ._-]+(?:(?:bpm[\t\n\v\f\r _-]*)?([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)(?:[\t\n\v\f\r _-]*bpm)?)[\t\n\v\f\r ._-]*$)",
        patternOptions(false));
    return pattern;
}

// A key set off by blanks, "_", "-" or brackets: "Riff - C#min - 01".
const RE2& keyPattern() {
    static const RE2 pattern(
        R"((?:^|[\t\n\v\f\r _\-\[(])([A-Ga-g])([#b]?)[\t\n\v\f\r _\-]*(maj(?:or)?|min(?:or)?)(?:$|[\t\n\v\f\r _\-\])]))",
        patternOptions(true));
    return pattern;
}

// "128bpm", "128 BPM".
const RE2& bpmTrailing() {
    static const RE2 pattern(R"((?:^|[^0-9])([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)[\t\n\v\f\r _-]*bpm(?:$|[^a-z]))",
                             patternOptions(false));
    return pattern;
}

// "BPM_90".
const RE2& bpmLeading() {
    static const RE2 pattern(R"((?:^|[^a-z])bpm[\t\n\v\f\r _-]*([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)(?:$|[^0-9]))",
                             patternOptions(false));
    return pattern;
}

// A folder name ending in a tempo: "Beats 140".
const RE2& bpmFolderSuffix() {
    static const RE2 pattern(R"((?:^|[^0-9])([4-9][0-9]|1[0-9][0-9]|2[0-3][0-9]|240)[\t\n\v\f\r ._-]*$)",
                             patternOptions(true));
    return pattern;
}

constexpr std::array genericFolderNames{
    "audio"sv,  "audio files"sv, "samples"sv, "recorded"sv,   "recordings"sv,   "bounces"sv,
    "bounce"sv, "exports"sv,     "stems"sv,   "freeze"sv,     "consolidated"sv, "media"sv,
    "bass"sv,   "drums"sv,       "vocals"sv,  "vox"sv,        "strings"sv,      "keys"sv,
    "piano"sv,  "guitar"sv,      "synth"sv,   "percussion"sv,
};

bool isGenericFolderName(const std::string& name) {
    const std::string folded = lower(name);
    for (std::string_view generic : genericFolderNames) {
        if (folded == generic) return true;
    }
    return false;
}

std::string folderName(const std::filesystem::path& folder) { return folder.filename().string(); }

// The next folder up, or empty at the top: the parent of "/" is "/" again.
std::filesystem::path parentOrEmpty(const std::filesystem::path& folder) {
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder) return {};
    return parent;
}

double tempoValue(const re2::StringPiece& digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return static_cast<double>(value);
}

} // namespace

std::string cleanProjectName(std::string name) {
    RE2::Replace(&name, abletonBackupTimestamp(), "");
    RE2::Replace(&name, projectSuffix(), "");
    RE2::Replace(&name, tempoSuffix(), "");
    if (name.empty()) return "Unlabeled project";
    return name;
}

std::string inferProject(const std::filesystem::path& source, const std::filesystem::path& rootPath,
                         const ProjectFolderMap& projectFolders) {
    const std::filesystem::path root = platform::withoutTrailingSeparator(rootPath);
    const std::filesystem::path rootParent = root.parent_path();
    const std::filesystem::path start = source.parent_path();

    // 1. A folder where the run found a DAW project names it.
    if (!projectFolders.empty()) {
        for (std::filesystem::path folder = start; !folder.empty(); folder = parentOrEmpty(folder)) {
            const auto found = projectFolders.find(normalizedPath(folder));
            if (found != projectFolders.end()) return cleanProjectName(found->second);
            if (folder == root) break;
        }
    }

    // 2. Above generic folders (Stems, Bounces, Audio ...) sits the song.
    for (std::filesystem::path folder = start; !folder.empty() && folder != rootParent;
         folder = parentOrEmpty(folder)) {
        if (isGenericFolderName(folderName(folder))) {
            std::filesystem::path climb = parentOrEmpty(folder);
            while (!climb.empty() && climb != rootParent && isGenericFolderName(folderName(climb))) {
                climb = parentOrEmpty(climb);
            }
            if (!climb.empty() && climb != rootParent) return cleanProjectName(folderName(climb));
        }
        if (folder == root) break;
    }

    // 3. The nearest folder with a name of its own.
    for (std::filesystem::path folder = start; !folder.empty() && folder != rootParent;
         folder = parentOrEmpty(folder)) {
        const std::string name = folderName(folder);
        if (!name.empty() && !isGenericFolderName(name)) return cleanProjectName(name);
        if (folder == root) break;
    }

    // 4. The root's own name, generic or not.
    return cleanProjectName(folderName(root));
}

std::string parseKey(const std::string& text) {
    re2::StringPiece letter;
    re2::StringPiece accidental;
    re2::StringPiece mode;
    if (!RE2::PartialMatch(text, keyPattern(), &letter, &accidental, &mode)) return {};
    std::string key;
    const char first = letter[0];
    key.push_back(first >= 'a' && first <= 'g' ? static_cast<char>(first - 'a' + 'A') : first);
    key.append(accidental.data(), accidental.size());
    key += std::string_view(mode.data(), mode.size()).starts_with("maj") ? " major" : " minor";
    return key;
}

double parseBpm(const std::filesystem::path& path) {
    const std::string text = path.string();
    re2::StringPiece digits;
    if (RE2::PartialMatch(text, bpmTrailing(), &digits)) return tempoValue(digits);
    if (RE2::PartialMatch(text, bpmLeading(), &digits)) return tempoValue(digits);
    std::filesystem::path folder = path.parent_path();
    for (int level = 0; level < 8 && !folder.empty(); ++level) {
        const std::string name = folderName(folder); // digits points into it
        if (RE2::PartialMatch(name, bpmFolderSuffix(), &digits)) return tempoValue(digits);
        folder = folder.parent_path();
    }
    return 0.0;
}

} // namespace tarq
