// One store used by several processes and threads at once: listings opened
// beside a running analysis, a store this process may only read, and two
// threads of one handle beside another process's writes.
#include "CurationTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tarq::test {

namespace {

constexpr int kJobs = 24;
constexpr int kHandovers = 48;

// Reads one byte from a pipe end, retrying after a signal; false when the
// other end was closed or the read failed.
bool readSignal(int fd) {
    char signal = 0;
    ssize_t got;
    while ((got = ::read(fd, &signal, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

bool writeSignal(int fd) {
    const char signal = 's';
    return ::write(fd, &signal, 1) == 1;
}

// Whether a pipe end has something to read or was closed, without waiting.
bool signalled(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// At the analysis's first read of a source, a second connection of the
// analysing process holds the write lock, as the run does in its writes,
// until the other side has seen it; the run goes on after.
struct WriteLockAtFirstRead : FakeEnv {
    tarq::platform::Database other;

    WriteLockAtFirstRead(const fs::path& database, int held, int release)
        : other(database.string(), SQLITE_OPEN_READWRITE) {
        onPread = [this, held, release](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            if (!done_) {
                done_ = true;
                other.exec("BEGIN IMMEDIATE");
                if (writeSignal(held)) readSignal(release);
                other.exec("ROLLBACK");
            }
            return system.pread(fd, buffer, size, offset);
        };
    }

private:
    bool done_ = false;
};

struct SharedStore : Curation {
    std::vector<SeededAsset> seedJobs(int count, double seconds) {
        std::vector<SeededAsset> seeded;
        for (int n = 0; n < count; ++n) {
            // A tempo of its own gives every file its own content.
            seeded.push_back(seedWav("take " + std::to_string(n) + ".wav",
                                     drumGroove(seconds, 90.0 + 2.5 * static_cast<double>(n))));
        }
        return seeded;
    }

    // "" when a handle opened anew lists the candidates, else what failed.
    std::string openAndList() const {
        tarq::SampleFoundry own(database.string());
        if (!own.valid()) return "open: " + own.lastError();
        own.candidates("", std::nullopt, 1000, 0);
        if (!own.lastError().empty()) return "listing: " + own.lastError();
        return "";
    }

    // Every job analysed once, by one successful attempt.
    std::string unfinishedJobs() const {
        return sql("SELECT ifnull(group_concat(asset_id||': '||state||'|'||last_error||'|'||attempts,'; '),'') "
                   "FROM foundry_jobs WHERE NOT(state IN(6,7) AND attempts=1)");
    }
};

} // namespace

// Another process analyses while this one opens the store and lists its
// candidates again and again: an open of a current store writes nothing, so
// neither the run's write lock nor its writes refuse it, and the listings
// refuse none of the run's writes.
TEST_F(SharedStore, ListingsOpenBesideARunningAnalysis) {
    seedJobs(kJobs, 2.0);
    // No connection of this process crosses the fork.
    foundry.reset();
    Pipe held;
    Pipe release;
    Pipe finished;
    RunningChild child([&](int report) {
        held.read.reset();
        release.write.reset();
        finished.read.reset();
        WriteLockAtFirstRead lock(database, held.write.get(), release.read.get());
        const tarq::platform::ScopedEnv scoped(lock);
        tarq::SampleFoundry own(database.string());
        if (!own.valid()) return 2;
        const tarq::AnalysisRunSummary summary = own.runAnalysis(generous());
        writeSignal(finished.write.get());
        std::ostringstream line;
        line << summary.analyzed << ' ' << summary.failed << ' ' << summary.error;
        return writeReport(report, line.str()) ? 0 : 3;
    });
    ASSERT_GT(child.pid(), 0);
    held.write.reset();
    release.read.reset();
    finished.write.reset();

    ASSERT_TRUE(readSignal(held.read.get())) << "the run never reached its first read";
    std::vector<std::string> failures;
    // While the analysing process holds the write lock.
    if (std::string failure = openAndList(); !failure.empty()) failures.push_back("under the lock: " + failure);
    release.write.reset();
    // Then beside the run's own writes, until it has ended.
    int overlapped = 0;
    while (!signalled(finished.read.get())) {
        if (std::string failure = openAndList(); !failure.empty()) failures.push_back(failure);
        ++overlapped;
    }
    const ChildOutcome& outcome = child.wait();
    ASSERT_EQ(outcome.exitCode(), 0) << outcome.report;
    EXPECT_EQ(outcome.report, std::to_string(kJobs) + " 0 ");
    EXPECT_EQ(failures.size(), 0u) << failures.front() << " (" << failures.size() << " of " << overlapped + 1 << ")";
    std::printf("%d opens and listings beside the run\n", overlapped);
    EXPECT_EQ(unfinishedJobs(), "");
    EXPECT_EQ(openAndList(), "");
}

// Root passes every permission check, so the store is read as nobody. A
// store this process may only read opens and lists; each write fails with
// SQLite's words, and the store's file stays as it was.
TEST_F(SharedStore, AStoreThisProcessMayOnlyReadOpensAndLists) {
    const SeededAsset asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.9});
    seedCandidate({"c2", asset.id, 0, 1, 0.4, 44100, 88200});
    foundry.reset();
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);

    struct Case {
        const char* name;
        bool folderWritable; // by nobody
        bool keptOpen;       // the owner's connection holds it, with its "-wal" and "-shm"
        bool rollbackJournal;
    };
    const Case cases[] = {
        {"a folder and file it may only read, the owner's connection open", false, true, false},
        {"a folder and file it may only read, in rollback-journal mode", false, false, true},
        {"a file it may only read in a folder it may write", true, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("read-only-" + std::to_string(++index));
        fs::create_directory(folder);
        const fs::path store = folder / "foundry.sqlite";
        fs::copy_file(database, store);
        if (c.rollbackJournal) executeSql(store, "PRAGMA journal_mode=DELETE;");
        std::unique_ptr<tarq::SampleFoundry> owner;
        if (c.keptOpen) {
            owner = std::make_unique<tarq::SampleFoundry>(store.string());
            ASSERT_TRUE(owner->valid()) << owner->lastError();
            ASSERT_EQ(owner->candidates("", std::nullopt, 10, 0).size(), 2u);
            ASSERT_TRUE(fs::exists(store.string() + "-shm"));
        } else {
            ASSERT_FALSE(fs::exists(store.string() + "-wal"));
        }
        ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
        if (c.folderWritable) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        const std::string digest = sha256sum(store);

        const ChildOutcome outcome = runChild([&](int report) {
            if (!dropToNobody()) return 100;
            tarq::SampleFoundry reader(store.string());
            std::string seen = reader.valid() ? "valid" : "open: " + reader.lastError();
            for (const tarq::FoundryCandidate& candidate : reader.candidates("", std::nullopt, 10, 0)) {
                seen += " " + candidate.id;
            }
            seen += " [" + reader.lastError() + "]";
            seen += reader.setCandidateState("c1", tarq::CandidateState::Approved) ? " written" : " refused";
            seen += " [" + reader.lastError() + "]";
            return writeReport(report, seen) ? 0 : 3;
        });
        EXPECT_EQ(outcome.exitCode(), 0) << "100: the drop failed";
        EXPECT_EQ(outcome.report, "valid c1 c2 [] refused [attempt to write a readonly database]");
        owner.reset();
        EXPECT_EQ(sha256sum(store), digest);
        EXPECT_EQ(scalar(store, "SELECT group_concat(id||':'||state) FROM foundry_candidates"), "c1:1,c2:1");
    }
}

// Two threads share one handle, each running analysis a job at a time (each
// run refreshing the roots first), while another process takes brief write
// locks again and again: every write of either thread waits for that lock,
// so no run and no job fails, whichever thread's call ends while the other
// waits.
TEST_F(SharedStore, TwoThreadsOfOneHandleWaitForAnotherProcesssLocks) {
    // Short files, so that the calls of the two threads hand over often.
    seedJobs(kHandovers, 1.0);
    foundry.reset();
    Pipe go;
    Pipe locking;
    Pipe stop;
    RunningChild locker([&](int) {
        go.write.reset();
        locking.read.reset();
        stop.write.reset();
        if (!readSignal(go.read.get())) return 2;
        // It waits for the foundry's writes in turn.
        tarq::platform::Database other(database.string(), SQLITE_OPEN_READWRITE, tarq::platform::storeBusyTimeoutMs);
        for (bool first = true; !signalled(stop.read.get()); first = false) {
            other.exec("BEGIN IMMEDIATE");
            ::usleep(3000);
            other.exec("COMMIT");
            if (first && !writeSignal(locking.write.get())) return 3;
            ::usleep(500);
        }
        return 0;
    });
    ASSERT_GT(locker.pid(), 0);
    go.read.reset();
    locking.write.reset();
    stop.read.reset();
    // Opened before the locks begin: the threads' calls are what is tested.
    foundry = std::make_unique<tarq::SampleFoundry>(database.string());
    ASSERT_TRUE(foundry->valid()) << foundry->lastError();
    ASSERT_TRUE(writeSignal(go.write.get()));
    ASSERT_TRUE(readSignal(locking.read.get())) << "the locking process never took its lock";

    tarq::AnalysisLimits one = generous();
    one.maximumFiles = 1;
    std::mutex reported;
    std::vector<std::string> failures;
    std::atomic<std::uint64_t> analyzed{0};
    const auto work = [&] {
        // Bounded: a run that took a job takes it once.
        for (int round = 0; round < 2 * kHandovers; ++round) {
            const tarq::AnalysisRunSummary summary = foundry->runAnalysis(one);
            analyzed += summary.analyzed;
            if (!summary.error.empty() || summary.failed != 0) {
                const std::lock_guard lock(reported);
                failures.push_back(summary.error);
            }
            if (summary.attempted == 0 && summary.error.empty()) return;
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    stop.write.reset();
    EXPECT_EQ(locker.wait().exitCode(), 0);
    EXPECT_EQ(failures.size(), 0u) << failures.front() << " (and " << failures.size() - 1 << " more)";
    EXPECT_EQ(analyzed.load(), std::uint64_t{kHandovers});
    EXPECT_EQ(unfinishedJobs(), "");
}

} // namespace tarq::test
