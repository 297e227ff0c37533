// The foundry store's own values: stored enumerations with their range
// checks at the store boundary, and SQL text composed from them.

#include "CurationTestSupport.h"

#include "store/FoundryTables.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace tables = tarq::foundry;

namespace {

template <typename Enum>
void expectRange(std::int64_t count, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(tables::storedCount<Enum>(), static_cast<std::size_t>(count));
    for (std::int64_t value = 0; value < count; ++value) {
        EXPECT_EQ(tables::storedValue(tables::storedEnum<Enum>(value)), value);
    }
    for (const std::int64_t bad : {std::int64_t{-1}, count, std::int64_t{1} << 40}) {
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
    // A filter outside the states matches nothing.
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

// A stored value outside its enumeration is reported, not cast into the
// caller's structure.
TEST_F(Curation, StoredValuesOutsideAnEnumerationAreReported) {
    const auto asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.5, 0, 10});
    struct Case {
        const char* corruption;
        const char* message;
    };
    const Case cases[] = {
        {"UPDATE foundry_candidates SET candidate_type=9", "TARQ Foundry read an invalid candidate type: 9"},
        {"UPDATE foundry_candidates SET state=-1", "TARQ Foundry read an invalid candidate state: -1"},
        {"UPDATE foundry_assets SET rights_state=5", "TARQ Foundry read an invalid rights state: 5"},
        {"UPDATE foundry_assets SET provenance=3", "TARQ Foundry read an invalid audio provenance: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corruption);
        exec("UPDATE foundry_candidates SET candidate_type=1,state=1");
        exec("UPDATE foundry_assets SET rights_state=4,provenance=0");
        ASSERT_TRUE(foundry->candidate("c1").has_value()) << foundry->lastError();
        exec(c.corruption);
        EXPECT_FALSE(foundry->candidate("c1").has_value());
        EXPECT_EQ(foundry->lastError(), c.message);
    }

    exec("UPDATE foundry_source_roots SET role=7 WHERE id='" + outRootId + "'");
    foundry->sourceRoots();
    EXPECT_EQ(foundry->lastError(), "TARQ Foundry read an invalid source root role: 7");
}

} // namespace tarq::test
