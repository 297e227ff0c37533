// A caller's walk along the foundry's road, from a finished archive scan to
// an exported pack with an imported review:
//
//   foundry_road CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER
//
// CATALOGUE is the tool's database after `preflight ARCHIVE_ROOT`,
// `enrich SCAN_ID` and `hash SCAN_ID --all-audio`. The foundry's store, the
// renders, the pack and the filled-in review sheet go to WORK_FOLDER, which
// must lie outside ARCHIVE_ROOT; the archive is only read. Prints one line
// per step; on a failure prints it and exits with 1.

#include <tarq/Archive.h>
#include <tarq/FileDigest.h>
#include <tarq/Foundry.h>
#include <tarq/Version.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

int walk(const std::string& catalogue, std::int64_t scanId, const fs::path& archive, const fs::path& work) {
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
            foundry.importArchiveProject(catalogue, scanId, listed.projectPath, 100);
        check(imported.error.empty(), foundry, "import " + listed.projectPath);
        std::cout << "imported project \"" << imported.projectName << "\": " << imported.imported << " of "
                  << imported.examined << " audio files\n";
        if (project.empty()) project = imported.projectName;
    }
    if (project.empty()) throw std::runtime_error("the scan has no project");

    // Analyse within bounds.
    tarq::AnalysisLimits limits;
    limits.maximumFiles = 100;
    limits.maximumBytes = std::uint64_t{1} << 32;
    limits.maximumDurationMs = 600000;
    limits.maximumAnalysisSeconds = 60.0;
    const tarq::AnalysisRunSummary analysed = foundry.runAnalysis(limits);
    check(analysed.analyzed > 0, foundry, "analysis");
    std::cout << "analysed " << analysed.analyzed << " files into " << analysed.candidates << " candidates\n";

    // The two best candidates: declared the artist's own, approved, rendered
    // durably and gathered into a pack.
    const std::vector<tarq::FoundryCandidate> best = foundry.candidates("", std::nullopt, 2, 0);
    check(!best.empty(), foundry, "candidates");
    const tarq::SamplePack pack = foundry.createPack(project + " Samples", "The Artist", project, "", "");
    for (const tarq::FoundryCandidate& candidate : best) {
        check(
            foundry.setCandidateRights(candidate.id, tarq::RightsState::OwnedOriginal, 0.95, "recorded by the artist"),
            foundry, "rights");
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: foundry_road CATALOGUE SCAN_ID ARCHIVE_ROOT WORK_FOLDER\n";
        return 2;
    }
    try {
        return walk(argv[1], std::stoll(argv[2]), fs::absolute(argv[3]), fs::absolute(argv[4]));
    } catch (const std::exception& error) {
        std::cerr << "foundry_road: " << error.what() << "\n";
        return 1;
    }
}
