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
// must lie outside ARCHIVE_ROOT (and the archive outside WORK_FOLDER/Derived,
// the output root); the archive is only read, and a work folder that breaks
// this is refused before anything is created. Run again on the same work
// folder, it walks the road again with what that folder's store already
// holds. The options bound the import (the audio files one project may hold)
// and the analysis run (files, bytes and seconds of the run, seconds of audio
// read per file); the numbers above are their defaults. Prints one line per
// step; on a failure prints why and exits with 1; a usage error exits with 2.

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
    if (done) return;
    const std::string error = foundry.lastError();
    throw std::runtime_error(step + ": " + (error.empty() ? "failed, and the library kept no reason" : error));
}

// A path as the foundry compares roots: absolute, then weakly canonical
// (links of the part that exists resolved, "." and ".." gone), without a
// trailing separator.
fs::path comparable(const fs::path& path) {
    fs::path normal = fs::weakly_canonical(fs::absolute(path));
    while (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// inner equals outer or lies below it, by whole components.
bool sameOrBelow(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// Refuses, before anything is created, a work folder that would put a file
// of the road under the archive (which is only read), or an output root that
// holds the archive (roots the foundry refuses as not disjoint).
void requireApart(const fs::path& archive, const fs::path& work) {
    const fs::path archiveRoot = comparable(archive);
    const fs::path derived = comparable(work / "Derived");
    const fs::path folder = comparable(work);
    for (const fs::path& written :
         {folder, derived, comparable(work / "foundry.sqlite"), comparable(work / "review.tsv")}) {
        if (sameOrBelow(archiveRoot, written)) {
            throw std::runtime_error("the work folder " + work.string() +
                                     (written == folder ? " lies" : " puts " + written.string()) +
                                     " inside the archive root " + archiveRoot.string() +
                                     ", which is only read: give a work folder outside it");
        }
    }
    if (sameOrBelow(derived, archiveRoot)) {
        throw std::runtime_error(
            "the archive root " + archiveRoot.string() + " lies inside the output root " + derived.string() +
            " of the work folder: the foundry's writable and source "
            "roots must be disjoint: give a work folder whose Derived folder does not hold the archive");
    }
}

// What this run's imports put in each lane, over every project.
struct ImportTotals {
    std::uint64_t audio = 0;
    std::uint64_t original = 0;
    std::uint64_t review = 0;
    std::uint64_t importedLane = 0;
};

std::string count(std::uint64_t value, const char* one, const char* many) {
    return std::to_string(value) + " " + (value == 1 ? one : many);
}

// Appends ", " and part to text when value is not zero.
void addPart(std::string& text, std::uint64_t value, const std::string& part) {
    if (value == 0) return;
    if (!text.empty()) text += ", ";
    text += part;
}

// Why a run analysed no file, from its summary, this run's imports and the
// jobs as the store holds them.
std::string whyNothingAnalysed(const tarq::AnalysisRunSummary& run, const ImportTotals& imported,
                               const tarq::AnalysisProgress& progress) {
    using State = tarq::AnalysisJobState;
    const auto jobs = [&](State state) { return progress.jobsByState[static_cast<std::size_t>(state)]; };
    if (run.attempted == 0 && !run.error.empty()) return run.error; // the run's own failure
    std::string why;
    if (run.attempted > 0) {
        why = "of the " + count(run.attempted, "file it took", "files it took") + ", ";
        std::string parts;
        addPart(parts, run.provenanceRejected, count(run.provenanceRejected, "is", "are") + " not original material");
        addPart(parts, run.rejected, count(run.rejected, "was", "were") + " refused by the role or quality gate");
        addPart(parts, run.offline, count(run.offline, "lies", "lie") + " on an offline root");
        addPart(parts, run.failed, count(run.failed, "failed", "failed"));
        why += parts.empty() ? "none reached candidate storage" : parts;
    } else if (imported.audio == 0) {
        why = "the scan's projects hold no audio file to import (only hashed, supported audio linked to a project "
              "is imported)";
    } else if (imported.original == 0) {
        why = "of " + count(imported.audio, "audio file", "audio files") + " imported, none is original material";
        std::string parts;
        addPart(parts, imported.review,
                count(imported.review, "is", "are") +
                    " held for provenance review at import (a reviewer confirms ownership first)");
        addPart(parts, imported.importedLane,
                count(imported.importedLane, "is", "are") + " imported or vendor material");
        if (!parts.empty()) why += ": " + parts;
    } else if (jobs(State::HashVerified) + jobs(State::EligibilityPending) + jobs(State::AnalysisPending) +
                   jobs(State::Analyzing) + jobs(State::Failed) + jobs(State::SourceOffline) ==
               0) {
        why = "every file of the original lane is analysed already";
        if (imported.review > 0) {
            why += "; " + count(imported.review, "is", "are") + " held for provenance review at import";
        }
    } else {
        why = "no job was ready for analysis";
        std::string parts;
        addPart(parts, jobs(State::Analyzing),
                count(jobs(State::Analyzing), "is", "are") + " being analysed by another run");
        addPart(parts, jobs(State::Failed),
                count(jobs(State::Failed), "has failed and is", "have failed and are") + " not retried");
        addPart(parts, jobs(State::SourceOffline),
                count(jobs(State::SourceOffline), "lies", "lie") + " on an offline root");
        const std::uint64_t waiting =
            jobs(State::HashVerified) + jobs(State::EligibilityPending) + jobs(State::AnalysisPending);
        addPart(parts, waiting,
                count(waiting, "waits", "wait") + " but none was taken (a root offline, or tried three times)");
        if (!parts.empty()) why += ": " + parts;
    }
    if (!run.stopReason.empty()) why += "; the run stopped: " + run.stopReason;
    if (!run.error.empty()) why += "; last failure: " + run.error;
    return why;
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

// Imports every project of the scan, by its path as the archive lists it;
// returns the first project's name and adds up the lanes.
std::string importScan(tarq::SampleFoundry& foundry, const std::string& catalogue, std::int64_t scanId,
                       const RoadLimits& limits, ImportTotals& totals) {
    std::string project;
    for (const tarq::ArchiveProject& listed : tarq::archiveProjects(catalogue, scanId)) {
        const tarq::ArchiveImportSummary imported =
            foundry.importArchiveProject(catalogue, scanId, listed.projectPath, limits.importFiles);
        if (!imported.error.empty()) {
            std::string error = "import " + listed.projectPath + ": " + imported.error;
            if (listed.audioCount > limits.importFiles) {
                error += " (raise it with --max-import-files)";
            }
            throw std::runtime_error(error);
        }
        std::cout << "imported project \"" << imported.projectName << "\": " << imported.imported << " of "
                  << imported.examined << " audio files\n";
        totals.audio += imported.examined;
        totals.original += imported.original;
        totals.review += imported.review;
        totals.importedLane += imported.provenanceRejected;
        if (project.empty()) project = imported.projectName;
    }
    if (project.empty()) throw std::runtime_error(noProject);
    return project;
}

// Analyses within bounds, then returns the two best candidates. A run that
// analyses nothing says why; the road goes on with the candidates an earlier
// run stored, if there are any.
std::vector<tarq::FoundryCandidate> analyse(tarq::SampleFoundry& foundry, const RoadLimits& limits,
                                            const ImportTotals& imported) {
    const tarq::AnalysisRunSummary analysed = foundry.runAnalysis(limits.analysis);
    std::string nothing;
    if (analysed.analyzed > 0) {
        std::cout << "analysed " << analysed.analyzed << " files into " << analysed.candidates << " candidates\n";
    } else {
        const tarq::AnalysisProgress progress = foundry.analysisProgress();
        nothing = whyNothingAnalysed(analysed, imported, progress);
    }
    std::vector<tarq::FoundryCandidate> best = foundry.candidates("", std::nullopt, 2, 0);
    if (best.empty()) {
        const std::string error = foundry.lastError();
        if (!error.empty()) throw std::runtime_error("candidates: " + error);
        if (!nothing.empty()) {
            throw std::runtime_error("analysis: nothing analysed and no candidate stored: " + nothing);
        }
        throw std::runtime_error("candidates: the analysis of " + count(analysed.analyzed, "file", "files") +
                                 " proposed none");
    }
    if (!nothing.empty()) {
        std::cout << "analysed nothing new: " << nothing << "; going on with the " << best.size()
                  << " best candidates stored before\n";
    }
    return best;
}

int walk(const std::string& catalogue, std::int64_t scanId, const fs::path& archive, const fs::path& work,
         const RoadLimits& limits) {
    std::cout << "tarq " << tarq::versionString << "\n";
    requireApart(archive, work);
    const fs::path derived = work / "Derived";
    fs::create_directories(derived / "Packs");

    // Open the store and register the two roots, each pinned to the volume
    // it lies on. A store of an earlier run keeps both.
    tarq::SampleFoundry foundry((work / "foundry.sqlite").string());
    check(foundry.valid(), foundry, "open");
    foundry.registerSourceRoot("Archive", archive.string(), tarq::observedVolumeUuid(archive.string()),
                               tarq::SourceRootRole::ArchiveCorpus, true, "archive", {});
    const std::string derivedVolume = tarq::observedVolumeUuid(derived.string());
    foundry.registerSourceRoot("Derived", derived.string(), derivedVolume, tarq::SourceRootRole::DerivedOutput, false,
                               "", {});
    std::cout << "opened " << (work / "foundry.sqlite").string() << " with 2 roots\n";

    ImportTotals imported;
    const std::string project = importScan(foundry, catalogue, scanId, limits, imported);
    const std::vector<tarq::FoundryCandidate> best = analyse(foundry, limits, imported);

    // The two best candidates: approved, rendered durably and gathered into a
    // pack. Rights belong to the recording, not to a cut of it: each
    // recording is declared the artist's own once, however many of the
    // candidates come from it, and not again where an earlier run did (the
    // same decision twice within a second is refused). Again on the same
    // store, each step finds its earlier result: the same render, the same
    // pack, the same sealed folder.
    const tarq::SamplePack pack = foundry.createPack(project + " Samples", "The Artist", project, "", "");
    std::set<std::string> decided;
    for (const tarq::FoundryCandidate& candidate : best) {
        if (candidate.rightsState != tarq::RightsState::OwnedOriginal && decided.insert(candidate.assetId).second) {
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

// A positive whole number written in plain decimal digits, the whole text,
// read locale-free.
template <typename Number>
std::optional<Number> positive(std::string_view text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// A usage error: what is wrong, for the line above the usage text (empty
// when the usage text says it all).
struct UsageError {
    std::string what;
};

// Takes the options before the four arguments into limits; throws UsageError.
void readOptions(std::vector<std::string_view>& arguments, RoadLimits& limits) {
    constexpr auto maximumSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    constexpr std::string_view names[] = {"--max-import-files", "--max-analysis-files", "--max-analysis-bytes",
                                          "--max-analysis-seconds", "--max-seconds-per-file"};
    const auto known = [&](std::string_view name) {
        for (const std::string_view option : names) {
            if (name == option) return true;
        }
        return false;
    };
    while (arguments.size() > 4 && arguments.front().starts_with("--")) {
        const std::string_view name = arguments[0];
        if (!known(name)) throw UsageError{"unknown option " + std::string(name)};
        const std::optional<std::uint64_t> value = positive<std::uint64_t>(arguments[1]);
        if (!value) {
            throw UsageError{std::string(name) + " takes a positive whole number, not \"" + std::string(arguments[1]) +
                             "\""};
        }
        if (name == "--max-import-files") {
            limits.importFiles = *value;
        } else if (name == "--max-analysis-files") {
            limits.analysis.maximumFiles = *value;
        } else if (name == "--max-analysis-bytes") {
            limits.analysis.maximumBytes = *value;
        } else if (name == "--max-analysis-seconds") {
            if (*value > maximumSeconds) {
                throw UsageError{std::string(name) + " is at most " + std::to_string(maximumSeconds)};
            }
            limits.analysis.maximumDurationMs = static_cast<std::int64_t>(*value) * 1000;
        } else {
            limits.analysis.maximumAnalysisSeconds = static_cast<double>(*value);
        }
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (!arguments.empty() && arguments.front().starts_with("--") && !known(arguments.front())) {
        throw UsageError{"unknown option " + std::string(arguments.front())};
    }
    if (arguments.size() != 4 || arguments.front().starts_with("--")) throw UsageError{};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    RoadLimits limits;
    std::int64_t scanId = 0;
    try {
        readOptions(arguments, limits);
        const std::optional<std::int64_t> scan = positive<std::int64_t>(arguments[1]);
        if (!scan) throw UsageError{"SCAN_ID is a positive whole number, not \"" + std::string(arguments[1]) + "\""};
        scanId = *scan;
    } catch (const UsageError& error) {
        if (!error.what.empty()) std::cerr << "foundry_road: " << error.what << "\n";
        std::cerr << usage;
        return 2;
    }
    try {
        return walk(std::string(arguments[0]), scanId, fs::absolute(arguments[2]), fs::absolute(arguments[3]), limits);
    } catch (const std::exception& error) {
        std::cerr << "foundry_road: " << error.what() << "\n";
        return 1;
    }
}
