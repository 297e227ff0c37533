/*
 * Checks the text form of the volume identity that belongs to a path: the same text for paths on
 * one volume, different texts for different file systems, and an errno when the path cannot be
 * resolved. Device numbers from stat serve as a second witness of which paths share a file system.
 * Real mounts are made only in a child process with its own mount namespace, which sends the texts
 * it saw back to the parent. Where a known identity or a failure is wanted, ChosenVolume answers
 * in place of the system for as long as a ScopedEnv holds it.
 */
#include "tarq/FileDigest.h"

#include "platform/os/Env.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link gives the device of its target.
dev_t deviceOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    return status.st_dev;
}

// Requires the 8-4-4-4-12 form in upper-case hexadecimal and refuses the all-zero UUID. A wrong
// length ends only this helper, not the test that called it.
void expectUuidText(const std::string& text) {
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        EXPECT_TRUE(hyphen ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
    }
    EXPECT_NE(text, "00000000-0000-0000-0000-000000000000");
}

// Gives one folder (and everything below it) a chosen identity, or an error.
struct ChosenVolume : FakeEnv {
    ChosenVolume(fs::path root, VolumeId id, int error = 0) {
        onVolumeIdentity = [root = std::move(root), id, error](Env& system, const std::string& path, VolumeId& out) {
            // The comparison works on the path text alone and resolves no links. With a root of
            // /t/root, /t/root/Set gives "Set" and the root itself gives ".", so both are answered
            // here; /t/other gives "../other" and goes to the system. An empty result means the
            // two paths cannot be related.
            auto relative = fs::path(path).lexically_relative(root);
            if (relative.empty() || *relative.begin() == "..") return system.volumeIdentity(path, out);
            // The error is handed back as the return value, with 0 for success, and out is then
            // left untouched.
            if (error != 0) return error;
            out = id;
            return 0;
        };
    }
};

} // namespace

TEST(ObservedVolumeUuid, OneTextForEveryPathOfAVolume) {
    TempDir dir;
    fs::create_directories(dir.path / "Projects" / "Set");
    writeFile(dir.path / "Projects" / "Set" / "kick.wav", "RIFF");
    fs::create_directory_symlink(dir.path / "Projects", dir.path / "link");
    // Nobody writes to this FIFO, so a lookup that opened it for ordinary reading would wait
    // forever.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

    const std::string folder = tarq::observedVolumeUuid(dir.path.string());
    expectUuidText(folder);
    EXPECT_EQ(tarq::observedVolumeUuid(dir.path.string()), folder) << "stable between calls";
    for (const fs::path& path : {dir.path / "Projects", dir.path / "Projects" / "Set" / "kick.wav", dir.path / "link",
                                 dir.path / "fifo", dir.path / "Projects" / ".." / "Projects"}) {
        EXPECT_EQ(tarq::observedVolumeUuid(path.string()), folder) << path;
    }
    // The temporary folder may lie on another file system than the root; the texts must agree only
    // when the devices do.
    if (deviceOf("/") == deviceOf(dir.path)) {
        EXPECT_EQ(tarq::observedVolumeUuid("/"), folder);
    }
}

TEST(ObservedVolumeUuid, OtherFileSystemsHaveOtherTexts) {
    // Every mounted file system this machine is likely to have, with at least
    // one that answers a UUID (tmpfs) and some that do not (procfs, devpts).
    TempDir dir;
    std::map<dev_t, std::string> seen;
    for (const char* path : {"/", "/dev/shm", "/dev", "/proc", "/dev/pts", "/sys"}) {
        struct stat status {};
        // Paths that do not exist on this machine are passed over; the count after the loop makes
        // sure that enough are left to compare.
        if (::stat(path, &status) != 0) continue;
        const std::string text = tarq::observedVolumeUuid(path);
        expectUuidText(text);
        for (const auto& [device, other] : seen) {
            if (device != status.st_dev) {
                EXPECT_NE(text, other) << path;
            }
        }
        // emplace keeps the first text of a device, so two paths on the same file system add one
        // entry and the final size counts file systems.
        seen.emplace(status.st_dev, text);
    }
    ASSERT_GE(seen.size(), 2u) << "this machine shows a single file system";

    // A final symbolic link is followed to the volume it points at.
    if (deviceOf("/dev/shm") != deviceOf(dir.path)) {
        fs::create_directory_symlink("/dev/shm", dir.path / "shm");
        EXPECT_EQ(tarq::observedVolumeUuid((dir.path / "shm").string()), tarq::observedVolumeUuid("/dev/shm"));
        EXPECT_NE(tarq::observedVolumeUuid((dir.path / "shm").string()), tarq::observedVolumeUuid(dir.path.string()));
    }
}

TEST(ObservedVolumeUuid, FreshTmpfsMountsAreNewVolumes) {
    TempDir dir;
    fs::create_directory(dir.path / "mount");
    const std::string mountPoint = (dir.path / "mount").string();
    const std::string before = tarq::observedVolumeUuid(mountPoint);

    // The mounts live in a private namespace of a child; it reports through a pipe.
    const ChildOutcome child = runChild([&](int reportFd) {
        std::string report;
        // A mount namespace can still share mount events with its parent, so the whole tree is
        // made private before anything is mounted. If either step is refused, the child reports
        // "skip" and the parent skips the test.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = "skip";
        } else {
            for (int i = 0; i < 2; ++i) {
                // The second tmpfs is mounted over the first, which stays in place below it, so
                // the two volumes exist together and must have different texts. Exit codes tell
                // the failures apart: 3 for a mount, 4 for a lookup, 5 for the report.
                if (::mount("tarq-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
                try {
                    // Each mount is asked twice, to show that its text is stable while it is
                    // mounted.
                    report += tarq::observedVolumeUuid(mountPoint) + " " + tarq::observedVolumeUuid(mountPoint) + "\n";
                } catch (...) {
                    return 4;
                }
            }
        }
        return writeReport(reportFd, report) ? 0 : 5;
    });
    ASSERT_EQ(child.exitCode(), 0) << "child status " << child.status;
    const std::string& report = child.report;
    if (report == "skip") GTEST_SKIP() << "no private mount namespace here";

    std::istringstream lines(report);
    std::string first, firstAgain, second, secondAgain;
    // Each line of the report holds the two answers of one mount. The texts contain no spaces, so
    // reading word by word separates them.
    lines >> first >> firstAgain >> second >> secondAgain;
    expectUuidText(first);
    EXPECT_EQ(first, firstAgain);
    EXPECT_EQ(second, secondAgain);
    EXPECT_NE(first, before);
    EXPECT_NE(second, before);
    EXPECT_NE(first, second);
    EXPECT_EQ(tarq::observedVolumeUuid(mountPoint), before) << "the mounts stayed in the child";
}

TEST(ObservedVolumeUuid, FailuresCarryErrno) {
    TempDir dir;
    writeFile(dir.path / "file", "x");
    fs::create_symlink(dir.path / "gone", dir.path / "dangling");
    struct Case {
        fs::path path;
        int error;
    };
    // The dangling link exists itself, so ENOENT shows that the lookup follows it to the missing
    // target.
    for (const Case& c : {Case{dir.path / "missing", ENOENT}, Case{dir.path / "dangling", ENOENT}, Case{"", ENOENT},
                          Case{dir.path / "file" / "below", ENOTDIR}}) {
        SCOPED_TRACE(c.path.string());
        try {
            tarq::observedVolumeUuid(c.path.string());
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), c.error);
            EXPECT_EQ(std::string(failure.what()),
                      std::string("cannot read TARQ source volume UUID: ") + std::strerror(c.error));
        }
    }
}

TEST(ObservedVolumeUuid, TestsCanGiveAPathAChosenIdentity) {
    TempDir dir;
    fs::create_directory(dir.path / "root");
    fs::create_directory(dir.path / "other");
    const std::string real = tarq::observedVolumeUuid(dir.path.string());
    // Sixteen different bytes, so a swapped group or byte would show: they must appear in the text
    // in this order, in upper case.
    const tarq::platform::VolumeId chosen = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    {
        ChosenVolume moved(dir.path / "root", chosen);
        tarq::platform::ScopedEnv installed(moved);
        EXPECT_EQ(tarq::observedVolumeUuid((dir.path / "root").string()), "00112233-4455-6677-8899-AABBCCDDEEFF");
        // Set was never created below root, so this answer can only come from the fake.
        EXPECT_EQ(tarq::observedVolumeUuid((dir.path / "root" / "Set").string()),
                  "00112233-4455-6677-8899-AABBCCDDEEFF");
        // A sibling of the chosen folder still gets the identity of the real volume.
        EXPECT_EQ(tarq::observedVolumeUuid((dir.path / "other").string()), real);
    }
    EXPECT_EQ(tarq::observedVolumeUuid((dir.path / "root").string()), real) << "the seam is gone with its scope";
    {
        ChosenVolume offline(dir.path / "root", chosen, EIO);
        tarq::platform::ScopedEnv installed(offline);
        try {
            tarq::observedVolumeUuid((dir.path / "root").string());
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), EIO);
        }
    }
}

} // namespace tarq::test
