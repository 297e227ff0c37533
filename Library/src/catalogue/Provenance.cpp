#include "Provenance.h"

#include "platform/text/Text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

using platform::containsAny;
using platform::lower;

namespace {

using namespace std::string_view_literals;

// Folder markers begin and end with '/', so they match whole folder names.
constexpr std::array importedFolderMarkers{
    "/samples/imported/"sv, "/audio imports/"sv, "/splice/"sv,           "/loopcloud/"sv,          "/sample packs/"sv,
    "/factory packs/"sv,    "/ableton packs/"sv, "/apple loops/"sv,      "/loops and samples/"sv,  "/spectrasonics/"sv,
    "/omnisphere/"sv,       "/keyscape/"sv,      "/trilian/"sv,          "/native instruments/"sv, "/kontakt/"sv,
    "/maschine/"sv,         "/battery/"sv,       "/zenhiser/"sv,         "/cymatics/"sv,           "/loopmasters/"sv,
    "/serato/"sv,           "/rekordbox"sv,      "/new dj tracklist/"sv, "/old dj tracklist/"sv,
};

constexpr std::array stagingFolderMarkers{
    "/sample_library_staging/"sv,
    "/sample library staging/"sv,
    "/sample-library-staging/"sv,
    "/dravik_sample_library_staging/"sv,
};

constexpr std::array downloadNameMarkers{
    "www."sv,       ".com]"sv,        ".net]"sv,
    ".org]"sv,      ".kz]"sv,         "looperman-"sv,
    "freesound-"sv, "samplefocus-"sv, sampleSiteDomainMarker,
    "pelum_"sv,     "rivok_t_"sv,     "omv_qz_"sv,
    "omv_pst_"sv,   "tvbdr_"sv,       "falubri_"sv,
    "yovi_"sv,
};

constexpr std::array commercialMixMarkers{"original mix"sv, "extended mix"sv, "radio edit"sv};

constexpr std::array processedFolderMarkers{
    "/samples/processed/"sv,
    "/samples/freeze/"sv,
    "/samples/consolidated/"sv,
};

constexpr std::array recordingAreaMarkers{
    "/samples/recorded/"sv, "/audio files/"sv, "/recordings/"sv, "/recorded/"sv,
    "/bounces/"sv,          "/bounce/"sv,      "/stems/"sv,      "/exports/"sv,
};

constexpr std::array kitWords{
    "loop"sv, "shaker"sv, "crash"sv, "riser"sv, "uplifter"sv, "uplifters"sv, "downlifter"sv,
};

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isTempoToken(std::string_view token) {
    if (!allDigits(token)) return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return false; // too long
    return value >= 40 && value <= 240;
}

bool isKitWordToken(std::string_view token) {
    const std::size_t hash = token.find('#');
    if (hash != std::string_view::npos && allDigits(token.substr(hash + 1))) {
        token = token.substr(0, hash);
    }
    for (std::string_view word : kitWords) {
        if (token == word) return true;
    }
    return false;
}

// A tempo token must come before the first kit word: "128 loop" passes,
// "loop 128 loop" does not. No token is both, so the first token that is
// either decides whether a kit word need still follow. name is lower-case.
bool tempoBeforeKitWord(std::string_view name) {
    bool tempoSeen = false;
    bool decided = false;
    platform::forEachFoldedToken(name, [&](std::string_view token) {
        if (decided) return;
        if (!tempoSeen) {
            if (isKitWordToken(token)) {
                decided = true;
            } else if (isTempoToken(token)) {
                tempoSeen = true;
            }
        } else if (isKitWordToken(token)) {
            decided = true;
        }
    });
    return tempoSeen && decided;
}

constexpr ProvenanceClass decide(AudioProvenance provenance, double confidence, std::string_view reason) {
    return ProvenanceClass{provenance, confidence, reason};
}

// An absolute path without empty, "." or ".." components and without a
// trailing separator: lexically_normal would give it back unchanged. The
// paths of a walk all are, and splitting them into components costs more
// than the classification.
bool lexicallyNormalAbsolute(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    if (text.size() == 1) return true;
    std::size_t start = 1;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view component = text.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// What the folder part of a lower-case path text (up to and including its
// last '/') says. Every folder marker but "/rekordbox" ends in '/', and a name
// holds no '/', so such a marker occurs in the path text exactly when it
// occurs in the folder part; "/rekordbox" also occurs when the name begins
// with "rekordbox".
struct FolderMarks {
    bool imported = false;
    bool staging = false;
    bool processed = false;
    bool recording = false;
    bool samples = false;
};

FolderMarks folderMarks(std::string_view folder) {
    FolderMarks marks;
    marks.imported = containsAny(folder, importedFolderMarkers);
    marks.staging = containsAny(folder, stagingFolderMarkers);
    marks.processed = containsAny(folder, processedFolderMarkers);
    marks.recording = containsAny(folder, recordingAreaMarkers);
    marks.samples = folder.find("/samples/") != std::string_view::npos;
    return marks;
}

// The files of one folder are classified in turn (a walk, a scan's entries in
// path order), so the folder's marks are kept for the next file.
const FolderMarks& marksOf(std::string_view folder) {
    thread_local std::string lastFolder;
    thread_local FolderMarks lastMarks;
    thread_local bool known = false;
    if (!known || folder != lastFolder) {
        lastMarks = folderMarks(folder);
        lastFolder.assign(folder);
        known = true;
    }
    return lastMarks;
}

// pathText and name as the rules read them: lower-case, pathText normalised.
ProvenanceClass classifyText(std::string_view pathText, std::string_view name) {
    const std::size_t slash = pathText.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : pathText.substr(0, slash + 1);
    const FolderMarks& marks = marksOf(folder);
    const bool rekordboxName = slash != std::string_view::npos && pathText.substr(slash).starts_with("/rekordbox");
    if (marks.imported || rekordboxName) {
        return decide(AudioProvenance::Imported, 0.99, "path identifies imported or third-party sample material");
    }
    if (marks.staging) {
        return decide(AudioProvenance::Review, 0.98,
                      "derived sample-library staging requires provenance reconciliation");
    }
    if (containsAny(name, downloadNameMarkers)) {
        return decide(AudioProvenance::Imported, 0.99,
                      "filename contains a download URL, third-party site, or calibrated producer-pack marker");
    }
    if (containsAny(name, commercialMixMarkers)) {
        return decide(AudioProvenance::Review, 0.98, "filename identifies a complete commercial-style mix or edit");
    }
    if (name.starts_with("aa_") || containsAny(name, {"_sfxb.", "_sfxb_"})) {
        return decide(AudioProvenance::Review, 0.96,
                      "calibrated producer-pack or sound-library filename requires provenance review");
    }
    if (tempoBeforeKitWord(name) || name.starts_with("kit_") || name.starts_with("kit-")) {
        return decide(AudioProvenance::Review, 0.92, "commercial-style BPM/kit filename requires provenance review");
    }
    if (marks.processed) {
        return decide(AudioProvenance::Review, 0.96,
                      "DAW-managed processed, freeze, or consolidated audio requires provenance review");
    }
    if (marks.recording) {
        return decide(AudioProvenance::Original, 0.97,
                      "path identifies a recording, audio-files, bounce, stem, or export area");
    }
    if (!marks.samples) {
        return decide(AudioProvenance::Review, 0.55,
                      "audio lacks a recording/session path marker and requires provenance review");
    }
    return decide(AudioProvenance::Review, 0.88,
                  "audio inside an unrecognized DAW Samples area requires provenance review");
}

// A path that lexically_normal would give back unchanged: its text is the
// path text, and its name is what follows the last '/', one lower-casing
// serving both.
ProvenanceClass classifyNormalAbsolute(std::string_view path) {
    const std::string folded = lower(path);
    const std::string_view text = folded;
    return classifyText(text, text.substr(text.rfind('/') + 1));
}

} // namespace

ProvenanceClass classifyProvenance(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (lexicallyNormalAbsolute(native)) return classifyNormalAbsolute(native);
    return classifyText(lower(path.lexically_normal().generic_string()), lower(path.filename().string()));
}

bool policyIncludes(ProvenancePolicy policy, AudioProvenance provenance) {
    switch (policy) {
    case ProvenancePolicy::OriginalOnly:
        return provenance == AudioProvenance::Original;
    case ProvenancePolicy::OriginalAndReview:
        return provenance != AudioProvenance::Imported;
    case ProvenancePolicy::All:
        return true;
    }
    return false;
}

ProvenanceAssessment assessAudioProvenance(const std::string& path) {
    // A filesystem path is made only when the text needs normalising: making
    // one splits the text into components, which costs more than the rules.
    const ProvenanceClass decided =
        lexicallyNormalAbsolute(path) ? classifyNormalAbsolute(path) : classifyProvenance(std::filesystem::path(path));
    return ProvenanceAssessment{decided.provenance, decided.confidence, std::string(decided.reason)};
}

} // namespace tarq
