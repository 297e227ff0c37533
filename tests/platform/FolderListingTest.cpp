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
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tarq::test {
namespace {

using tarq::platform::FolderListing;
using tarq::platform::listFolder;

std::set<std::string> listed(int fd, FolderListing& outcome) {
    std::set<std::string> names;
    outcome = listFolder(fd, [&](const char* name) {
        names.insert(name);
        return true;
    });
    return names;
}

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
    DIR* callers = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_NE(callers, nullptr);
    std::set<std::string> seenByCaller;
    while (seenByCaller.size() < 10) {
        const dirent* entry = ::readdir(callers);
        ASSERT_NE(entry, nullptr);
        seenByCaller.insert(entry->d_name);
    }
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    const std::size_t descriptors = openDescriptorCount();

    FolderListing outcome;
    EXPECT_EQ(listed(fd, outcome), expected);
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset);
    EXPECT_EQ(openDescriptorCount(), descriptors);

    // The caller's own listing goes on where it was and ends whole.
    while (const dirent* entry = ::readdir(callers)) {
        EXPECT_EQ(seenByCaller.count(entry->d_name), 0u) << entry->d_name;
        seenByCaller.insert(entry->d_name);
    }
    ::closedir(callers);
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
    EXPECT_TRUE(listFolder(fd, [&](const char*) { return ++calls < 1; }).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errorOf([&] { listFolder(fd, [](const char*) -> bool { throw std::runtime_error("entry refused"); }); }),
              "entry refused");
    EXPECT_EQ(openDescriptorCount(), descriptors);

    const int file = ::open((dir.path / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    for (const auto& [descriptor, error] : {std::pair{file, ENOTDIR}, std::pair{-1, EBADF}}) {
        FolderListing outcome;
        EXPECT_TRUE(listed(descriptor, outcome).empty());
        EXPECT_EQ(outcome.failure, FolderListing::Failure::Open) << descriptor;
        EXPECT_EQ(outcome.error, error) << descriptor;
    }
    ::close(file);
    ::close(fd);
}

} // namespace tarq::test
