// The lock that tells whether the holder of some work still runs, and the
// wait of a connection for another connection's lock.
#include "platform/os/HolderLock.h"
#include "platform/os/Env.h"
#include "platform/store/Sqlite.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

namespace fs = std::filesystem;
using tarq::platform::HolderLock;

TEST(HolderLock, HoldersInOneProcessAndInAnotherAreToldApartFromGoneOnes) {
    TempDir dir("tarq-holder");
    const std::string path = (dir.path / "store-runs").string();
    auto first = std::make_unique<HolderLock>(path, 0640, "cannot lock");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat created {};
    ASSERT_EQ(::stat(path.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, 0640u & ~mask);
    const HolderLock second(path, 0640, "cannot lock");
    const std::int64_t firstId = first->id();
    EXPECT_GE(firstId, 1);
    EXPECT_LT(firstId, std::int64_t{1} << 62);
    EXPECT_NE(firstId, second.id());
    // Two holders of one process: each sees the other, neither itself.
    EXPECT_TRUE(second.heldElsewhere(firstId));
    EXPECT_TRUE(first->heldElsewhere(second.id()));
    EXPECT_FALSE(second.heldElsewhere(second.id()));
    for (const std::int64_t never : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 62, INT64_MAX})
        EXPECT_FALSE(second.heldElsewhere(never)) << never;
    first.reset();
    EXPECT_FALSE(second.heldElsewhere(firstId));

    // A holder in another process, alive and then killed.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    tarq::platform::FileDescriptor idRead(ends[0]);
    tarq::platform::FileDescriptor idWrite(ends[1]);
    RunningChild child([&](int) {
        idRead.reset();
        const HolderLock held(path, 0640, "cannot lock");
        if (!writeReport(idWrite.get(), std::to_string(held.id()) + "\n")) return 1;
        ::pause();
        return 0;
    });
    ASSERT_GT(child.pid(), 0);
    idWrite.reset();
    std::string line;
    char c = 0;
    while (::read(idRead.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty()) << "the child took no lock";
    const std::int64_t childId = std::stoll(line);
    EXPECT_TRUE(second.heldElsewhere(childId));
    child.kill(SIGKILL);
    ASSERT_TRUE(child.wait().killedBy(SIGKILL));
    EXPECT_FALSE(second.heldElsewhere(childId));
}

TEST(HolderLock, ALinkADirectoryAndAFifoAreRefused) {
    TempDir dir("tarq-holder");
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "elsewhere", dir.path / "link");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "folder", "fifo"}) {
        const std::string message =
            errorOf([&] { const HolderLock lock((dir.path / name).string(), 0600, "cannot lock"); });
        EXPECT_EQ(message.rfind("cannot lock: ", 0), 0u) << name << ": " << message;
    }
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

TEST(LockWait, WaitsForAnotherConnectionsLockUpToItsBound) {
    TempDir dir("tarq-holder");
    const std::string file = (dir.path / "store.sqlite").string();
    tarq::platform::Database waiting(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    waiting.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
    tarq::platform::Database other(file, SQLITE_OPEN_READWRITE);

    int pauses = 0;
    int releaseAt = 0;
    FakeEnv env;
    env.onSleepFor = [&](FakeEnv::Env&, std::chrono::milliseconds duration) {
        EXPECT_EQ(duration.count(), tarq::platform::lockWaitPauseMs);
        if (++pauses == releaseAt) other.exec("ROLLBACK");
    };
    const tarq::platform::ScopedEnv scoped(env);

    // Released at the third pause: the write goes through.
    other.exec("BEGIN IMMEDIATE");
    releaseAt = 3;
    {
        const tarq::platform::LockWait wait(waiting.get(), 1000);
        waiting.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1); COMMIT;");
    }
    EXPECT_EQ(pauses, 3);

    // Never released: busy after the bound's pauses, and at once when the
    // wait's scope is left.
    other.exec("BEGIN IMMEDIATE");
    pauses = 0;
    releaseAt = 0;
    {
        const tarq::platform::LockWait wait(waiting.get(), 100);
        EXPECT_THROW(tarq::platform::execute(waiting.get(), "BEGIN IMMEDIATE"), tarq::platform::DatabaseBusyError);
    }
    EXPECT_EQ(pauses, 100 / tarq::platform::lockWaitPauseMs);
    EXPECT_THROW(tarq::platform::execute(waiting.get(), "BEGIN IMMEDIATE"), tarq::platform::DatabaseBusyError);
    EXPECT_EQ(pauses, 100 / tarq::platform::lockWaitPauseMs);
    other.exec("ROLLBACK");
    EXPECT_EQ(scalar(dir.path / "store.sqlite", "SELECT count(*) FROM t"), "1");
}

} // namespace tarq::test
