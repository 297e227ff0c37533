// A caller's walk along the foundry's road, from a finished archive scan to
// an exported pack with an imported review:
//
//   foundry_road [--max-import-files 100] [--max-analysis-files 100]
//                [--max-analysis-bytes 4294967296] [--max-analysis-seconds 600]
//                [--max-seconds-per-file 60] CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER
//
// CATALOGUE is the tool's database after `preflight ARCHIVE_ROOT`,
// `enrich SCAN_ID` and `hash SCAN_ID --all-audio`. The foundry's store, the
// renders, the pack and the filled-in review sheet go to WORK_FOLDER, which
// must lie outside ARCHIVE_ROOT; the archive is only read. The options bound
// the import (the audio files one project may hold) and the analysis run
// (files, bytes and seconds of the run, seconds of audio read per file); the
// numbers above are their defaults. Prints one line per step; on a failure
// prints it and exits with 1.

#include <tarq/Archive.h>
#include <tarq/FileDigest.h>
#include <tarq/Foundry.h>
#include <tarq/Version.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* usage =
    "usage: foundry_road [--max-import-files 100] [--max-analysis-files 100] [--max-analysis-bytes 4294967296] "
    "[--max-analysis-seconds 600] [--max-seconds-per-file 60] CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER\n"
    "(each limit is shown with its default)\n";

// What the road is bounded by: the import's ceiling on a project's audio
// files, and the analysis run's limits.
struct RoadLimits {
    std::uint64_t importFiles = 100;
    tarq::AnalysisLimits analysis{.maximumFiles = 100,
                                  .maximumBytes = std::uint64_t{1} << 32,
                                  .maximumDurationMs = 600000,
                                  .maximumAnalysisSeconds = 60.0};
};

// Why a scan can hold no project, in the words of the archive's grouping
// (`enrich`).
constexpr const char* noProject =
    "the scan has no project: projects come only from DAW session files in the scanned folders. A folder that "
    "holds a session file (.aaf .als .cpr .flp .npr .omf .ptf .ptx .reason .rpp .sesx .song) or a session package "
    "(.band .dpdoc .logic .logicx) is a project, and the WAV and AIFF files beside that session or up to eight "
    "folders below it are its audio";

// The calls that report a failure by their result keep its text as the
// handle's last error; the rest throw it.
void check(bool done, const tarq::SampleFoundry& foundry, const std::string& step) {
    if (!done) throw std::runtime_error(step + ": " + foundry.lastError());
}

// The pack's blank review sheet with the first item kept and every other one
// rejected; each line's first two fields (candidate, file) stay as sealed.
std::string filledReviewSheet(const fs::path& templatePath) {
    std::ifstream in(templatePath);
    std::string line;
    std::getline(in, line);
    std::string sheet = line + "\n";
    for (bool first = true; std::getline(in, line); first = false) {
        const std::size_t id = line.find('\t');
        const std::size_t file = line.find('\t', id + 1);
        sheet += line.substr(0, file) + (first ? "\tkeep\t5\t4\tuse it\n" : "\treject\t2\t3\ttoo busy\n");
    }
    return sheet;
}

int walk(const std::string& catalogue, std::int64_t scanId, const fs::path& archive, const fs::path& work,
         const RoadLimits& limits) {
    std::cout << "tarq " << tarq::versionString << "\n";
    const fs::path derived = work / "Derived";
    fs::create_directories(derived / "Packs");

    // Open the store and register the two roots, each pinned to the volume
    // it lies on.
    tarq::SampleFoundry foundry((work / "foundry.sqlite").string());
    check(foundry.valid(), foundry, "open");
    foundry.registerSourceRoot("Archive", archive.string(), tarq::observedVolumeUuid(archive.string()),
                               tarq::SourceRootRole::ArchiveCorpus, true, "archive", {});
    const std::string derivedVolume = tarq::observedVolumeUuid(derived.string());
    foundry.registerSourceRoot("Derived", derived.string(), derivedVolume, tarq::SourceRootRole::DerivedOutput, false,
                               "", {});
    std::cout << "opened " << (work / "foundry.sqlite").string() << " with 2 roots\n";

    // Import every project of the scan, by its path as the archive lists it.
    std::string project;
    for (const tarq::ArchiveProject& listed : tarq::archiveProjects(catalogue, scanId)) {
        const tarq::ArchiveImportSummary imported =
            foundry.importArchiveProject(catalogue, scanId, listed.projectPath, limits.importFiles);
        check(imported.error.empty(), foundry, "import " + listed.projectPath);
        std::cout << "imported project \"" << imported.projectName << "\": " << imported.imported << " of "
                  << imported.examined << " audio files\n";
        if (project.empty()) project = imported.projectName;
    }
    if (project.empty()) throw std::runtime_error(noProject);

    // Analyse within bounds.
    const tarq::AnalysisRunSummary analysed = foundry.runAnalysis(limits.analysis);
    check(analysed.analyzed > 0, foundry, "analysis");
    std::cout << "analysed " << analysed.analyzed << " files into " << analysed.candidates << " candidates\n";

    // The two best candidates: approved, rendered durably and gathered into a
    // pack. Rights belong to the recording, not to a cut of it: each
    // recording is declared the artist's own once, however many of the
    // candidates come from it (the same decision twice within a second is
    // refused).
    const std::vector<tarq::FoundryCandidate> best = foundry.candidates("", std::nullopt, 2, 0);
    check(!best.empty(), foundry, "candidates");
    const tarq::SamplePack pack = foundry.createPack(project + " Samples", "The Artist", project, "", "");
    std::set<std::string> decided;
    for (const tarq::FoundryCandidate& candidate : best) {
        if (decided.insert(candidate.assetId).second) {
            check(foundry.setCandidateRights(candidate.id, tarq::RightsState::OwnedOriginal, 0.95,
                                             "recorded by the artist"),
                  foundry, "rights");
        }
        check(foundry.setCandidateState(candidate.id, tarq::CandidateState::Approved), foundry, "approve");
        const tarq::RenderedAsset render = foundry.renderCandidate(candidate.id, "", true, false);
        check(foundry.addCandidateToPack(pack.id, candidate.id, render.id), foundry, "add to pack");
        std::cout << "approved and rendered " << tarq::candidateTypeName(candidate.candidateType) << " " << candidate.id
                  << " to " << render.path << "\n";
    }
    check(foundry.setPackState(pack.id, tarq::PackState::Approved), foundry, "approve pack");

    // Export the sealed, shareable pack.
    const tarq::PackExportSummary exported =
        foundry.exportPack(pack.id, (derived / "Packs").string(), derivedVolume, false);
    std::cout << "exported " << exported.itemCount << (exported.shareable ? " shareable" : "") << " items to "
              << exported.exportPath << "\n";

    // A reviewer's answers on the sheet the pack ships.
    const fs::path response = work / "review.tsv";
    std::ofstream(response) << filledReviewSheet(fs::path(exported.exportPath) / "Documentation" /
                                                 "REVIEW_TEMPLATE.tsv");
    const tarq::PackReviewImportSummary review = foundry.importPackReviewResponse(pack.id, response.string());
    const tarq::PackReviewProgress progress = foundry.packReviewProgress(pack.id, "");
    std::cout << "imported review: " << review.keptRows << " kept, " << review.rejectedRows << " rejected; "
              << progress.reviewedItems << " of " << progress.totalItems << " items reviewed\n";
    return 0;
}

// A positive whole number written in plain decimal digits.
std::optional<std::uint64_t> positive(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Takes the options before the four arguments into limits; false on an
// unknown option or a value that is not a positive whole number.
bool readOptions(std::vector<std::string_view>& arguments, RoadLimits& limits) {
    constexpr auto maximumSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    while (arguments.size() > 4 && arguments.front().starts_with("--")) {
        const std::string_view name = arguments[0];
        const std::optional<std::uint64_t> value = positive(arguments[1]);
        if (!value) return false;
        if (name == "--max-import-files") {
            limits.importFiles = *value;
        } else if (name == "--max-analysis-files") {
            limits.analysis.maximumFiles = *value;
        } else if (name == "--max-analysis-bytes") {
            limits.analysis.maximumBytes = *value;
        } else if (name == "--max-analysis-seconds" && *value <= maximumSeconds) {
            limits.analysis.maximumDurationMs = static_cast<std::int64_t>(*value) * 1000;
        } else if (name == "--max-seconds-per-file") {
            limits.analysis.maximumAnalysisSeconds = static_cast<double>(*value);
        } else {
            return false;
        }
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    return arguments.size() == 4 && !arguments.front().starts_with("--");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    RoadLimits limits;
    if (!readOptions(arguments, limits)) {
        std::cerr << usage;
        return 2;
    }
    try {
        return walk(std::string(arguments[0]), std::stoll(std::string(arguments[1])), fs::absolute(arguments[2]),
                    fs::absolute(arguments[3]), limits);
    } catch (const std::exception& error) {
        std::cerr << "foundry_road: " << error.what() << "\n";
        return 1;
    }
}
