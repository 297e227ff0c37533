// Rights decisions: the three rules with their boundaries, the audit row and
// the shareable flag of the affected packs only.

#include "CurationTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarq::test {

namespace {

using tarq::RightsState;

// The expected messages also fix the order of the checks: the state number comes first, then
// evidence and confidence, then the candidate lookup, and only after that the two Owned Original
// rules.
constexpr const char* ruleEvidence = "TARQ rights decisions require evidence and a confidence from 0 to 1";
constexpr const char* ruleOwned = "Owned Original requires an explicit evidence note and at least 0.80 confidence";
constexpr const char* ruleImported = "imported/vendor provenance cannot be marked Owned Original";
constexpr const char* ruleState = "TARQ rights decisions require one of the five rights states (0 to 4)";

// Adds nothing to the fixture; it only gives these tests their own suite name.
struct Rights : Curation {};

TEST_F(Rights, EveryRuleAndBoundary) {
    // The three assets differ in provenance alone: the default, 2 and 1. The cases below show that
    // 2 blocks Owned Original while 1 does not.
    AssetOptions imported;
    imported.provenance = 2;
    AssetOptions review;
    review.provenance = 1;
    const auto original = seedBytes("original.wav");
    const auto vendor = seedBytes("vendor.wav", imported);
    const auto unsure = seedBytes("unsure.wav", review);
    seedCandidate({"c-original", original.id});
    seedCandidate({"c-vendor", vendor.id});
    seedCandidate({"c-unsure", unsure.id});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        const char* candidate;
        RightsState state;
        double confidence;
        std::string evidence;
        const char* error; // empty: accepted
    };
    // The bounds are inclusive: 0.0 and 1.0 pass, and Owned Original passes at exactly 0.80 with
    // exactly eight bytes of evidence. Eight blanks are enough, so the note is measured untrimmed.
    // NaN has its own row because it compares false with both ends of a range and would slip
    // through a plain "below 0 or above 1" test. The rows share one store and run in order, so an
    // accepted row sets the standing that later rows start from.
    const Case cases[] = {
        {"c-original", RightsState::ReferenceOnly, nan, "note", ruleEvidence},
        {"c-original", RightsState::ReferenceOnly, inf, "note", ruleEvidence},
        {"c-original", RightsState::ReferenceOnly, -inf, "note", ruleEvidence},
        {"c-original", RightsState::ReferenceOnly, -0.01, "note", ruleEvidence},
        {"c-original", RightsState::ReferenceOnly, 1.01, "note", ruleEvidence},
        {"c-original", RightsState::OwnedOriginal, 0.9, "", ruleEvidence},
        // The first rule holds before the candidate is looked up.
        {"missing", RightsState::Unknown, nan, "note", ruleEvidence},
        {"missing", RightsState::Unknown, 0.5, "note", "TARQ candidate was not found"},
        {"c-original", RightsState::OwnedOriginal, 0.79, "eight by", ruleOwned},
        {"c-original", RightsState::OwnedOriginal, 0.9, "7 bytes", ruleOwned},
        {"c-vendor", RightsState::OwnedOriginal, 0.9, "vendor pack receipt", ruleImported},
        {"c-vendor", RightsState::ReferenceOnly, 0.0, "vendor pack receipt", ""},
        {"c-original", RightsState::ThirdPartyImported, 1.0, "x", ""},
        {"c-original", RightsState::OwnedOriginal, 0.8, "        ", ""},
        {"c-unsure", RightsState::OwnedOriginal, 0.8, "eight by", ""},
        // Only the five standings are stored, whatever else holds; the
        // real Unknown is one of them.
        {"c-unsure", static_cast<RightsState>(17), 0.5, "odd value", ruleState},
        {"c-unsure", static_cast<RightsState>(5), 0.5, "odd value", ruleState},
        {"c-unsure", static_cast<RightsState>(-1), 0.5, "odd value", ruleState},
        {"missing", static_cast<RightsState>(5), nan, "", ruleState},
        {"c-unsure", RightsState::Unknown, 0.5, "no paperwork", ""},
    };
    for (const Case& c : cases) {
        // The standing before the call, kept as one text. A refusal must leave it identical, and
        // an accepted decision must record its first part as the previous state. For the candidate
        // "missing" the query matches no row before or after.
        const std::string assetBefore =
            sql("SELECT rights_state||'|'||rights_confidence||'|'||rights_reason FROM foundry_assets a JOIN "
                "foundry_candidates c ON c.asset_id=a.id WHERE c.id='" +
                std::string(c.candidate) + "'");
        const std::string audits = sql("SELECT count(*) FROM foundry_rights_decisions");
        const bool stored = foundry->setCandidateRights(c.candidate, c.state, c.confidence, c.evidence);
        const std::string label =
            std::string(c.candidate) + " " + std::to_string(c.confidence) + " [" + c.evidence + "]";
        // Tests the first character of the message: an empty literal starts with its terminator
        // and so marks an accepted case.
        if (*c.error) {
            EXPECT_FALSE(stored) << label;
            EXPECT_EQ(foundry->lastError(), c.error) << label;
            EXPECT_EQ(sql("SELECT count(*) FROM foundry_rights_decisions"), audits) << label;
            EXPECT_EQ(sql("SELECT rights_state||'|'||rights_confidence||'|'||rights_reason FROM foundry_assets a "
                          "JOIN foundry_candidates c ON c.asset_id=a.id WHERE c.id='" +
                          std::string(c.candidate) + "'"),
                      assetBefore)
                << label;
            // The checks below read the newest audit row, which after a refusal would belong to an
            // earlier case.
            continue;
        }
        ASSERT_TRUE(stored) << label << ": " << foundry->lastError();
        // A stored decision also clears the message that a refused case before it left behind.
        EXPECT_EQ(foundry->lastError(), "");
        // Joins the newest audit row to its asset. Columns 0 to 6 are the audit side, with the id
        // at 0, the asset at 1, the previous and new state at 2 and 3 and the time at 6; columns 7
        // to 10 are what the asset now holds. Reordering the SELECT shifts every index used below.
        const auto row = query(
            database, "SELECT d.id,d.asset_id,d.previous_state,d.new_state,d.evidence,d.confidence,d.decided_at,"
                      "a.rights_state,a.rights_reason,a.rights_confidence,a.updated FROM foundry_rights_decisions d "
                      "JOIN foundry_assets a ON a.id=d.asset_id ORDER BY d.rowid DESC LIMIT 1");
        // Stops the test before row[0] is read from an empty result.
        ASSERT_EQ(row.size(), 1u);
        const auto& r = row[0];
        EXPECT_EQ(r[3], std::to_string(static_cast<int>(c.state))) << label;
        EXPECT_EQ(r[4], c.evidence);
        EXPECT_EQ(r[7], r[3]);
        EXPECT_EQ(r[8], c.evidence);
        EXPECT_DOUBLE_EQ(std::stod(r[9]), c.confidence);
        // The asset's update time equals the decision time, so both writes must use one clock
        // reading.
        EXPECT_EQ(r[10], r[6]);
        // The text up to the first bar is the old state: "0|0.8|note" gives "0".
        EXPECT_EQ(r[2], assetBefore.substr(0, assetBefore.find('|')));
        // The id is the first 24 hex characters of SHA-256 over its text.
        const std::string material = "rights-decision\n" + r[1] + "\n" + r[6] + "\n" + r[3] + "\n" + c.evidence;
        // Confidence and previous state are not part of this text, so two decisions that differ
        // only in those within one second get the same id.
        writeFile(dir / "material", material);
        EXPECT_EQ(r[0], sha256sum(dir / "material").substr(0, 24)) << label;
    }
    // One decision on a candidate is the standing of every candidate of the
    // asset.
    seedCandidate({"c-original-2", original.id, 1, 1, 0.5, 5000, 6000});
    // Decided through the second candidate and read back through the first, which works because
    // the standing is stored on the asset they share.
    ASSERT_TRUE(foundry->setCandidateRights("c-original-2", RightsState::ReferenceOnly, 0.5, "license note"));
    EXPECT_EQ(foundry->candidate("c-original")->rightsState, RightsState::ReferenceOnly);
    // 0 is Owned Original, left by the last accepted row for c-original in the table above.
    EXPECT_EQ(sql("SELECT previous_state FROM foundry_rights_decisions ORDER BY rowid DESC LIMIT 1"), "0");
}

// A standing or a provenance outside the lists, as an earlier build stored
// them: the standing can be decided anew and the audit keeps the replaced
// number; an unknown provenance is no ground for Owned Original.
TEST_F(Rights, StoredValuesOutsideTheListsAreDecidedAnew) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id});
    // Written by SQL because the call itself refuses a state outside 0 to 4. Without a WHERE it
    // changes every asset, here the single one.
    exec("UPDATE foundry_assets SET rights_state=9,provenance=5");
    // Confidence and note length both satisfy the Owned Original rule, so only the provenance can
    // cause this refusal.
    EXPECT_FALSE(foundry->setCandidateRights("c1", RightsState::OwnedOriginal, 0.9, "my own take"));
    EXPECT_EQ(foundry->lastError(), ruleImported);
    ASSERT_TRUE(foundry->setCandidateRights("c1", RightsState::ReferenceOnly, 0.5, "license note"))
        << foundry->lastError();
    // The comparison with a single row also shows that the refused attempt wrote no audit entry.
    EXPECT_EQ(sql("SELECT previous_state||'|'||new_state FROM foundry_rights_decisions"), "9|3");
    EXPECT_EQ(foundry->candidate("c1")->rightsState, RightsState::ReferenceOnly);
}

TEST_F(Rights, RepeatingADecisionInOneSecondKeepsTheFirst) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id});
    // The same text in the same second gives the same audit id; the clock
    // may tick between the calls, so try until two land in one second.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A new note for each attempt keeps rows stored by earlier attempts from colliding with
        // this one.
        const std::string note = "same note " + std::to_string(attempt);
        ASSERT_TRUE(foundry->setCandidateRights("c1", RightsState::OriginalOwnershipReview, 0.5, note));
        const std::string before = sql("SELECT count(*)||'|'||max(decided_at) FROM foundry_rights_decisions");
        // If the second changed between the two calls, both are stored and the loop tries again.
        // Otherwise the repeat hits the unique id, and neither the row count nor the latest time
        // may move.
        if (!foundry->setCandidateRights("c1", RightsState::OriginalOwnershipReview, 0.5, note)) {
            EXPECT_NE(foundry->lastError().find("UNIQUE constraint failed"), std::string::npos) << foundry->lastError();
            EXPECT_EQ(sql("SELECT count(*)||'|'||max(decided_at) FROM foundry_rights_decisions"), before);
            return;
        }
    }
    // Reached only when all 20 attempts straddled a second, and reported as a failure so that the
    // test cannot pass without having seen a collision.
    ADD_FAILURE() << "no two decisions fell in one second";
}

TEST_F(Rights, OnlyTheAffectedPacksAreRecomputed) {
    const auto a = seedBytes("a.wav");
    const auto b = seedBytes("b.wav");
    const auto c = seedBytes("c.wav");
    seedCandidate({"ca", a.id, 1, 2});
    seedCandidate({"cb", b.id, 1, 2});
    seedCandidate({"cc", c.id, 1, 2});
    // Takes cb out of Owned Original, so that deciding it below can change whether p1 is
    // shareable.
    exec("UPDATE foundry_assets SET rights_state=1 WHERE id='" + b.id + "'");
    // Packs and items by SQL: the flags start wrong on purpose, so that a
    // recomputation shows.
    exec("INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,"
         "size_bytes,durable,verified,created) VALUES('ra','ca','/r/a','','','',1,1,1,1),"
         "('rb','cb','/r/b','','','',1,1,1,1),('rc','cc','/r/c','','','',1,1,1,1);"
         "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated) "
         "VALUES('p1','One','x','y','','',2,0,5,5),('p2','Two','x','y','','',1,1,5,5),"
         "('p3','Three','x','y','','',1,1,5,5);"
         "INSERT INTO foundry_pack_items(id,pack_id,candidate_id,rendered_asset_id,position,created) VALUES"
         "('i1','p1','ca','ra',0,1),('i2','p1','cb','rb',1,1),('i3','p2','cb','rb',0,1),('i4','p3','cc','rc',0,1)");

    // cb is in p1 and p2 but not in p3. Owned Original makes both of p1's items eligible, so its
    // flag should turn from 0 to 1.
    ASSERT_TRUE(foundry->setCandidateRights("cb", RightsState::OwnedOriginal, 0.9, "own session"))
        << foundry->lastError();
    // Each entry reads id, state, flag, and whether the update time moved past the seeded 5. The
    // flag of p2 is 1 before and after, so only the time shows that it was recomputed; p3 keeps
    // its 5. The pack states stay as inserted.
    EXPECT_EQ(sql("SELECT group_concat(id||':'||state||':'||shareable||':'||(updated>5),',') FROM "
                  "(SELECT * FROM foundry_packs ORDER BY id)"),
              "p1:2:1:1,p2:1:1:1,p3:1:1:0");
    // One item that is not Owned Original is enough to make p1 unshareable, while p2 and p3 do not
    // contain ca.
    ASSERT_TRUE(foundry->setCandidateRights("ca", RightsState::OriginalOwnershipReview, 0.5, "unsure"));
    EXPECT_EQ(sql("SELECT group_concat(id||':'||shareable,',') FROM (SELECT * FROM foundry_packs ORDER BY id)"),
              "p1:0,p2:1,p3:1");
    // A pack whose items are not all Approved stays unshareable.
    exec("UPDATE foundry_candidates SET state=1 WHERE id='cb'");
    // The changed wording gives this decision a different audit id even within the same second.
    // The standing is Owned Original as before, so the drop from 1 to 0 comes from the candidate
    // state alone.
    ASSERT_TRUE(foundry->setCandidateRights("cb", RightsState::OwnedOriginal, 0.9, "own session, again"));
    EXPECT_EQ(sql("SELECT shareable FROM foundry_packs WHERE id='p2'"), "0");
}

TEST_F(Rights, AFailedTransactionLeavesTheStanding) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id});
    // Another connection holds the write lock past the wait.
    tarq::platform::Database other(database.string(), SQLITE_OPEN_READWRITE);
    // Takes SQLite's write lock at once, without having to write anything.
    other.exec("BEGIN IMMEDIATE");
    {
        // Declared before the scope that installs it, so it is destroyed after the scope has
        // ended.
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_FALSE(foundry->setCandidateRights("c1", RightsState::ReferenceOnly, 0.5, "a note"));
        // The call used its full number of pauses before giving up, rather than failing at the
        // first busy answer.
        EXPECT_EQ(waits.pauses, InstantLockWaits::bound);
    }
    EXPECT_EQ(foundry->lastError(), "database is locked");
    // Releases the lock; the last decision in this test could not be stored while it was held.
    other.exec("ROLLBACK");
    // Both halves of the decision are checked, the asset's standing and the audit row, since
    // neither may be stored without the other.
    EXPECT_EQ(sql("SELECT rights_state FROM foundry_assets WHERE id='" + asset.id + "'"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rights_decisions"), "0");
    // The connection is usable again: the failed BEGIN left no transaction.
    EXPECT_TRUE(foundry->setCandidateRights("c1", RightsState::ReferenceOnly, 0.5, "a note"));
}

} // namespace

} // namespace tarq::test
