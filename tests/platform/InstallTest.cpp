// The verified no-replace install: a partial of our family beside the final
// name, synced, judged by the writer, renamed without replacing, the folder
// synced; and the sweep of our own abandoned partials.

#include "platform/files/ExclusivePartial.h"
#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {
namespace {

namespace fs = std::filesystem;
using tarq::platform::ExclusivePartial;
using tarq::platform::FileDescriptor;
using tarq::platform::InstallMessages;
using tarq::platform::ScopedEnv;

constexpr const char* family = ".tarq-test-";
const InstallMessages messages{
    .sync = "cannot sync test file", .rename = "cannot install test file", .folderSync = "cannot sync test folder"};

std::string partialName() { return std::string(family) + "item-" + std::to_string(::getpid()); }

FileDescriptor openFolder(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The writer's check: the synced partial holds exactly the expected bytes,
// judged by an outside tool.
std::function<void(int)> holdsExpected(const fs::path& folder) {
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
    const Case cases[] = {
        {"fresh name", false, true, true, "", "new bytes"},
        {"name taken", true, true, false, "", "old bytes"},
        {"failed check", false, false, false, "test file failed verification", nullptr},
        {"failed check, name taken", true, false, false, "test file failed verification", "old bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.path / "expected", c.checkPasses ? "new bytes" : "other bytes");
        if (c.destinationExists) writeFile(dir.path / "final", "old bytes");
        const FileDescriptor folder = openFolder(dir.path);
        bool installed = false;
        std::string error = errorOf([&] {
            ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
            writeAll(partial.fd(), "new bytes");
            installed = partial.install("final", holdsExpected(dir.path), messages);
            if (!installed) {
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
        if (c.finalBytes) expected.push_back("final");
        EXPECT_EQ(names(dir.path), expected);
    }
}

TEST(VerifiedInstall, EachStepFailsWithTheWritersTextAndNeverFallsBackToAPlainRename) {
    struct Case {
        const char* what;
        std::function<void(FakeEnv&)> arrange;
        const char* error;
        bool finalExists;
    };
    const Case cases[] = {
        {"file sync fails",
         [](FakeEnv& env) { env.onSyncFile = [](FakeEnv::Env&, int) { return FakeEnv::fail(EIO); }; },
         "cannot sync test file: Input/output error", false},
        {"no-replace refused by the file system",
         [](FakeEnv& env) {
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
            const ScopedEnv scoped(env);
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
    EXPECT_FALSE(platform::renameNoReplace(folder.get(), "a", folder.get(), "b", "cannot install"));
    EXPECT_EQ(readFile(dir.path / "a"), "a");
    EXPECT_EQ(readFile(dir.path / "b"), "b");
    // A folder is published the same way.
    EXPECT_TRUE(platform::renameNoReplace(folder.get(), "staged", folder.get(), "published", "cannot publish"));
    EXPECT_TRUE(fs::is_directory(dir.path / "published"));
    EXPECT_EQ(errorOf([&] { platform::renameNoReplace(folder.get(), "missing", folder.get(), "c", "cannot install"); }),
              "cannot install: No such file or directory");
    EXPECT_EQ(errorOf([&] { platform::syncFolder(folder.get(), "cannot sync"); }), "");
    EXPECT_EQ(errorOf([&] { platform::syncPartial(-1, "cannot sync partial"); }),
              "cannot sync partial: Bad file descriptor");
}

TEST(VerifiedInstall, AnAbandonedPartialOfOursIsSweptAndAHeldOneIsNot) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path);
    const std::string abandoned = std::string(family) + "old-1";
    const std::string held = std::string(family) + "busy-2";
    const std::string linked = std::string(family) + "linked-3";
    const std::string notOurs = ".tarq-other-old-4";
    const std::string folderOfFamily = std::string(family) + "dir-5";
    for (const std::string& name : {abandoned, held, linked, notOurs}) writeFile(dir.path / name, name);
    fs::create_hard_link(dir.path / linked, dir.path / "second link");
    fs::create_directory(dir.path / folderOfFamily);
    // A writer that still runs holds the lock on its partial.
    const FileDescriptor holder(::open((dir.path / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    {
        ExclusivePartial partial(folder.get(), partialName(), family, O_RDWR, "cannot create test partial");
        writeAll(partial.fd(), "bytes");
        EXPECT_TRUE(partial.install("final", nullptr, messages));
    }
    const std::vector<std::string> expected = [&] {
        std::vector<std::string> kept = {held, linked, notOurs, folderOfFamily, "final", "second link"};
        std::sort(kept.begin(), kept.end());
        return kept;
    }();
    EXPECT_EQ(names(dir.path), expected);

    // An owner other than the writer's own keeps its file too.
    const std::string foreign = std::string(family) + "foreign-6";
    writeFile(dir.path / foreign, "theirs");
    ASSERT_EQ(::chown((dir.path / foreign).c_str(), 65534, 65534), 0);
    platform::removeAbandonedPartials(folder.get(), family);
    EXPECT_TRUE(fs::exists(dir.path / foreign));
    EXPECT_TRUE(fs::exists(dir.path / held));
}

} // namespace tarq::test
