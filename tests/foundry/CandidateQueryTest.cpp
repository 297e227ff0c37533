// Candidate listings, one candidate, project summaries and the review-state
// switch with its job settlement, on rows seeded by SQL and on rows of a real
// analysis run.

#include "CurationTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tarq::test {

namespace {

using tarq::CandidateState;

// Checks the foundry's candidate reads and its state switch, using the sqlite3 shell on the same
// database file as a second opinion on order, filters and counts. Assets are seeded first and
// candidates are then hung on them; listings are reduced to ids and compared with fixed lists or
// with shellIds. In the stored integers 1 is Review, 2 Approved and 3 Rejected. lastError
// describes the latest call, so the tests read it before making another one. The last test works
// on the rows of an analysis run instead of seeded ones.
struct Queries : Curation {
    std::vector<std::string> ids(const std::vector<tarq::FoundryCandidate>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    }
    // The same order the sqlite3 shell gives for the same statement.
    std::vector<std::string> shellIds(const std::string& where) {
        // The sort order is written out here a second time, so a change to the listing's order has
        // to be made in both places. where goes in as raw SQL and may use c for candidates and a
        // for assets.
        const std::string out =
            commandOutput("sqlite3 " + quoted(database.string()) + " " +
                          quoted("SELECT c.id FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id " +
                                 where + " ORDER BY c.score DESC,c.candidate_type,c.start_frame,c.id"));
        std::vector<std::string> lines;
        std::string line;
        for (char ch : out) {
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        if (!line.empty()) lines.push_back(line);
        return lines;
    }
};

TEST_F(Queries, OrderFiltersAndPaging) {
    AssetOptions night;
    night.projectPath = "Night Drive";
    AssetOptions cafe;
    cafe.projectPath = "CAF\xc3\x89";
    // The candidates below name asset-1 and asset-2 directly, so these two calls must stay in this
    // order.
    seedBytes("a.wav", night);
    seedBytes("b.wav", cafe);
    // Ties on score fall back to type, then start frame, then id.
    seedCandidate({"c-loop", "asset-1", 1, 1, 0.5, 100, 200});
    seedCandidate({"c-shot-late", "asset-1", 0, 1, 0.5, 300, 400});
    seedCandidate({"c-shot-early", "asset-1", 0, 2, 0.5, 100, 200});
    seedCandidate({"c-shot-early-b", "asset-1", 0, 3, 0.5, 100, 201});
    seedCandidate({"c-best", "asset-1", 3, 0, 0.9, 0, 10});
    seedCandidate({"c-cafe", "asset-2", 1, 1, 0.7, 0, 10});
    exec("UPDATE foundry_candidates SET id='c-shot-early-a' WHERE id='c-shot-early'");

    // The scores 0.9 and 0.7 come first. Among the four rows at 0.5, type 0 goes before type 1,
    // which puts c-loop last; start frame 100 goes before 300; and the two rows that share type
    // and start are parted by id. Their end frames, 200 and 201, play no part.
    const std::vector<std::string> all{"c-best", "c-cafe", "c-shot-early-a", "c-shot-early-b", "c-shot-late", "c-loop"};
    EXPECT_EQ(ids(foundry->candidates("", std::nullopt, 100, 0)), all);
    EXPECT_EQ(ids(foundry->candidates("", std::nullopt, 100, 0)), shellIds(""));

    // ASCII letters fold; a non-ASCII letter must match exactly.
    EXPECT_EQ(ids(foundry->candidates("night DRIVE", std::nullopt, 100, 0)),
              (std::vector<std::string>{"c-best", "c-shot-early-a", "c-shot-early-b", "c-shot-late", "c-loop"}));
    // The stored name ends in a capital E acute, the bytes C3 89. Here caf folds to CAF and those
    // bytes match as they are; the next call sends C3 A9, the small letter, and finds nothing,
    // which is not an error.
    EXPECT_EQ(ids(foundry->candidates("caf\xc3\x89", std::nullopt, 100, 0)), std::vector<std::string>{"c-cafe"});
    EXPECT_TRUE(foundry->candidates("caf\xc3\xa9", std::nullopt, 100, 0).empty());
    EXPECT_EQ(foundry->lastError(), "");

    // Both filters, and the state filter alone.
    EXPECT_EQ(ids(foundry->candidates("Night Drive", CandidateState::Review, 100, 0)),
              (std::vector<std::string>{"c-shot-late", "c-loop"}));
    EXPECT_EQ(ids(foundry->candidates("", CandidateState::Review, 100, 0)),
              (std::vector<std::string>{"c-cafe", "c-shot-late", "c-loop"}));
    EXPECT_EQ(ids(foundry->candidates("", CandidateState::Review, 100, 0)), shellIds("WHERE c.state=1"));

    // Paging, with the largest unsigned values capped to SQLite's range.
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ids(foundry->candidates("", std::nullopt, 2, 1)), (std::vector<std::string>{"c-cafe", "c-shot-early-a"}));
    EXPECT_EQ(ids(foundry->candidates("", std::nullopt, top, 0)), all);
    // Turned into a signed number without a cap, the top value would be -1, which SQLite takes as
    // an offset of zero, and the call would return all the rows.
    EXPECT_TRUE(foundry->candidates("", std::nullopt, top, top).empty());
    EXPECT_EQ(foundry->lastError(), "");
}

// Earlier builds stored any integer as a state or a rights standing. Such
// rows are listed whole and as they stand: in every page, under every
// filter, each with its own value, which names itself "Unknown".
TEST_F(Queries, StoredValuesOutsideTheEnumerationsAreListedAsTheyStand) {
    AssetOptions night;
    night.projectPath = "Night Drive";
    AssetOptions dawn;
    dawn.projectPath = "Dawn";
    seedBytes("a.wav", night);
    seedBytes("b.wav", night);
    seedBytes("c.wav", dawn);
    // The scores fall from 0.9 to 0.4, which fixes the order c1 to c6 whatever is stored as state
    // or rights.
    seedCandidate({"c1", "asset-1", 1, 1, 0.9});
    seedCandidate({"c2", "asset-1", 1, 1, 0.8, 100});
    seedCandidate({"c3", "asset-2", 1, 1, 0.7});
    seedCandidate({"c4", "asset-2", 1, 2, 0.6, 100});
    seedCandidate({"c5", "asset-3", 1, 1, 0.5});
    seedCandidate({"c6", "asset-3", 1, 1, 0.4, 100});
    // What the earlier build left, written by the sqlite3 shell. 4294967298
    // is 2^32 + 2: its low 32 bits are Approved, which it must not read as.
    shell("sqlite3 " + quoted(database.string()) + " " +
          quoted("UPDATE foundry_candidates SET state=7 WHERE id='c2';"
                 "UPDATE foundry_candidates SET state=4 WHERE id='c3';"
                 "UPDATE foundry_candidates SET state=4294967298 WHERE id='c5';"
                 "UPDATE foundry_assets SET rights_state=9 WHERE id='asset-2';"
                 "UPDATE foundry_assets SET rights_state=255 WHERE id='asset-3';"));

    const std::vector<std::string> all{"c1", "c2", "c3", "c4", "c5", "c6"};
    const auto rows = foundry->candidates("", std::nullopt, 100, 0);
    EXPECT_EQ(foundry->lastError(), "");
    EXPECT_EQ(ids(rows), all);
    EXPECT_EQ(ids(rows), shellIds(""));
    std::vector<std::string> shown;
    for (const auto& row : rows) {
        // Puts number and name side by side, so a value that was changed on reading shows up even
        // where the name alone would still say "Unknown".
        shown.push_back(row.id + ":" + std::to_string(static_cast<std::int32_t>(row.state)) + ":" +
                        tarq::candidateStateName(row.state) + ":" +
                        std::to_string(static_cast<std::int32_t>(row.rightsState)) + ":" +
                        tarq::rightsStateName(row.rightsState));
    }
    // The number stored for c5 does not fit in 32 bits, so it is expected to show as 2147483647,
    // the largest value that does.
    const std::string top = std::to_string(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(shown, (std::vector<std::string>{"c1:1:Review:0:Owned Original", "c2:7:Unknown:0:Owned Original",
                                               "c3:4:Unknown:9:Unknown", "c4:2:Approved:9:Unknown",
                                               "c5:" + top + ":Unknown:255:Unknown", "c6:1:Review:255:Unknown"}));

    // Pages of two, each a part of the whole; a page past the bad rows too.
    std::vector<std::string> paged;
    // The pages are c1 and c2, c3 and c4, c5 and c6, so each one holds at least one value outside
    // the enumerations.
    for (std::uint64_t offset = 0; offset < 6; offset += 2) {
        for (const std::string& id : ids(foundry->candidates("", std::nullopt, 2, offset))) paged.push_back(id);
    }
    EXPECT_EQ(paged, all);

    // A state filter matches the stored integer, with a project or without.
    struct Filter {
        std::string project;
        std::optional<CandidateState> state;
        std::string where;
    };
    // The Approved filter must give c4 alone, as the number stored for c5 is not 2. The entry with
    // night drive in small letters is compared with the shell's exact name, so it covers the case
    // folding too.
    const Filter filters[] = {
        {"", CandidateState::Review, "WHERE c.state=1"},
        {"", CandidateState::Approved, "WHERE c.state=2"},
        {"", static_cast<CandidateState>(7), "WHERE c.state=7"},
        {"", static_cast<CandidateState>(4), "WHERE c.state=4"},
        {"night drive", std::nullopt, "WHERE a.project_name='Night Drive'"},
        {"Night Drive", static_cast<CandidateState>(4), "WHERE a.project_name='Night Drive' AND c.state=4"},
        {"Dawn", CandidateState::Review, "WHERE a.project_name='Dawn' AND c.state=1"},
        {"Dawn", std::nullopt, "WHERE a.project_name='Dawn'"},
    };
    for (const Filter& f : filters) {
        SCOPED_TRACE(f.where);
        const auto listed = ids(foundry->candidates(f.project, f.state, 100, 0));
        EXPECT_EQ(foundry->lastError(), "");
        // Guards the comparison that follows: two empty lists would be equal and prove nothing.
        EXPECT_FALSE(listed.empty());
        EXPECT_EQ(listed, shellIds(f.where));
    }

    // One candidate by id, as listed.
    for (const char* id : {"c2", "c3", "c5"}) {
        const auto one = foundry->candidate(id);
        ASSERT_TRUE(one.has_value()) << id << ": " << foundry->lastError();
        EXPECT_EQ(foundry->lastError(), "");
    }
    EXPECT_EQ(static_cast<std::int32_t>(foundry->candidate("c2")->state), 7);
    EXPECT_EQ(static_cast<std::int32_t>(foundry->candidate("c3")->rightsState), 9);

    // A reviewer may still move such a candidate to a state of the list.
    ASSERT_TRUE(foundry->setCandidateState("c2", CandidateState::Rejected)) << foundry->lastError();
    EXPECT_EQ(sql("SELECT state FROM foundry_candidates WHERE id='c2'"), "3");
}

TEST_F(Queries, OneCandidateCarriesEveryFieldOfItsRowAndAsset) {
    const auto asset = seedBytes("take.wav");
    // The last three numbers are start frame, end frame and bars. The six score and confidence
    // columns checked below all hold different numbers, from 0.1 to 0.95, so two swapped columns
    // would show.
    seedCandidate({"c-1", asset.id, 0, 2, 0.625, 1000, 5000, 2});
    const auto c = foundry->candidate("c-1");
    ASSERT_TRUE(c) << foundry->lastError();
    EXPECT_EQ(c->assetId, asset.id);
    EXPECT_EQ(c->rootId, rootId);
    EXPECT_EQ(c->sourcePath, (audio / "take.wav").string());
    EXPECT_EQ(c->sourceDigest, sha256sum(audio / "take.wav"));
    EXPECT_EQ(c->projectName, "Night Drive");
    EXPECT_EQ(c->sessionContext, "Night Drive.als");
    EXPECT_EQ(c->candidateType, tarq::CandidateType::OneShot);
    EXPECT_EQ(c->state, CandidateState::Approved);
    EXPECT_EQ(c->rightsState, tarq::RightsState::OwnedOriginal);
    EXPECT_EQ(c->provenance, tarq::AudioProvenance::Original);
    EXPECT_EQ(c->startFrame, 1000u);
    EXPECT_EQ(c->endFrame, 5000u);
    EXPECT_EQ(c->contextStartFrame, 1000u);
    EXPECT_EQ(c->bars, 2);
    EXPECT_DOUBLE_EQ(c->score, 0.625);
    EXPECT_DOUBLE_EQ(c->provenanceScore, 0.1);
    EXPECT_DOUBLE_EQ(c->qualityScore, 0.95);
    EXPECT_DOUBLE_EQ(c->typeConfidence, 0.25);
    EXPECT_DOUBLE_EQ(c->usefulnessScore, 0.35);
    EXPECT_DOUBLE_EQ(c->gestureConfidence, 0.45);
    EXPECT_DOUBLE_EQ(c->pitchChangeSemitones, -2.0);
    EXPECT_EQ(c->rationale, "seeded c-1");
    EXPECT_EQ(c->analyzerVersion, 34);
    EXPECT_EQ(foundry->lastError(), "");

    EXPECT_FALSE(foundry->candidate("missing"));
    EXPECT_EQ(foundry->lastError(), "TARQ candidate was not found");
}

TEST_F(Queries, SummariesComeFromSessionRowsOnly) {
    // Two names that differ in case make one project, Quiet has a session but no assets, and the
    // empty name must not be listed at all.
    exec("INSERT INTO foundry_project_sessions(project_path,session_path,project_name,created) VALUES"
         "('/p/1','/p/1/a.als','night drive',1),('/p/2','/p/2/b.als','Night Drive',1),"
         "('/p/3','/p/3/c.als','Quiet',1),('/p/4','/p/4/d.als','',1)");
    AssetOptions upper;
    upper.projectPath = "Night Drive";
    AssetOptions lowerCase;
    lowerCase.projectPath = "night drive";
    // This project has an asset and, in c5, a candidate, but no session row, so it must be missing
    // from the summaries.
    AssetOptions orphan;
    orphan.projectPath = "No Sessions";
    const auto a = seedBytes("a.wav", upper);
    const auto b = seedBytes("b.wav", lowerCase);
    const auto c = seedBytes("c.wav", orphan);
    seedCandidate({"c1", a.id, 1, 1, 0.5, 0, 10});
    seedCandidate({"c2", a.id, 1, 2, 0.5, 10, 20});
    seedCandidate({"c3", b.id, 1, 3, 0.5, 0, 10});
    seedCandidate({"c4", b.id, 1, 0, 0.5, 10, 20});
    seedCandidate({"c5", c.id, 1, 1, 0.5, 0, 10});

    const auto rows = foundry->projectSummaries(10, 0);
    ASSERT_EQ(rows.size(), 2u) << foundry->lastError();
    // Of the two spellings the smaller by bytes is shown, and a capital N sorts before a small
    // one.
    EXPECT_EQ(rows[0].projectName, "Night Drive");
    // Active means any state but Rejected: c1, c2 and c4 count, with states 1, 2 and 0, while c3
    // with state 3 does not. The candidates of a.wav and b.wav add up in the one folded project.
    EXPECT_EQ(rows[0].activeCandidates, 3u);
    EXPECT_EQ(rows[0].reviewCandidates, 1u);
    EXPECT_EQ(rows[0].approvedCandidates, 1u);
    EXPECT_EQ(rows[0].rejectedCandidates, 1u);
    EXPECT_EQ(rows[1].projectName, "Quiet");
    EXPECT_EQ(rows[1].activeCandidates + rows[1].reviewCandidates + rows[1].approvedCandidates +
                  rows[1].rejectedCandidates,
              0u);
    // The same rows as joining every session project to its assets by
    // lower(), run in the sqlite3 shell.
    std::string listed;
    for (const auto& row : rows) {
        listed += row.projectName + "|" + std::to_string(row.activeCandidates) + "|" +
                  std::to_string(row.reviewCandidates) + "|" + std::to_string(row.approvedCandidates) + "|" +
                  std::to_string(row.rejectedCandidates) + "\n";
    }
    // The left joins keep Quiet, whose single row has no candidate state; each CASE then falls to
    // its ELSE and the sums come out as 0.
    EXPECT_EQ(listed,
              commandOutput(
                  "sqlite3 " + quoted(database.string()) + " " +
                  quoted("WITH projects AS (SELECT lower(project_name) AS key,min(project_name) AS name FROM "
                         "foundry_project_sessions WHERE project_name<>'' GROUP BY lower(project_name)) SELECT p.name,"
                         "coalesce(sum(CASE WHEN c.state<>3 THEN 1 ELSE 0 END),0) AS active,"
                         "coalesce(sum(CASE WHEN c.state=1 THEN 1 ELSE 0 END),0),"
                         "coalesce(sum(CASE WHEN c.state=2 THEN 1 ELSE 0 END),0),"
                         "coalesce(sum(CASE WHEN c.state=3 THEN 1 ELSE 0 END),0) FROM projects p LEFT JOIN "
                         "foundry_assets a ON lower(a.project_name)=p.key LEFT JOIN foundry_candidates c ON "
                         "c.asset_id=a.id GROUP BY p.key,p.name ORDER BY active DESC,lower(p.name),p.name")));
    const auto paged = foundry->projectSummaries(std::numeric_limits<std::uint64_t>::max(), 1);
    ASSERT_EQ(paged.size(), 1u);
    EXPECT_EQ(paged[0].projectName, "Quiet");
    EXPECT_TRUE(foundry->projectSummaries(0, 0).empty());
}

TEST_F(Queries, VerdictsSettleTheAssetsJob) {
    AssetOptions inReview; // as the analysis run leaves an asset with candidates
    inReview.state = 6;
    const auto asset = seedBytes("a.wav", inReview);
    const auto other = seedBytes("b.wav", inReview);
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    seedCandidate({"c2", asset.id, 1, 1, 0.5, 10, 20});
    seedCandidate({"c3", other.id, 1, 1, 0.5, 0, 10});
    // Joins the job's state and checkpoint so that each step below checks both at once:
    // 6|candidate-review while candidates wait, 7|complete once they are settled.
    auto jobOf = [&](const std::string& id) {
        return sql("SELECT state||'|'||checkpoint FROM foundry_jobs WHERE asset_id='" + id + "'");
    };
    const std::string untouched = jobOf(asset.id);

    EXPECT_TRUE(foundry->setCandidateState("c1", CandidateState::Review));
    EXPECT_EQ(jobOf(asset.id), untouched);
    // c2 is still in Review, so this one verdict is not enough to settle the job.
    EXPECT_TRUE(foundry->setCandidateState("c1", CandidateState::Rejected));
    EXPECT_EQ(jobOf(asset.id), "6|candidate-review");
    // After this no candidate of the asset is left in Review, which completes the job.
    EXPECT_TRUE(foundry->setCandidateState("c2", CandidateState::Approved));
    EXPECT_EQ(jobOf(asset.id), "7|complete");
    EXPECT_EQ(sql("SELECT state FROM foundry_candidates WHERE id='c2'"), "2");
    // Moving a candidate back to Review does not reopen the job by itself. The next verdict does:
    // when c1 is approved, c2 is found in Review and the job returns from 7 to 6. A change to the
    // settlement has to keep both halves.
    EXPECT_TRUE(foundry->setCandidateState("c2", CandidateState::Review));
    EXPECT_EQ(jobOf(asset.id), "7|complete");
    EXPECT_TRUE(foundry->setCandidateState("c1", CandidateState::Approved));
    EXPECT_EQ(jobOf(asset.id), "6|candidate-review");
    EXPECT_EQ(jobOf(other.id), untouched);
    EXPECT_EQ(foundry->lastError(), "");

    EXPECT_FALSE(foundry->setCandidateState("missing", CandidateState::Approved));
    EXPECT_EQ(foundry->lastError(), "TARQ candidate was not found");
    EXPECT_EQ(jobOf(other.id), untouched);
}

TEST_F(Queries, FailuresAreKeptQuietly) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    // Another connection holding the write lock past the wait: the update
    // fails with SQLite's message.
    tarq::platform::Database other(database.string(), SQLITE_OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and leave the foundry free to update.
    other.exec("BEGIN IMMEDIATE");
    {
        // waits replaces the pauses between attempts until the block ends. Its count shows that
        // the update kept trying up to the bound before it gave up, and did not fail at the first
        // refusal.
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_FALSE(foundry->setCandidateState("c1", CandidateState::Approved));
        EXPECT_EQ(waits.pauses, InstantLockWaits::bound);
    }
    EXPECT_EQ(foundry->lastError(), "database is locked");
    other.exec("ROLLBACK");
    // A listing still reads, and its success clears the error.
    EXPECT_EQ(foundry->candidates("", std::nullopt, 10, 0).size(), 1u);
    EXPECT_EQ(foundry->lastError(), "");

    // No directory can be made under /proc, so opening this path fails even for root.
    tarq::SampleFoundry broken("/proc/none/foundry.sqlite");
    ASSERT_FALSE(broken.valid());
    // On a handle that did not open, the four calls return their empty results and keep the
    // message of the failed open, so the cause is not overwritten.
    const std::string before = broken.lastError();
    EXPECT_TRUE(broken.candidates("", std::nullopt, 10, 0).empty());
    EXPECT_FALSE(broken.candidate("c1"));
    EXPECT_FALSE(broken.setCandidateState("c1", CandidateState::Approved));
    EXPECT_TRUE(broken.projectSummaries(10, 0).empty());
    EXPECT_EQ(broken.lastError(), before);
}

// A read of one candidate that fails inside SQLite keeps SQLite's message;
// it is not reported as a candidate that does not exist.
TEST_F(Queries, AFailedReadOfOneCandidateKeepsSqlitesMessage) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    {
        // The text picks out the statement to interrupt, so it has to match the WHERE clause that
        // candidate() uses. reading is opened while the interruption is in force; the fixture's
        // own foundry is asked after the block, where the same id is found.
        InterruptedStatements interrupted("WHERE c.id=?1");
        tarq::SampleFoundry reading(database.string());
        ASSERT_TRUE(reading.valid()) << reading.lastError();
        EXPECT_FALSE(reading.candidate("c1"));
        EXPECT_EQ(reading.lastError(), "interrupted");
    }
    ASSERT_TRUE(foundry->candidate("c1"));
    EXPECT_FALSE(foundry->candidate("c2"));
    EXPECT_EQ(foundry->lastError(), "TARQ candidate was not found");
}

// Rows made by a real analysis run list like seeded ones, and reviewing them
// settles the jobs the run left in CandidateReview.
TEST_F(Queries, RowsOfARealAnalysisRun) {
    // Eight seconds at 120 BPM are 16 beats, or four bars of four hits.
    const auto groove = seedWav("Groove.wav", drumGroove(8.0, 120.0));
    const auto summary = foundry->runAnalysis(generous());
    ASSERT_EQ(summary.error, "");
    // The odd capitals match the project name the seeded file gets by default. The limit of 1000
    // has to exceed the row count, because the shell's list has no limit.
    const auto rows = foundry->candidates("NIGHT drive", std::nullopt, 1000, 0);
    ASSERT_FALSE(rows.empty()) << foundry->lastError();
    EXPECT_EQ(ids(rows), shellIds(""));
    for (const auto& row : rows) {
        EXPECT_EQ(row.assetId, groove.id);
        EXPECT_EQ(row.state, CandidateState::Review);
        EXPECT_LT(row.startFrame, row.endFrame);
        EXPECT_EQ(row.analyzerVersion, 34);
    }
    EXPECT_EQ(sql("SELECT state||'|'||checkpoint FROM foundry_jobs WHERE asset_id='" + groove.id + "'"),
              "6|candidate-review");
    // The first row is approved and the others are rejected, one at a time. While i + 1 is below
    // the row count some candidate is still in Review, so the job stays at 6|candidate-review;
    // with three rows it would turn to 7|complete at i = 2.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(
            foundry->setCandidateState(rows[i].id, i == 0 ? CandidateState::Approved : CandidateState::Rejected));
        const std::string expected = i + 1 == rows.size() ? "7|complete" : "6|candidate-review";
        EXPECT_EQ(sql("SELECT state||'|'||checkpoint FROM foundry_jobs WHERE asset_id='" + groove.id + "'"), expected);
    }
    const auto approved = foundry->candidates("", CandidateState::Approved, 10, 0);
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0].id, rows[0].id);
}

} // namespace

} // namespace tarq::test
