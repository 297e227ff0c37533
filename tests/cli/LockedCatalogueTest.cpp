// The catalogue commands while another process holds the database's write
// lock: readers go on reading, and an index run stops as a whole instead of
// taking the lock for failures of its files.

#include "CliRunner.h"
#include "catalogue/IndexRunSupport.h"
#include "catalogue/PythonHolder.h"

#include <gtest/gtest.h>

namespace tarq::test {
namespace {

class LockedCatalogueTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.db";
    fs::path music = dir.path / "music";

    void SetUp() override {
        writeTone(music / "Night Drive" / "Recordings" / "bass take.wav", 1.0, 82.0);
        writeTone(music / "Night Drive" / "Recordings" / "keys take.wav", 1.0, 440.0);
        ASSERT_EQ(run({"index", music.string()}).status, 0);
        // A user's kind override, which goes with its source's rows.
        sqliteShell(database, "INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated, "
                              "content_digest) SELECT r.source_id, r.start_frame, r.end_frame, 3, 1, s.content_digest "
                              "FROM records r JOIN sources s ON s.id = r.source_id LIMIT 1");
    }

    Result run(std::vector<std::string> words) {
        words.insert(words.begin(), database.string());
        return runTool(words);
    }

    std::string rows() {
        return sqliteShell(database, "SELECT (SELECT count(*) FROM sources) || ' ' || (SELECT count(*) FROM records) "
                                     "|| ' ' || (SELECT count(*) FROM record_kind_overrides) || ' ' || "
                                     "(SELECT group_concat(indexed) FROM provenance_inventory)");
    }
};

TEST_F(LockedCatalogueTest, SearchAndAuditReadWhileAnotherProcessWrites) {
    const Result search = run({"search", "bass"});
    ASSERT_EQ(search.status, 0) << search.err;
    ASSERT_NE(search.out, "");
    const Result audit = run({"audit", "original"});
    ASSERT_EQ(audit.status, 0) << audit.err;

    PythonHolder holder(writeTransactionHolder, database);
    const Result lockedSearch = run({"search", "bass"});
    EXPECT_EQ(lockedSearch.status, 0);
    EXPECT_EQ(lockedSearch.err, "");
    EXPECT_EQ(lockedSearch.out, search.out);
    const Result lockedAudit = run({"audit", "original"});
    EXPECT_EQ(lockedAudit.status, 0);
    EXPECT_EQ(lockedAudit.err, "");
    EXPECT_EQ(lockedAudit.out, audit.out);
    EXPECT_EQ(holder.release(), 0);
}

TEST_F(LockedCatalogueTest, AnIndexRunMeetingAnotherWritersLockStopsAndRemovesNothing) {
    const std::string before = rows();
    ASSERT_EQ(before, "2 2 1 1,1");
    // One file changed (analysed again), one unchanged: both must write.
    touchLater(music / "Night Drive" / "Recordings" / "keys take.wav", 5);
    {
        PythonHolder holder(writeTransactionHolder, database);
        const Result r = run({"index", music.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "database is locked\n");
        EXPECT_EQ(r.out, "found=2 original=1 review=0 imported=0 indexed=0 unchanged=0 removed=0 failed=1 records=0 "
                         "sessions=0 sessions_parsed=0 sessions_cached=0 sessions_failed=0 session_refs=0\n");
        EXPECT_EQ(holder.release(), 0);
    }
    EXPECT_EQ(rows(), before);
    // Once the lock is gone the run goes through, keeping the override.
    const Result r = run({"index", music.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" indexed=1 unchanged=1 removed=0 failed=0 "), std::string::npos) << r.out;
    EXPECT_EQ(rows(), before);
}

} // namespace
} // namespace tarq::test
