// The verified no-replace install: a partial of our family beside the final
// name, synced, judged by the writer, renamed without replacing, the folder
// synced; and the sweep of our own abandoned partials.

#include "platform/files/ExclusivePartial.h"
#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {
namespace {

namespace fs = std::filesystem;
using tarq::platform::ExclusivePartial;
using tarq::platform::FileDescriptor;
using tarq::platform::InstallMessages;
using tarq::platform::ScopedEnv;

using tarq::platform::PartialCreation;
using tarq::platform::PartialFamily;
using tarq::platform::SweepOutcome;

// ".tarq-test-", four hexadecimal digits, the process id and one more field.
constexpr PartialFamily family{.prefix = ".tarq-test-", .hexDigits = 4, .numberFields = 2};
// Each text is only the front of what a test expects: a failing step adds ": " and the system's
// error text, as in "cannot sync test file: Input/output error".
const InstallMessages messages{
    .sync = "cannot sync test file", .rename = "cannot install test file", .folderSync = "cannot sync test folder"};

// Puts the name together by hand and checks nothing, so the tests can also build names the family
// refuses. With process 812 the default gives ".tarq-test-0001-812-0"; an empty rest leaves out
// the last field, and "-0-1" adds one too many.
std::string partialOf(const std::string& hex, long long process, const std::string& rest = "-0") {
    return std::string(family.prefix) + hex + "-" + std::to_string(process) + rest;
}

// The same name on every call in this process, so a test can look for the file that the partial
// made. It also means one folder can hold only one such partial at a time.
std::string partialName() { return partialOf("abcd", ::getpid()); }

// O_DIRECTORY makes the open fail on anything but a folder. Tests declare the result before any
// partial that uses its number, so the folder is still open when the partial is destroyed.
FileDescriptor openFolder(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A short write counts as a failure, since the bytes go out in a single call. ASSERT leaves only
// this helper, so the calling test runs on after a failure.
void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Directory order is unspecified, so the names are sorted before tests compare them with fixed
// lists. Dot files are listed too, which is how a leftover partial would show up.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The writer's check: the synced partial holds exactly the expected bytes,
// judged by an outside tool.
std::function<void(int)> holdsExpected(const fs::path& folder) {
    // The folder is captured by copy, so the check stays valid after the argument is gone. It
    // reads the file by its partial name, not through the descriptor, so it can only pass if it
    // runs before the rename. Throwing is how it refuses.
    return [folder](int) {
        if (sha256sum(folder / partialName()) != sha256sum(folder / "expected")) {
            throw std::runtime_error("test file failed verification");
        }
    };
}

} // namespace

TEST(VerifiedInstall, InstallsRefusesToReplaceAndLeavesNothingOnAFailedCheck) {
    struct Case {
        const char* what;
        bool destinationExists;
        bool checkPasses;
        bool installed;         // install() answered true
        const char* error;      // what install() threw, "" for nothing
        const char* finalBytes; // the final name's bytes afterwards, nullptr for none
    };
    // The last row pins the order of the steps: with the name taken and the check failing, the
    // check's error must come out, not a plain false, so the check has to run before the rename is
    // tried.
    const Case cases[] = {
        {"fresh name", false, true, true, "", "new bytes"},
        {"name taken", true, true, false, "", "old bytes"},
        {"failed check", false, false, false, "test file failed verification", nullptr},
        {"failed check, name taken", true, false, false, "test file failed verification", "old bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The partial always gets "new bytes"; a failing check is arranged by making the file it
        // is compared with different.
        writeFile(dir.path / "expected", c.checkPasses ? "new bytes" : "other bytes");
        if (c.destinationExists) writeFile(dir.path / "final", "old bytes");
        const FileDescriptor folder = openFolder(dir.path);
        bool installed = false;
        // The partial lives only inside this lambda, so its destructor has finished before the
        // folder is listed below. The flag is declared outside and stays false when install()
        // throws.
        std::string error = errorOf([&] {
            ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
            writeAll(partial.fd(), "new bytes");
            installed = partial.install("final", holdsExpected(dir.path), messages);
            if (!installed) {
                // A taken name does not use up the partial: it stays under its own name after
                // install() answers false, and goes when the object is destroyed.
                EXPECT_TRUE(fs::exists(dir.path / partialName())) << "still the writer's";
            }
        });
        EXPECT_EQ(installed, c.installed);
        EXPECT_EQ(error, c.error);
        if (c.finalBytes) {
            EXPECT_EQ(readFile(dir.path / "final"), c.finalBytes);
        } else {
            EXPECT_FALSE(fs::exists(dir.path / "final"));
        }
        // Whatever happened, no partial is left behind.
        std::vector<std::string> expected = {"expected"};
        // Appending keeps the list sorted, as names() returns it, because "expected" comes before
        // "final".
        if (c.finalBytes) expected.push_back("final");
        EXPECT_EQ(names(dir.path), expected);
    }
}

// Each row replaces one system step with a fake and leaves the others alone. The error text tells
// which step stopped the install, and the presence of the final name tells whether the rename had
// already happened.
TEST(VerifiedInstall, EachStepFailsWithTheWritersTextAndNeverFallsBackToAPlainRename) {
    struct Case {
        const char* what;
        std::function<void(FakeEnv&)> arrange;
        const char* error;
        bool finalExists;
    };
    // The folder sync comes after the rename, so the final name exists in all three of its rows.
    // EIO is reported, while EINVAL and ENOTSUP mean the folder cannot be synced at all and are
    // let pass.
    const Case cases[] = {
        {"file sync fails",
         [](FakeEnv& env) { env.onSyncFile = [](FakeEnv::Env&, int) { return FakeEnv::fail(EIO); }; },
         "cannot sync test file: Input/output error", false},
        {"no-replace refused by the file system",
         [](FakeEnv& env) {
             // EINVAL is what Linux answers when a file system does not support renaming without
             // replacing. A fallback to a plain rename would leave "final" behind, and this row
             // expects it to be absent.
             env.onRenameNoReplace = [](FakeEnv::Env&, int, const char*, int, const char*) {
                 return FakeEnv::fail(EINVAL);
             };
         },
         "cannot install test file: Invalid argument", false},
        {"folder sync fails",
         [](FakeEnv& env) { env.onSyncDirectory = [](FakeEnv::Env&, int) { return FakeEnv::fail(EIO); }; },
         "cannot sync test folder: Input/output error", true},
        {"folder cannot be synced (EINVAL)",
         [](FakeEnv& env) { env.onSyncDirectory = [](FakeEnv::Env&, int) { return FakeEnv::fail(EINVAL); }; }, "",
         true},
        {"folder cannot be synced (ENOTSUP)",
         [](FakeEnv& env) { env.onSyncDirectory = [](FakeEnv::Env&, int) { return FakeEnv::fail(ENOTSUP); }; }, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const FileDescriptor folder = openFolder(dir.path);
        FakeEnv env;
        c.arrange(env);
        const std::string error = errorOf([&] {
            ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
            writeAll(partial.fd(), "bytes");
            // Declared after the partial is created and written, so the fakes reach only
            // install(). It is also destroyed before the partial, whose own cleanup therefore runs
            // without them.
            const ScopedEnv scoped(env);
            // The null check means the writer has nothing to verify. Where a step throws, the
            // expectation is skipped and errorOf picks up the text, so it counts only in the rows
            // with an empty error.
            EXPECT_TRUE(partial.install("final", nullptr, messages));
        });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fs::exists(dir.path / "final"), c.finalExists);
        // An installed file stays even when the folder sync then fails.
        EXPECT_EQ(names(dir.path), c.finalExists ? std::vector<std::string>{"final"} : std::vector<std::string>{});
    }
}

TEST(VerifiedInstall, TheStepsAloneForWritersWithPartialsOfTheirOwn) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path);
    writeFile(dir.path / "a", "a");
    writeFile(dir.path / "b", "b");
    fs::create_directory(dir.path / "staged");
    // A taken name is an answer, not an error: the call returns false and neither file changes.
    EXPECT_FALSE(platform::renameNoReplace(folder.get(), "a", folder.get(), "b", "cannot install"));
    EXPECT_EQ(readFile(dir.path / "a"), "a");
    EXPECT_EQ(readFile(dir.path / "b"), "b");
    // A folder is published the same way.
    EXPECT_TRUE(platform::renameNoReplace(folder.get(), "staged", folder.get(), "published", "cannot publish"));
    EXPECT_TRUE(fs::is_directory(dir.path / "published"));
    // Any false answer would read as "name taken", so a missing source has to throw instead.
    EXPECT_EQ(errorOf([&] { platform::renameNoReplace(folder.get(), "missing", folder.get(), "c", "cannot install"); }),
              "cannot install: No such file or directory");
    EXPECT_EQ(errorOf([&] { platform::syncFolder(folder.get(), "cannot sync"); }), "");
    EXPECT_EQ(errorOf([&] { platform::syncPartial(-1, "cannot sync partial"); }),
              "cannot sync partial: Bad file descriptor");
}

// Only provably abandoned partials of ours go: a name of exactly the form,
// of a process that has ended or of this one, a regular file of ours with
// one link that no process holds any kind of lock on.
TEST(VerifiedInstall, TheSweepRemovesOnlyAbandonedPartialsOfItsExactForm) {
    TempDir dir;
    const pid_t ended = endedProcessId();
    const pid_t self = ::getpid();
    // Its partial below has no lock on it, so only the running process id can keep the file.
    const std::unique_ptr<RunningChild> running = livingChild(); // holds nothing
    ASSERT_TRUE(running);
    struct Planted {
        std::string name;
        bool removed;
        const char* what;
    };
    // The rows at index 2 to 5 are locked further down by their position, so a new row must go
    // after them. Apart from the first two, each row breaks just one condition for removal.
    const std::vector<Planted> planted = {
        {partialOf("0001", ended), true, "abandoned by a process that has ended"},
        {partialOf("0002", self), true, "left by an earlier process with this pid"},
        {partialOf("0003", ended), false, "flock held by a running process"},
        {partialOf("0004", ended), false, "record lock (lockf) held by a running process"},
        {partialOf("0005", ended), false, "open file description lock held by a running process"},
        {partialOf("0006", self), false, "flock held by this process (another writer of it)"},
        {partialOf("0007", running->pid()), false, "of a running process that holds nothing"},
        {".tarq-test-mynotes-123", false, "a user's file at a family-like name"},
        {".tarq-test-notes-2024", false, "a user's file at a family-like name"},
        {partialOf("0008", ended, ""), false, "a field short"},
        {partialOf("0009", ended, "-0-1"), false, "a field too many"},
        {partialOf("000A", ended), false, "upper-case hexadecimal"},
        {partialOf("001", ended), false, "three hexadecimal digits"},
        {std::string(family.prefix) + "0010-0" + std::to_string(ended) + "-0", false, "a leading zero"},
        {partialOf("0011", 0), false, "process id 0"},
        {partialOf("0012", 99999999999LL), false, "no possible process id"},
        {partialOf("0013", ended) + ".wav", false, "more text after the form"},
    };
    const std::vector<Planted>& table = planted;
    for (const Planted& p : table) writeFile(dir.path / p.name, p.what);
    // The three children must stay alive until the sweep is done, since a lock ends with its
    // holder. Their files carry the id of an ended process, so the lock is the only thing that can
    // save them.
    const std::unique_ptr<RunningChild> flocked =
        livingChild([&] { return lockWholeFile(dir.path / table[2].name, FileLock::Flock); });
    // A record lock belongs to a process and never conflicts with that process's own requests, so
    // it has to be held by another one for the sweep to notice it.
    const std::unique_ptr<RunningChild> recordLocked =
        livingChild([&] { return lockWholeFile(dir.path / table[3].name, FileLock::Record); });
    const std::unique_ptr<RunningChild> descriptionLocked =
        livingChild([&] { return lockWholeFile(dir.path / table[4].name, FileLock::OpenFileDescription); });
    // Without its child a file would be unlocked and rightly swept, and the failure would then
    // point at the wrong place.
    ASSERT_TRUE(flocked && recordLocked && descriptionLocked);
    // A flock belongs to the open file, not to the process, so this separate open conflicts with
    // the sweep's even inside one process. LOCK_NB makes a clash fail at once instead of hanging.
    const FileDescriptor holder(::open((dir.path / table[5].name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    // Of the exact form and abandoned, yet no file of ours alone.
    const std::string linked = partialOf("0020", ended);
    const std::string foreign = partialOf("0021", ended);
    const std::string folder = partialOf("0022", ended);
    const std::string link = partialOf("0023", ended);
    writeFile(dir.path / linked, "linked");
    // Raises the link count to two. The second name is outside the family, and the symbolic link
    // below points at it, so that link has a real target.
    fs::create_hard_link(dir.path / linked, dir.path / "second link");
    writeFile(dir.path / foreign, "theirs");
    // Giving a file to another owner takes privilege; without it the test stops here.
    ASSERT_EQ(::chown((dir.path / foreign).c_str(), 65534, 65534), 0);
    fs::create_directory(dir.path / folder);
    fs::create_symlink(dir.path / "second link", dir.path / link);

    const FileDescriptor folderFd = openFolder(dir.path);
    const SweepOutcome outcome = platform::removeAbandonedPartials(folderFd.get(), family);
    EXPECT_EQ(outcome.failure, SweepOutcome::Failure::None);
    // Just the first two rows of the table; the four special entries planted after it must not be
    // counted.
    EXPECT_EQ(outcome.removed, 2u);
    for (const Planted& p : table) EXPECT_EQ(fs::exists(dir.path / p.name), !p.removed) << p.what << ": " << p.name;
    // symlink_status looks at the link itself, where exists() would follow it and answer for its
    // target.
    for (const std::string& name : {linked, foreign, folder, link})
        EXPECT_TRUE(fs::symlink_status(dir.path / name).type() != fs::file_type::not_found) << name;

    // A writer creating its partial sweeps first; then, its lock held, its
    // own partial is no leftover to another sweep.
    writeFile(dir.path / partialOf("0030", ended), "abandoned");
    // This partial carries our own process id, which the row "0002" shows is no protection by
    // itself, so its lock is what keeps the second sweep away.
    ExclusivePartial partial(folderFd.get(), partialName(), family, O_RDWR, "cannot create test partial");
    EXPECT_FALSE(fs::exists(dir.path / partialOf("0030", ended)));
    EXPECT_EQ(platform::removeAbandonedPartials(folderFd.get(), family).removed, 0u);
    EXPECT_TRUE(fs::exists(dir.path / partialName()));
}

// A writer that picks another name when one is taken: the names in turn,
// then its own text when every one is taken; a name that no running writer
// holds is swept and reused.
TEST(VerifiedInstall, TakenNamesMoveOnToTheNextUntilTheyRunOut) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path);
    const std::unique_ptr<RunningChild> running = livingChild();
    ASSERT_TRUE(running);
    // Attempts 0, 1 and 2 give names ending in "-0", "-1" and "-2". They carry the running child's
    // id, so the sweep made while creating a partial leaves the planted files and the names stay
    // taken.
    const auto nameFor = [&](unsigned attempt) {
        return partialOf("abcd", running->pid(), "-" + std::to_string(attempt));
    };
    writeFile(dir.path / nameFor(0), "a running writer's");
    writeFile(dir.path / nameFor(1), "a running writer's");
    // Three tries cover attempts 0 to 2; the first two names are taken, so the last permitted try
    // succeeds.
    PartialCreation creation{.permissions = 0640,
                             .nameFor = nameFor,
                             .tries = 3,
                             .failure = "cannot create test partial",
                             .exhausted = "no test partial name is free"};
    {
        ExclusivePartial partial(folder.get(), family, creation);
        EXPECT_EQ(partial.name(), nameFor(2));
        struct stat status {};
        ASSERT_EQ(::fstat(partial.fd(), &status), 0);
        // The mask can only be read by setting it, so it is put back at once. With a mask of 077,
        // for example, the 0640 asked for becomes 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(status.st_mode & 0777, 0640u & ~mask);
        // Zero means success. The partial then gives up ownership, and the third name is free
        // again for the cases below.
        EXPECT_EQ(partial.remove(), 0);
        EXPECT_FALSE(partial.owned());
    }
    // Now only attempts 0 and 1 are made, and both names are taken.
    creation.tries = 2;
    EXPECT_EQ(errorOf([&] { ExclusivePartial partial(folder.get(), family, creation); }),
              "no test partial name is free");
    // With no text for running out of names, the general failure text is used with the last system
    // error.
    creation.exhausted = nullptr;
    EXPECT_EQ(errorOf([&] { ExclusivePartial partial(folder.get(), family, creation); }),
              "cannot create test partial: File exists");
    // A missing folder is no taken name, so its own system error is reported.
    creation.nameFor = [](unsigned) { return std::string("missing/") + partialOf("abcd", ::getpid()); };
    EXPECT_EQ(errorOf([&] { ExclusivePartial partial(folder.get(), family, creation); }),
              "cannot create test partial: No such file or directory");
    // Neither the failed creations nor their sweeps changed the folder: only the running writer's
    // two files are left.
    EXPECT_EQ(names(dir.path), (std::vector<std::string>{nameFor(0), nameFor(1)}));
}

} // namespace tarq::test

namespace tarq::test {

// A partial given up whose name cannot be looked up (EIO, EACCES) may still
// be there: the removal fails as a failed unlink does, the folder is not
// synced as if it were gone, and the file stays the writer's to retry.
TEST(VerifiedInstall, ALookUpThatFailsIsAFailedRemoval) {
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(error);
        TempDir dir;
        const FileDescriptor folder = openFolder(dir.path);
        FakeEnv env;
        // Only the partial's own name fails to be looked up; every other name goes to the real
        // system.
        env.onStatAt = [&](FakeEnv::Env& system, int directory, const char* name, struct stat* out) {
            return std::string(name) == partialName() ? FakeEnv::fail(error) : system.statAt(directory, name, out);
        };
        int folderSyncs = 0;
        // Counts the call and passes it on, so a sync made too early would show up as a count
        // above zero.
        env.onSyncDirectory = [&](FakeEnv::Env& system, int fd) {
            ++folderSyncs;
            return system.syncDirectory(fd);
        };
        const InstallMessages removal{.folderSync = "cannot sync test folder", .remove = "cannot remove test partial"};
        {
            // Created before the fake is in place, so the failing lookup can only affect the
            // removal.
            ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
            const ScopedEnv scoped(env);
            EXPECT_EQ(errorOf([&] { partial.removeAndSyncFolder(removal); }),
                      "cannot remove test partial: " + std::string(std::strerror(error)));
            EXPECT_EQ(folderSyncs, 0);
            EXPECT_TRUE(fs::exists(dir.path / partialName()));
        }
        // Clears the name for the second half, whether or not the first partial's destructor
        // already removed the file; removing a missing file is no error here.
        fs::remove(dir.path / partialName());
        {
            ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
            const ScopedEnv scoped(env);
            // remove() hands back the error number, where removeAndSyncFolder() throws a text.
            EXPECT_EQ(partial.remove(), error);
            EXPECT_TRUE(fs::exists(dir.path / partialName()));
        }
    }
}

} // namespace tarq::test

namespace tarq::test {

// A family's names are made and read by its one form; a writer may create
// no name outside it, since no sweep could tell such litter from a user's
// file.
TEST(VerifiedInstall, NamesAreMadeAndReadByTheFamilysForm) {
    // The second number is the largest that 64 bits hold and has 20 digits, so the longest valid
    // field must survive being written and read back.
    const std::string made = platform::partialName(family, "abcd", {42, 18446744073709551615ULL});
    EXPECT_EQ(made, ".tarq-test-abcd-42-18446744073709551615");
    EXPECT_TRUE(platform::partialOfFamily(made, family));
    // 21 digits exceed any 64-bit value, so the name is refused although its shape is otherwise
    // right.
    EXPECT_FALSE(platform::partialOfFamily(".tarq-test-abcd-42-" + std::string(21, '1'), family));
    EXPECT_FALSE(platform::partialOfFamily(platform::partialName(family, "abcd", {42}), family));

    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path);
    // Three ways to miss the form: no prefix, upper-case digits and a missing last field. The
    // refusal comes before anything is created, as the empty folder at the end shows.
    for (const std::string& name :
         {std::string("notes.txt"), partialOf("ABCD", ::getpid()), partialOf("abcd", 1, "")}) {
        EXPECT_EQ(errorOf([&] {
                      ExclusivePartial partial(folder.get(), name, family, O_RDWR, "cannot create test partial");
                  }),
                  "partial name is not of its family: " + name);
    }
    EXPECT_TRUE(names(dir.path).empty());
}

} // namespace tarq::test
