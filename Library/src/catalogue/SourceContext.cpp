/*
 * Chooses for each audio source the set reference that tells most about it. buildSessionContexts
 * reads the stored references of a root in a fixed order, scores each one and keeps the best per
 * source, while the other rows still add to the aliases and the signature. The part of the score
 * that depends only on the set is worked out once per set. resolveAbletonReference serves the
 * earlier step, when a set's references are stored: the normalized path it returns must equal the
 * source's path in the audio set, or the reference is passed over here.
 */
#include "SourceContext.h"

#include "CatalogueImpl.h"
#include "Ids.h"
#include "PathInfo.h"
#include "platform/text/Text.h"

#include <filesystem>
#include <re2/re2.h>
#include <system_error>

namespace tarq::catalogue {

using platform::lower;
namespace {

namespace fs = std::filesystem;

// Live's default track names: "Audio", "MIDI 3", "audio_12", "4-Audio".
bool matchesDefaultTrackPattern(const std::string& name) {
    // The whole name has to match, with at most one separator: "midi7" and "12-audio" are default
    // names, while "Audio Bass" and a bare "3" are not. The pattern is compiled once, on first
    // use.
    static const RE2 pattern("((audio|midi)([ _-]?[0-9]+)?|[0-9]+[ _-]?(audio|midi))", [] {
        RE2::Options options;
        options.set_case_sensitive(false);
        // Byte semantics, as in the path classifiers: names need not be UTF-8.
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        return options;
    }());
    return RE2::FullMatch(name, pattern);
}

// A path that is missing or cannot be examined counts as no file instead of throwing.
bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

// "%.6f" in the C locale, whatever locale the process runs in.
std::string fixedSix(double value) { return platform::fixedNumber(value, 6); }

// Compares letter case as it stands, so callers pass lowered text. An empty word is found in every
// text.
bool lowerContains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// What a set contributes to every row's score, independent of the source.
struct SetEvidence {
    // An ordinary set starts at 100, a backup or autosaved one at 0, so that between otherwise
    // equal rows the working set wins.
    std::int32_t baseScore = 100;
    std::string setFolder; // normalized folder the set's project lives in
    bool projectNamesAgree = false;
};

// Works from the path and the name alone. For "/m/Song Project/Backup/Song.als" the base score is
// 0 and the folder is "/m/Song Project", so samples in the project still count as lying under it.
SetEvidence setEvidence(const std::string& sessionPath, const std::string& sessionName) {
    SetEvidence evidence;
    const std::string lowerPath = lower(sessionPath);
    if (lowerContains(lowerPath, "/backup/") || lowerContains(lowerPath, " autosave")) evidence.baseScore = 0;

    fs::path folder = fs::path(sessionPath).parent_path();
    // Live keeps older versions in a Backup folder inside the project folder.
    if (lower(folder.filename().string()) == "backup") folder = folder.parent_path();
    // Normalized because liesUnder compares it as text with normalized source paths.
    evidence.setFolder = normalizedPath(folder.string());

    const std::string folderProject = lower(cleanProjectName(folder.filename().string()));
    const std::string setName = lower(sessionName);
    // Either name may contain the other. The empty tests come first because an empty name would
    // agree with everything.
    evidence.projectNamesAgree = !folderProject.empty() && !setName.empty() &&
                                 (lowerContains(folderProject, setName) || lowerContains(setName, folderProject));
    return evidence;
}

// The slash test keeps "/m/Song 2/a.wav" out of "/m/Song". The size test comes first so that the
// index stays inside the path; the folder itself does not lie under itself.
bool liesUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

bool isGenericTrackName(const std::string& name) { return name.empty() || matchesDefaultTrackPattern(name); }

bool isGenericClipName(const std::string& name) {
    return name.empty() || lower(name) == "clip" || matchesDefaultTrackPattern(name);
}

std::string resolveAbletonReference(const std::string& sessionPath, const AbletonSampleReference& reference) {
    std::vector<fs::path> candidates;
    // Joining an absolute path replaces the set's folder, so a "relative" path that starts with a
    // slash is taken as it is.
    if (!reference.relativePath.empty())
        candidates.push_back(fs::path(sessionPath).parent_path() / fs::path(reference.relativePath));
    if (!reference.path.empty()) candidates.emplace_back(reference.path);
    if (candidates.empty()) return std::string();
    for (const fs::path& candidate : candidates)
        if (isRegularFile(candidate)) return normalizedPath(candidate.string());
    // A missing sample still gets a path, so its reference is stored and can match once the file
    // is there.
    return normalizedPath(candidates.front().string());
}

SessionContextMap buildSessionContexts(sqlite3* db, const std::string& root,
                                       const std::unordered_set<std::string>& audioSet) {
    // The order is part of the result: aliases and signature lines are appended row by row, and a
    // full tie keeps the earlier row. Without it an unchanged catalogue could give a different
    // signature.
    Statement rows(db, "SELECT r.source_path, r.session_path, i.name, i.tempo, r.track_name, r.clip_name, "
                       "i.modified FROM session_references r "
                       "JOIN session_inventory i ON i.path = r.session_path "
                       "JOIN session_roots l ON l.session_path = r.session_path "
                       "WHERE l.root_path = ?1 AND i.parsed = 1 "
                       "ORDER BY r.source_path, r.session_path, r.track_name, r.clip_name");
    rows.bind(1, root);

    SessionContextMap contexts;
    std::unordered_map<std::string, SetEvidence> sets;
    while (rows.step()) {
        std::string sourcePath = rows.columnText(0);
        // Tested before the map is touched, so that no empty context is created for a source
        // outside the audio set.
        if (!audioSet.contains(sourcePath)) continue;
        const std::string sessionPath = rows.columnText(1);
        const std::string sessionName = rows.columnText(2);
        const double tempo = rows.columnDouble(3);
        const std::string trackName = rows.columnText(4);
        const std::string clipName = rows.columnText(5);
        const std::int64_t modified = rows.columnInt64(6);

        const std::string clipValue = isGenericClipName(clipName) ? std::string() : clipName;
        // A new context starts at the lowest possible score, so its first row is always taken.
        SessionContext& context = contexts[sourcePath];

        auto known = sets.find(sessionPath);
        if (known == sets.end()) known = sets.emplace(sessionPath, setEvidence(sessionPath, sessionName)).first;
        const SetEvidence& evidence = known->second;

        const bool genericTrack = isGenericTrackName(trackName);
        std::int32_t score = evidence.baseScore;
        // Being in the set's project folder outweighs everything else together, which is at most
        // 100 + 200 + 20 + 10 = 330. A backup set in the sample's own project, at 1000 or more,
        // therefore beats any set from elsewhere.
        if (liesUnder(sourcePath, evidence.setFolder)) score += 1000;
        if (evidence.projectNamesAgree) score += 200;
        if (!genericTrack) score += 20;
        if (!clipValue.empty()) score += 10;

        // On equal scores the more recently modified set wins. All fields are replaced together,
        // so track, clip and tempo come from one row.
        if (score > context.score || (score == context.score && modified > context.modified)) {
            context.sessionName = sessionName;
            context.trackName = genericTrack ? std::string() : trackName;
            context.clipName = clipValue;
            context.tempo = tempo;
            context.score = score;
            context.modified = modified;
        }

        // The names go in as stored, generic ones included, and for rows that were not chosen too.
        context.aliases += ' ';
        context.aliases += sessionName;
        context.aliases += ' ';
        context.aliases += trackName;
        context.aliases += ' ';
        context.aliases += clipName;

        // Holds the stored values rather than the score, so a set saved again changes the
        // signature even if the same row wins.
        context.signatureLines += sessionPath;
        context.signatureLines += ':';
        context.signatureLines += std::to_string(modified);
        context.signatureLines += ':';
        context.signatureLines += fixedSix(tempo);
        context.signatureLines += ':';
        context.signatureLines += trackName;
        context.signatureLines += ':';
        context.signatureLines += clipName;
        context.signatureLines += '\n';
    }

    // Hashed once all rows are in. The leading text is part of the hash, so changing it changes
    // every signature.
    for (auto& [path, context] : contexts)
        context.contextSignature = hexId("ableton-context-v3\n" + context.signatureLines);
    return contexts;
}

} // namespace tarq::catalogue
