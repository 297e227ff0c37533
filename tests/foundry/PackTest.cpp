// Sample packs: creation, the gates of adding an item, positions and
// rebinding, the approval gate, curation decisions and reading packs back.

#include "CurationTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace tarq::test {

namespace {

using tarq::PackState;

// The helpers write render rows, candidate states and rights past the foundry's own checks, so a
// test can store combinations and numbers that no enumerator names. Call seedItem before
// seedRender for the same candidate, since the render copies digests that seedItem puts in place.
struct Packs : Curation {
    // A render row by SQL, current for the candidate unless told otherwise.
    std::string seedRender(const std::string& id, const std::string& candidateId, int durable = 1, int verified = 1,
                           const std::string& sourceDigest = "", const std::string& recipeDigest = "") {
        // An empty argument means the digest the asset has now, reached through the candidate. A
        // test passes another digest to make a render of an older source.
        const std::string source =
            sourceDigest.empty() ? sql("SELECT a.source_digest FROM foundry_assets a JOIN foundry_candidates c ON "
                                       "c.asset_id=a.id WHERE c.id='" +
                                       candidateId + "'")
                                 : sourceDigest;
        // Read at the time of the call: a recipe saved for the candidate afterwards leaves this
        // row with the old digest, which is how TheApprovalGate makes a render stale.
        const std::string recipe =
            recipeDigest.empty()
                ? sql("SELECT recipe_digest FROM foundry_edit_recipes WHERE candidate_id='" + candidateId + "'")
                : recipeDigest;
        // Only the row is written, with no file made at the path. Durable and verified are
        // therefore plain flags here that a test can switch off one at a time.
        exec("INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,"
             "size_bytes,durable,verified,created) VALUES('" +
             id + "','" + candidateId + "','/renders/" + id + "','" + source + "','" + recipe + "','',1," +
             std::to_string(durable) + "," + std::to_string(verified) + ",1)");
        return id;
    }
    // A candidate with features and a saved recipe over plain bytes (of the
    // file id.wav unless named).
    std::string seedItem(const std::string& id, int state, int rights = 0, const std::string& file = "",
                         const AssetOptions& options = {}) {
        // The order follows the references: the asset gives the id the candidate needs, and the
        // recipe is saved under the candidate's id.
        const auto asset = seedBytes(file.empty() ? id + ".wav" : file, options);
        seedFeature(asset.id, 44100);
        seedCandidate({id, asset.id, 1, state, 0.5, 0, 1000});
        tarq::EditRecipe recipe;
        recipe.endFrame = 1000;
        recipe.snapMode = tarq::RecipeSnapMode::None;
        foundry->saveRecipe(id, recipe);
        // Set by SQL as a plain integer, so that values such as -1 and 5, which lie outside the
        // rights enumeration, can be stored too.
        exec("UPDATE foundry_assets SET rights_state=" + std::to_string(rights) + " WHERE id='" + asset.id + "'");
        return id;
    }
    // Reads the table itself instead of asking the foundry, and gives the state number and the
    // flag: "1|0" is a pack in Review that is not shareable, "2|1" an Approved one that is.
    std::string packRow(const std::string& id) const {
        return sql("SELECT state||'|'||shareable FROM foundry_packs WHERE id='" + id + "'");
    }
};

TEST_F(Packs, CreationByName) {
    // The message names the empty fields.
    const std::string evidence = "TARQ pack requires evidence-backed name, artist, and project: empty ";
    // The expected text lists the empty fields in the order name, artist, project, joined by a
    // comma and a blank, so the last row ends in "name, artist, project".
    for (const auto& [name, artist, project, empty] :
         {std::tuple{"", "a", "p", "name"}, std::tuple{"n", "", "p", "artist"}, std::tuple{"n", "a", "", "project"},
          std::tuple{"", "a", "", "name, project"}, std::tuple{"", "", "", "name, artist, project"}}) {
        // Creation has no false to return, so it reports by exception, and it sets lastError as
        // well. The refusals that return false elsewhere in these tests leave their text in the
        // same place.
        EXPECT_THROW(foundry->createPack(name, artist, project, "", ""), std::runtime_error);
        EXPECT_EQ(foundry->lastError(), evidence + empty);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_packs"), "0");

    const tarq::SamplePack pack = foundry->createPack("Night Pack", "Me", "Night Drive", "", "");
    // The id depends on the name alone. That is why creating "Night Pack" again below finds the
    // same pack even though the artist has changed.
    EXPECT_EQ(pack.id, stableIdOracle("foundry-pack", "Night Pack"));
    EXPECT_EQ(pack.state, PackState::Draft);
    EXPECT_FALSE(pack.shareable);
    EXPECT_EQ(foundry->lastError(), "");
    // Blanks are not trimmed; a name differing in case is another pack.
    EXPECT_NE(foundry->createPack("night pack", " ", " ", "s", "i").id, pack.id);

    // Again with the same name: one pack, new descriptive fields, the rest kept.
    const std::string item = seedItem("c1", 2);
    // The approved item moves the pack from Draft to Review and makes it shareable. The second
    // creation then has a state and a flag to keep that differ from those of a new pack.
    ASSERT_TRUE(foundry->addCandidateToPack(pack.id, item, seedRender("r1", item))) << foundry->lastError();
    exec("UPDATE foundry_packs SET export_path='/x',manifest_digest='m' WHERE id='" + pack.id + "'");
    const tarq::SamplePack again = foundry->createPack("Night Pack", "You", "Night Drive", "Take 1", "Bass");
    EXPECT_EQ(again.id, pack.id);
    EXPECT_EQ(again.artist, "You");
    EXPECT_EQ(again.session, "Take 1");
    EXPECT_EQ(again.instrument, "Bass");
    EXPECT_EQ(again.state, PackState::Review);
    EXPECT_TRUE(again.shareable);
    EXPECT_EQ(again.exportPath, "/x");
    EXPECT_EQ(again.manifestDigest, "m");
    // The pack that createPack returns carries no items even when the stored pack has some; pack()
    // is the call that loads them.
    EXPECT_TRUE(again.items.empty());
    EXPECT_EQ(foundry->pack(pack.id)->items.size(), 1u);
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_packs"), "2");
}

TEST_F(Packs, ItemsKeepTheirPositionAndRebind) {
    const std::string packId = foundry->createPack("P", "A", "Pr", "", "").id;
    const std::string first = seedItem("first", 2);
    const std::string second = seedItem("second", 1, 1);
    ASSERT_TRUE(foundry->addCandidateToPack(packId, first, seedRender("r-first", first)));
    EXPECT_EQ(packRow(packId), "1|1");
    ASSERT_TRUE(foundry->addCandidateToPack(packId, second, seedRender("r-second", second)));
    // The flag speaks for the whole pack: the first item alone gave "1|1", and adding the second
    // one takes it back to 0.
    EXPECT_EQ(packRow(packId), "1|0"); // a Review item in ownership review
    // Again with a newer render: same id and position, the render rebound.
    ASSERT_TRUE(foundry->addCandidateToPack(packId, first, seedRender("r-first-2", first)));

    const auto pack = foundry->pack(packId);
    ASSERT_TRUE(pack) << foundry->lastError();
    ASSERT_EQ(pack->items.size(), 2u);
    // The id is made from the pack and the candidate, not from the render. Adding the candidate
    // again with another render thus meets the same row, and its position stays 0 although a
    // second item was added in between.
    EXPECT_EQ(pack->items[0].id, stableIdOracle("pack-item", packId + "\n" + first));
    EXPECT_EQ(pack->items[0].position, 0);
    EXPECT_EQ(pack->items[0].renderedAssetId, "r-first-2");
    EXPECT_EQ(pack->items[1].candidateId, second);
    EXPECT_EQ(pack->items[1].position, 1);
    EXPECT_EQ(pack->items[1].packId, packId);
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_items"), "2");

    // Adding puts an Exported or Archived pack back in Review.
    for (const PackState state : {PackState::Exported, PackState::Archived}) {
        // Neither of these states needs a prior approval: the pack goes to Exported, and later to
        // Archived, straight from Review.
        ASSERT_TRUE(foundry->setPackState(packId, state));
        ASSERT_TRUE(foundry->addCandidateToPack(packId, first, "r-first-2"));
        EXPECT_EQ(foundry->pack(packId)->state, PackState::Review);
    }
}

// The item and the pack's state land together: when the pack's update fails,
// the item is not added either, so an Approved pack never holds an item that
// is still in review.
TEST_F(Packs, AFailedPackUpdateLeavesNoItemBehind) {
    const std::string packId = foundry->createPack("P", "A", "Pr", "", "").id;
    const std::string approved = seedItem("approved", 2);
    ASSERT_TRUE(foundry->addCandidateToPack(packId, approved, seedRender("r-approved", approved)));
    // Approved and shareable is the starting point, "2|1". A half-done add would leave exactly
    // that row next to an item in Review, so both the pack row and the item count are checked at
    // the end.
    ASSERT_TRUE(foundry->setPackState(packId, PackState::Approved)) << foundry->lastError();
    const std::string review = seedItem("review", 1);
    const std::string render = seedRender("r-review", review);
    {
        // The text has to match the statement that puts the pack in Review. If that statement is
        // reworded, nothing is interrupted, the add succeeds and the expectation of a refusal
        // fails.
        InterruptedStatements interrupted("UPDATE foundry_packs SET state=1,shareable=");
        // A second foundry on the same database does the add. It is declared after the
        // interruption and so is destroyed before it; the checks below run when both are gone.
        tarq::SampleFoundry adding(database.string());
        EXPECT_FALSE(adding.addCandidateToPack(packId, review, render));
        EXPECT_EQ(adding.lastError(), "interrupted");
    }
    EXPECT_EQ(packRow(packId), "2|1");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_items WHERE candidate_id='review'"), "0");
}

TEST_F(Packs, EveryGateOfAddingWithItsText) {
    const std::string packId = foundry->createPack("P", "A", "Pr", "", "").id;
    const std::string ok = seedItem("ok", 2);
    const std::string okRender = seedRender("r-ok", ok);
    const std::string refs = "TARQ pack item references are invalid";
    const std::string stateGate = "only Review or Approved candidates may enter a TARQ pack";
    const std::string rightsGate = "third-party, reference, or unknown-rights audio cannot enter a TARQ pack";
    const std::string renderGate = "TARQ pack requires a durable verified render of the same candidate";
    const auto noRecipe = seedBytes("norecipe.wav");
    seedCandidate({"no-recipe", noRecipe.id, 1, 2});
    // No recipe row exists to take a digest from, so one is passed. The candidate is Approved and
    // the render durable and verified, yet the answer is the invalid-reference text: a candidate
    // without a saved recipe is treated like a missing one.
    seedRender("r-no-recipe", "no-recipe", 1, 1, "", "x");

    struct Case {
        std::string pack, candidate, render, error;
    };
    // The rows seed as they are built. Braced initialisers are evaluated from left to right, so in
    // each row seedItem has stored the candidate before seedRender looks up its digests; the
    // arguments of an ordinary function call would not promise that order.
    const std::vector<Case> cases{
        {"missing", ok, okRender, refs},
        {packId, "missing", okRender, refs},
        {packId, ok, "missing", refs},
        {packId, "no-recipe", "r-no-recipe", refs},
        {packId, seedItem("proposed", 0), seedRender("r-proposed", "proposed"), stateGate},
        {packId, seedItem("rejected", 3), seedRender("r-rejected", "rejected"), stateGate},
        // States outside the list, as an older build stored them; 2^32 + 2
        // would be Approved in 32 bits.
        {packId, seedItem("state-4", 4), seedRender("r-state-4", "state-4"), stateGate},
        {packId, seedItem("state-7", 7), seedRender("r-state-7", "state-7"), stateGate},
        {packId, seedItem("state-wide", 0), seedRender("r-state-wide", "state-wide"), stateGate},
        {packId, seedItem("third", 2, 2), seedRender("r-third", "third"), rightsGate},
        {packId, seedItem("reference", 2, 3), seedRender("r-reference", "reference"), rightsGate},
        {packId, seedItem("unknown", 2, 4), seedRender("r-unknown", "unknown"), rightsGate},
        // Stored values outside the five standings, as an older build let in.
        {packId, seedItem("above", 2, 5), seedRender("r-above", "above"), rightsGate},
        {packId, seedItem("below", 2, -1), seedRender("r-below", "below"), rightsGate},
        {packId, seedItem("plain", 2), seedRender("r-plain", "plain", 0, 1), renderGate},
        {packId, seedItem("unverified", 2), seedRender("r-unverified", "unverified", 1, 0), renderGate},
        {packId, seedItem("borrowed", 2), okRender, renderGate},
        {packId, seedItem("old-source", 2), seedRender("r-old-source", "old-source", 1, 1, std::string(64, 'e')),
         renderGate},
        {packId, seedItem("old-recipe", 2), seedRender("r-old-recipe", "old-recipe", 1, 1, "", std::string(64, 'f')),
         renderGate},
    };
    // The number does not fit the int that seedItem takes, so the row is seeded with 0 and widened
    // here, after the table has created it and before the loop uses it.
    exec("UPDATE foundry_candidates SET state=4294967298 WHERE id='state-wide'");
    for (const Case& c : cases) {
        EXPECT_FALSE(foundry->addCandidateToPack(c.pack, c.candidate, c.render)) << c.candidate;
        EXPECT_EQ(foundry->lastError(), c.error) << c.candidate;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_items"), "0");
    EXPECT_EQ(packRow(packId), "0|0");
    // The same pack, candidate and render that appeared in refused rows are accepted together, so
    // those refusals came from the part that was swapped. The success also clears the last error.
    EXPECT_TRUE(foundry->addCandidateToPack(packId, ok, okRender));
    EXPECT_EQ(foundry->lastError(), "");
}

TEST_F(Packs, TheApprovalGate) {
    const std::string approval = "TARQ pack approval requires verified renders for every approved item";
    const std::string packId = foundry->createPack("P", "A", "Pr", "", "").id;
    // A pack without items cannot be approved, as it has no render to vouch for it.
    EXPECT_FALSE(foundry->setPackState(packId, PackState::Approved));
    EXPECT_EQ(foundry->lastError(), approval);
    // For Approved the gate answers first, so a missing pack gets the approval text; for Archived,
    // which has no such gate, the same id is reported as not found.
    EXPECT_FALSE(foundry->setPackState("missing", PackState::Approved));
    EXPECT_EQ(foundry->lastError(), approval);
    EXPECT_FALSE(foundry->setPackState("missing", PackState::Archived));
    EXPECT_EQ(foundry->lastError(), "TARQ pack was not found");

    const std::string owned = seedItem("owned", 2);
    const std::string unsure = seedItem("unsure", 1, 1);
    ASSERT_TRUE(foundry->addCandidateToPack(packId, owned, seedRender("r-owned", owned)));
    ASSERT_TRUE(foundry->addCandidateToPack(packId, unsure, seedRender("r-unsure", unsure)));
    EXPECT_FALSE(foundry->setPackState(packId, PackState::Approved)); // a Review item
    EXPECT_EQ(foundry->lastError(), approval);
    // The gate looks at the candidate's present state, not at its state when it was added, so
    // approving the candidate is enough and the item need not be added again.
    ASSERT_TRUE(foundry->setCandidateState(unsure, tarq::CandidateState::Approved));
    // Rights are not part of this gate; the flag is left as it was.
    EXPECT_TRUE(foundry->setPackState(packId, PackState::Approved)) << foundry->lastError();
    EXPECT_EQ(packRow(packId), "2|0");
    // A state outside the list, as an older build stored it, is not Approved
    // (its low 32 bits would be).
    exec("UPDATE foundry_candidates SET state=4294967298 WHERE id='" + unsure + "'");
    // The pack is Approved already, but asking again runs the gate again and does not pass just
    // because nothing would change.
    EXPECT_FALSE(foundry->setPackState(packId, PackState::Approved));
    EXPECT_EQ(foundry->lastError(), approval);
    // Put back to Approved so that the next refusal can only come from the stale render.
    exec("UPDATE foundry_candidates SET state=2 WHERE id='" + unsure + "'");
    // A recipe saved since makes the render stale.
    tarq::EditRecipe edit = foundry->recipeForCandidate(owned);
    // Another gain gives the recipe another digest, and the render of this item still carries the
    // earlier one. Only the step to Approved minds: the move to Draft below succeeds with the same
    // stale render.
    edit.gainDb = -1.0;
    foundry->saveRecipe(owned, edit);
    EXPECT_FALSE(foundry->setPackState(packId, PackState::Approved));
    EXPECT_TRUE(foundry->setPackState(packId, PackState::Draft));
}

TEST_F(Packs, CurationDecisionsAreReplacedWholeOrNotAtAll) {
    const std::string packId = foundry->createPack("P", "A", "Pr", "", "").id;
    const std::string a = seedItem("a", 1);
    const std::string b = seedItem("b", 0);
    // Flattens the stored decisions into one text, ordered by candidate so that the result does
    // not depend on insertion order. A selected candidate with rank 1 and reason "best" reads
    // "a:1:1.0:best".
    auto stored = [&] {
        return sql("SELECT group_concat(candidate_id||':'||selected||':'||rank_score||':'||reason,',') FROM "
                   "(SELECT * FROM foundry_pack_curation_decisions ORDER BY candidate_id)");
    };
    // Neither candidate is an item of the pack, and b is only Proposed: a decision needs an
    // existing candidate, not one that was added. The ranks 1.0 and 0.0 are the two ends of the
    // allowed range, both included.
    ASSERT_TRUE(foundry->setPackCurationDecisions(packId, {{a, true, 1.0, "best"}, {b, false, 0.0, "weak"}}))
        << foundry->lastError();
    EXPECT_EQ(stored(), "a:1:1.0:best,b:0:0.0:weak");

    // NaN compares false with every number, so a check that only asks for below 0 or above 1 would
    // let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string invalid = "TARQ pack curation decision is invalid or duplicated";
    // In the last row the decision for b is good and comes before the missing candidate. The
    // stored text must still show b as "weak", which proves that nothing is written before the
    // whole list has passed.
    const std::vector<std::pair<std::vector<tarq::PackCurationDecision>, std::string>> refused{
        {{{a, true, 0.5, "x"}, {a, false, 0.5, "y"}}, invalid},
        {{{a, true, nan, "x"}}, invalid},
        {{{a, true, -0.01, "x"}}, invalid},
        {{{a, true, 1.01, "x"}}, invalid},
        {{{a, true, std::numeric_limits<double>::infinity(), "x"}}, invalid},
        {{{"", true, 0.5, "x"}}, invalid},
        {{{b, true, 0.5, ""}}, invalid},
        {{{b, true, 0.5, "fine"}, {"missing", true, 0.5, "x"}}, "TARQ pack curation candidate was not found"},
    };
    for (const auto& [decisions, error] : refused) {
        EXPECT_FALSE(foundry->setPackCurationDecisions(packId, decisions));
        EXPECT_EQ(foundry->lastError(), error);
        EXPECT_EQ(stored(), "a:1:1.0:best,b:0:0.0:weak");
    }
    // The pack is looked up even when there is nothing to store, so an empty list does not hide a
    // wrong id.
    EXPECT_FALSE(foundry->setPackCurationDecisions("missing", {}));
    EXPECT_EQ(foundry->lastError(), "TARQ pack was not found");
    // The list replaces what was there and is not merged with it: a, which it does not name, is
    // gone. An empty list is valid too and removes the rest.
    ASSERT_TRUE(foundry->setPackCurationDecisions(packId, {{b, true, 0.25, "now better"}}));
    EXPECT_EQ(stored(), "b:1:0.25:now better");
    ASSERT_TRUE(foundry->setPackCurationDecisions(packId, {}));
    EXPECT_EQ(stored(), "");
}

// The documents of a pack's export are UTF-8: a text that is not is refused
// where it enters, not at the export of an approved pack.
TEST_F(Packs, TextsThatAreNotUtf8AreRefusedWhereTheyEnter) {
    const std::string notUtf8 = "TARQ pack document text is not valid UTF-8: ";
    // Latin-1, a sequence cut short, a surrogate, an overlong slash.
    const std::string bad[] = {"Caf\xE9", "loop \xE3\x83", "loop \xED\xA0\x80", "a\xC0\xAF b"};
    // The names appear in the error text and must stay in the order of createPack's arguments,
    // because one index picks both the name and the text to spoil. With five fields and four bad
    // texts, the last field gets the first text again.
    const char* fields[] = {"name", "artist", "project", "session", "instrument"};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(fields[i]);
        std::vector<std::string> texts{"Night Pack", "Me", "Night Drive", "Take 1", "Bass"};
        texts[i] = bad[i % std::size(bad)];
        EXPECT_THROW(foundry->createPack(texts[0], texts[1], texts[2], texts[3], texts[4]), std::runtime_error);
        // The message names the pack by its id, which is derived from the name even when the name
        // is the bad text. The error therefore does not repeat the invalid bytes.
        EXPECT_EQ(foundry->lastError(), notUtf8 + fields[i] + " of pack " + stableIdOracle("foundry-pack", texts[0]));
    }
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_packs"), "0");
    // An existing pack keeps its fields.
    const std::string packId = foundry->createPack("Night Pack", "Me", "Night Drive", "", "").id;
    EXPECT_THROW(foundry->createPack("Night Pack", "Andr\xE9", "Night Drive", "", ""), std::runtime_error);
    EXPECT_EQ(sql("SELECT artist FROM foundry_packs"), "Me");

    const std::string ok = seedItem("ok", 2);
    // Stored first so that the refusals below have something they could damage; it must still read
    // "ok:kept" at the end.
    ASSERT_TRUE(foundry->setPackCurationDecisions(packId, {{ok, true, 0.5, "kept"}}));
    AssetOptions latinProject;
    latinProject.projectPath = "Caf\xE9";
    struct Case {
        std::string candidate;
        const char* field;
    };
    // Seeding these candidates succeeds, so such texts can be in the library; it is the pack that
    // refuses them. State, rights and render are in order, which leaves the text as the only
    // ground for refusal.
    const Case cases[] = {
        {seedItem("latin-file", 2, 0, "Andr\xE9 loop.wav"), "source_path"},
        {seedItem("latin-project", 2, 0, "", latinProject), "project_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        const std::string error = notUtf8 + c.field + " of candidate " + c.candidate;
        EXPECT_FALSE(foundry->addCandidateToPack(packId, c.candidate, seedRender("r-" + c.candidate, c.candidate)));
        EXPECT_EQ(foundry->lastError(), error);
        // Named by a decision, selected or not: the curation file lists both.
        for (const bool selected : {true, false}) {
            EXPECT_FALSE(foundry->setPackCurationDecisions(
                packId, {{ok, true, 0.5, "fine"}, {c.candidate, selected, 0.5, "x"}}));
            EXPECT_EQ(foundry->lastError(), error);
        }
    }
    // The reason is checked like the names, and the message points to the candidate whose decision
    // carries it.
    EXPECT_FALSE(foundry->setPackCurationDecisions(packId, {{ok, true, 0.5, "tr\xE8s bien"}}));
    EXPECT_EQ(foundry->lastError(), notUtf8 + "reason of candidate " + ok);
    EXPECT_EQ(sql("SELECT group_concat(candidate_id||':'||reason) FROM foundry_pack_curation_decisions"), "ok:kept");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_items"), "0");
    EXPECT_EQ(packRow(packId), "0|0");

    // UTF-8 of any script passes, byte for byte.
    const std::string japanese = "\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97";
    const std::string cyrillic = "\xD0\x90\xD0\xBD\xD0\xB4\xD1\x80\xD0\xB5\xD0\xB9";
    const std::string arabic = "\xD8\xA5\xD9\x8A\xD9\x82\xD8\xA7\xD8\xB9";
    const std::string emoji = "\xF0\x9F\xA5\x81";
    // Each field gets a different text, and the joined comparison below would show a swapped field
    // as well as a changed byte.
    const tarq::SamplePack pack = foundry->createPack(japanese, cyrillic, "Caf\xC3\xA9", arabic, emoji);
    EXPECT_EQ(foundry->lastError(), "");
    EXPECT_EQ(pack.name + "|" + pack.artist + "|" + pack.project + "|" + pack.session + "|" + pack.instrument,
              japanese + "|" + cyrillic + "|Caf\xC3\xA9|" + arabic + "|" + emoji);
    AssetOptions cafe;
    cafe.projectPath = "Caf\xC3\xA9";
    const std::string item = seedItem("unicode", 2, 0, japanese + " " + emoji + ".wav", cafe);
    EXPECT_TRUE(foundry->addCandidateToPack(pack.id, item, seedRender("r-unicode", item))) << foundry->lastError();
    EXPECT_TRUE(foundry->setPackCurationDecisions(pack.id, {{item, true, 0.5, cyrillic}})) << foundry->lastError();
}

TEST_F(Packs, ReadingPacksBack) {
    EXPECT_FALSE(foundry->pack("missing"));
    EXPECT_EQ(foundry->lastError(), "TARQ pack was not found");
    const std::string older = foundry->createPack("Older", "A", "P", "", "").id;
    const std::string newer = foundry->createPack("Newer", "A", "P", "", "").id;
    // Two packs created in quick succession may carry the same time. Setting one far back fixes
    // the order, which is the most recently updated first.
    exec("UPDATE foundry_packs SET updated=1 WHERE id='" + older + "'");
    const std::string item = seedItem("c", 2);
    ASSERT_TRUE(foundry->addCandidateToPack(newer, item, seedRender("r", item)));
    EXPECT_TRUE(foundry->packs(0).empty());
    const auto one = foundry->packs(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, newer);
    EXPECT_EQ(one[0].items.size(), 1u);
    // The limit is larger than a signed 64-bit integer can hold, and it must still mean both packs
    // rather than none or an error.
    const auto all = foundry->packs(std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(all.size(), 2u) << foundry->lastError();
    EXPECT_EQ(all[1].id, older);
    EXPECT_EQ(all[1].name, "Older");
    EXPECT_EQ(foundry->lastError(), "");
}

} // namespace

} // namespace tarq::test
