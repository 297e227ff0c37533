// From a tree on disk to candidates in review: the built tool's preflight,
// enrich and hash over a project with a Live Set at 120 BPM, the foundry's
// project import, then the analysis run.
#include "ArchiveFixture.h"
#include "AudioFixtures.h"

#include <gtest/gtest.h>

namespace tarq::test {

// Runs the stages in the order they depend on each other: preflight prints the scan id, enrich and
// hash work on that scan, the import reads the resulting catalogue, and the analysis takes up the
// imported files. The project holds three takes with different contents: a groove, a single hit
// and a second of silence. The first two must end in candidate review and the silent one must be
// rejected on quality, which is read from the run summary, the stored rows and the progress
// counts.
TEST(AnalysisEndToEnd, ImportedProjectEndsWithCandidatesInReview) {
    CanonicalDir dir;
    const fs::path archive = dir / "Archive";
    const fs::path project = archive / "Night Drive";
    writeLiveSet(project / "Night Drive.als", "120");
    writeWav(project / "Audio Files" / "groove drums.wav", drumGroove(6.0, 120.0));
    Signal hit = silence(1.0);
    // The hit starts at frame 4410, 0.1 s in at 44.1 kHz, and runs for 0.6 s, so it is over before
    // the one-second file ends.
    addHit(hit, 4410, 0.9, 180.0, 0.06, 0.6);
    writeWav(project / "Audio Files" / "kick hit.wav", hit);
    writeWav(project / "Audio Files" / "quiet take.wav", silence(1.0));

    const std::string db = (dir / "db" / "catalogue.sqlite").string();
    const std::string preflight = runOk({db, "preflight", archive.string()});
    const std::int64_t scanId = std::stoll(preflight.substr(preflight.find("scan_id=") + 8));
    runOk({db, "enrich", std::to_string(scanId)});
    runOk({db, "hash", std::to_string(scanId), "--all-audio"});

    Foundry foundry(archive);
    const tarq::ArchiveImportSummary imported = foundry->importArchiveProject(db, scanId, project.string(), 10);
    ASSERT_EQ(imported.error, "");
    ASSERT_EQ(imported.original, 3u);

    tarq::AnalysisLimits limits;
    // The limits lie far above three files of at most six seconds, so none of them should cut the
    // run short.
    limits.maximumFiles = 10;
    limits.maximumBytes = 1u << 30;
    limits.maximumDurationMs = 600000;
    limits.maximumAnalysisSeconds = 600.0;
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(limits);
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.attempted, 3u);
    EXPECT_EQ(summary.analyzed, 2u);
    EXPECT_EQ(summary.rejected, 1u);

    // The session's tempo reached the loops; every candidate waits in Review.
    EXPECT_EQ(foundry.shell("SELECT DISTINCT state FROM foundry_candidates"), "1");
    EXPECT_EQ(foundry.shell("SELECT count(*) FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id "
                            "WHERE a.source_path LIKE '%kick hit.wav' AND c.candidate_type=0"),
              "1");
    EXPECT_NE(foundry.shell("SELECT count(*) FROM foundry_candidates WHERE candidate_type=1 AND bpm=120 AND "
                            "rationale LIKE '%tempo from DAW session metadata%'"),
              "0");
    // Sorting by source path gives groove, kick, quiet, so the third entry is the silent take.
    EXPECT_EQ(foundry.shell("SELECT group_concat(state||':'||checkpoint, ',') FROM (SELECT j.state, j.checkpoint "
                            "FROM foundry_jobs j JOIN foundry_assets a ON a.id=j.asset_id ORDER BY a.source_path)"),
              "6:candidate-review,6:candidate-review,7:quality-rejected");
    const tarq::AnalysisProgress progress = foundry->analysisProgress();
    EXPECT_EQ(progress.projectSessions, 1u);
    EXPECT_EQ(progress.sessionsWithCandidates, 1u);
    EXPECT_EQ(progress.jobsByState[6], 2u);
}

} // namespace tarq::test
