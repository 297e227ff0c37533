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

// A folder the walk listed is swapped, before its files' turn, for a link to
// an outside folder or for an outside folder moved in, each holding files of
// the same names. None of them is read under the path inside the root: the
// files of the changed folder fail, and their catalogued rows stay as the
// last run that saw them left them.
TEST(IndexRunFolderRace, AFolderSwappedAfterTheWalkIsNeverReadFromOutside) {
    enum class Swap { ForLink, ForFolder };
    for (const Swap swap : {Swap::ForLink, Swap::ForFolder}) {
        SCOPED_TRACE(swap == Swap::ForLink ? "link" : "folder");
        SessionTempDir dir;
        const fs::path database = dir.path / "catalogue.db";
        const fs::path root = dir.path / "music";
        const fs::path outside = dir.path / "outside" / "Takes";
        const fs::path first = root / "Recordings" / "a take.wav";
        writeTone(first, 0.5, 220.0);
        writeTone(root / "Takes" / "x.wav", 0.5, 330.0);
        writeTone(root / "Takes" / "sub" / "y.wav", 0.5, 440.0);
        writeTone(outside / "x.wav", 0.5, 550.0);
        writeTone(outside / "sub" / "y.wav", 0.5, 660.0);
        const IndexSummary initial = indexWith(database, root, tarq::ProvenancePolicy::All);
        ASSERT_EQ(initial.indexed, 3u) << initial.error << " found " << initial.found;
        const std::string sources = "SELECT path, content_digest, size_bytes, inode FROM sources ORDER BY path";
        const std::string inventory = "SELECT path, indexed, size_bytes, modified FROM provenance_inventory "
                                      "ORDER BY path";
        const std::string sourcesBefore = Catalogue(database).rows(sources);
        const std::string inventoryBefore = Catalogue(database).rows(inventory);
        touchLater(first, 2); // read again, so that its hashing is the moment of the swap

        // The first file's read comes after the walk listed and checked
        // every folder, before any file of Takes is opened.
        ActOnFirstRead swapTakes([&] {
            fs::rename(root / "Takes", dir.path / "Takes moved");
            if (swap == Swap::ForLink) {
                fs::create_directory_symlink(outside, root / "Takes");
            } else {
                fs::rename(outside, root / "Takes");
            }
        });
        IndexSummary summary;
        {
            tarq::platform::ScopedEnv scoped(swapTakes);
            summary = indexWith(database, root, tarq::ProvenancePolicy::All);
        }
        EXPECT_EQ(summary.found, 3u);
        EXPECT_EQ(summary.indexed, 1u);
        EXPECT_EQ(summary.failed, 2u);
        EXPECT_EQ(summary.removed, 0u);
        EXPECT_EQ(summary.error, (root / "Takes" / "x.wav").string() + ": audio source folder changed since the walk");
        const std::string sourcesAfter = Catalogue(database).rows(sources);
        // The first file was read again, unchanged in content: every row is
        // as before, the first file's inventory row but its time.
        EXPECT_EQ(sourcesAfter, sourcesBefore);
        const std::string inventoryAfter = Catalogue(database).rows(inventory);
        EXPECT_EQ(inventoryAfter.substr(inventoryAfter.find('\n')), inventoryBefore.substr(inventoryBefore.find('\n')));
        EXPECT_NE(sourcesAfter.find(sha256sum(dir.path / "Takes moved" / "x.wav")), std::string::npos);
        for (const fs::path& file : {fs::path("x.wav"), fs::path("sub") / "y.wav"}) {
            const fs::path now = swap == Swap::ForLink ? outside / file : root / "Takes" / file;
            EXPECT_EQ(sourcesAfter.find(sha256sum(now)), std::string::npos) << file;
        }
    }
}

} // namespace
} // namespace tarq::test
