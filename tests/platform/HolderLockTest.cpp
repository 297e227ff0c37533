// The lock that tells whether the holder of some work still runs, and the
// wait of a connection for another connection's lock.
#include "platform/os/HolderLock.h"
#include "platform/os/Env.h"
#include "platform/store/Sqlite.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Names opened in folder since the watch began (inotify's open events).
struct OpenWatch {
    tarq::platform::FileDescriptor fd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    explicit OpenWatch(const fs::path& folder) {
        if (!fd || ::inotify_add_watch(fd.get(), folder.c_str(), IN_OPEN) < 0) ADD_FAILURE() << "no inotify watch";
    }
    std::string opened() const {
        std::string names;
        alignas(struct inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                if (event->len > 0) names += std::string(names.empty() ? "" : " ") + event->name;
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return names;
    }
};

// Whatever stands at the name in place of a regular file is refused before
// anything is opened (a device's driver would act on an open), and the
// refusal says what it is.
TEST(HolderLock, WhatIsNotARegularFileIsRefusedUnopened) {
    TempDir dir("tarq-holder");
    writeFile(dir.path / "target", "kept");
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "target", dir.path / "link");
    fs::create_symlink(dir.path / "elsewhere", dir.path / "dangling");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    ASSERT_EQ(::mknod((dir.path / "device").c_str(), S_IFCHR | 0600, null.st_rdev), 0) << std::strerror(errno);
    const struct {
        const char* name;
        const char* kind;
    } cases[] = {
        {"link", "a symbolic link"}, {"dangling", "a symbolic link"},  {"folder", "a folder"},
        {"fifo", "a FIFO"},          {"device", "a character device"},
    };
    const OpenWatch watch(dir.path);
    for (const auto& refused : cases) {
        const std::string path = (dir.path / refused.name).string();
        const std::string message = errorOf([&] { const HolderLock lock(path, 0600, "cannot lock"); });
        EXPECT_EQ(message, "cannot lock: " + path + " is " + refused.kind + ", not a regular file");
        EXPECT_EQ(watch.opened(), "") << refused.name;
    }
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
    EXPECT_EQ(readFile(dir.path / "target"), "kept");

    // A regular file is opened, and a missing one made.
    for (const char* name : {"target", "missing"}) {
        const HolderLock lock((dir.path / name).string(), 0600, "cannot lock");
        EXPECT_EQ(watch.opened(), name);
    }
    EXPECT_EQ(readFile(dir.path / "target"), "kept");
}

// The name is swapped between a regular file and a FIFO all the while: a lock
// is only ever held on the regular file, and a refusal still names what
// stood there. Repeated until the swap falls between the look and the open.
TEST(HolderLock, ANameSwappedAfterTheLookIsCaughtAtTheOpen) {
    TempDir dir("tarq-holder");
    const fs::path name = dir.path / "store-runs";
    const fs::path other = dir.path / "other";
    writeFile(name, "");
    fs::create_hard_link(name, dir.path / "steady");
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    const auto exchange = [&] {
        return ::syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
    };
    ASSERT_TRUE(exchange()) << std::strerror(errno);
    const HolderLock steady((dir.path / "steady").string(), 0600, "cannot lock");

    RunningChild swapper([&](int) {
        for (;;) {
            if (!exchange()) return 1;
        }
    });
    ASSERT_GT(swapper.pid(), 0);
    const std::string refusal = "cannot lock: " + name.string() + " is a FIFO, not a regular file";
    int held = 0;
    int refused = 0;
    for (int round = 0; round < 4000; ++round) {
        try {
            const HolderLock lock(name.string(), 0600, "cannot lock");
            ASSERT_TRUE(steady.heldElsewhere(lock.id())) << "a lock was taken on the FIFO";
            ++held;
        } catch (const std::exception& error) {
            ASSERT_EQ(error.what(), refusal);
            ++refused;
        }
    }
    swapper.kill(SIGKILL);
    EXPECT_TRUE(swapper.wait().killedBy(SIGKILL)) << "the swap stopped";
    EXPECT_EQ(held + refused, 4000);
}

// A bare connection (none of the owner's reads first) that takes a lock as
// it opens: an exclusive one as the last connection to close holds it while
// it checkpoints, or a write lock; let go at close().
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const std::string& file,
                             const char* lock = "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM t;") {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, lock, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("the holder could not take its lock");
    }
    ~ExclusiveHolder() { close(); }
    ExclusiveHolder(const ExclusiveHolder&) = delete;
    ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
    void close() {
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(LockWait, AConnectionWaitsForAnotherConnectionsLockUpToItsBound) {
    TempDir dir("tarq-holder");
    const std::string file = (dir.path / "store.sqlite").string();
    tarq::platform::Database waiting(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    waiting.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
    tarq::platform::Database bounded(file, SQLITE_OPEN_READWRITE, 100);
    tarq::platform::Database unset(file, SQLITE_OPEN_READWRITE);
    tarq::platform::Database other(file, SQLITE_OPEN_READWRITE);

    int pauses = 0;
    int releaseAt = 0;
    FakeEnv env;
    env.onSleepFor = [&](FakeEnv::Env&, std::chrono::milliseconds duration) {
        EXPECT_EQ(duration.count(), tarq::platform::lockWaitPauseMs);
        if (++pauses == releaseAt) other.exec("ROLLBACK");
    };
    const tarq::platform::ScopedEnv scoped(env);

    // Released at the third pause: the write goes through; and again at a
    // later statement, for as long as the connection lives.
    for (int round = 0; round < 2; ++round) {
        other.exec("BEGIN IMMEDIATE");
        pauses = 0;
        releaseAt = 3;
        waiting.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1); COMMIT;");
        EXPECT_EQ(pauses, 3);
    }

    // Never released: busy after the bound's pauses; a connection that set
    // no wait is busy at once.
    other.exec("BEGIN IMMEDIATE");
    pauses = 0;
    releaseAt = 0;
    EXPECT_THROW(tarq::platform::execute(bounded.get(), "BEGIN IMMEDIATE"), tarq::platform::DatabaseBusyError);
    EXPECT_EQ(pauses, 100 / tarq::platform::lockWaitPauseMs);
    EXPECT_THROW(tarq::platform::execute(unset.get(), "BEGIN IMMEDIATE"), tarq::platform::DatabaseBusyError);
    EXPECT_EQ(pauses, 100 / tarq::platform::lockWaitPauseMs);
    other.exec("ROLLBACK");
    EXPECT_EQ(scalar(dir.path / "store.sqlite", "SELECT count(*) FROM t"), "2");
}

// A connection whose wait covers only reads: a read that meets another
// connection's lock (here the exclusive one a closing connection holds)
// waits until it is let go; a write, or the begin of a write transaction,
// that meets another connection's write lock fails at once, while reads go
// on beside it without a pause.
TEST(LockWait, AConnectionThatWaitsOnReadsFailsItsWritesAtOnce) {
    TempDir dir("tarq-holder");
    const std::string file = (dir.path / "store.sqlite").string();
    {
        tarq::platform::Database made(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        made.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    }
    ExclusiveHolder closing(file);

    int pauses = 0;
    int releaseAt = 0;
    FakeEnv env;
    env.onSleepFor = [&](FakeEnv::Env&, std::chrono::milliseconds) {
        if (++pauses == releaseAt) closing.close();
    };
    const tarq::platform::ScopedEnv scoped(env);
    // The open's own read waits, then a later read needs no pause.
    releaseAt = 2;
    tarq::platform::Database reader(file, SQLITE_OPEN_READWRITE, tarq::platform::catalogueLockWaits);
    {
        tarq::platform::Statement count(reader, "SELECT count(*) FROM t");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.columnInt64(0), 1);
    }
    EXPECT_EQ(pauses, 2);

    tarq::platform::Database writer(file, SQLITE_OPEN_READWRITE);
    writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(2);");
    pauses = 0;
    releaseAt = 0;
    for (const char* write : {"BEGIN IMMEDIATE", "INSERT INTO t VALUES(3)"}) {
        SCOPED_TRACE(write);
        EXPECT_THROW(tarq::platform::execute(reader.get(), write), tarq::platform::DatabaseBusyError);
        EXPECT_EQ(pauses, 0);
    }
    EXPECT_EQ(scalar(dir.path / "store.sqlite", "SELECT count(*) FROM t"), "1");
    tarq::platform::Statement count(reader, "SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.columnInt64(0), 1);
    EXPECT_EQ(pauses, 0);
    writer.exec("ROLLBACK");
}

// The wait's pause runs inside SQLite's own frames: one that throws ends the
// wait, and the statement fails as busy with SQLite's message; nothing is
// thrown through SQLite, whose connection stays usable. In a child, bounded,
// since an exception let through SQLite may leave its mutex held.
TEST(LockWait, APauseThatThrowsEndsTheWaitAsBusy) {
    TempDir dir("tarq-holder");
    const std::string file = (dir.path / "store.sqlite").string();
    {
        tarq::platform::Database made(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        made.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
    }
    for (const bool readsOnly : {false, true}) {
        SCOPED_TRACE(readsOnly ? "waiting on reads" : "waiting on every statement");
        const int status = inChildWithin(60, [&] {
            const tarq::platform::LockWaitRule waits =
                readsOnly ? tarq::platform::catalogueLockWaits : tarq::platform::LockWaitRule{1000, 1000};
            // A read waits from the open on: the open is the read that fails.
            std::optional<tarq::platform::Database> waiting;
            if (!readsOnly) waiting.emplace(file, SQLITE_OPEN_READWRITE, waits);
            ExclusiveHolder other(file, readsOnly ? "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM t;"
                                                  : "BEGIN IMMEDIATE");
            FakeEnv env;
            env.onSleepFor = [](FakeEnv::Env&, std::chrono::milliseconds) {
                throw std::runtime_error("the pause failed");
            };
            const tarq::platform::ScopedEnv scoped(env);
            try {
                if (readsOnly) waiting.emplace(file, SQLITE_OPEN_READWRITE, waits);
                tarq::platform::execute(waiting->get(), readsOnly ? "SELECT count(*) FROM t" : "BEGIN IMMEDIATE");
                return 11;
            } catch (const tarq::platform::DatabaseBusyError& error) {
                if (std::string(error.what()) != "database is locked") return 12;
            } catch (const std::exception&) {
                return 13;
            }
            other.close();
            if (readsOnly) waiting.emplace(file, SQLITE_OPEN_READWRITE, waits);
            tarq::platform::execute(waiting->get(), "SELECT count(*) FROM t");
            return 0;
        });
        EXPECT_EQ(status, 0) << "11 no failure, 12 another message, 13 the pause's error let through, 101 crash";
    }
}

} // namespace tarq::test
