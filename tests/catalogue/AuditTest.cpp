// provenanceCount and provenanceAudit over seeded inventory rows.

#include "SearchTestSupport.h"

#include <gtest/gtest.h>

namespace tarq::test {

namespace {

using tarq::AudioProvenance;
using tarq::SampleLibrary;

// Keeps the rows in the order received, so one vector comparison checks both which rows came back
// and how they were sorted.
std::vector<std::string> paths(const std::vector<tarq::ProvenanceRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.path);
    return out;
}

TEST(ProvenanceAudit, ListsOneClassByRootThenPathIgnoringAsciiCase) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seed(database);
        // Byte order would put every capital first; NOCASE interleaves them.
        seed.inventory("/b/Zed.wav", 0, "/b");
        // Root decides before path. "/B2" and "/b" differ only after the shared letter, so "/b"
        // comes first as the shorter one, and Zed.wav precedes alpha.wav although its path sorts
        // later. Sorting by path alone would swap these two rows.
        seed.inventory("/B/alpha.wav", 0, "/B2");
        seed.inventory("/a/beta.wav", 0, "/A");
        seed.inventory("/a/Alpha.wav", 0, "/a");
        seed.inventory("/a/zz.wav", 1, "/a");
        // The size is 12884901888, three times 2 to the power 32, so its low 32 bits are all zero
        // and a 32-bit read would give 0. The negative modified value shows that this column is
        // read as signed.
        seed.inventory("/a/imported.wav", 2, "/a", 0.97, "Downloads folder", 4294967296LL * 3, -5, 0);
    }
    SampleLibrary library(database.string());
    EXPECT_EQ(paths(library.provenanceAudit(AudioProvenance::Original, 500)),
              (std::vector<std::string>{"/a/Alpha.wav", "/a/beta.wav", "/b/Zed.wav", "/B/alpha.wav"}));
    // The limit applies after the sort: the two rows are the first in order, not Zed.wav and
    // alpha.wav, which were inserted first.
    EXPECT_EQ(paths(library.provenanceAudit(AudioProvenance::Original, 2)),
              (std::vector<std::string>{"/a/Alpha.wav", "/a/beta.wav"}));
    EXPECT_EQ(library.provenanceCount(AudioProvenance::Original), 4);
    EXPECT_EQ(library.provenanceCount(AudioProvenance::Review), 1);
    EXPECT_EQ(library.provenanceCount(AudioProvenance::Imported), 1);

    const auto imported = library.provenanceAudit(AudioProvenance::Imported, 1);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].path, "/a/imported.wav");
    EXPECT_EQ(imported[0].rootPath, "/a");
    EXPECT_EQ(imported[0].provenance, AudioProvenance::Imported);
    EXPECT_EQ(imported[0].confidence, 0.97);
    EXPECT_EQ(imported[0].reason, "Downloads folder");
    EXPECT_EQ(imported[0].sizeBytes, 4294967296ULL * 3);
    EXPECT_EQ(imported[0].modified, -5);
    EXPECT_FALSE(imported[0].indexed);

    // The largest limits are no limit at all, never a negative one.
    EXPECT_EQ(library.provenanceAudit(AudioProvenance::Original, UINT64_MAX).size(), 4u);
    EXPECT_TRUE(library.provenanceAudit(AudioProvenance::Original, 0).empty());
    // No stored row has class 3 or -1, so both calls find nothing and set no error. The value
    // asked for is not itself refused; the next test shows that a stored row is what triggers the
    // range error.
    for (const int other : {3, -1}) {
        EXPECT_EQ(library.provenanceCount(static_cast<AudioProvenance>(other)), 0) << other;
        EXPECT_TRUE(library.provenanceAudit(static_cast<AudioProvenance>(other), 10).empty()) << other;
    }
    EXPECT_EQ(library.lastError(), "");
}

// An inventory row whose class no enumerator has is refused by name, not
// listed as some other class.
TEST(ProvenanceAudit, AStoredClassOutsideTheEnumerationFailsTheAudit) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seed(database);
        seed.inventory("/a/odd.wav", 5, "/a");
    }
    SampleLibrary library(database.string());
    // Counting compares the stored number only and so finds the row. The audit has to turn the
    // same row into a record, and fails there.
    EXPECT_EQ(library.provenanceCount(static_cast<AudioProvenance>(5)), 1);
    EXPECT_TRUE(library.provenanceAudit(static_cast<AudioProvenance>(5), 10).empty());
    EXPECT_EQ(library.lastError(), "stored audio provenance is out of range: 5");
}

TEST(ProvenanceAudit, AnyIndexedValueButZeroReadsTrue) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seed(database);
        seed.inventory("/a/1.wav", 1, "/a", 0.5, "r", 1, 1, 1);
        seed.inventory("/a/2.wav", 1, "/a", 0.5, "r", 1, 1, 7);
        seed.inventory("/a/3.wav", 1, "/a", 0.5, "r", 1, 1, -1);
        seed.inventory("/a/4.wav", 1, "/a", 0.5, "r", 1, 1, 0);
    }
    SampleLibrary library(database.string());
    std::vector<bool> indexed;
    // The four rows come back in path order, which lets the values 1, 7, -1 and 0 be matched by
    // position with the expected flags.
    for (const auto& row : library.provenanceAudit(AudioProvenance::Review, 10)) indexed.push_back(row.indexed);
    EXPECT_EQ(indexed, (std::vector<bool>{true, true, true, false}));
}

TEST(ProvenanceAudit, AFailedReadIsReportedAndALaterAuditClearsIt) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seed(database);
        seed.inventory("/a/1.wav", 0, "/a");
    }
    SampleLibrary library(database.string());
    {
        CatalogueLockedByRecovery locked(database);
        // Each read waits its whole bound for the recovery, then fails.
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_TRUE(library.provenanceAudit(AudioProvenance::Original, 500).empty());
        EXPECT_EQ(library.lastError(), "database is locked");
        // A failed count returns 0, the same as a count of no rows, so only lastError tells the
        // two apart.
        EXPECT_EQ(library.provenanceCount(AudioProvenance::Original), 0);
        EXPECT_EQ(library.lastError(), "database is locked");
        // A limit of 0 runs nothing and leaves the last error alone.
        EXPECT_TRUE(library.provenanceAudit(AudioProvenance::Original, 0).empty());
        EXPECT_EQ(library.lastError(), "database is locked");
    }
    EXPECT_EQ(library.provenanceCount(AudioProvenance::Original), 1);
    EXPECT_EQ(library.lastError(), "database is locked"); // counting clears nothing
    // An audit with a limit above zero clears the old error once it succeeds, unlike the count
    // just before it.
    EXPECT_EQ(library.provenanceAudit(AudioProvenance::Original, 500).size(), 1u);
    EXPECT_EQ(library.lastError(), "");
}

TEST(ProvenanceAudit, AFailedStepKeepsTheRowsReadBeforeIt) {
    SessionTempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    {
        Seeder seed(database);
        for (const char* path : {"/a/1.wav", "/a/2.wav", "/a/3.wav", "/a/4.wav"}) seed.inventory(path, 0, "/a");
        // Makes reading the reason of the third row fail, while the two rows sorted before it stay
        // readable.
        failInventoryReasonsAt(seed.catalogue(), "/a/3.wav");
    }
    SampleLibrary library(database.string());
    EXPECT_EQ(paths(library.provenanceAudit(AudioProvenance::Original, 500)),
              (std::vector<std::string>{"/a/1.wav", "/a/2.wav"}));
    EXPECT_EQ(library.lastError(), "integer overflow");
    // With a limit of 2 the audit ends before it reaches /a/3.wav, so the failing reason is not
    // read and the error of the previous call is cleared.
    EXPECT_EQ(paths(library.provenanceAudit(AudioProvenance::Original, 2)),
              (std::vector<std::string>{"/a/1.wav", "/a/2.wav"}));
    EXPECT_EQ(library.lastError(), "");
}

} // namespace

} // namespace tarq::test
