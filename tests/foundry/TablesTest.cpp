// The foundry store's own values: stored enumerations with their range
// checks at the store boundary, and SQL text composed from them.

#include "CurationTestSupport.h"

#include "store/FoundryTables.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarq::test {

namespace tables = tarq::foundry;

namespace {

template <typename Enum>
void expectRange(std::int64_t count, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(tables::storedCount<Enum>(), static_cast<std::size_t>(count));
    for (std::int64_t value = 0; value < count; ++value) {
        EXPECT_EQ(tables::storedValue(tables::storedEnum<Enum>(value)), value);
        EXPECT_TRUE(tables::storedInRange<Enum>(value)) << value;
    }
    for (const std::int64_t bad : {std::int64_t{-1}, count, std::int64_t{1} << 40}) {
        EXPECT_FALSE(tables::storedInRange<Enum>(bad)) << bad;
        EXPECT_EQ(errorOf([&] { tables::storedEnum<Enum>(bad); }),
                  "TARQ Foundry read an invalid " + what + ": " + std::to_string(bad));
    }
}

} // namespace

TEST(FoundryTables, StoredEnumerationsReadBackOnlyTheirOwnValues) {
    expectRange<tarq::SourceRootRole>(7, "source root role");
    expectRange<tarq::AnalysisJobState>(10, "analysis job state");
    expectRange<tarq::CandidateType>(4, "candidate type");
    expectRange<tarq::CandidateState>(4, "candidate state");
    expectRange<tarq::RightsState>(5, "rights state");
    expectRange<tarq::PackState>(5, "pack state");
    expectRange<tarq::AudioProvenance>(3, "audio provenance");
    expectRange<tarq::RecipeSnapMode>(5, "recipe snap mode");
    // The progress counts one slot per job state.
    EXPECT_EQ(tarq::AnalysisProgress{}.jobsByState.size(), tables::storedCount<tarq::AnalysisJobState>());
}

TEST(FoundryTables, SqlIsComposedFromTheStoredValues) {
    EXPECT_EQ(tables::composeSql("state=", tarq::AnalysisJobState::Complete, " AND analyzer_version<",
                                 tables::kAnalyzerVersion),
              "state=7 AND analyzer_version<34");
    EXPECT_EQ(tables::storedList(tarq::CandidateState::Proposed, tarq::CandidateState::Review), "0,1");
    EXPECT_EQ(tables::storedList(tarq::PackState::Archived), "4");
}

// An enumeration cast from an integer outside its values is refused before
// it reaches a table; it used to be stored as it came.
TEST_F(Curation, ValuesOutsideAnEnumerationAreNotStored) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    EXPECT_FALSE(foundry->setCandidateState("c1", static_cast<tarq::CandidateState>(4)));
    EXPECT_EQ(foundry->lastError(), "TARQ Foundry cannot store an invalid candidate state: 4");
    EXPECT_EQ(sql("SELECT state FROM foundry_candidates WHERE id='c1'"), "1");
    // A filter outside the states matches no row of this store.
    EXPECT_TRUE(foundry->candidates("", static_cast<tarq::CandidateState>(9), 10, 0).empty());
    EXPECT_EQ(foundry->lastError(), "");

    const tarq::SamplePack pack = foundry->createPack("P", "A", "Night Drive", "", "");
    EXPECT_FALSE(foundry->setPackState(pack.id, static_cast<tarq::PackState>(5)));
    EXPECT_EQ(foundry->lastError(), "TARQ Foundry cannot store an invalid pack state: 5");
    EXPECT_EQ(sql("SELECT state FROM foundry_packs WHERE id='" + pack.id + "'"), "0");

    const fs::path folder = dir / "odd";
    fs::create_directories(folder);
    EXPECT_EQ(errorOf([&] {
                  foundry->registerSourceRoot("Odd", folder.string(), tarq::observedVolumeUuid(folder.string()),
                                              static_cast<tarq::SourceRootRole>(7), true, "", {});
              }),
              "TARQ Foundry cannot store an invalid source root role: 7");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_source_roots WHERE display_name='Odd'"), "0");
}

// Every read takes a stored value outside its enumeration as it stands (an
// earlier build stored any integer); writes still refuse such a value.
TEST_F(Curation, StoredValuesOutsideAnEnumerationAreReadAsTheyStand) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    const auto number = [](auto value) { return static_cast<std::int64_t>(value); };
    struct Case {
        const char* corruption;
        std::int64_t type, state, rights, provenance;
    };
    const Case cases[] = {
        {"UPDATE foundry_candidates SET candidate_type=9", 9, 1, 4, 0},
        {"UPDATE foundry_candidates SET state=-1", 1, -1, 4, 0},
        {"UPDATE foundry_assets SET rights_state=5", 1, 1, 5, 0},
        {"UPDATE foundry_assets SET provenance=3", 1, 1, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corruption);
        exec("UPDATE foundry_candidates SET candidate_type=1,state=1");
        exec("UPDATE foundry_assets SET rights_state=4,provenance=0");
        exec(c.corruption);
        const auto read = foundry->candidate("c1");
        ASSERT_TRUE(read.has_value()) << foundry->lastError();
        EXPECT_EQ(foundry->lastError(), "");
        EXPECT_EQ(number(read->candidateType), c.type);
        EXPECT_EQ(number(read->state), c.state);
        EXPECT_EQ(number(read->rightsState), c.rights);
        EXPECT_EQ(number(read->provenance), c.provenance);
    }

    exec("UPDATE foundry_source_roots SET role=7 WHERE id='" + outRootId + "'");
    bool listed = false;
    for (const tarq::SourceRoot& root : foundry->sourceRoots()) {
        if (root.id != outRootId) continue;
        listed = true;
        EXPECT_EQ(number(root.role), 7);
        EXPECT_EQ(tarq::sourceRootRoleName(root.role), "Unknown");
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(foundry->lastError(), "");

    const tarq::SamplePack pack = foundry->createPack("P", "A", "Night Drive", "", "");
    exec("UPDATE foundry_packs SET state=9");
    ASSERT_TRUE(foundry->pack(pack.id).has_value()) << foundry->lastError();
    EXPECT_EQ(number(foundry->pack(pack.id)->state), 9);
    ASSERT_EQ(foundry->packs(10).size(), 1u);
    EXPECT_EQ(tarq::packStateName(foundry->packs(10)[0].state), "Unknown");

    // A stored recipe reads back with its snap mode; saving it again refuses.
    seedFeature(asset.id, 44100);
    tarq::EditRecipe recipe;
    recipe.endFrame = 10;
    recipe.snapMode = tarq::RecipeSnapMode::None;
    foundry->saveRecipe("c1", recipe);
    exec("UPDATE foundry_edit_recipes SET snap_mode=7");
    const tarq::EditRecipe stored = foundry->recipeForCandidate("c1");
    EXPECT_EQ(number(stored.snapMode), 7);
    EXPECT_THROW(foundry->saveRecipe("c1", stored), std::runtime_error);
    EXPECT_EQ(sql("SELECT snap_mode FROM foundry_edit_recipes"), "7");
}

// Such values do not stop an analysis run: a class outside the list is no
// original, so its asset is not analysed and keeps its row; a standing
// outside the list analyses as not owned.
TEST_F(Curation, AnAnalysisRunGoesOnPastStoredValuesOutsideTheLists) {
    const SeededAsset odd = seedWav("odd class.wav", drumGroove(6.0, 120.0));
    const SeededAsset unowned = seedWav("groove drums.wav", drumGroove(6.0, 120.0));
    exec("UPDATE foundry_assets SET provenance=-3,rights_state=9 WHERE id='" + odd.id +
         "';UPDATE foundry_assets SET rights_state=9 WHERE id='" + unowned.id + "'");
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.attempted, 2u);
    EXPECT_EQ(summary.provenanceRejected, 1u);
    EXPECT_EQ(summary.analyzed, 1u);
    EXPECT_EQ(job(odd.id), "7|provenance-rejected|non-original material is excluded from automatic analysis|0|0");
    EXPECT_EQ(sql("SELECT provenance||'|'||rights_state FROM foundry_assets WHERE id='" + odd.id + "'"), "-3|9");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE asset_id='" + odd.id + "'"), "0");
    EXPECT_NE(sql("SELECT count(*) FROM foundry_candidates WHERE asset_id='" + unowned.id + "'"), "0");
    EXPECT_EQ(sql("SELECT group_concat(DISTINCT ownership_score) FROM foundry_candidates"), "0.62");
}

// A value beyond the field's 32 bits saturates instead of wrapping onto a
// listed value; where a value decides, one outside the list reads as the
// value the caller admits least.
TEST(FoundryTables, ValuesOutsideTheListReadAsTheyStandOrAsTheLeastAdmitting) {
    const std::int64_t wrapsToApproved = (std::int64_t{1} << 32) + 2;
    EXPECT_EQ(tables::storedValue(tables::storedAsIs<tarq::CandidateState>(7)), 7);
    EXPECT_EQ(tables::storedValue(tables::storedAsIs<tarq::CandidateState>(-3)), -3);
    EXPECT_EQ(tables::storedValue(tables::storedAsIs<tarq::CandidateState>(wrapsToApproved)),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(tables::storedValue(tables::storedAsIs<tarq::RightsState>(-wrapsToApproved)),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(tables::storedOr(2, tarq::AudioProvenance::Imported), tarq::AudioProvenance::Imported);
    EXPECT_EQ(tables::storedOr(0, tarq::AudioProvenance::Imported), tarq::AudioProvenance::Original);
    EXPECT_EQ(tables::storedOr(7, tarq::AudioProvenance::Imported), tarq::AudioProvenance::Imported);
    EXPECT_EQ(tables::storedOr(9, tarq::RightsState::Unknown), tarq::RightsState::Unknown);
}

} // namespace tarq::test
