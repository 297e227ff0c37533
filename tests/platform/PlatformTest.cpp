/*
 * Checks the platform layer against the real file system, real SQLite databases and child
 * processes, from positional reads and huge pages to stat comparison, file opens and database
 * opens. Each test that writes to disk works in its own TempDir, so no files are shared between
 * tests. Read faults come from an EnvWrapper that overrides pread and is put in force by a
 * ScopedEnv, which has to be declared after the wrapper so that it goes away first. Opens that
 * might block on a FIFO run in a child with a time limit, which reports its verdict as an exit
 * status.
 */
#include "platform/files/FileIdentity.h"
#include "platform/files/Paths.h"
#include "platform/files/PreadStream.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/Memory.h"
#include "platform/store/Sqlite.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;
using namespace tarq::platform;

TEST(PreadStream, ReadsAndSeeksWithoutMovingTheDescriptorOffset) {
    TempDir dir;
    std::string bytes;
    // The byte at offset i is 'a' + i % 26, so a wrong position shows as a wrong letter: offset 3
    // must read 'd'.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    writeFile(dir.path / "f", bytes);
    FileDescriptor fd(::open((dir.path / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Parks the shared offset at 17. A stream that used plain read() would start at 'r' instead of
    // 'a', and would also move the offset checked at the end.
    ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);
    {
        PreadIStream in(fd.get());
        std::string head(5, '\0');
        in.read(head.data(), 5);
        EXPECT_EQ(head, "abcde");
        in.seekg(150000);
        // Bytes 150000 to 189999 lie wholly inside the 200000-byte file, so this large read has to
        // be filled completely after a far seek.
        std::string big(40000, '\0');
        in.read(big.data(), 40000);
        EXPECT_EQ(big, bytes.substr(150000, 40000));
        in.seekg(3);
        EXPECT_EQ(in.get(), 'd');
        // Two bytes are left from here, so asking for ten gives a count of 2 and sets both eofbit
        // and failbit.
        in.seekg(199998);
        std::string tail(10, '\0');
        in.read(tail.data(), 10);
        EXPECT_EQ(in.gcount(), 2);
        EXPECT_TRUE(in.eof());
        // Needed before the seek: seekg drops eofbit by itself but does nothing while failbit is
        // set, and the short read above set it.
        in.clear();
        in.seekg(0);
        EXPECT_EQ(in.get(), 'a');
    }
    // Seeking by 0 from the current position only reports the offset, which must still be the 17
    // set before the stream was built.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the stream must not close the descriptor";
}

TEST(PreadStream, RetriesInterruptedReads) {
    struct Interrupting : EnvWrapper {
        using EnvWrapper::EnvWrapper;
        // Three calls fail, then the counter passes zero and stays negative, so every later call
        // goes through to the real pread.
        int left = 3;
        ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
            if (left-- > 0) {
                errno = EINTR;
                return -1;
            }
            // With at most 7 bytes a call, the 20-byte file arrives as 7, 7 and 6. A stream that
            // took a short count for the end of the file would stop after the first piece.
            return EnvWrapper::pread(fd, buffer, size > 7 ? 7 : size, offset); // short reads too
        }
    } interrupting(systemEnv());
    TempDir dir;
    writeFile(dir.path / "f", "0123456789abcdefghij");
    FileDescriptor fd(::open((dir.path / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // Installed before the stream is built, so that even its first fill meets the interruptions.
    ScopedEnv scoped(interrupting);
    PreadIStream in(fd.get());
    std::string all(20, '\0');
    in.read(all.data(), 20);
    // A full count shows that EINTR was retried and the pieces were joined without a gap; the text
    // compared next shows that the offsets advanced by what was really read.
    EXPECT_EQ(in.gcount(), 20);
    EXPECT_EQ(all, "0123456789abcdefghij");
}

TEST(PreadStream, AFailedReadIsThrownNeverTheEndOfTheFile) {
    struct Failing : EnvWrapper {
        using EnvWrapper::EnvWrapper;
        // Off at first so that the stream can start normally. The installed wrapper is this same
        // object, so changing the flag later takes effect in the middle of the stream's life.
        bool on = false;
        ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
            if (on) {
                errno = EIO;
                return -1;
            }
            return EnvWrapper::pread(fd, buffer, size, offset);
        }
    } failing(systemEnv());
    TempDir dir;
    const std::size_t size = 200000; // more than the stream's buffer
    writeFile(dir.path / "f", std::string(size, 'x'));
    // Counted before the stream opens its file, to be compared once the stream is gone.
    const std::size_t descriptors = openDescriptorCount();
    {
        ScopedEnv scoped(failing);
        // This form takes over the FileDescriptor, unlike the bare number passed in the first
        // test. The text becomes the start of the message of any error thrown.
        PreadIStream in(FileDescriptor(::open((dir.path / "f").c_str(), O_RDONLY | O_CLOEXEC)), "cannot read f");
        std::string head(4, '\0');
        // Succeeds while the fault is off and leaves bytes in the buffer, so the failures below
        // start from a stream already in use.
        in.read(head.data(), 4);
        EXPECT_EQ(head, "xxxx");
        failing.on = true;
        // Past the buffered bytes, by every way of reading.
        for (const auto& read :
             std::vector<std::function<void()>>{[&] {
                                                    // From offset 4 this asks for more than the file has
                                                    // left, so a failure mistaken for the end would look
                                                    // like an ordinary short read.
                                                    std::string rest(size, '\0');
                                                    in.read(rest.data(), static_cast<std::streamsize>(size));
                                                },
                                                [&] {
                                                    std::string rest(100, '\0');
                                                    // A small request after a seek, covering bytes 65530
                                                    // to 65629, in contrast to the whole-file read
                                                    // above.
                                                    in.seekg(65530);
                                                    in.read(rest.data(), 100);
                                                },
                                                [&] { in.ignore(static_cast<std::streamsize>(size)); },
                                                [&] {
                                                    // get() answers a true end with eof, so a failure
                                                    // reported as the end would leave this loop quietly
                                                    // and reach ADD_FAILURE below.
                                                    while (in.get() != std::char_traits<char>::eof()) {
                                                    }
                                                }}) {
            // An istream that catches an exception from its buffer sets badbit before rethrowing.
            // Left set, it would turn the next seek and read into no-ops, and pread would not be
            // reached.
            in.clear();
            in.seekg(4);
            try {
                read();
                // Records the failure without leaving the test, so the remaining ways of reading
                // are still tried.
                ADD_FAILURE() << "a failed read must throw";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), EIO);
                // system_error joins the given prefix and the error text with ": ", so both the
                // caller's words and the cause must survive the trip through the stream.
                EXPECT_EQ(std::string(error.what()), "cannot read f: " + std::string(std::strerror(EIO)));
            }
        }
        // The end of the file itself is no error.
        failing.on = false;
        // The last failed read left its error bits behind; they have to go before the stream can
        // seek.
        in.clear();
        // Leaves two bytes, offsets 199998 and 199999, for a request of five: the same short read
        // as a real end of file gives, now with no exception.
        in.seekg(static_cast<std::streamoff>(size - 2));
        std::string tail(5, '\0');
        in.read(tail.data(), 5);
        EXPECT_EQ(in.gcount(), 2);
        EXPECT_TRUE(in.eof());
    }
    // The stream was destroyed with the block above, so the count must be back to what it was
    // before the open.
    EXPECT_EQ(openDescriptorCount(), descriptors) << "the owning form closes its descriptor";
}

// Huge-page memory: whole aligned pages, every byte asked for usable, and a
// container that grows past a huge page keeps what it held.
TEST(Memory, HugePageBlocksAndGrowingContainers) {
    // Sizes on both sides of the boundary: the first three round up to one huge page, the last to
    // two.
    for (const std::size_t bytes : {std::size_t{1}, hugePageBytes - 1, hugePageBytes, hugePageBytes + 1}) {
        SCOPED_TRACE(bytes);
        const auto block = allocateHugePages(bytes);
        ASSERT_NE(block, nullptr);
        // A remainder of zero means the block starts on a huge-page boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % hugePageBytes, 0u);
        // The rounded room is the block's: its last byte is writable.
        const std::size_t room = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
        // Touches both ends of the rounded block, not just the bytes asked for. For a request of 1
        // byte the second write lands hugePageBytes - 1 bytes further on.
        block[0] = std::byte{1};
        block[room - 1] = std::byte{2};
        EXPECT_EQ(block[room - 1], std::byte{2});
    }
    std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>> values;
    // Fills exactly three huge pages with 8-byte values. Growing there by push_back makes the
    // vector reallocate many times, from small blocks to huge-page ones.
    const std::size_t count = 3 * hugePageBytes / sizeof(std::uint64_t);
    // The factor is odd, so different indexes give different 64-bit products and an element lost
    // or misplaced in a reallocation shows.
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
    ASSERT_EQ(values.size(), count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % hugePageBytes, 0u);
    // Samples every 4099th element and stops at the first mismatch; the check of back() covers the
    // last one, which the stride may skip.
    for (std::uint64_t i = 0; i < count; i += 4099) ASSERT_EQ(values[i], i * 2654435761u);
    EXPECT_EQ(values.back(), (count - 1) * 2654435761u);
    // With the vector still large, a reallocation here would go from one huge-page block to
    // another. The resize after it keeps the capacity, which is why a second shrink is needed to
    // reach a small block.
    values.shrink_to_fit();
    values.resize(3);
    values.shrink_to_fit(); // from huge pages back to a small block
    // The product is 5308871522, too large for 32 bits, so the factor is widened before
    // multiplying.
    EXPECT_EQ(values[2], std::uint64_t{2} * 2654435761u);
}

TEST(Paths, AbsoluteNormalForm) {
    const fs::path cwd = fs::current_path();
    // Nothing exists at this path: a relative name is joined to the current folder without needing
    // the file to be there.
    EXPECT_EQ(absoluteNormalPath("no-such-dir/x"), cwd / "no-such-dir" / "x");
    // The "a/.." pair and the trailing slash disappear. The expected side resolves /tmp as well,
    // so the test also holds where /tmp is a symbolic link.
    EXPECT_EQ(absoluteNormalPath("/tmp/a/../b/"), fs::weakly_canonical("/tmp") / "b");
    EXPECT_TRUE(sameOrDescendantPath("/a/b", "/a/b"));
    EXPECT_TRUE(sameOrDescendantPath("/a/b", "/a/b/c"));
    EXPECT_TRUE(sameOrDescendantPath("/a/b/", "/a/b/c"));
    // "/a/b" is a prefix of "/a/bc" as text but not by whole components, so a plain string
    // comparison would get this wrong.
    EXPECT_FALSE(sameOrDescendantPath("/a/b", "/a/bc"));
    // The relation has a direction: a parent is not a descendant of its child.
    EXPECT_FALSE(sameOrDescendantPath("/a/b", "/a"));
}

TEST(FileIdentity, StoredValuesAndSameFile) {
    TempDir dir;
    writeFile(dir.path / "f", "x");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dir.path / "f").c_str(), &a), 0);
    // A second, separate stat of the untouched file, so equality has to come from the fields
    // compared and not from a shared struct.
    ASSERT_EQ(::stat((dir.path / "f").c_str(), &b), 0);
    EXPECT_TRUE(sameFileMetadata(a, b));
    EXPECT_EQ(storedInode(a), static_cast<std::int64_t>(a.st_ino));
    // Seconds are scaled by a 64-bit factor before the nanoseconds are added: 2 s and 5 ns make
    // 2000000005.
    EXPECT_EQ(modificationTimeNs(a), a.st_mtim.tv_sec * 1000000000LL + a.st_mtim.tv_nsec);
    // Flipping the lowest bit moves the time by one nanosecond, as from 5 to 4, and stays in the
    // valid range. Even that smallest change must count as different metadata.
    b.st_mtim.tv_nsec ^= 1;
    EXPECT_FALSE(sameFileMetadata(a, b));
}

// Each row pairs two struct stats, from the file system where it can make the
// case and edited where it cannot (another device, another type at one inode).
TEST(FileIdentity, SamenessOfTwoStats) {
    TempDir dir;
    writeFile(dir.path / "f", "x");
    writeFile(dir.path / "other", "x");
    fs::create_directory(dir.path / "d");
    ASSERT_EQ(::link((dir.path / "f").c_str(), (dir.path / "hard").c_str()), 0);
    fs::create_directory_symlink(dir.path / "d", dir.path / "toD");
    // Takes the status of a name in the folder, of the link's target or of the link itself as
    // follow says. It checks with EXPECT because ASSERT needs a function returning void; after a
    // failed call it returns whatever the status holds.
    const auto named = [&](const char* name, bool follow) {
        struct stat status {};
        const std::string path = (dir.path / name).string();
        EXPECT_EQ(follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status), 0) << name;
        return status;
    };
    // Taken after the hard link was made. Creating one raises the link count and changes the
    // inode's change time, so an earlier status could disagree with those taken for the rows
    // below.
    const struct stat file = named("f", false);
    const struct stat folder = named("d", false);
    struct stat onAnotherDevice = file;
    // Inode numbers are unique only within one device, so the same number with another st_dev must
    // be another object.
    onAnotherDevice.st_dev ^= 1;
    struct stat asFolder = file;
    // Clears the type bits and puts the folder type in their place while keeping the permissions:
    // 0100644 becomes 0040644.
    asFolder.st_mode = S_IFDIR | (file.st_mode & ~S_IFMT);
    struct stat otherPermissions = file;
    // Toggles one permission bit and leaves the type alone, so only the metadata comparison should
    // notice.
    otherPermissions.st_mode ^= S_IXOTH;
    struct Case {
        const char* name;
        struct stat other;
        // A reference to file or folder above, both of which outlive the table.
        const struct stat& against;
        // Expected answers from the loosest comparison to the strictest. In each row a false is
        // followed only by false, since a stricter test cannot accept what a looser one refuses.
        bool object, objectAndType, metadata;
    };
    const Case cases[] = {
        {"same file", named("f", false), file, true, true, true},
        {"hard link", named("hard", false), file, true, true, true},
        {"link followed", named("toD", true), folder, true, true, true},
        {"link itself", named("toD", false), folder, false, false, false},
        {"different file", named("other", false), file, false, false, false},
        {"same inode, another device", onAnotherDevice, file, false, false, false},
        {"same inode, another type", asFolder, file, true, false, false},
        {"same inode, other permissions", otherPermissions, file, true, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameObject(c.other, c.against), c.object) << c.name;
        // Same pair the other way round: the answer must not depend on which status comes first.
        EXPECT_EQ(sameObject(c.against, c.other), c.object) << c.name;
        EXPECT_EQ(sameObjectAndType(c.other, c.against), c.objectAndType) << c.name;
        EXPECT_EQ(sameFileMetadata(c.other, c.against), c.metadata) << c.name;
    }
}

TEST(Sqlite, StatementsBindStepAndThrowSqliteMessages) {
    TempDir dir;
    Database db((dir.path / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    db.exec("CREATE TABLE t(a INTEGER, b TEXT)");
    Statement insert(db, "INSERT INTO t(a, b) VALUES (?1, ?2)");
    // Bind positions count from 1 while the columns read below count from 0. The apostrophe needs
    // no escaping because the value is bound and not pasted into the SQL.
    insert.bind(1, std::int64_t{-5}).bind(2, std::string("it's"));
    insert.run();
    Statement select(db, "SELECT a, b FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), -5);
    EXPECT_EQ(select.columnText(1), "it's");
    // The table holds one row, so the second step reports the end by returning false instead of
    // throwing.
    EXPECT_FALSE(select.step());
    try {
        // The unknown column is found while the statement is prepared, so the constructor itself
        // throws and no step is needed.
        Statement bad(db, "SELECT nope FROM t");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no such column: nope");
    }
}

// The one open of outside-named files: a descriptor for a regular file only,
// and never a wait (a FIFO without a writer would block a plain open).
TEST(RegularFile, OpensARegularFileOnlyAndNeverBlocks) {
    TempDir dir;
    writeFile(dir.path / "file", "bytes");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path / "file", dir.path / "link");
    fs::create_symlink(dir.path / "fifo", dir.path / "fifo-link");
    // Opened before the descriptors are counted, so it is part of both counts.
    const FileDescriptor folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    using Outcome = RegularFileOpen::Outcome;
    // error is the expected errno and is set only for a failed open: a refused link gives ELOOP, a
    // missing name ENOENT. A file that opened but is of the wrong kind carries 0.
    struct Case {
        std::string name;
        FinalLink link;
        Outcome outcome;
        int error;
    };
    const std::vector<Case> cases = {
        {"file", FinalLink::Refuse, Outcome::Opened, 0},
        {"link", FinalLink::Follow, Outcome::Opened, 0},
        {"link", FinalLink::Refuse, Outcome::OpenFailed, ELOOP},
        {"fifo", FinalLink::Refuse, Outcome::NotRegular, 0},
        {"fifo-link", FinalLink::Follow, Outcome::NotRegular, 0},
        {".", FinalLink::Refuse, Outcome::NotRegular, 0},
        {"missing", FinalLink::Follow, Outcome::OpenFailed, ENOENT},
    };
    const std::size_t before = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.link == FinalLink::Follow ? " followed" : " not followed"));
        // Compares outcome, error and whether a descriptor is held; for an opened file it goes on
        // to compare the content and the status with those of the real file.
        const auto check = [&](const RegularFileOpen& opened) {
            const bool right = opened.outcome == c.outcome && opened.error == c.error &&
                               opened.descriptor.valid() == (c.outcome == Outcome::Opened);
            if (!right || !opened.opened()) return right;
            // Asking for 8 bytes and getting 5 shows that the file ends there, and the zeros left
            // in the array terminate the string built from it.
            char bytes[8] = {};
            struct stat named {};
            return ::pread(opened.descriptor.get(), bytes, sizeof bytes, 0) == 5 && std::string(bytes) == "bytes" &&
                   ::stat((dir.path / "file").c_str(), &named) == 0 && sameFileMetadata(named, opened.status);
        };
        EXPECT_EQ(
            inChildWithin(60, [&] { return check(openRegularFile((dir.path / c.name).string(), c.link)) ? 0 : 1; }), 0);
        // The same row again by a name relative to the open folder, where "." stands for the
        // folder itself. Both forms must give the same outcome.
        EXPECT_EQ(inChildWithin(60, [&] { return check(openRegularFileAt(folder.get(), c.name, c.link)) ? 0 : 1; }), 0);
    }
    // A character device opens without trouble, so it is the type check after the open that has to
    // refuse it.
    EXPECT_EQ(openRegularFile("/dev/null", FinalLink::Follow).outcome, Outcome::NotRegular);
    // The table's opens ran in children and cannot change this process's count, so this checks
    // that the refused /dev/null descriptor was closed.
    EXPECT_EQ(openDescriptorCount(), before);
}

// The pinned open of a source: a regular file the path still names, and the
// check after reading that nothing moved or changed under the descriptor.
TEST(RegularFile, APinnedSourceStaysTheFileItsPathNames) {
    TempDir dir;
    const std::string file = (dir.path / "file").string();
    writeFile(file, "bytes");
    writeFile(dir.path / "other", "other");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(file, dir.path / "link");
    using Outcome = RegularFileOpen::Outcome;
    // There is no choice about links here: the pinned open refuses a link as the last component,
    // so "link" expects ELOOP although its target is a regular file.
    struct Case {
        std::string name;
        Outcome outcome;
        int error;
    };
    const std::vector<Case> cases = {
        {"file", Outcome::Opened, 0},
        {"link", Outcome::OpenFailed, ELOOP},
        {"fifo", Outcome::NotRegular, 0},
        {"missing", Outcome::OpenFailed, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inChildWithin(60,
                                [&] {
                                    // Runs in the child because an open that waited on the FIFO
                                    // would otherwise hang the whole test run.
                                    const RegularFileOpen opened = openPinnedRegularFile((dir.path / c.name).string());
                                    return opened.outcome == c.outcome && opened.error == c.error &&
                                                   opened.descriptor.valid() == (c.outcome == Outcome::Opened)
                                               ? 0
                                               : 1;
                                }),
                  0);
    }

    // A caller's own lstat that disagrees (taken of another file) is not
    // trusted: the path is looked up again, and names the opened file.
    struct stat stale {};
    // A valid status, but of another inode than the one the path names.
    ASSERT_EQ(::lstat((dir.path / "other").c_str(), &stale), 0);
    EXPECT_EQ(openPinnedRegularFile(file, stale).outcome, Outcome::Opened);

    RegularFileOpen pinned = openPinnedRegularFile(file);
    ASSERT_TRUE(pinned.opened());
    struct stat current {};
    // current is an output, filled with the fresh status; the next line compares it with the one
    // recorded at the open.
    EXPECT_TRUE(pinnedFileUnchanged(file, pinned.descriptor.get(), pinned.status, current));
    EXPECT_TRUE(sameFileMetadata(current, pinned.status));
    // Another file put at the path: the descriptor is unchanged, the path is not.
    fs::rename(dir.path / "other", file);
    EXPECT_FALSE(pinnedFileUnchanged(file, pinned.descriptor.get(), pinned.status, current));

    // Starts afresh with the file just renamed into place, which holds the five bytes "other".
    RegularFileOpen grown = openPinnedRegularFile(file);
    ASSERT_TRUE(grown.opened());
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the check. Appending keeps the inode, and the path still names the open file, but its size
    // goes from 5 to 9.
    std::ofstream(file, std::ios::app) << "more";
    EXPECT_FALSE(pinnedFileUnchanged(file, grown.descriptor.get(), grown.status, current));
}

// SQLite opens a database with a blocking open: a FIFO at the path (or what
// a link or a URI leads to) would hang it for good, a device would be read as
// a database. Both are refused first, and so is a folder.
TEST(Sqlite, ADatabasePathThatIsNoFileIsRefusedBeforeSqliteOpensIt) {
    TempDir dir;
    const std::string fifo = (dir.path / "db.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir.path / "link.sqlite");
    const std::string link = (dir.path / "link.sqlite").string();
    struct Case {
        std::string path;
        int flags;
    };
    const int uri = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    // The URI rows reach the same FIFO by other spellings: a query and a fragment to cut off, a
    // localhost authority to drop, and %2E to decode, so that db%2Efifo means db.fifo.
    const std::vector<Case> cases = {
        {fifo, SQLITE_OPEN_READONLY},
        {fifo, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE},
        {link, SQLITE_OPEN_READONLY},
        {"file:" + fifo, uri},
        {"file:" + fifo + "?mode=ro#x", uri},
        {"file://localhost" + fifo, uri},
        {"file:" + (dir.path / "db%2Efifo").string(), uri},
        {"/dev/zero", SQLITE_OPEN_READONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inChildWithin(60,
                                [&] {
                                    // The message repeats the path as the caller spelt it, URI or
                                    // link included, not the name it resolves to.
                                    return errorOf([&] { Database db(c.path, c.flags); }) ==
                                                   "database is not a regular file: " + c.path
                                               ? 0
                                               : 1;
                                }),
                  0);
    }
    // Files and names not yet there open as before.
    const std::string fresh = (dir.path / "fresh.sqlite").string();
    // The temporary connection closes at the end of the statement, leaving a database file for the
    // two read-only opens that follow.
    Database(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec("CREATE TABLE t(x)");
    EXPECT_TRUE(Database(fresh, SQLITE_OPEN_READONLY).isOpen());
    EXPECT_TRUE(Database("file:" + fresh + "?mode=ro", uri).isOpen());
    EXPECT_EQ(errorOf([&] { Database db(dir.str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }),
              "database is a folder: " + dir.str());
}

// SQLite would refuse a folder with "unable to open database file" (or
// "disk I/O error" read-only), naming neither the path nor the fault. What
// the name leads to is refused as a folder, whatever the flags, with nothing
// created in it or beside it; a link to a file still opens that file.
TEST(Sqlite, ADatabasePathThatIsAFolderIsRefusedNamingIt) {
    TempDir dir;
    const fs::path folder = dir.path / "db.sqlite";
    fs::create_directory(folder);
    fs::create_directory_symlink(folder, dir.path / "folder-link.sqlite");
    const std::string link = (dir.path / "folder-link.sqlite").string();
    const int readOnly = SQLITE_OPEN_READONLY;
    const int readWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int uri = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    struct Case {
        std::string path;
        int flags;
    };
    // Both ways of opening, a trailing slash, a link and two URI forms all lead to the one folder.
    const Case cases[] = {
        {folder.string(), readOnly},
        {folder.string(), readWrite},
        {folder.string() + "/", readWrite},
        {link, readOnly},
        {link, readWrite},
        {"file:" + folder.string() + "?mode=ro", uri},
        {"file://localhost" + link, uri},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // No child is needed here, as a folder does not make an open wait the way a FIFO does.
        EXPECT_EQ(errorOf([&] { Database db(c.path, c.flags); }), "database is a folder: " + c.path);
    }
    EXPECT_TRUE(fs::is_empty(folder));
    // ls -A also lists hidden names, so a journal or any other file left beside the folder would
    // show up.
    EXPECT_EQ(shell("ls -A " + quoted(dir.str())), "db.sqlite\nfolder-link.sqlite\n");

    // SQLite takes an empty file for an empty database, so this one can be opened and given a
    // table.
    writeFile(dir.path / "plain.sqlite", "");
    fs::create_symlink(dir.path / "plain.sqlite", dir.path / "file-link.sqlite");
    Database((dir.path / "file-link.sqlite").string(), readWrite).exec("CREATE TABLE t(x)");
    // Asks for the tables under the target's own name, which shows that the write through the link
    // reached that file.
    EXPECT_EQ(shell("sqlite3 " + quoted((dir.path / "plain.sqlite").string()) + " .tables"), "t\n");
}

TEST(Env, NoReplaceRenameRefusesAnExistingTarget) {
    TempDir dir;
    writeFile(dir.path / "a", "a");
    writeFile(dir.path / "b", "b");
    EXPECT_EQ(env().renameNoReplace(AT_FDCWD, (dir.path / "a").c_str(), AT_FDCWD, (dir.path / "b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    // Succeeds only if the refused call left "a" in place, so this also checks that the refusal
    // moved nothing.
    EXPECT_EQ(env().renameNoReplace(AT_FDCWD, (dir.path / "a").c_str(), AT_FDCWD, (dir.path / "c").c_str()), 0);
    EXPECT_TRUE(fs::exists(dir.path / "c"));
}

// The immutable URI names exactly the file, whatever its name holds that a
// URI would read otherwise, and its reads leave no log or shared memory file
// beside a WAL database that had none.
TEST(Sqlite, ImmutableUriOpensExactlyTheNamedFileAndLeavesNothingBeside) {
    TempDir dir;
    // Read as a URI, %41 would become A, ? would start the query, & would separate parameters and
    // # would start the fragment.
    const fs::path file = dir.path / "a b%41?mode=rwc#x&immutable=0.db";
    {
        // Opened without the URI flag, so the name is taken literally and the file gets exactly
        // these characters.
        Database db(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('kept')");
    }
    // The writer kept its log, emptied into the file, and the index beside
    // it: without them, the file alone holds the database.
    ASSERT_EQ(fs::file_size(file.string() + "-wal"), 0u);
    ASSERT_TRUE(fs::remove(file.string() + "-wal"));
    ASSERT_TRUE(fs::remove(file.string() + "-shm"));
    const std::string uri = immutableDatabaseUri(file.string());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(uri.rfind("file:", 0), 0u);
    {
        Database db(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, storeBusyTimeoutMs);
        Statement row(db, "SELECT a FROM t");
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.columnText(0), "kept");
    }
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_FALSE(fs::exists(file.string() + "-shm"));
    // One entry in the folder means that no second database was created under a misread name
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Sqlite, EmptyTextBindsAnEmptyStringNotNull) {
    TempDir dir;
    Database db((dir.path / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t(a TEXT NOT NULL)");
    Statement insert(db, "INSERT INTO t(a) VALUES (?1)");
    // A default string_view has a null data pointer, and SQLite's text binding turns a null
    // pointer into NULL, which the NOT NULL column would reject.
    insert.bind(1, std::string_view{});
    insert.run();
    Statement count(db, "SELECT count(*) FROM t WHERE a = ''");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.columnInt64(0), 1);
}

TEST(Sqlite, ConnectionHelpersForStoreCode) {
    TempDir dir;
    const fs::path file = dir.path / "t.db";
    Database db(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The blob x'610062' is the three bytes a, NUL, b, kept for the embedded-NUL check below.
    execute(db.get(), "CREATE TABLE t(a TEXT, b BLOB); INSERT INTO t VALUES (NULL, x'610062')", "fallback");
    EXPECT_TRUE(tableExists(db.get(), "t"));
    EXPECT_FALSE(tableExists(db.get(), "T2"));
    EXPECT_TRUE(columnExists(db.get(), "t", "b"));
    EXPECT_FALSE(columnExists(db.get(), "t", "c"));

    // SQLite's own text wins over the caller's fallback.
    try {
        execute(db.get(), "INSERT INTO missing VALUES (1)", "fallback");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no such table: missing");
    }

    // NULL reads as "", and an embedded NUL survives.
    Statement row(db, "SELECT a, CAST(b AS TEXT) FROM t");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.columnText(0), "");
    // The explicit length 3 matters: built from the literal alone, the expected string would stop
    // at the NUL and be just "a".
    EXPECT_EQ(row.columnText(1), std::string("a\0b", 3));
    // Ends the SELECT, which is still standing on its row, so no read is active when the
    // transaction below begins and is rolled back.
    row.reset();

    // A rollback with no transaction open is silently ignored; one that is
    // open undoes its work.
    rollbackNoThrow(db.get());
    execute(db.get(), "BEGIN; DELETE FROM t", "fallback");
    rollbackNoThrow(db.get());
    Statement count(db, "SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.columnInt64(0), 1);
    // The independent shell sees the same table.
    EXPECT_EQ(commandOutput("sqlite3 " + quoted(file.string()) + " 'SELECT count(*) FROM t'"), "1\n");
}

TEST(Sqlite, AddedColumnOnlyWhereMissingAndRunRefusesARow) {
    TempDir dir;
    const fs::path file = dir.path / "t.db";
    Database db(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    execute(db.get(), "CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('x')");
    // Existing rows need a value for a NOT NULL column, so the default is required here and the
    // row already stored reads back as 7.
    EXPECT_TRUE(addColumnIfMissing(db.get(), {"t", "b", "INTEGER NOT NULL DEFAULT 7"}));
    // Only the name decides: the column exists, so the different default is ignored and the table
    // stays as it was.
    EXPECT_FALSE(addColumnIfMissing(db.get(), {"t", "b", "INTEGER NOT NULL DEFAULT 9"}));
    // The shell sees one added column, at the end, with the first definition.
    const std::string shell = "sqlite3 " + quoted(file.string()) + " ";
    EXPECT_EQ(commandOutput(shell + "'SELECT sql FROM sqlite_master; SELECT * FROM t'"),
              "CREATE TABLE t(a TEXT, b INTEGER NOT NULL DEFAULT 7)\nx|7\n");
    try {
        addColumnIfMissing(db.get(), {"missing", "b", "TEXT"}, "fallback");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no such table: missing");
    }

    // A statement meant to finish that yields a row fails in SQLite's words.
    Statement row(db, "SELECT 1");
    // The query yields a row where run() expects the statement to be done, so a row counts as an
    // error here and not as a result to drop.
    try {
        row.run();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "another row available");
    }
}

} // namespace tarq::test
