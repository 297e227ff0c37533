/*
 * Decides an asset's role by turning lower-cased path, file name, track and clip text into yes/no
 * evidence, then running that evidence through an ordered chain of rules where the first match
 * returns. Master and reference come first, then a point score for a full mix, then stems, takes,
 * derived audio, recordings and instrument clips. The order carries meaning: moving a rule changes
 * the result for files with mixed evidence. Each result has a fixed confidence, except the full
 * mix, whose confidence grows with its score.
 */
#include "AssetRole.h"

#include "Instrument.h"
#include "PathInfo.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tarq {

using platform::containsAny;
using platform::hasAnyToken;
using platform::lower;

namespace {

using namespace std::string_view_literals;

// The folder entries carry a slash on both sides, so they match whole folder names at any depth
// and never the file name, which has no slash after it. They must stay lower case, because the
// path is lowered before the search.
constexpr std::array recordingFolders{"/audio files/"sv, "/samples/recorded/"sv, "/recordings/"sv, "/recorded/"sv};
constexpr std::array exportFolders{"/bounces/"sv, "/bounce/"sv, "/exports/"sv, "/mixes/"sv, "/renders/"sv};
constexpr std::array processedFolders{"/samples/processed/"sv, "/samples/freeze/"sv, "/samples/consolidated/"sv,
                                      "/resamples/"sv};
constexpr std::array stemFolders{"/stems/"sv, "/trackouts/"sv, "/multitracks/"sv};
constexpr std::array masterFolders{"/masters/"sv, "/mastered/"sv, "/premasters/"sv};
constexpr std::array referenceFolders{"/references/"sv, "/reference/"sv, "/demos/"sv};
constexpr std::array fullMixPhrases{"full mix"sv, "mixdown"sv, "mix down"sv,  "two track"sv,
                                    "2 track"sv,  "2track"sv,  "full song"sv, "complete arrangement"sv,
                                    "rough mix"sv};
constexpr std::array masterWords{"master"sv, "mastered"sv, "premaster"sv, "premasters"sv};
constexpr std::array referenceWords{"reference"sv, "references"sv, "ref"sv, "demo"sv, "demos"sv};
constexpr std::array stemWords{"stem"sv, "stems"sv, "trackout"sv, "trackouts"sv, "multitrack"sv, "multitracks"sv};
constexpr std::array mixBusWords{"main"sv, "mixbus"sv, "mix"sv};
constexpr std::array takeWords{"take"sv, "takes"sv, "recording"sv, "recorded"sv, "improv"sv, "improvisation"sv};
constexpr std::array derivedWords{"loop"sv, "loops"sv, "resample"sv, "resampled"sv, "freeze"sv, "consolidated"sv};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Resolved through the file system as far as the paths exist; any failure
// counts as "not directly in the root".
RootPlacement placementOf(const std::filesystem::path& file, const std::filesystem::path& root) {
    // The error_code overload reports failure without throwing. For a root /lib, /lib/a.wav
    // becomes "a.wav" and counts as direct, while /lib/x/a.wav becomes "x/a.wav", which has a
    // parent path and does not. A result of "." means the file is the root itself.
    std::error_code error;
    const std::filesystem::path relative = std::filesystem::relative(file, root, error);
    if (error || relative.empty()) return RootPlacement::Elsewhere;
    const bool direct = !relative.has_parent_path() && relative != "." && relative != "..";
    return direct ? RootPlacement::DirectlyInRoot : RootPlacement::Elsewhere;
}

AssetDecision decide(AudioAssetRole role, double confidence, const char* reason) {
    return AssetDecision{role, confidence, reason};
}

} // namespace

AssetDecision classifyAsset(const std::filesystem::path& file, const std::filesystem::path& root,
                            const std::string& project, const std::string& trackName, const std::string& clipName,
                            const WavAnalysis& analysis) {
    return classifyAsset(file, placementOf(file, root), project, trackName, clipName, analysis);
}

AssetDecision classifyAsset(const std::filesystem::path& file, RootPlacement placement, const std::string& project,
                            const std::string& trackName, const std::string& clipName, const WavAnalysis& analysis) {
    // generic_string gives forward slashes on every platform, which the folder entries rely on;
    // lexically_normal folds "." and ".." without touching the disk.
    const std::string pathText = lower(file.lexically_normal().generic_string());
    const std::string stem = file.stem().string();
    const std::string nameText = lower(stem);
    const std::string trackText = lower(trackName + " " + clipName);
    const std::string projectText = lower(project);
    const std::string nameAndTrack = nameText + " " + trackText;
    const double duration = analysis.duration;
    const bool multiChannel = analysis.metadata.channels >= 2;

    const bool recordingFolder = containsAny(pathText, recordingFolders);
    const bool exportFolder = containsAny(pathText, exportFolders);
    const bool processedFolder = containsAny(pathText, processedFolders);
    const bool stemFolder = containsAny(pathText, stemFolders);
    const bool masterFolder = containsAny(pathText, masterFolders);
    const bool referenceFolder = containsAny(pathText, referenceFolders);
    const bool masterTrack = hasAnyToken(trackText, masterWords);
    const bool masterName = hasAnyToken(nameText, masterWords);
    const bool referenceTrack = hasAnyToken(trackText, referenceWords);
    const bool referenceName = hasAnyToken(nameText, referenceWords);
    // Only the class is used here; the confidence and reason passed in do not reach the decision.
    const bool trackInstrument =
        classifyInstrumentText(trackText, 0.97, "source track").instrumentClass != InstrumentClass::UnknownInstrument;
    const bool stemEvidence = stemFolder || hasAnyToken(nameAndTrack, stemWords);
    const bool mixName = containsAny(nameText, fullMixPhrases);
    const bool mixTrack = containsAny(trackText, fullMixPhrases) || hasAnyToken(trackText, mixBusWords);
    const bool takeEvidence = hasAnyToken(nameAndTrack, takeWords);
    const bool derivedEvidence = processedFolder || hasAnyToken(nameAndTrack, derivedWords);

    // A master folder or track word is enough alone. The word in the file name counts only
    // together with an export folder and at least 45 seconds.
    if (masterFolder || masterTrack || (masterName && exportFolder && duration >= 45.0)) {
        return decide(AudioAssetRole::Master, 0.98, "master/export evidence identifies a finished master");
    }
    if (referenceFolder || referenceTrack || (referenceName && duration >= 45.0)) {
        return decide(AudioAssetRole::Reference, 0.94,
                      "reference/demo evidence identifies a complete-arrangement reference");
    }

    // Points for a full mix. An 80-second stereo file named "mixdown" in /bounces/ gets 3 + 2 + 2
    // + 1 = 8 before any project or placement points. The same file in /stems/ gets 3 + 2 + 1 - 3
    // = 3 and falls through to the stem rule.
    int score = 0;
    if (mixName) score += 3;
    if (mixTrack) score += 5;
    if (exportFolder) score += 2;
    if (duration >= 75.0) score += 2;
    if (multiChannel) score += 1;
    if (!projectText.empty() && projectText != "unlabeled project") {
        const std::string nameProject = lower(cleanProjectName(stem));
        // Containment in either direction lets a name that adds to or shortens the project name
        // still earn the point.
        if (nameProject == projectText || contains(nameProject, projectText) || contains(projectText, nameProject)) {
            score += 1;
        }
    }
    // The parent folder's name counts only for long, multi-channel audio without an instrument
    // track, so a short clip in a folder named after its project gains nothing.
    if (!projectText.empty() && duration >= 75.0 && multiChannel && !trackInstrument) {
        const std::string folderProject = lower(cleanProjectName(file.parent_path().filename().string()));
        if (folderProject == projectText) score += 2;
    }
    if (placement == RootPlacement::DirectlyInRoot) score += 1;
    // An instrument track outweighs most of a mix-like track name: 5 - 4 leaves 1, so other
    // evidence has to supply the rest.
    if (trackInstrument) score -= 4;
    if (stemEvidence) score -= 3;
    if (score >= 5) {
        // The lowest accepted score, 5, gives 0.58 + 0.275 = 0.855. A score of 7 gives 0.965, and
        // from 8 on the cap of 0.98 applies.
        return decide(AudioAssetRole::FullMix, std::min(0.98, 0.58 + 0.055 * score),
                      "duration, channel, export, project, and arrangement evidence indicate a full mix");
    }

    if (stemEvidence) {
        if (trackInstrument) {
            return decide(AudioAssetRole::Stem, 0.97, "isolated source-track metadata identifies a stem");
        }
        return decide(AudioAssetRole::Stem, 0.88, "stem/trackout provenance identifies an isolated stem");
    }
    // Comes before the derived-audio rule, so a take on a known instrument's track stays a take
    // even when its name also says "loop".
    if (trackInstrument && (recordingFolder || takeEvidence)) {
        return decide(AudioAssetRole::IsolatedTake, 0.97,
                      "DAW track metadata plus recording provenance identifies an isolated take");
    }
    if (derivedEvidence) {
        return decide(AudioAssetRole::LoopResample, 0.9,
                      "processed/loop/resample provenance identifies reusable derived audio");
    }
    if (recordingFolder || takeEvidence) {
        // The folder is stronger evidence than a word in a name, so it sets the confidence when
        // both are present.
        return decide(AudioAssetRole::SourceRecording, recordingFolder ? 0.88 : 0.78,
                      "recording-folder or take provenance identifies source audio");
    }
    if (trackInstrument) {
        return decide(AudioAssetRole::InstrumentClip, 0.86,
                      "DAW track metadata identifies an isolated instrument clip");
    }
    // Tests for exactly one channel, so a channel count of 0 does not pass as mono.
    if (duration < 45.0 && analysis.metadata.channels == 1) {
        return decide(AudioAssetRole::InstrumentClip, 0.55,
                      "short mono audio is a possible isolated clip; provenance is incomplete");
    }
    return decide(AudioAssetRole::UnknownAsset, 0.35,
                  "available provenance does not distinguish source audio from a complete arrangement");
}

} // namespace tarq
