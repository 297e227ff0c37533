#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {

namespace fs = std::filesystem;
using tarq::platform::VolumeId;

namespace {

struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const fs::path& parent) {
        std::string pattern = (parent / "tarq-volume-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~ScratchDir() {
        if (path.empty()) return;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(path, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, ignored);
        }
        fs::remove_all(path, ignored);
    }
};

std::string identityText(const fs::path& path) {
    VolumeId id{};
    int error = tarq::platform::systemEnv().volumeIdentity(path.string(), id);
    return error == 0 ? tarq::platform::formatVolumeId(id) : "error " + std::to_string(error);
}

} // namespace

// Objects that are not opened to ask their file system (a FIFO, a device
// node, anything the caller may not read) still get the identity every other
// path of that file system gets. tmpfs answers a UUID, so a fallback to the
// statfs identity would show here as a different text.
TEST(VolumeIdentity, ObjectsNotOpenedAsThemselvesShareTheirFileSystemIdentity) {
    ScratchDir dir("/dev/shm");
    if (dir.path.empty()) GTEST_SKIP() << "no /dev/shm";
    const std::string folder = identityText(dir.path);
    ASSERT_EQ(folder.size(), 36u) << folder;

    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(identityText(dir.path / "fifo"), folder) << "and no blocking open of the FIFO";
    EXPECT_EQ(identityText("/dev/null"), identityText("/dev"));

    ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
    fs::create_directories(dir.path / "locked" / "inner");
    ASSERT_EQ(::close(::open((dir.path / "locked-file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    for (const char* name : {"locked", "locked/inner", "locked-file"}) {
        ASSERT_EQ(::chown((dir.path / name).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod((dir.path / "locked" / "inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir.path / "locked").c_str(), 0100), 0); // search only
    ASSERT_EQ(::chmod((dir.path / "locked-file").c_str(), 0), 0);
    int status = asNobody([&] {
        if (identityText(dir.path) != folder) return 1;
        if (identityText(dir.path / "locked") != folder) return 2;
        if (identityText(dir.path / "locked" / "inner") != folder) return 3;
        if (identityText(dir.path / "locked-file") != folder) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0) << "1 folder, 2 search-only folder, 3 unreadable folder below it, 4 unreadable file";
}

TEST(VolumeIdentity, FileSystemsWithoutAUuidGetAStableStatfsIdentity) {
    // procfs and devpts answer no UUID on this kernel; they must neither fail
    // nor collide with each other or the root file system.
    std::set<std::string> texts;
    for (const char* path : {"/proc", "/dev/pts", "/"}) {
        const std::string text = identityText(path);
        ASSERT_EQ(text.size(), 36u) << path << ": " << text;
        EXPECT_EQ(identityText(path), text) << "stable";
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(identityText("/proc/self/status"), identityText("/proc")) << "a final link is followed";
}

TEST(VolumeIdentity, StatfsIdentityTellsApartVolumesThatReportNoId) {
    // Some file systems (FUSE ones among them) report a zero f_fsid: two such
    // volumes of one type differ only in their device number.
    struct statfs figures {};
    figures.f_type = 0x65735546;
    const VolumeId first = tarq::platform::statfsVolumeId(figures, makedev(0, 51));
    const VolumeId second = tarq::platform::statfsVolumeId(figures, makedev(0, 52));
    EXPECT_NE(first, second);
    EXPECT_EQ(tarq::platform::statfsVolumeId(figures, makedev(0, 51)), first);
    EXPECT_NE(first, VolumeId{});

    // With an id, the id decides and the device (which may change between
    // mounts) does not.
    figures.f_fsid.__val[0] = 0x1234;
    EXPECT_EQ(tarq::platform::statfsVolumeId(figures, makedev(0, 51)),
              tarq::platform::statfsVolumeId(figures, makedev(0, 52)));
    struct statfs zero {};
    EXPECT_NE(tarq::platform::statfsVolumeId(zero, 0), VolumeId{});
}

TEST(VolumeIdentity, FailuresReturnErrno) {
    ScratchDir dir(fs::temp_directory_path());
    fs::create_symlink(dir.path / "gone", dir.path / "dangling");
    EXPECT_EQ(identityText(dir.path / "missing"), "error " + std::to_string(ENOENT));
    EXPECT_EQ(identityText(dir.path / "dangling"), "error " + std::to_string(ENOENT));
    ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.path.c_str(), 0, 0), 0);
    int status = asNobody([&] {
        // Nobody may not even search the folder: the path cannot be resolved.
        return identityText(dir.path / "anything") == "error " + std::to_string(EACCES) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

} // namespace tarq::test
