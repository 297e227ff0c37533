// Pinned audio sources: what may be opened, what counts as a change after
// opening, and that no failure leaves a descriptor open.

#include "PinnedFile.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {

namespace fs = std::filesystem;

namespace {

// Descriptors this process has open right now.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

} // namespace

TEST(PinnedFile, OpensARegularFileWithItsMetadata) {
    TempDir dir;
    const fs::path path = dir.path / "take.wav";
    writeFile(path, "RIFF....WAVE");
    tarq::PinnedFile pinned = tarq::openPinnedRegularFile(path);
    ASSERT_TRUE(pinned.descriptor);

    struct stat named {};
    ASSERT_EQ(::stat(path.c_str(), &named), 0);
    EXPECT_TRUE(tarq::catalogue::sameFileMetadata(pinned.metadata, named));
    EXPECT_EQ(pinned.metadata.st_size, 12);
    EXPECT_EQ(tarq::catalogue::modifiedNanoseconds(pinned.metadata),
              static_cast<std::int64_t>(named.st_mtim.tv_sec) * 1000000000 + named.st_mtim.tv_nsec);
    EXPECT_EQ(tarq::catalogue::changedNanoseconds(pinned.metadata),
              static_cast<std::int64_t>(named.st_ctim.tv_sec) * 1000000000 + named.st_ctim.tv_nsec);

    const int flags = ::fcntl(pinned.descriptor.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(pinned.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
    char bytes[4];
    EXPECT_EQ(::pread(pinned.descriptor.get(), bytes, 4, 0), 4);

    // Nothing changed, so verification passes and gives the same status.
    const struct stat current = tarq::verifyPinnedRegularFile(path, pinned.descriptor.get(), pinned.metadata);
    EXPECT_TRUE(tarq::catalogue::sameFileMetadata(current, pinned.metadata));
}

TEST(PinnedFile, RefusesWhatIsNotARegularFileWithoutHanging) {
    TempDir dir;
    writeFile(dir.path / "target.wav", "data");
    fs::create_symlink(dir.path / "target.wav", dir.path / "link.wav");
    ASSERT_EQ(::mkfifo((dir.path / "fifo.wav").c_str(), 0644), 0);
    fs::create_directory(dir.path / "folder.wav");
    const int before = openDescriptors();

    // A symbolic link: the no-follow open itself fails, with its errno.
    try {
        (void)tarq::openPinnedRegularFile(dir.path / "link.wav");
        ADD_FAILURE() << "link opened";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
        const std::string prefix = "cannot safely open audio source: " + (dir.path / "link.wav").string();
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
    try {
        (void)tarq::openPinnedRegularFile(dir.path / "missing.wav");
        ADD_FAILURE() << "missing file opened";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }

    // A FIFO with no writer would block a plain read-only open forever.
    auto fifo = std::async(std::launch::async,
                           [&] { return errorOf([&] { (void)tarq::openPinnedRegularFile(dir.path / "fifo.wav"); }); });
    if (fifo.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Release the blocked open so that the test ends.
        ::close(::open((dir.path / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "open of a FIFO hangs";
    }
    EXPECT_EQ(fifo.get(), "audio source is not a regular file: " + (dir.path / "fifo.wav").string());

    EXPECT_EQ(errorOf([&] { (void)tarq::openPinnedRegularFile(dir.path / "folder.wav"); }),
              "audio source is not a regular file: " + (dir.path / "folder.wav").string());
    EXPECT_EQ(errorOf([&] { (void)tarq::openPinnedRegularFile("/dev/null"); }),
              "audio source is not a regular file: /dev/null");

    EXPECT_EQ(openDescriptors(), before);
}

TEST(PinnedFile, VerificationDetectsEveryKindOfChange) {
    TempDir dir;
    const fs::path path = dir.path / "take.wav";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const timespec past[2] = {{1000000000, 5}, {1000000000, 5}};
    const Case cases[] = {
        {"permissions", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
        {"modification time", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0); }},
        {"size", [&] { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }},
        {"content rewritten in place",
         [&] {
             // Same size; only the times tell.
             std::ofstream out(path, std::ios::binary | std::ios::in);
             out << "DATA";
         }},
        {"renamed over",
         [&] {
             writeFile(dir.path / "other.wav", "data");
             fs::rename(dir.path / "other.wav", path);
         }},
        {"replaced by a link",
         [&] {
             writeFile(dir.path / "other.wav", "data");
             fs::remove(path);
             fs::create_symlink(dir.path / "other.wav", path);
         }},
        {"removed", [&] { fs::remove(path); }},
    };
    for (const Case& c : cases) {
        fs::remove(path);
        writeFile(path, "data");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        tarq::PinnedFile pinned = tarq::openPinnedRegularFile(path);
        // The change time has nanosecond resolution, but a coarse clock could
        // still give a change within the same tick the same time.
        ::usleep(20000);
        c.change();
        EXPECT_EQ(errorOf([&] { (void)tarq::verifyPinnedRegularFile(path, pinned.descriptor.get(), pinned.metadata); }),
                  "audio source changed during analysis: " + path.string())
            << c.name;
        // The check of a file still held as pinned sees every change alike.
        EXPECT_EQ(errorOf([&] { (void)tarq::verifyPinnedRegularFile(path, pinned); }),
                  "audio source changed during analysis: " + path.string())
            << c.name;
    }
}

TEST(PinnedFile, AHeldFileIsVerifiedFromItsPathAlone) {
    TempDir dir;
    const fs::path path = dir.path / "take.wav";
    writeFile(path, "data");
    tarq::PinnedFile pinned = tarq::openPinnedRegularFile(path);
    const struct stat current = tarq::verifyPinnedRegularFile(path, pinned);
    EXPECT_TRUE(tarq::catalogue::sameFileMetadata(current, pinned.metadata));
    EXPECT_EQ(current.st_nlink, pinned.metadata.st_nlink);

    // Another pinned file's record, or a file no longer held, is refused.
    writeFile(dir.path / "other.wav", "other");
    tarq::PinnedFile other = tarq::openPinnedRegularFile(dir.path / "other.wav");
    EXPECT_NE(errorOf([&] { (void)tarq::verifyPinnedRegularFile(path, other); }), "");
    tarq::PinnedFile released = std::move(pinned);
    EXPECT_EQ(errorOf([&] { (void)tarq::verifyPinnedRegularFile(path, pinned); }),
              "audio source changed during analysis: " + path.string());
    EXPECT_EQ(errorOf([&] { (void)tarq::verifyPinnedRegularFile(path, released); }), "");
}

// A caller's own lstat taken before the open stands in for the open's look at
// the path only when it shows the file that was opened; a stale one changes
// nothing in what is pinned or refused.
TEST(PinnedFile, AnEarlierLstatOfThePathPinsLikeAFreshOne) {
    TempDir dir;
    const fs::path path = dir.path / "take.wav";
    struct Case {
        const char* name;
        std::function<void()> afterLstat;
        std::string error; // empty: pinned
    };
    const Case cases[] = {
        {"unchanged", [] {}, ""},
        {"renamed over by another file",
         [&] {
             writeFile(dir.path / "new.wav", "another take");
             fs::rename(dir.path / "new.wav", path);
         },
         ""},
        {"rewritten", [&] { ASSERT_EQ(::truncate(path.c_str(), 2), 0); }, ""},
        {"replaced by a link",
         [&] {
             writeFile(dir.path / "target.wav", "data");
             fs::remove(path);
             fs::create_symlink(dir.path / "target.wav", path);
         },
         "cannot safely open audio source: " + path.string() + ": " + std::strerror(ELOOP)},
        {"replaced by a folder",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         },
         "audio source is not a regular file: " + path.string()},
    };
    for (const Case& c : cases) {
        fs::remove_all(path);
        writeFile(path, "data");
        struct stat named {};
        ASSERT_EQ(::lstat(path.c_str(), &named), 0);
        ::usleep(20000); // a later change time for the rewrite
        c.afterLstat();
        std::string error;
        try {
            const tarq::PinnedFile pinned = tarq::openPinnedRegularFile(path.string(), named);
            struct stat now {};
            ASSERT_EQ(::lstat(path.c_str(), &now), 0) << c.name;
            EXPECT_TRUE(tarq::catalogue::sameFileMetadata(pinned.metadata, now)) << c.name;
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(errorOf([&] { (void)tarq::openPinnedRegularFile(path); }), c.error) << c.name;
    }
}

// A file opened by name through a folder held open: what the name is in
// that folder is what gets pinned, and the path must name that same file.
TEST(PinnedFile, AFileOpenedThroughItsFolderIsPinnedToWhatItsPathNames) {
    TempDir dir;
    const fs::path folder = dir.path / "Takes";
    const fs::path path = folder / "take.wav";
    const fs::path other = dir.path / "other" / "take.wav";
    writeFile(path, "take");
    writeFile(other, "other take");
    ASSERT_EQ(::mkfifo((folder / "fifo.wav").c_str(), 0600), 0);
    fs::create_symlink(path, folder / "link.wav");
    const int opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const tarq::catalogue::FileDescriptor held(opened);
    struct stat ofPath {};
    struct stat ofOther {};
    ASSERT_EQ(::lstat(path.c_str(), &ofPath), 0);
    ASSERT_EQ(::lstat(other.c_str(), &ofOther), 0);

    const auto pinnedMetadata = [&](const std::string& name, const fs::path& named, const struct stat* status) {
        const tarq::PinnedFile pinned = tarq::openPinnedRegularFileAt(held.get(), name, named.string(), status);
        EXPECT_EQ(::fcntl(pinned.descriptor.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(pinned.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
        return pinned.metadata;
    };
    EXPECT_TRUE(tarq::catalogue::sameFileMetadata(pinnedMetadata("take.wav", path, &ofPath), ofPath));
    EXPECT_TRUE(tarq::catalogue::sameFileMetadata(pinnedMetadata("take.wav", path, nullptr), ofPath));

    const int before = openDescriptors();
    struct Case {
        const char* name;
        fs::path path;
        const struct stat* named;
        std::string error;
    };
    const Case cases[] = {
        {"link.wav", folder / "link.wav", nullptr,
         "cannot safely open audio source: " + (folder / "link.wav").string() + ": " + std::strerror(ELOOP)},
        {"fifo.wav", folder / "fifo.wav", nullptr,
         "audio source is not a regular file: " + (folder / "fifo.wav").string()},
        {"missing.wav", folder / "missing.wav", nullptr,
         "cannot safely open audio source: " + (folder / "missing.wav").string() + ": " + std::strerror(ENOENT)},
        // The path names another file than the folder's name: with no lstat
        // of its own, and with the path's lstat, which disagrees.
        {"take.wav", other, nullptr, "audio source path changed while it was opened: " + other.string()},
        {"take.wav", other, &ofOther, "audio source path changed while it was opened: " + other.string()},
    };
    for (const Case& c : cases) {
        // A FIFO with no writer would block a plain read-only open forever.
        auto error = std::async(std::launch::async, [&] {
            return errorOf([&] { (void)tarq::openPinnedRegularFileAt(held.get(), c.name, c.path.string(), c.named); });
        });
        if (error.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ::close(::open((folder / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << "open of a FIFO hangs";
        }
        EXPECT_EQ(error.get(), c.error) << c.name << " as " << c.path;
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(PinnedFile, VerificationComparesAgainstThePinnedMetadata) {
    TempDir dir;
    const fs::path first = dir.path / "first.wav";
    const fs::path second = dir.path / "second.wav";
    writeFile(first, "one");
    writeFile(second, "two");
    tarq::PinnedFile one = tarq::openPinnedRegularFile(first);
    tarq::PinnedFile two = tarq::openPinnedRegularFile(second);
    // A descriptor of another file, or a path naming another file.
    EXPECT_NE(errorOf([&] { (void)tarq::verifyPinnedRegularFile(first, two.descriptor.get(), one.metadata); }), "");
    EXPECT_NE(errorOf([&] { (void)tarq::verifyPinnedRegularFile(second, one.descriptor.get(), one.metadata); }), "");
    // A closed descriptor cannot be verified.
    EXPECT_EQ(errorOf([&] { (void)tarq::verifyPinnedRegularFile(first, -1, one.metadata); }),
              "audio source changed during analysis: " + first.string());
}

TEST(PinnedFile, DescriptorOwnership) {
    TempDir dir;
    writeFile(dir.path / "a", "a");
    const int before = openDescriptors();
    {
        tarq::PinnedFile pinned = tarq::openPinnedRegularFile(dir.path / "a");
        EXPECT_EQ(openDescriptors(), before + 1);
        tarq::PinnedFile moved = std::move(pinned);
        EXPECT_FALSE(pinned.descriptor); // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(pinned.descriptor.get(), -1);
        EXPECT_TRUE(moved.descriptor);

        tarq::catalogue::FileDescriptor other(::open((dir.path / "a").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        EXPECT_EQ(openDescriptors(), before + 2);
        other = std::move(moved.descriptor); // closes what other held
        EXPECT_EQ(openDescriptors(), before + 1);
        auto& self = other;
        other = std::move(self); // self-assignment keeps the descriptor
        EXPECT_TRUE(other);
        EXPECT_EQ(openDescriptors(), before + 1);

        const int raw = other.release();
        EXPECT_FALSE(other);
        EXPECT_EQ(openDescriptors(), before + 1);
        ::close(raw);
    }
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace tarq::test
