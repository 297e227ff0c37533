// The destination primitives of the verified copy: folder walks without
// links, stale partials, existing-target checks, the byte copy, the
// no-replace install, folder sync and the capacity rule.

#include "SafeDestination.h"
#include "CopyHeadroom.h"
#include "CopyTestSupport.h"
#include "platform/os/Env.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>

namespace tarq::test {

using tarq::archive::TargetState;
namespace archive = tarq::archive;
using tarq::platform::FileDescriptor;

namespace {

// O_DIRECTORY makes the open fail on anything but a folder. A failure throws, so no test goes on
// to pass an invalid descriptor to the *at calls under test.
FileDescriptor openFolder(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// The result is the device that openDirectoryTree is told to stay on. lstat reads the path itself,
// so a link would give its own device and not that of its target.
std::int64_t deviceOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat");
    return static_cast<std::int64_t>(status.st_dev);
}

// mkdtemp folders are 0700: the unprivileged child must be able to enter.
void openToEveryone(const fs::path& path) {
    // fs::permissions replaces the whole mode by default, so the folder ends up at exactly 0755:
    // others may list and enter it but not write to it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Sixty-four lower-case hexadecimal characters, the digest shape that generatedPartialName
// accepts. It stands for no particular file's content.
const std::string digestA(64, 'a');

// A partial as a copy that has ended left it.
std::string partialOf(unsigned attempt = 0) {
    // Taken once and kept, so partialOf(n) gives the same name on each call and a test can plant a
    // file and look it up again. The process must have ended, because the cleanup leaves partials
    // of a running process alone.
    static const auto ended = static_cast<std::uint64_t>(endedProcessId());
    return archive::partialName(digestA, ended, 1234, attempt);
}

} // namespace

TEST(SafeDestination, DirectoryTreeIsCreatedAndReusedOneComponentAtATime) {
    TempDir root;
    const FileDescriptor base = openFolder(root.path);
    const std::int64_t device = deviceOf(root.path);
    {
        // None of the four folders exists yet, so this one call has to make them all. The inner
        // scope drops the leaf descriptor before the second walk.
        FileDescriptor leaf = archive::openDirectoryTree(base.get(), device, "Media/Originals/Unprioritized/Beat 12");
        ASSERT_TRUE(leaf);
        // Made through the returned descriptor and then looked up by path: this shows that the
        // walk ended at the last component and not at one of its parents.
        ASSERT_EQ(::mkdirat(leaf.get(), "marker", 0755), 0);
    }
    EXPECT_TRUE(fs::is_directory(root / "Media/Originals/Unprioritized/Beat 12/marker"));
    // Checks a folder made on the way, not the leaf. The mask leaves the file type out, and what
    // remains must be 0755.
    EXPECT_EQ(fs::status(root / "Media/Originals").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // Existing folders are opened again, not refused.
    FileDescriptor again = archive::openDirectoryTree(base.get(), device, "Media/Originals/Unprioritized/Beat 12");
    // Finding the marker through the second descriptor proves that the same folder was opened, not
    // a new one made in its place.
    struct stat status {};
    ASSERT_EQ(::fstatat(again.get(), "marker", &status, AT_SYMLINK_NOFOLLOW), 0);
    // An empty folder is the base itself, as a descriptor of its own.
    FileDescriptor same = archive::openDirectoryTree(base.get(), device, "");
    // Two descriptor numbers for one folder: closing the result must not close the base, which the
    // caller still holds. The inode comparison below shows that both refer to the same folder.
    EXPECT_NE(same.get(), base.get());
    struct stat a {
    }, b{};
    ASSERT_EQ(::fstat(same.get(), &a), 0);
    ASSERT_EQ(::fstat(base.get(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(SafeDestination, DirectoryTreeRefusesLinksFilesUnsafeComponentsAndOtherDevices) {
    TempDir root;
    fs::create_directories(root / "real/inner");
    // The link leads to a real folder with a real "inner" in it, so "link" and "link/inner" would
    // both open if links were followed. The refusal can only come from the link itself.
    fs::create_directory_symlink(root / "real", root / "link");
    writeFile(root / "file", "x");
    const FileDescriptor base = openFolder(root.path);
    const std::int64_t device = deviceOf(root.path);
    struct Case {
        std::string folder;
        std::string message;
    };
    // The first three folders fail on what is on disk, the others on their text alone.
    // "real/../real" would resolve to an existing folder and is refused all the same, because of
    // its ".." component.
    const std::vector<Case> cases = {
        {"link", "TARQ destination contains a symlink or non-directory"},
        {"link/inner", "TARQ destination contains a symlink or non-directory"},
        {"file/x", "TARQ destination contains a symlink or non-directory"},
        {"a//b", "copy plan contains an unsafe directory component"},
        {"a/./b", "copy plan contains an unsafe directory component"},
        {"real/../real", "copy plan contains an unsafe directory component"},
        {"/abs", "copy plan contains an unsafe directory component"},
        {"trailing/", "copy plan contains an unsafe directory component"},
    };
    for (const Case& c : cases) {
        // errorOf gives the text of the exception, or an empty string when nothing is thrown, so a
        // folder that is wrongly accepted fails the comparison too.
        EXPECT_EQ(errorOf([&] { archive::openDirectoryTree(base.get(), device, c.folder); }), c.message) << c.folder;
    }
    // Nothing was made through the link.
    EXPECT_FALSE(fs::exists(root / "real/inner/x"));
    // "real" is an ordinary folder that opens without trouble. The raised number alone makes it
    // look as if it were on another device than the expected one.
    EXPECT_EQ(errorOf([&] { archive::openDirectoryTree(base.get(), device + 1, "real"); }),
              "TARQ destination directory crosses a filesystem boundary or is invalid");
}

TEST(SafeDestination, DirectoryTreeRefusesAMountedVolumeBelowTheRoot) {
    TempDir root;
    fs::create_directories(root / "Media/mounted");
    // unshare changes the mount namespace of the process that calls it, so the work is done in a
    // child and the mounts end with it. The value 77 means that the setup was refused, 1 that the
    // walk gave the wrong answer.
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // Where "/" is a shared mount, a new namespace still passes mounts on to the old one.
        // Making the whole tree private first keeps the tmpfs below from appearing outside the
        // child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        // A tmpfs has a device number of its own. The mount point remains a plain directory that
        // could be opened and written to, so comparing devices is what tells it from the rest of
        // the tree.
        if (::mount("tmpfs", (root / "Media/mounted").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        const FileDescriptor base = openFolder(root.path);
        const std::string error =
            errorOf([&] { archive::openDirectoryTree(base.get(), deviceOf(root.path), "Media/mounted/x"); });
        return error == "TARQ destination directory crosses a filesystem boundary or is invalid" ? 0 : 1;
    });
    // Creating the namespace needs a privilege that many containers withhold. That says nothing
    // about the walk, so the test is skipped and not failed.
    if (status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
}

TEST(SafeDestination, DirectoryTreeReportsAFolderThatCannotBeCreated) {
    TempDir root;
    openToEveryone(root.path);
    fs::create_directories(root / "locked");
    // Giving a file away needs root, so the test has to start as root. The child then owns the
    // folder, and the owner bits set next are the ones that apply to it.
    ASSERT_EQ(::chown((root / "locked").c_str(), 65534, 65534), 0);
    // Read and execute without write: the walk can open "locked" but cannot make "x" inside it.
    // This sends it into the creation error and not into the one for links and files.
    fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const int status = inChild([&] {
        // Root passes over permission bits, so the refusal can only be seen after the drop. The
        // value 2 tells a failed drop from a wrong message, which gives 1.
        if (!dropToNobody()) return 2;
        const FileDescriptor base = openFolder(root.path);
        const std::string error =
            errorOf([&] { archive::openDirectoryTree(base.get(), deviceOf(root.path), "locked/x"); });
        return error == "cannot create TARQ destination directory: Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(SafeDestination, PartialNamesHaveOneExactShape) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string good = ".tarq-partial-v1-" + hex + "-1-2-3";
    // Fixes the order of the parts: prefix, digest, then three decimal numbers joined by hyphens.
    // In partialOf the first number is the process id and the last is the attempt.
    EXPECT_EQ(archive::partialName(hex, 1, 2, 3), good);
    // The prefix takes positions 0 to 16 and the digest starts at 17. The index used for the
    // upper-case name below depends on this.
    EXPECT_EQ(std::string(archive::partialPrefix).size(), 17u);
    EXPECT_TRUE(archive::generatedPartialName(good));
    // The first number is 2 to the power 32 and the second the largest unsigned 64-bit value, so
    // neither may be cut to 32 bits or refused as too long.
    EXPECT_TRUE(archive::generatedPartialName(archive::partialName(hex, 4294967296ULL, 18446744073709551615ULL, 127)));
    std::string upper = good;
    // Position 20 is the fourth digest character, 20 - 17 = 3, so the '3' there becomes 'A'. The
    // length stays right and only the letter case is wrong.
    upper[20] = 'A';
    const std::vector<std::string> rejected = {
        good + "-4",                                    // a fourth field
        upper,                                          // upper-case hexadecimal
        ".tarq-partial-v1-" + hex + "--2-3",            // an empty field
        ".tarq-partial-v1-" + hex + "-1-2-",            // an empty last field
        ".tarq-partial-v1-" + hex + "-1-2",             // a missing field
        ".tarq-partial-v1-" + hex + "-+1-2-3",          // a sign
        ".tarq-partial-v1-" + hex + "-1-2-3x",          // a letter
        ".tarq-partial-v1-" + hex.substr(1) + "-1-2-3", // 63 digest characters
        ".tarq-partial-v1-" + hex + "0-1-2-3",          // 65 digest characters
        ".tarq-partial-v2-" + hex + "-1-2-3",           // another prefix
        "x.tarq-partial-v1-" + hex + "-1-2-3",          // not at the start
        ".tarq-partial-v1-",                            // the prefix alone
    };
    for (const std::string& name : rejected) EXPECT_FALSE(archive::generatedPartialName(name)) << name;
}

TEST(SafeDestination, StalePartialCleanupRemovesOnlyOwnDayOldSingleLinkPartials) {
    TempDir root;
    // The age is in seconds before now, and removed is what the cleanup is expected to do with the
    // file.
    struct Planted {
        std::string name;
        std::int64_t age;
        bool removed;
    };
    // A day is 86400 seconds and the limit itself counts as old enough. Time that passes during
    // the test only makes that file older. The young one is ten seconds short, which leaves the
    // test that long to run before it would cross the limit too.
    const std::vector<Planted> planted = {
        {partialOf(0), 86400, true},              // exactly one day old
        {partialOf(1), 86400 * 30, true},         // a month old
        {partialOf(2), 86390, false},             // younger than a day
        {partialOf(3) + "-9", 86400 * 30, false}, // not a generated name
        {"kick.wav", 86400 * 30, false},          // an ordinary file
    };
    for (const Planted& p : planted) {
        // The order matters: writing sets the modification time to now, so the file is aged only
        // after its content is there.
        writeFile(root / p.name, "partial");
        ageFile(root / p.name, p.age);
    }
    // Another user's partial, a hard-linked one and a folder of that name stay.
    writeFile(root / partialOf(4), "theirs");
    // Name, age and link count would all allow removal here, so the owner is the one reason left
    // to keep it.
    ASSERT_EQ(::chown((root / partialOf(4)).c_str(), 65534, 65534), 0);
    ageFile(root / partialOf(4), 86400 * 30);
    writeFile(root / partialOf(5), "linked");
    // The second name raises the link count of the file to two. Its owner, age and name are
    // otherwise those of a partial that would go.
    fs::create_hard_link(root / partialOf(5), root / "second-link");
    ageFile(root / partialOf(5), 86400 * 30);
    fs::create_directory(root / partialOf(6));
    ageFile(root / partialOf(6), 86400 * 30);
    fs::create_symlink(root / "kick.wav", root / partialOf(7));
    ageFile(root / partialOf(7), 86400 * 30);
    // So does a month-old partial of a copy that still runs.
    const std::unique_ptr<RunningChild> running = livingChild();
    ASSERT_TRUE(running);
    // Differs from the names of partialOf in the process number and the attempt only. Kept at
    // thirty days, it shows that age alone does not decide.
    const std::string live = archive::partialName(digestA, static_cast<std::uint64_t>(running->pid()), 1234, 8);
    writeFile(root / live, "still being written");
    ageFile(root / live, 86400 * 30);

    const FileDescriptor dir = openFolder(root.path);
    archive::cleanupStalePartials(dir.get());
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(root / p.name), !p.removed) << p.name;
    for (unsigned kept : {4u, 5u, 6u}) EXPECT_TRUE(fs::exists(root / partialOf(kept))) << kept;
    // is_symlink looks at the entry itself, whereas exists would follow it to kick.wav.
    EXPECT_TRUE(fs::is_symlink(root / partialOf(7)));
    EXPECT_TRUE(fs::exists(root / live));
    // A second pass over the same descriptor finds nothing more to do.
    archive::cleanupStalePartials(dir.get());
    EXPECT_TRUE(fs::exists(root / partialOf(2)));
}

TEST(SafeDestination, StalePartialCleanupReportsARemovalItMayNotMake) {
    TempDir root;
    openToEveryone(root.path);
    fs::create_directories(root / "dir");
    writeFile(root / "dir" / partialOf(0), "mine");
    // The file belongs to the user the child becomes, is two days old and has one link, so it
    // passes the checks and the unlink is really tried. Removing a name needs write permission on
    // the folder, not on the file.
    ASSERT_EQ(::chown((root / "dir" / partialOf(0)).c_str(), 65534, 65534), 0);
    ageFile(root / "dir" / partialOf(0), 86400 * 2);
    // The folder is not the user's to change: the unlink is refused.
    fs::permissions(root / "dir", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const int status = inChild([&] {
        if (!dropToNobody()) return 2;
        const FileDescriptor dir = openFolder(root / "dir");
        const std::string error = errorOf([&] { archive::cleanupStalePartials(dir.get()); });
        return error == "cannot remove TARQ stale partial: Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // Looked at from the parent after the child has ended: the refused unlink left the partial in
    // place.
    EXPECT_TRUE(fs::exists(root / "dir" / partialOf(0)));
}

TEST(SafeDestination, ExistingTargetsAreVerifiedByTypeSizeAndDigest) {
    TempDir root;
    const std::string bytes = patternBytes(70000, 3);
    writeFile(root / "right.wav", bytes);
    const std::string digest = sha256sum(root / "right.wav");
    std::string other = bytes;
    // Flips one bit of the last byte, at index 69999 of 70000. The size still matches, so only a
    // digest taken over the whole file can find the difference.
    other[69999] ^= 1;
    writeFile(root / "other.wav", other);
    writeFile(root / "short.wav", bytes.substr(1));
    // The target has the right size and content, so following the link would give verified. The
    // entry has to be judged by its own type.
    fs::create_symlink(root / "right.wav", root / "link.wav");
    fs::create_directory(root / "folder.wav");
    // A plain open of a FIFO for reading waits until some process opens it for writing. A check
    // that opened it this way before looking at the type would hang here.
    ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0644), 0);

    struct Case {
        std::string name;
        TargetState state;
        std::string message;
    };
    // The error text is written only for the error state. For absent and verified the caller's
    // string keeps what it held before.
    const std::vector<Case> cases = {
        {"absent.wav", TargetState::absent, "untouched"},
        {"right.wav", TargetState::verified, "untouched"},
        {"other.wav", TargetState::error, "destination exists with different content"},
        {"short.wav", TargetState::error, "destination changed during verification or has a different size"},
        {"link.wav", TargetState::error, "destination exists but is not a regular non-symlink file"},
        {"folder.wav", TargetState::error, "destination exists but is not a regular non-symlink file"},
        {"fifo.wav", TargetState::error, "destination exists but is not a regular non-symlink file"},
    };
    const FileDescriptor dir = openFolder(root.path);
    for (const Case& c : cases) {
        // Set anew for each name, so a message left over from the case before cannot pass for the
        // one expected now.
        std::string errorText = "untouched";
        EXPECT_EQ(archive::verifyExistingTarget(dir.get(), c.name, bytes.size(), digest, errorText), c.state) << c.name;
        EXPECT_EQ(errorText, c.message) << c.name;
    }
    // Verification never changes what it looks at.
    EXPECT_EQ(readFile(root / "other.wav"), other);
}

TEST(SafeDestination, ExistingTargetThatCannotBeOpenedIsAnError) {
    TempDir root;
    openToEveryone(root.path);
    // Six bytes, the size that is passed to the check below, so the size gives no reason for a
    // refusal. The closed mode stops the open before any content is compared with digestA.
    writeFile(root / "closed.wav", "secret");
    fs::permissions(root / "closed.wav", fs::perms::none);
    const int status = inChild([&] {
        if (!dropToNobody()) return 2;
        const FileDescriptor dir = openFolder(root.path);
        std::string errorText;
        const TargetState state = archive::verifyExistingTarget(dir.get(), "closed.wav", 6, digestA, errorText);
        return state == TargetState::error && errorText == "cannot open existing TARQ destination safely" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

namespace {

// Forwards to the system but breaks reads up: the first call of every read
// fails with EINTR and the data comes back in short pieces.
struct ChoppyReads : FakeEnv {
    ChoppyReads() {
        // The captured flag is the state of the fake and lasts from call to call, which is why the
        // lambda is mutable. The calls alternate: EINTR, data, EINTR, data.
        onPread = [interrupt = true](Env& system, int fd, void* buffer, std::size_t size, off_t offset) mutable {
            if (interrupt) {
                interrupt = false;
                return static_cast<ssize_t>(fail(EINTR));
            }
            interrupt = true;
            // At most 4097 bytes come back, one more than 4096, so the pieces do not line up with
            // a round buffer size. The offset is the caller's own: a copy that moved on by more
            // than it received would leave gaps.
            return system.pread(fd, buffer, std::min<std::size_t>(size, 4097), offset);
        };
    }
};

// Gives an empty string when the copy succeeded. O_TRUNC empties the destination first, so its
// size afterwards is what this one copy wrote.
std::string copyResult(const fs::path& source, const fs::path& destination, std::uint64_t count) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return errorOf([&] { archive::copyDescriptorBytes(in.get(), out.get(), count); });
}

} // namespace

TEST(SafeDestination, CopyMovesExactlyTheCountAndRefusesSourcesThatGrewOrShrank) {
    TempDir root;
    // More than two buffers, and not a multiple of one.
    const std::string bytes = patternBytes(2 * archive::copyBufferBytes + 12345, 7);
    writeFile(root / "source", bytes);
    EXPECT_EQ(copyResult(root / "source", root / "copy", bytes.size()), "");
    EXPECT_EQ(sha256sum(root / "copy"), sha256sum(root / "source"));

    // One byte fewer than the file holds: everything counted is written first.
    EXPECT_EQ(copyResult(root / "source", root / "grew", bytes.size() - 1), "source grew during copy");
    EXPECT_EQ(fs::file_size(root / "grew"), bytes.size() - 1);
    // One byte more is asked for than the file holds, so the end comes while one byte is still
    // owed.
    EXPECT_EQ(copyResult(root / "source", root / "ended", bytes.size() + 1), "source ended during copy");
    writeFile(root / "empty", "");
    EXPECT_EQ(copyResult(root / "empty", root / "nothing", 0), "");
    EXPECT_EQ(fs::file_size(root / "nothing"), 0u);
    // Even a count of zero looks for a further byte: the empty source above passes, this one does
    // not.
    EXPECT_EQ(copyResult(root / "source", root / "zero", 0), "source grew during copy");
}

TEST(SafeDestination, CopyRetriesInterruptedAndShortReadsAndWritesAtTheCurrentPosition) {
    TempDir root;
    const std::string bytes = patternBytes(archive::copyBufferBytes + 999, 9);
    writeFile(root / "source", bytes);
    FileDescriptor in(::open((root / "source").c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor out(::open((root / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Leaves the write position at 4. A copy that wrote at offset 0 would overwrite these bytes,
    // and the comparison below would fail.
    ASSERT_EQ(::write(out.get(), "HEAD", 4), 4);
    {
        // The fake is declared before the override that uses it, so it is destroyed after it. Both
        // end with this block, and the reads that check the result go to the real system.
        ChoppyReads choppy;
        tarq::platform::ScopedEnv scoped(choppy);
        archive::copyDescriptorBytes(in.get(), out.get(), bytes.size());
    }
    EXPECT_EQ(readFile(root / "copy"), "HEAD" + bytes);
    // The source's own offset is never used or moved.
    EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 0);
}

TEST(SafeDestination, CopyReportsReadAndWriteFailures) {
    TempDir root;
    writeFile(root / "source", "abc");
    FileDescriptor folder = openFolder(root.path);
    FileDescriptor out(::open((root / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // A folder can be opened for reading, but reading bytes from it fails with EISDIR. The error
    // comes from the read, before there is anything to write.
    EXPECT_EQ(errorOf([&] { archive::copyDescriptorBytes(folder.get(), out.get(), 3); }),
              "cannot read source during copy: Is a directory");
    FileDescriptor in(::open((root / "source").c_str(), O_RDONLY | O_CLOEXEC));
    // The file exists since the O_CREAT open above. A write to a descriptor opened for reading
    // only fails with EBADF, while the source itself reads without trouble.
    FileDescriptor readOnly(::open((root / "copy").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(errorOf([&] { archive::copyDescriptorBytes(in.get(), readOnly.get(), 3); }),
              "cannot write TARQ partial: Bad file descriptor");
}

namespace {

// Answers a no-replace rename with the given error and leaves the disk as it is. The code is
// captured by value, because the constructor's parameter is gone by the time of the call.
struct FailingRename : FakeEnv {
    explicit FailingRename(int error) {
        onRenameNoReplace = [error](Env&, int, const char*, int, const char*) { return fail(error); };
    }
};

// Does the same for the folder sync, so the handling of each error can be tried without a file
// system that really fails.
struct FailingSync : FakeEnv {
    explicit FailingSync(int error) {
        onSyncDirectory = [error](Env&, int) { return fail(error); };
    }
};

} // namespace

TEST(SafeDestination, InstallNeverReplacesAnExistingName) {
    TempDir root;
    writeFile(root / "final", "old");
    const FileDescriptor dir = openFolder(root.path);
    // The partial is made first and then filled through its path. It comes back as a pointer, so
    // the one object that stands for the file is handed on and not copied.
    const auto partialWith = [&](unsigned attempt, const std::string& bytes) {
        auto partial = std::make_unique<tarq::platform::ExclusivePartial>(
            dir.get(), partialOf(attempt), archive::partialFamily, O_RDWR, "cannot create");
        writeFile(root / partialOf(attempt), bytes);
        return partial;
    };
    const auto taken = partialWith(0, "new");
    // A taken name is an ordinary answer, false, and not an exception. The partial stays owned
    // with its bytes intact, so the caller can try another name with it, as the call for "fresh"
    // does.
    EXPECT_FALSE(archive::installNoReplace(*taken, "final"));
    EXPECT_TRUE(taken->owned());
    EXPECT_EQ(readFile(root / partialOf(0)), "new");
    EXPECT_EQ(readFile(root / "final"), "old");
    EXPECT_TRUE(archive::installNoReplace(*taken, "fresh"));
    // Ownership ends with the rename: the file now stands under its final name, and the partial's
    // name is gone.
    EXPECT_FALSE(taken->owned());
    EXPECT_EQ(readFile(root / "fresh"), "new");
    EXPECT_FALSE(fs::exists(root / partialOf(0)));

    // A file system that refuses the flag is an error, never a plain rename.
    const auto refused = partialWith(1, "new");
    // EINVAL is what Linux gives for a rename flag that the file system does not support. "other"
    // is free, so falling back to a plain rename would succeed and show up as a file of that name.
    FailingRename refusing(EINVAL);
    tarq::platform::ScopedEnv scoped(refusing);
    EXPECT_EQ(errorOf([&] { archive::installNoReplace(*refused, "other"); }),
              "cannot atomically install TARQ file: Invalid argument");
    EXPECT_FALSE(fs::exists(root / "other"));
}

TEST(SafeDestination, FolderSyncAcceptsOnlyUnsupportedSyncFailures) {
    TempDir root;
    const FileDescriptor dir = openFolder(root.path);
    archive::syncDirectory(dir.get());
    // These two codes mean that the folder cannot be synced on this file system, not that data was
    // lost, so they are passed over. The override ends with each round, and the next one starts
    // from the real system.
    for (int accepted : {EINVAL, ENOTSUP}) {
        FailingSync failing(accepted);
        tarq::platform::ScopedEnv scoped(failing);
        EXPECT_EQ(errorOf([&] { archive::syncDirectory(dir.get()); }), "") << accepted;
    }
    // This override stays in force to the end of the test, so removePartial further down meets the
    // same EIO.
    FailingSync failing(EIO);
    tarq::platform::ScopedEnv scoped(failing);
    EXPECT_EQ(errorOf([&] { archive::syncDirectory(dir.get()); }),
              "cannot sync TARQ destination directory: Input/output error");
    // removePartial syncs after its unlink and reports that failure too.
    tarq::platform::ExclusivePartial partial(dir.get(), partialOf(0), archive::partialFamily, O_RDWR, "cannot create");
    EXPECT_EQ(errorOf([&] { archive::removePartial(partial); }),
              "cannot sync TARQ destination directory: Input/output error");
    // The file is gone although the call reported an error: a failed sync puts the durability of
    // the removal in doubt, not the removal itself.
    EXPECT_FALSE(fs::exists(root / partialOf(0)));
}

TEST(SafeDestination, RemovePartialLeavesWhatIsNoLongerOursAndReportsARefusal) {
    TempDir root;
    openToEveryone(root.path);
    const FileDescriptor dir = openFolder(root.path);
    const auto create = [&](unsigned attempt) {
        return std::make_unique<tarq::platform::ExclusivePartial>(dir.get(), partialOf(attempt), archive::partialFamily,
                                                                  O_RDWR, "cannot create");
    };
    {
        const auto removed = create(0);
        archive::removePartial(*removed);
        EXPECT_FALSE(removed->owned());
        EXPECT_FALSE(fs::exists(root / partialOf(0)));
        archive::removePartial(*removed); // nothing left to do
        const auto vanished = create(1);
        // The name disappears behind the object's back. removePartial takes this as already done
        // and throws nothing.
        fs::remove(root / partialOf(1));
        archive::removePartial(*vanished);
        // Another file at the name since is not the partial that was made.
        const auto replaced = create(2);
        fs::remove(root / partialOf(2));
        // A folder makes the check strict: an unlink tried on it would fail and be reported. A
        // quiet return with the folder still there means that the entry was compared with the
        // partial first.
        fs::create_directory(root / partialOf(2));
        archive::removePartial(*replaced);
        EXPECT_TRUE(fs::is_directory(root / partialOf(2)));
    }
    // A folder the user may not change refuses the unlink.
    fs::create_directories(root / "dir");
    // The child must own the folder, both to create the partial in it and to take its write
    // permission away afterwards.
    ASSERT_EQ(::chown((root / "dir").c_str(), 65534, 65534), 0);
    const int status = asNobody([&] {
        const FileDescriptor sub = openFolder(root / "dir");
        // The order inside is the point: the partial is created while the folder is still
        // writable, then mode 0555 takes that away, and only then is the removal tried. With the
        // mode set first, the creation would fail instead.
        const std::string error = errorOf([&] {
            tarq::platform::ExclusivePartial partial(sub.get(), partialOf(3), archive::partialFamily, O_RDWR,
                                                     "cannot create");
            ::fchmod(sub.get(), 0555);
            archive::removePartial(partial);
        });
        return error == "cannot remove TARQ partial: Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(SafeDestination, FilesystemBytesRefuseOverflow) {
    // Either factor may be zero, and the product is then zero. A check for overflow that divides
    // must not divide by such a factor.
    EXPECT_EQ(archive::checkedFilesystemBytes(5, 0), 0u);
    EXPECT_EQ(archive::checkedFilesystemBytes(0, 4096), 0u);
    EXPECT_EQ(archive::checkedFilesystemBytes(3, 4096), 12288u);
    EXPECT_EQ(archive::checkedFilesystemBytes(1, 18446744073709551615ULL), 18446744073709551615ULL);
    // 4294967295 * 4294967297 is (2^32 - 1)(2^32 + 1) = 2^64 - 1, the largest value that fits, so
    // a product right at the limit is still accepted.
    EXPECT_EQ(archive::checkedFilesystemBytes(4294967295ULL, 4294967297ULL), 18446744073709551615ULL);
    // 2 * 2^63 is 2^64, one more than the type can hold. Unchecked, it would wrap to zero.
    EXPECT_EQ(errorOf([] { archive::checkedFilesystemBytes(2, 9223372036854775808ULL); }),
              "TARQ destination capacity exceeds the supported range");
}

TEST(SafeDestination, HeadroomKeepsFivePercentOrLimitsARunBelowIt) {
    constexpr std::uint64_t GiB = 1073741824ULL;
    struct Case {
        const char* what;
        std::uint64_t blocks;    // of 1 KiB
        std::uint64_t available; // of 1 KiB
        std::uint64_t pending;   // bytes
        bool accepted;
    };
    // 1000 KiB volume: the floor is 50 KiB.
    const std::vector<Case> cases = {
        {"well above the floor", 1000, 500, 100 * 1024, true},
        {"exactly at the floor after the copy", 1000, 500, 450 * 1024, true},
        {"one byte below the floor", 1000, 500, 450 * 1024 + 1, false},
        {"more than is free", 1000, 500, 501 * 1024, false},
        {"nothing pending on a full volume", 1000, 0, 0, true},
        {"exactly at the floor, nothing pending", 1000, 50, 0, true},
        {"below the floor: one percent of the free space", 1000, 49, 49 * 1024 / 100, true},
        {"below the floor: one byte over one percent", 1000, 49, 49 * 1024 / 100 + 1, false},
        // 100 TiB volume with 4 TiB free: below five percent, yet 1 GiB fits.
        {"below the floor: 1 GiB cap", 100ULL << 30, 4ULL << 30, GiB, true},
        {"below the floor: a 2 GiB plan despite ample space", 100ULL << 30, 4ULL << 30, 2 * GiB, false},
    };
    for (const Case& c : cases) {
        struct statvfs figures {};
        // Block counts are in units of f_frsize. With f_bsize the sizes would be four times too
        // large: 2000 KiB free against a floor of 200 KiB, and the plan one byte below the floor
        // would be accepted.
        figures.f_frsize = 1024;
        figures.f_bsize = 4096;
        figures.f_blocks = c.blocks;
        figures.f_bavail = c.available;
        // Ten blocks more than are available to ordinary users. If these were counted, the volume
        // with 49 KiB would seem to have 59, above its floor, and the smaller limit would not
        // apply.
        figures.f_bfree = c.available + 10; // reserved blocks do not count
        const std::string error = errorOf([&] { archive::requireCopyHeadroom(figures, c.pending); });
        EXPECT_EQ(error, c.accepted ? "" : archive::headroomMessage) << c.what;
    }
    struct statvfs figures {};
    figures.f_bsize = 512; // no fragment size: the block size counts
    figures.f_blocks = 100;
    figures.f_bavail = 100;
    // 100 blocks of 512 bytes are 51200, and five percent of that is 2560. Copying 95 blocks
    // leaves exactly 2560, so it passes; the next line asks for one byte more.
    EXPECT_EQ(errorOf([&] { archive::requireCopyHeadroom(figures, 512 * 95); }), "");
    EXPECT_EQ(errorOf([&] { archive::requireCopyHeadroom(figures, 512 * 95 + 1); }), archive::headroomMessage);
    // Without any blocks there is no percentage to work with, so this is an error of its own even
    // when nothing is to be copied.
    figures.f_blocks = 0;
    EXPECT_EQ(errorOf([&] { archive::requireCopyHeadroom(figures, 0); }), "TARQ destination reported zero capacity");
    // The largest block count times 512 does not fit into 64 bits. The checked product reports it
    // before the headroom rule can work with a wrapped value.
    figures.f_blocks = 18446744073709551615ULL;
    EXPECT_EQ(errorOf([&] { archive::requireCopyHeadroom(figures, 0); }),
              "TARQ destination capacity exceeds the supported range");
}

} // namespace tarq::test
