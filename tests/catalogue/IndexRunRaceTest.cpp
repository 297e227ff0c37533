// Files that change while a run reads them. The change is made from inside
// the first positioned read of the run (the hashing of the first file), so
// it happens at a known point between the walk and the files' turns.

#include "IndexRunSupport.h"
#include "platform/os/Env.h"

#include <gtest/gtest.h>

namespace tarq::test {
namespace {

using tarq::IndexSummary;

// Runs action once, at the first positioned read after it was armed.
struct ActOnFirstRead : FakeEnv {
    explicit ActOnFirstRead(std::function<void()> action) {
        onPread = [action = std::move(action)](Env& system, int fd, void* buffer, std::size_t size,
                                               off_t offset) mutable {
            if (action) std::exchange(action, nullptr)();
            return system.pread(fd, buffer, size, offset);
        };
    }
};

class IndexRunRaceTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.db";
    fs::path root = dir.path / "music";
    fs::path first = root / "Recordings" / "a take.wav";
    fs::path second = root / "Recordings" / "b take.wav";

    void SetUp() override {
        writeTone(first, 1.0, 220.0);
        writeTone(second, 1.0, 330.0);
        ASSERT_EQ(indexWith(database, root).indexed, 2u);
        touchLater(first, 2); // both are read again on the next run
        touchLater(second, 2);
    }

    std::string count(const fs::path& file) {
        return Catalogue(database).rows("SELECT count(*) FROM sources WHERE path = '" + file.string() + "'");
    }
};

TEST_F(IndexRunRaceTest, AFileReplacedByALinkAfterTheWalkFailsAndOnlyItsOwnRowsGo) {
    // The link points at the other source: quarantining by the link's target
    // would delete the rows of a file that is fine.
    ActOnFirstRead swap([&] {
        fs::remove(second);
        fs::create_symlink(first, second);
    });
    IndexSummary summary;
    {
        tarq::platform::ScopedEnv scoped(swap);
        summary = indexWith(database, root);
    }
    EXPECT_EQ(summary.indexed, 1u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(summary.error, second.string() + ": audio candidate is not a regular non-symlink file");
    EXPECT_EQ(count(first), "1");
    EXPECT_EQ(count(second), "0");
    EXPECT_EQ(Catalogue(database).rows("SELECT path, indexed FROM provenance_inventory ORDER BY path"),
              first.string() + "|1\n" + second.string() + "|0");
}

TEST_F(IndexRunRaceTest, AFileThatChangesWhileItIsReadFailsAndIsIndexedAgainLater) {
    ActOnFirstRead touch([&] { touchLater(first, 7); });
    IndexSummary summary;
    {
        tarq::platform::ScopedEnv scoped(touch);
        summary = indexWith(database, root);
    }
    EXPECT_EQ(summary.indexed, 1u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(summary.error, first.string() + ": audio source changed during analysis: " + first.string());
    EXPECT_EQ(count(first), "0");

    const IndexSummary later = indexWith(database, root);
    EXPECT_EQ(later.indexed, 1u);
    EXPECT_EQ(later.unchanged, 1u);
    EXPECT_EQ(later.failed, 0u);
    EXPECT_EQ(count(first), "1");
}

} // namespace
} // namespace tarq::test
