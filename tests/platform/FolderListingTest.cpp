// The one listing of a folder held open by descriptor: every entry but "."
// and "..", the caller's descriptor and its offset untouched, each failure
// told apart, nothing left open.

#include "platform/files/FolderListing.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace tarq::test {
namespace {

using tarq::platform::FolderEntry;
using tarq::platform::FolderListing;
using tarq::platform::ListedThrough;
using tarq::platform::listFolder;

// The outcome comes back beside the names because an empty set alone could mean an empty folder or
// a failed open.
std::set<std::string> listed(int fd, FolderListing& outcome) {
    std::set<std::string> names;
    outcome = listFolder(fd, [&](const char* name) {
        names.insert(name);
        // Returning true asks for the next entry; false would end the listing.
        return true;
    });
    return names;
}

// Every name the typed listing gives, with its listed type.
std::map<std::string, unsigned char> typed(int fd, ListedThrough through, FolderListing& outcome) {
    std::map<std::string, unsigned char> types;
    outcome = listFolder(fd, through, [&](const FolderEntry& entry) {
        types.emplace(entry.name, entry.type);
        return true;
    });
    return types;
}

constexpr ListedThrough bothWays[] = {ListedThrough::Reopened, ListedThrough::Duplicate};

} // namespace

TEST(FolderListing, ListsEveryEntryWithoutMovingTheCallersDescriptor) {
    TempDir dir;
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "entry-" + std::to_string(i);
        writeFile(dir.path / name, "x");
        expected.insert(name);
    }
    fs::create_directory(dir.path / "folder");
    expected.insert("folder");

    // The caller is half-way through a listing of its own, on a stream that
    // shares the descriptor's offset.
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The duplicate shares its offset with fd, and the stream takes the duplicate over: closedir
    // closes that one and leaves fd open.
    DIR* callers = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_NE(callers, nullptr);
    std::set<std::string> seenByCaller;
    while (seenByCaller.size() < 10) {
        const dirent* entry = ::readdir(callers);
        ASSERT_NE(entry, nullptr);
        seenByCaller.insert(entry->d_name);
    }
    // A stream reads ahead, so the shared offset may be well past the ten entries handed out, even
    // at the end. A listing that started from it would miss names.
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    // Taken with fd and the caller's stream already open, so any later difference is a descriptor
    // left by listFolder.
    const std::size_t descriptors = openDescriptorCount();

    FolderListing outcome;
    EXPECT_EQ(listed(fd, outcome), expected);
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset);
    EXPECT_EQ(openDescriptorCount(), descriptors);

    // The caller's own listing goes on where it was and ends whole.
    while (const dirent* entry = ::readdir(callers)) {
        // A name seen twice would mean that the shared offset had been moved back; the comparison
        // after the loop catches names that were skipped.
        EXPECT_EQ(seenByCaller.count(entry->d_name), 0u) << entry->d_name;
        seenByCaller.insert(entry->d_name);
    }
    ::closedir(callers);
    // readdir hands out "." and ".." too, which listFolder leaves out.
    seenByCaller.erase(".");
    seenByCaller.erase("..");
    EXPECT_EQ(seenByCaller, expected);
    ::close(fd);
}

TEST(FolderListing, StopsWhenAskedAndSaysWhichStepFailed) {
    TempDir dir;
    writeFile(dir.path / "a", "a");
    writeFile(dir.path / "b", "b");
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t descriptors = openDescriptorCount();

    int calls = 0;
    // The first call makes calls 1, and 1 < 1 is false, so the listing stops with one of the two
    // files unseen. A stop the caller asked for still counts as ok.
    EXPECT_TRUE(listFolder(fd, [&](const char*) { return ++calls < 1; }).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errorOf([&] { listFolder(fd, [](const char*) -> bool { throw std::runtime_error("entry refused"); }); }),
              "entry refused");
    // Both early ways out, the stop and the exception passed on to the caller, must have closed
    // what the listing opened.
    EXPECT_EQ(openDescriptorCount(), descriptors);

    const int file = ::open((dir.path / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // This form opens the folder again through the descriptor, so a regular file already fails at
    // that step with ENOTDIR, just as -1 does with EBADF.
    for (const auto& [descriptor, error] : {std::pair{file, ENOTDIR}, std::pair{-1, EBADF}}) {
        FolderListing outcome;
        EXPECT_TRUE(listed(descriptor, outcome).empty());
        EXPECT_EQ(outcome.failure, FolderListing::Failure::Open) << descriptor;
        EXPECT_EQ(outcome.error, error) << descriptor;
    }
    ::close(file);
    ::close(fd);
}

TEST(FolderListing, HandsEachEntryItsListedType) {
    TempDir dir;
    writeFile(dir.path / "file", "x");
    fs::create_directory(dir.path / "folder");
    fs::create_symlink("file", dir.path / "link");
    fs::create_symlink("missing", dir.path / "dangling");
    fs::create_directory_symlink("folder", dir.path / "folder-link");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    // Links are listed as links whatever they lead to: folder-link is not DT_DIR, and dangling has
    // a type although its target is missing.
    const std::map<std::string, unsigned char> expected = {
        {"file", DT_REG},     {"folder", DT_DIR},      {"link", DT_LNK},
        {"dangling", DT_LNK}, {"folder-link", DT_LNK}, {"fifo", DT_FIFO},
    };
    // The oracle: each entry's own lstat, in the form a listing gives.
    for (const auto& [name, type] : expected) {
        struct stat status {};
        ASSERT_EQ(::lstat((dir.path / name).c_str(), &status), 0) << name;
        // IFTODT moves the file type bits of a mode down to the DT_ values: a folder's 0040000
        // shifted right by 12 bits is 4, which is DT_DIR.
        ASSERT_EQ(IFTODT(status.st_mode), type) << name;
    }

    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t descriptors = openDescriptorCount();
    for (const ListedThrough through : bothWays) {
        FolderListing outcome;
        const std::map<std::string, unsigned char> listed = typed(fd, through, outcome);
        EXPECT_TRUE(outcome.ok());
        // A file system may answer DT_UNKNOWN for its entries, which leaves no types to compare.
        // If only some are unknown, the comparison below fails.
        if (std::all_of(listed.begin(), listed.end(), [](const auto& entry) { return entry.second == DT_UNKNOWN; })) {
            GTEST_SKIP() << "the file system under " << dir.path << " lists no entry types";
        }
        EXPECT_EQ(listed, expected) << static_cast<int>(through);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    ::close(fd);
}

TEST(FolderListing, ADuplicateListsFromTheStartAndLeavesTheCallersDescriptorOpen) {
    TempDir dir;
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "entry-" + std::to_string(i);
        writeFile(dir.path / name, "x");
        expected.insert(name);
    }
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor was read half-way already.
    DIR* callers = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_NE(callers, nullptr);
    // Closing this stream does not undo its reads: the offset belongs to the open folder that fd
    // shares. A listing through a duplicate therefore has to go back to the start itself.
    for (int i = 0; i < 10; ++i) ASSERT_NE(::readdir(callers), nullptr);
    ::closedir(callers);
    const std::size_t descriptors = openDescriptorCount();

    std::set<std::string> names;
    const FolderListing outcome = listFolder(fd, ListedThrough::Duplicate, [&](const FolderEntry& entry) {
        names.insert(entry.name);
        // The caller's own look-ups of the names work while it lists.
        struct stat status {};
        // A failed look-up returns false and ends the listing early, which then shows as missing
        // names in the comparison with expected.
        return ::fstatat(fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    });
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // A closed descriptor would give -1 here. The equality also shows that its close-on-exec flag
    // was kept.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";

    EXPECT_EQ(errorOf([&] {
                  listFolder(fd, ListedThrough::Duplicate,
                             [](const FolderEntry&) -> bool { throw std::runtime_error("entry refused"); });
              }),
              "entry refused");
    EXPECT_EQ(openDescriptorCount(), descriptors);

    const int file = ::open((dir.path / "entry-0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    using Failure = FolderListing::Failure;
    // The steps differ from the reopening form: a regular file can be duplicated, so it fails only
    // when a stream is made from it, while -1 cannot even be duplicated.
    for (const auto& [descriptor, failure, error] :
         {std::tuple{file, Failure::Stream, ENOTDIR}, std::tuple{-1, Failure::Open, EBADF}}) {
        FolderListing failed;
        EXPECT_TRUE(typed(descriptor, ListedThrough::Duplicate, failed).empty());
        EXPECT_EQ(failed.failure, failure) << descriptor;
        EXPECT_EQ(failed.error, error) << descriptor;
    }
    // The one extra descriptor is file, still open at this point.
    EXPECT_EQ(openDescriptorCount(), descriptors + 1);
    ::close(file);
    ::close(fd);
}

// Opening "." again looks it up in the folder, which needs search
// permission; a duplicate needs only what the caller's open had.
TEST(FolderListing, AFolderThatMayBeReadButNotSearchedListsOnlyThroughADuplicate) {
    TempDir dir;
    // Mode 0701: other users may pass through to the folder inside but not list this one.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
    const fs::path folder = dir.path / "read-only";
    writeFile(folder / "a", "a");
    writeFile(folder / "b", "b");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // Read permission without search permission: names can be listed but not looked up. The mode
    // is set last, after the files and the change of owner.
    ASSERT_EQ(::chmod(folder.c_str(), 0444), 0);

    // This has to run without root's rights, since root passes permission checks. Each step
    // returns its own number, so the status tells which one failed.
    const int status = asNobody([&] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return 1;
        FolderListing byName;
        // The form without a type reopens the folder as well, so it must fail in the same way as
        // the Reopened one below.
        if (!listed(fd, byName).empty() || byName.failure != FolderListing::Failure::Open || byName.error != EACCES)
            return 2;
        FolderListing reopened;
        if (!typed(fd, ListedThrough::Reopened, reopened).empty() || reopened.failure != FolderListing::Failure::Open ||
            reopened.error != EACCES)
            return 3;
        FolderListing duplicate;
        const std::map<std::string, unsigned char> names = typed(fd, ListedThrough::Duplicate, duplicate);
        // Reading names from a folder already open looks nothing up in it, so both files appear.
        if (!duplicate.ok() || names.size() != 2 || names.count("a") != 1 || names.count("b") != 1) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace tarq::test
