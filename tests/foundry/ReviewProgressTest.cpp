/*
 * Checks packReviewProgress and reviewCalibration against two Python programs that work out the
 * same figures from the tables. The describe() overloads print the C++ results in the exact layout
 * of the scripts, so a comparison is one of whole strings. Reviews come from one real import and
 * otherwise from review(), which writes them raw and so can set times, ties and impossible
 * decisions. Where a candidate has several reviews the newest counts, by creation time and then by
 * row id. Hard-coded figures stand beside the comparisons, so that a mistake shared by both sides
 * would still show.
 */
#include "ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarq::test {
namespace {

// Progress of a pack recomputed straight from the rows: argv[1] database,
// argv[2] pack, argv[3] current candidate (may be empty).
constexpr const char* progressOracle = R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1]); pack, current = sys.argv[2], sys.argv[3]
items = db.execute('''SELECT i.candidate_id, ra.recipe_digest = e.recipe_digest AND ra.source_digest = a.source_digest
  FROM foundry_pack_items i JOIN foundry_candidates c ON c.id = i.candidate_id JOIN foundry_assets a ON a.id = c.asset_id
  JOIN foundry_edit_recipes e ON e.candidate_id = c.id JOIN foundry_rendered_assets ra ON ra.id = i.rendered_asset_id
  WHERE i.pack_id = ? ORDER BY i.position, i.id''', (pack,)).fetchall()
reviews = {}
for cid, decision, u, q, note, digest, created, rowid in db.execute('''SELECT candidate_id, decision, usefulness, quality,
    note, response_digest, created, rowid FROM foundry_pack_reviews WHERE pack_id = ?''', (pack,)):
    if cid not in reviews or (created, rowid) > (reviews[cid][5], reviews[cid][6]):
        reviews[cid] = (decision, u, q, note, digest, created, rowid)
ids = [cid for cid, _ in items]
reviewed = [cid in reviews for cid in ids]
kept = sum(1 for cid in ids if cid in reviews and reviews[cid][0] == 1)
nxt = ''
if ids and sum(reviewed) < len(ids):
    start = (ids.index(current) + 1) % len(ids) if current else 0
    for k in range(len(ids)):
        if not reviewed[(start + k) % len(ids)]:
            nxt = ids[(start + k) % len(ids)]; break
fresh = dict(items).get(current, 0)
ev = reviews.get(current)
evidence = '%d %d %d %d %s %s %d' % (1, ev[0], ev[1], ev[2], ev[3], ev[4], ev[5]) if ev else '0 0 0 0   0'
print(len(ids), sum(reviewed), kept, sum(reviewed) - kept, sum(1 for _, f in items if not f), nxt, fresh, evidence)
)";

// Calibration recomputed from the rows, one line per slice.
constexpr const char* calibrationOracle = R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute('''SELECT r.candidate_id, r.decision, r.usefulness, r.quality, r.created, r.rowid, c.candidate_type,
  c.score, c.confidence, a.project_name FROM foundry_pack_reviews r JOIN foundry_candidates c ON c.id = r.candidate_id
  JOIN foundry_assets a ON a.id = c.asset_id''').fetchall()
newest = {}
for row in rows:
    if row[0] not in newest or (row[4], row[5]) > (newest[row[0]][4], newest[row[0]][5]):
        newest[row[0]] = row
types = ['One-Shot', 'Loop', 'Stem', 'Complete Recording']
bands = ['0.00-0.59', '0.60-0.69', '0.70-0.79', '0.80-0.89', '0.90-1.00']
def band(s):
    return 0 if s < 0.6 else 1 if s < 0.7 else 2 if s < 0.8 else 3 if s < 0.9 else 4
def line(label, group):
    n = len(group); k = sum(1 for g in group if g[1] == 1); p = len(set(g[9] for g in group))
    mean = lambda i: sum(g[i] for g in group) / n if n else 0.0
    print('%s|%d|%d|%d|%d|%.9f|%.9f|%.9f|%.9f|%.9f|%d' % (label, n, k, n - k, p, k / n if n else 0.0, mean(2), mean(3),
          mean(7), mean(8), int(n >= 20 and p >= 3)))
print(len(rows), len(newest), len(rows) - len(newest), max([r[4] for r in newest.values()] or [0]))
chosen = list(newest.values())
line('All reviewed candidates', chosen)
for i, t in enumerate(types): line(t, [g for g in chosen if g[6] == i])
for i, b in enumerate(bands): line(b, [g for g in chosen if band(g[7]) == i])
)";

// Field order, single blanks and the closing newline must stay as progressOracle prints them.
// Empty texts keep their separators: without evidence the tail reads "0 0 0 0", three blanks, "0",
// because note and digest are both empty between the quality and the time.
std::string describe(const tarq::PackReviewProgress& p) {
    const tarq::PackReviewEvidence& e = p.evidence;
    return std::to_string(p.totalItems) + " " + std::to_string(p.reviewedItems) + " " + std::to_string(p.keptItems) +
           " " + std::to_string(p.rejectedItems) + " " + std::to_string(p.staleRenders) + " " + p.nextCandidateId +
           " " + std::to_string(p.currentRenderUpToDate) + " " + std::to_string(e.present) + " " +
           std::to_string(e.keep) + " " + std::to_string(e.usefulness) + " " + std::to_string(e.quality) + " " +
           e.note + " " + e.responseDigest + " " + std::to_string(e.created) + "\n";
}

// Prints the totals, then the overall slice, the types and the score bands, in the order
// calibrationOracle uses. A change to one of the two layouts needs the same change in the other.
std::string describe(const tarq::ReviewCalibrationReport& r) {
    auto line = [](const tarq::ReviewCalibrationSlice& s) {
        char numbers[256];
        // Nine decimals are enough to tell real differences apart, while tiny rounding differences
        // from adding the rows in another order normally disappear. The label is joined outside
        // the buffer, so its length does not matter.
        std::snprintf(numbers, sizeof numbers, "|%llu|%llu|%llu|%llu|%.9f|%.9f|%.9f|%.9f|%.9f|%d\n",
                      static_cast<unsigned long long>(s.reviewed), static_cast<unsigned long long>(s.kept),
                      static_cast<unsigned long long>(s.rejected), static_cast<unsigned long long>(s.projects),
                      s.keepRate, s.meanUsefulness, s.meanQuality, s.meanScore, s.meanConfidence, s.sufficient ? 1 : 0);
        return s.label + numbers;
    };
    std::string out = std::to_string(r.reviewRows) + " " + std::to_string(r.calibratedCandidates) + " " +
                      std::to_string(r.supersededReviews) + " " + std::to_string(r.latestReviewAt) + "\n";
    out += line(r.overall);
    for (const auto& s : r.byType) out += line(s);
    for (const auto& s : r.byScoreBand) out += line(s);
    return out;
}

// Four items are exported, enough for a kept, a rejected, an unreviewed and a re-reviewed one side
// by side.
struct ReviewProgress : ReviewPack {
    void SetUp() override {
        ReviewPack::SetUp();
        exportPackOf(4);
    }
    // Writes a review straight into the table, past the importer's checks, and leaves the
    // candidate's state alone. The row's id is pack, candidate and digest joined together, so two
    // reviews of one candidate in one pack need different digests. Texts are placed in the SQL as
    // they are and must hold no single quote.
    void review(const std::string& pack, const std::string& candidate, int decision, int u, int q, std::int64_t created,
                const std::string& digest, const std::string& note = "") const {
        exec("INSERT INTO foundry_pack_reviews(id,pack_id,candidate_id,response_digest,decision,usefulness,quality,"
             "note,response_path,created) VALUES('" +
             pack + candidate + digest + "','" + pack + "','" + candidate + "','" + digest + "'," +
             std::to_string(decision) + "," + std::to_string(u) + "," + std::to_string(q) + ",'" + note +
             "','seeded.tsv'," + std::to_string(created) + ")");
    }
    // The expected line for one current candidate; an empty one means that the search starts at
    // the first item.
    std::string progressOf(const std::string& current) const {
        return python(progressOracle, {database.string(), packId, current});
    }
};

TEST_F(ReviewProgress, MatchesARecomputationFromTheRows) {
    const std::string& a = candidateIds[0];
    const std::string& b = candidateIds[1];
    const std::string& c = candidateIds[2];
    const std::string& d = candidateIds[3];
    // Nothing reviewed yet: the first item is next.
    EXPECT_EQ(foundry->packReviewProgress(packId, "").nextCandidateId, a);

    // A kept through a real response, B rejected, C left out; D kept, then
    // rejected in the same second by a later row; C's recipe changes after
    // the export, so its render is stale.
    const fs::path response = dir / "response.tsv";
    const std::string sheet = readFile(documentation() / "REVIEW_TEMPLATE.tsv");
    std::string filled = sheet.substr(0, sheet.find('\n') + 1);
    // Copies the header and answers only the rows of A and B. An open row ends in four tabs, one
    // before each empty field. Dropping three of them turns "id\tpath\t\t\t\t" into "id\tpath\t",
    // to which the four values are added. The loop relies on a newline after the last row as well,
    // because it steps on from the newline it found.
    for (std::size_t at = filled.size(); at < sheet.size();) {
        const std::size_t end = sheet.find('\n', at);
        std::string row = sheet.substr(at, end - at);
        at = end + 1;
        const std::string id = row.substr(0, row.find('\t'));
        if (id == a) filled += row.substr(0, row.size() - 3) + "keep\t5\t4\tsolid\n";
        if (id == b) filled += row.substr(0, row.size() - 3) + "reject\t2\t3\t\n";
    }
    writeFile(response, filled);
    foundry->importPackReviewResponse(packId, response.string());
    // Both reviews of D carry the time 500, so only the row id decides. The order of these two
    // calls therefore matters: swapped, D would count as kept.
    review(packId, d, 1, 4, 4, 500, "first");
    review(packId, d, 0, 1, 2, 500, "second", "changed mind");
    // A render is up to date only while its stored recipe and source digests equal the current
    // ones. Moving the end frame changes the recipe's digest, and C's exported render falls behind
    // without being touched.
    tarq::EditRecipe changed = foundry->recipeForCandidate(c);
    changed.endFrame -= 4410;
    foundry->saveRecipe(c, changed);

    // Runs once without a current candidate and once from each item, so the search for the next
    // one starts at each position, including the wrap from the last item to the first.
    for (const std::string& current : {std::string(), a, b, c, d}) {
        EXPECT_EQ(describe(foundry->packReviewProgress(packId, current)), progressOf(current)) << current;
    }
    // A is kept, B and D are rejected, which gives 1 and 2; C alone is stale. D is at index 3, so
    // the search starts at (3 + 1) % 4 = 0, passes the reviewed A and B and stops at C.
    const tarq::PackReviewProgress atD = foundry->packReviewProgress(packId, d);
    EXPECT_EQ(atD.keptItems, 1u);
    EXPECT_EQ(atD.rejectedItems, 2u);
    EXPECT_EQ(atD.staleRenders, 1u);
    EXPECT_EQ(atD.nextCandidateId, c);
    EXPECT_EQ(atD.evidence.note, "changed mind");
    // C is the one unreviewed item: from C itself the search comes back to it.
    EXPECT_EQ(foundry->packReviewProgress(packId, c).nextCandidateId, c);
    EXPECT_FALSE(foundry->packReviewProgress(packId, c).currentRenderUpToDate);

    // Every item reviewed: nothing is next.
    review(packId, c, 1, 3, 3, 600, "third");
    // With nothing left open the search must end with an empty id after one round, and not return
    // the current item or loop.
    EXPECT_EQ(foundry->packReviewProgress(packId, a).nextCandidateId, "");
    EXPECT_EQ(describe(foundry->packReviewProgress(packId, b)), progressOf(b));
}

TEST_F(ReviewProgress, RefusalsAndTheLastError) {
    const std::string empty = foundry->createPack("Empty Pack", "Artist", "Night Drive", "", "").id;
    // An empty pack is a valid target as long as no current candidate is given: the counts are
    // zero and nothing is next. Naming a candidate that is not in it is an error, shown just
    // below.
    const tarq::PackReviewProgress none = foundry->packReviewProgress(empty, "");
    EXPECT_EQ(none.totalItems, 0u);
    EXPECT_EQ(none.nextCandidateId, "");
    EXPECT_FALSE(none.currentRenderUpToDate);
    EXPECT_EQ(errorOf([&] { foundry->packReviewProgress(empty, candidateIds[0]); }),
              "pack review progress candidate is not a member of the pack");
    EXPECT_EQ(errorOf([&] { foundry->packReviewProgress("", ""); }), "pack review progress requires a pack");
    EXPECT_EQ(errorOf([&] { foundry->packReviewProgress("no-such-pack", ""); }),
              "pack review progress target does not exist");
    // An item whose render row is gone does not count at all.
    exec("PRAGMA foreign_keys=OFF; UPDATE foundry_pack_items SET rendered_asset_id='gone' WHERE candidate_id='" +
         candidateIds[3] + "'");
    // The members are found by joining the items to their renders, so a dangling render id removes
    // the item from the total. It then fails the membership test too, although its row is still in
    // the pack.
    EXPECT_EQ(foundry->packReviewProgress(packId, "").totalItems, 3u);
    EXPECT_EQ(errorOf([&] { foundry->packReviewProgress(packId, candidateIds[3]); }),
              "pack review progress candidate is not a member of the pack");
    // A decision is stored as 1 for keep and 0 for reject. A single newest review with a 2 makes
    // the whole call fail, even though no current candidate asks for that review.
    review(packId, candidateIds[0], 2, 3, 3, 10, "bad");
    foundry->setCandidateState("no-such-candidate", tarq::CandidateState::Approved);
    const std::string kept = foundry->lastError();
    EXPECT_EQ(errorOf([&] { foundry->packReviewProgress(packId, ""); }),
              "pack review progress encountered invalid evidence");
    EXPECT_EQ(foundry->lastError(), kept);
    exec("DELETE FROM foundry_pack_reviews");
    // Once the bad row is gone the call succeeds, and only then is the seeded error cleared; the
    // failed call above had to leave it in place.
    foundry->packReviewProgress(packId, "");
    EXPECT_EQ(foundry->lastError(), "");
}

TEST_F(ReviewProgress, CalibrationMatchesARecomputationFromTheRows) {
    // Taken before there is a review, which checks the division by zero: the rates and means of an
    // empty slice are 0. The slices themselves are still there, four types and five bands, each
    // with its label.
    const std::string calibrationBefore = describe(foundry->reviewCalibration());
    EXPECT_EQ(calibrationBefore, python(calibrationOracle, {database.string()}));
    const tarq::ReviewCalibrationReport empty = foundry->reviewCalibration();
    EXPECT_EQ(empty.byType.size(), 4u);
    EXPECT_EQ(empty.byScoreBand.size(), 5u);
    EXPECT_EQ(empty.overall.label, "All reviewed candidates");
    EXPECT_EQ(empty.byScoreBand[4].label, "0.90-1.00");

    // Types, bands (edges included) and projects spread over the four; a
    // second pack's review competes with the first's; an older review with
    // an impossible decision is superseded and never looked at.
    const double scores[] = {0.5999, 0.6, 0.9, 0.75};
    const char* projects[] = {"Night Drive", "", "Dawn", ""};
    for (int i = 0; i < 4; ++i) {
        // Candidate i gets type i, so each type holds exactly one. The lower edge of a band
        // belongs to it: 0.5999 falls in the first band, 0.6 in the second, 0.75 in the third and
        // 0.9 in the last, while the fourth stays empty.
        exec("UPDATE foundry_candidates SET candidate_type=" + std::to_string(i) +
             ",score=" + std::to_string(scores[i]) + ",confidence=" + std::to_string(0.2 * (i + 1)) + " WHERE id='" +
             candidateIds[i] + "'");
        exec("UPDATE foundry_assets SET project_name='" + std::string(projects[i]) +
             "' WHERE id=(SELECT asset_id "
             "FROM foundry_candidates WHERE id='" +
             candidateIds[i] + "')");
    }
    // This pack has no items. Calibration goes by the review rows of all packs and does not ask
    // whether the candidate is a member.
    exec("INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated) "
         "VALUES('other-pack','Other','A','P','S','I',0,0,1,1)");
    review(packId, candidateIds[0], 1, 5, 5, 100, "r1");
    // Newer than r1, so it replaces it although it belongs to another pack: A counts as rejected
    // with the ratings 2 and 1.
    review("other-pack", candidateIds[0], 0, 2, 1, 200, "r2");
    // Decision 9 would be refused if it were the newest, but r3 with time 300 supersedes it. Only
    // the newest row of a candidate is validated.
    review(packId, candidateIds[1], 9, 3, 3, 50, "old");
    review(packId, candidateIds[1], 1, 4, 2, 300, "r3");
    review(packId, candidateIds[2], 0, 1, 1, 300, "r4");
    review(packId, candidateIds[2], 1, 3, 4, 300, "r5"); // same second, later row
    review(packId, candidateIds[3], 1, 2, 5, 250, "r6");

    const tarq::ReviewCalibrationReport report = foundry->reviewCalibration();
    EXPECT_EQ(describe(report), python(calibrationOracle, {database.string()}));
    // Seven rows for four candidates leave 7 - 4 = 3 superseded. The newest ones are r2, r3, r5
    // and r6, three of them kept, so the overall keep rate is 0.75 and the mean usefulness (2 + 4
    // + 3 + 2) / 4 = 2.75. No slice is sufficient, as that takes at least 20 candidates from at
    // least 3 projects.
    EXPECT_EQ(report.reviewRows, 7u);
    EXPECT_EQ(report.supersededReviews, 3u);
    EXPECT_EQ(report.latestReviewAt, 300);
    EXPECT_EQ(report.overall.projects, 3u); // the empty name is one project
    EXPECT_EQ(report.byScoreBand[0].reviewed, 1u);
    EXPECT_EQ(report.byScoreBand[1].reviewed, 1u);
    EXPECT_EQ(report.byScoreBand[4].reviewed, 1u);
}

TEST_F(ReviewProgress, CalibrationRefusesInvalidNewestEvidence) {
    review(packId, candidateIds[0], 1, 5, 5, 100, "r1");
    foundry->setCandidateState("no-such-candidate", tarq::CandidateState::Approved);
    const std::string kept = foundry->lastError();
    struct Case {
        std::string sql;
        const char* message;
    };
    // The updates have no WHERE and change all four candidates, but only the one with a review
    // enters the calibration. Scores and confidences outside 0 to 1 share their message with a bad
    // decision; an unknown type has its own.
    const std::vector<Case> cases = {
        {"UPDATE foundry_pack_reviews SET decision=2", "review calibration encountered invalid stored evidence"},
        {"UPDATE foundry_candidates SET score=1.5", "review calibration encountered invalid stored evidence"},
        {"UPDATE foundry_candidates SET confidence=-0.1", "review calibration encountered invalid stored evidence"},
        {"UPDATE foundry_candidates SET candidate_type=7", "review calibration encountered an unknown candidate type"},
    };
    for (const Case& c : cases) {
        // An outermost savepoint acts as a transaction, and its release commits, so the change is
        // there for the foundry's next read.
        exec("SAVEPOINT s; " + c.sql + "; RELEASE s");
        EXPECT_EQ(errorOf([&] { foundry->reviewCalibration(); }), c.message) << c.sql;
        // Puts valid values back after each case, or the next one could fail because of the
        // previous change. They are not the fixture's original values, which no later step needs.
        exec("UPDATE foundry_pack_reviews SET decision=1; UPDATE foundry_candidates SET score=0.5,confidence=0.5,"
             "candidate_type=1");
    }
    // After the last repair the single review counts again. The seeded error outlives even this
    // success, unlike with packReviewProgress, which clears it.
    EXPECT_EQ(foundry->reviewCalibration().calibratedCandidates, 1u);
    EXPECT_EQ(foundry->lastError(), kept); // never touched
}

} // namespace
} // namespace tarq::test
