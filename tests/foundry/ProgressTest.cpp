// Analysis progress against counts taken by the sqlite3 shell.
#include "RunTestSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

// Expected counts come from a separate sqlite3 process reading the same database file, so a wrong
// query in the store cannot agree with itself.
struct Progress : AnalysisStore {
    std::uint64_t shellCount(const std::string& sql) const {
        // std::stoull throws when the shell prints no number, as for a sum over no rows, so such a
        // query fails the test instead of counting as 0.
        return std::stoull(commandOutput("sqlite3 " + quoted(database.string()) + " " + quoted(sql)));
    }
};

} // namespace

TEST_F(Progress, EmptyStoreIsAllZeroAndClearsTheLastError) {
    // The missing folder makes the registration throw and leaves a message behind. Without that
    // message the last check, that a successful call clears it, would prove nothing.
    EXPECT_THROW(
        foundry->registerSourceRoot("Gone", (dir / "missing").string(), "", tarq::SourceRootRole::Review, true, "", {}),
        std::runtime_error);
    ASSERT_NE(foundry->lastError(), "");
    // The row has 99 bytes and no matching job. Counters read from the asset table alone would
    // give one asset and 99 bytes.
    exec("INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
         "project_path,project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,"
         "rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('lonely','" +
         rootId + "','/a.wav','',99,1,1,1,'/p','p','',0,0,1,'',0,1,'',0,1,1)");
    const tarq::AnalysisProgress progress = foundry->analysisProgress();
    for (std::uint64_t count : progress.jobsByState) EXPECT_EQ(count, 0u);
    EXPECT_EQ(progress.assets, 0u); // an asset without a job counts nowhere
    EXPECT_EQ(progress.totalBytes, 0u);
    EXPECT_EQ(progress.completedBytes, 0u);
    EXPECT_EQ(progress.projectSessions, 0u);
    EXPECT_EQ(progress.sessionsWithCandidates, 0u);
    EXPECT_EQ(progress.candidates, 0u);
    EXPECT_EQ(foundry->lastError(), "");
}

TEST_F(Progress, CountersEqualTheShellsCounts) {
    seedWav("groove drums.wav", drumGroove(6.0, 120.0));
    AssetOptions other;
    other.projectPath = "Other Song";
    seedWav("quiet take.wav", silence(1.0), other);
    ASSERT_EQ(foundry->runAnalysis(generous()).error, "");
    // Seeded after the run, which would take up a job whose run is gone.
    AssetOptions interrupted;
    interrupted.state = 5;
    const SeededAsset stuck = seedWav("stuck take.wav", silence(1.0), interrupted);
    // Two sessions belong to the groove's project and one to the silent song. The groove's
    // candidates therefore count for both of its sessions, which gives 2 of 3 below.
    exec("INSERT INTO foundry_project_sessions VALUES('" + (root / "Night Drive").string() +
         "','a.als','Night Drive',1),('" + (root / "Night Drive").string() + "','b.als','Night Drive',1),('" +
         (root / "Other Song").string() + "','c.als','Other Song',1);");

    const tarq::AnalysisProgress progress = foundry->analysisProgress();
    EXPECT_EQ(foundry->lastError(), "");
    for (int s = 0; s < 10; ++s)
        EXPECT_EQ(progress.jobsByState[s],
                  shellCount("SELECT count(*) FROM foundry_jobs WHERE state=" + std::to_string(s)))
            << s;
    EXPECT_EQ(progress.jobsByState[5], 1u); // left Analyzing: counted, never completed
    EXPECT_EQ(progress.assets, 3u);
    EXPECT_EQ(progress.totalBytes, shellCount("SELECT sum(size_bytes) FROM foundry_assets"));
    // The silent take produced no candidates but its job ended, so its bytes count as completed;
    // just the stuck asset is left out.
    EXPECT_EQ(progress.completedBytes,
              shellCount("SELECT sum(size_bytes) FROM foundry_assets WHERE id<>'" + stuck.id + "'"));
    EXPECT_EQ(progress.candidates, shellCount("SELECT count(*) FROM foundry_candidates"));
    EXPECT_GT(progress.candidates, 0u);
    EXPECT_EQ(progress.projectSessions, 3u);
    EXPECT_EQ(progress.sessionsWithCandidates, 2u); // the silent song's session has none
}

TEST_F(Progress, FailureKeepsTheMessageAndThePartialResult) {
    seedWav("quiet take.wav", silence(1.0));
    // Without this table the session count fails, while jobs and assets can still be counted. The
    // result keeps those, and the message is SQLite's own.
    exec("DROP TABLE foundry_project_sessions");
    const tarq::AnalysisProgress progress = foundry->analysisProgress();
    // The job was seeded but never run, so it still has the state that seeding gives it.
    EXPECT_EQ(progress.jobsByState[4], 1u);
    EXPECT_EQ(progress.assets, 1u);
    EXPECT_EQ(progress.projectSessions, 0u);
    EXPECT_EQ(foundry->lastError(), "no such table: foundry_project_sessions");
}

} // namespace tarq::test
