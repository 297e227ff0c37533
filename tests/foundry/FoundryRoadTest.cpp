// The whole foundry road on one small archive: the built tool scans, groups
// and hashes it; the foundry imports the project, analyses it, and a
// reviewer approves, corrects, renders, packs, exports and reviews. The
// archive tree is the same at the end as at the start.

#include "ArchiveFixture.h"
#include "AudioFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {
namespace {

// Every entry of a tree with its size, mode, modification time and digest.
std::string listing(const fs::path& root) {
    // Both lists are sorted because find promises no order, and paths are relative to the root.
    // The digests catch a file rewritten with the same size and time; the modification times catch
    // one rewritten with the same bytes.
    return commandOutput("cd " + quoted(root.string()) +
                         " && find . -printf '%p %s %m %T@\\n' | sort && "
                         "find . -type f -exec sha256sum {} + | sort");
}

// Each stage uses ids or files from the one before: the scan id leads to the import, candidates to
// renders, renders to the pack, and the exported template to the review. The steps cannot be
// reordered.
TEST(FoundryRoad, FromArchiveScanToImportedReview) {
    CanonicalDir dir;
    const fs::path archive = dir / "Archive";
    const fs::path project = archive / "Night Drive";
    writeLiveSet(project / "Night Drive.als", "120");
    // Different lengths give the two files different content, so they count as two assets in the
    // analysis below.
    writeWav(project / "Samples" / "Recorded" / "groove.wav", drumGroove(8.0, 120.0));
    writeWav(project / "Samples" / "Recorded" / "groove two.wav", drumGroove(6.0, 120.0));
    // Taken before the tool first runs, so the comparison at the end covers the scan as well as
    // the foundry. The catalogue, store and output all lie beside the archive, not in it.
    const std::string before = listing(archive);

    // The archive steps, through the built tool.
    const std::string catalogue = (dir / "db" / "catalogue.sqlite").string();
    const std::string preflight = runOk({catalogue, "preflight", archive.string()});
    // The id follows "scan_id=", which is 8 characters long, and stoll stops at the first
    // character that is not a digit.
    const std::int64_t scanId = std::stoll(preflight.substr(preflight.find("scan_id=") + 8));
    runOk({catalogue, "enrich", std::to_string(scanId)});
    runOk({catalogue, "hash", std::to_string(scanId), "--all-audio"});

    // The foundry: roots, import, analysis.
    const fs::path out = dir / "Derived";
    fs::create_directories(out / "Packs");
    tarq::SampleFoundry foundry((dir / "foundry.sqlite").string());
    ASSERT_TRUE(foundry.valid()) << foundry.lastError();
    foundry.registerSourceRoot("Archive", archive.string(), tarq::observedVolumeUuid(archive.string()),
                               tarq::SourceRootRole::ArchiveCorpus, true, "archive", {});
    foundry.registerSourceRoot("Derived", out.string(), tarq::observedVolumeUuid(out.string()),
                               tarq::SourceRootRole::DerivedOutput, false, "", {});
    const tarq::ArchiveImportSummary imported = foundry.importArchiveProject(catalogue, scanId, project.string(), 10);
    ASSERT_EQ(imported.error, "");
    tarq::AnalysisLimits limits;
    limits.maximumFiles = 10;
    // The cast comes before the shift because 1 << 32 does not fit an int. With 4 GiB and one hour
    // allowed, two files of a few seconds stay far below the limits.
    limits.maximumBytes = std::uint64_t{1} << 32;
    limits.maximumDurationMs = 3600000;
    limits.maximumAnalysisSeconds = 60.0;
    const tarq::AnalysisRunSummary analysed = foundry.runAnalysis(limits);
    ASSERT_EQ(analysed.analyzed, 2u) << analysed.error;

    // Two candidates approved with an Owned Original decision, one recipe
    // corrected, both rendered durably, curated into a pack and approved.
    std::vector<tarq::FoundryCandidate> chosen; // the two best candidates
    // Takes the first two in the order candidates() returns them, so "best" rests on that order.
    for (const tarq::FoundryCandidate& c : foundry.candidates("", std::nullopt, 1000, 0)) {
        if (chosen.size() < 2) chosen.push_back(c);
    }
    ASSERT_EQ(chosen.size(), 2u) << foundry.lastError();
    std::vector<tarq::PackCurationDecision> decisions;
    const std::string packId =
        foundry.createPack("Night Drive Loops", "Artist", "Night Drive", "Night Drive.als", "Drums").id;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::string& id = chosen[i].id;
        ASSERT_TRUE(foundry.setCandidateRights(id, tarq::RightsState::OwnedOriginal, 0.95, "recorded in my studio"))
            << foundry.lastError();
        ASSERT_TRUE(foundry.setCandidateState(id, tarq::CandidateState::Approved)) << foundry.lastError();
        tarq::EditRecipe recipe = foundry.recipeForCandidate(id);
        // Only the first recipe is changed; -3 dB scales the amplitude by about 0.71. It must be
        // saved before the render, or the render would not match the recipe and would count as
        // stale later.
        if (i == 0) recipe.gainDb = -3.0;
        foundry.saveRecipe(id, recipe);
        const tarq::RenderedAsset render = foundry.renderCandidate(id, "", true, false);
        ASSERT_TRUE(foundry.addCandidateToPack(packId, id, render.id)) << foundry.lastError();
        // Gives 0.9 to the first candidate and 0.8 to the second.
        decisions.push_back({id, true, 0.9 - 0.1 * static_cast<double>(i), "tight groove"});
    }
    ASSERT_TRUE(foundry.setPackCurationDecisions(packId, decisions)) << foundry.lastError();
    ASSERT_TRUE(foundry.setPackState(packId, tarq::PackState::Approved)) << foundry.lastError();

    // The shareable export, checked by sha256sum.
    const tarq::PackExportSummary exported =
        foundry.exportPack(packId, (out / "Packs").string(), tarq::observedVolumeUuid(out.string()), false);
    ASSERT_TRUE(exported.sealed && exported.shareable);
    // The sums file lists relative paths, so the check runs from inside the export. sha256sum
    // exits with a non-zero status if a listed file is missing or differs.
    EXPECT_EQ(
        runShell("cd " + quoted(exported.exportPath) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt").status,
        0);

    // The reviewer keeps one and rejects the other.
    const fs::path response = dir / "response.tsv";
    // The header and the other columns are copied unchanged, and four fields replace four, so the
    // row width stays the same. "Keep" and "reject" differ in case on purpose of the check below:
    // both must be counted.
    python(R"(
import sys
rows = open(sys.argv[1]).read().splitlines()
out = [rows[0]]
for i, row in enumerate(rows[1:]):
    fields = row.split('\t')
    fields[2:6] = ['Keep', '5', '4', 'use it'] if i == 0 else ['reject', '2', '3', 'too busy']
    out.append('\t'.join(fields))
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)",
           {(fs::path(exported.exportPath) / "Documentation" / "REVIEW_TEMPLATE.tsv").string(), response.string()});
    const tarq::PackReviewImportSummary review = foundry.importPackReviewResponse(packId, response.string());
    EXPECT_EQ(review.importedRows, 2u);
    EXPECT_EQ(review.keptRows, 1u);
    EXPECT_EQ(review.rejectedRows, 1u);

    const tarq::PackReviewProgress progress = foundry.packReviewProgress(packId, "");
    EXPECT_EQ(progress.totalItems, 2u);
    EXPECT_EQ(progress.reviewedItems, 2u);
    EXPECT_EQ(progress.keptItems, 1u);
    EXPECT_EQ(progress.staleRenders, 0u);
    // Empty because both items are reviewed and none is left to offer.
    EXPECT_EQ(progress.nextCandidateId, "");
    const tarq::ReviewCalibrationReport calibration = foundry.reviewCalibration();
    EXPECT_EQ(calibration.calibratedCandidates, 2u);
    EXPECT_EQ(calibration.overall.kept, 1u);
    // Counts are kept per candidate type: two candidates of one type give 2, and two of different
    // types give 1 each.
    EXPECT_EQ(calibration.byType[static_cast<std::size_t>(chosen[0].candidateType)].reviewed,
              chosen[0].candidateType == chosen[1].candidateType ? 2u : 1u);
    // The scores written above average to this: (5 + 2) / 2 = 3.5, and likewise (4 + 3) / 2.
    EXPECT_DOUBLE_EQ(calibration.overall.meanUsefulness, 3.5);
    EXPECT_EQ(calibration.overall.projects, 1u);

    EXPECT_EQ(listing(archive), before);
}

} // namespace
} // namespace tarq::test
