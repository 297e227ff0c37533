// One store used by several processes and threads at once: listings opened
// beside a running analysis, a store this process may only read, and two
// threads of one handle beside another process's writes.
#include "CurationTestSupport.h"
#include "platform/os/SideFile.h"
#include "support/SideFileSupport.h"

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
// store this process may only read opens and lists through the side files
// its owner's connection left (kept open, or closed: a connection that may
// write keeps them), or without any in rollback-journal mode; each write
// fails with SQLite's words. Where a WAL store's side files are absent, the
// open is refused and creates nothing, even in a folder it may write. The
// store's file stays as it was.
TEST_F(SharedStore, AStoreThisProcessMayOnlyReadOpensAndLists) {
    const SeededAsset asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.9});
    seedCandidate({"c2", asset.id, 0, 1, 0.4, 44100, 88200});
    foundry.reset();
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);

    enum class Owner { KeptOpen, Closed, ClosedInRollbackMode, NeverOpened };
    struct Case {
        const char* name;
        Owner owner;
        bool folderWritable; // by nobody
        bool refused;
    };
    const Case cases[] = {
        {"a folder and file it may only read, the owner's connection open", Owner::KeptOpen, false, false},
        {"a folder and file it may only read, the owner's connection closed", Owner::Closed, false, false},
        {"a folder and file it may only read, in rollback-journal mode", Owner::ClosedInRollbackMode, false, false},
        {"a file it may only read in a folder it may write, without side files", Owner::NeverOpened, true, true},
        {"a file it may only read in a folder it may neither write, without side files", Owner::NeverOpened, false,
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("read-only-" + std::to_string(++index));
        fs::create_directory(folder);
        const fs::path store = folder / "foundry.sqlite";
        fs::copy_file(database, store);
        if (c.owner == Owner::ClosedInRollbackMode) executeSql(store, "PRAGMA journal_mode=DELETE;");
        std::unique_ptr<tarq::SampleFoundry> owner;
        if (c.owner == Owner::KeptOpen || c.owner == Owner::Closed) {
            owner = std::make_unique<tarq::SampleFoundry>(store.string());
            ASSERT_TRUE(owner->valid()) << owner->lastError();
            ASSERT_EQ(owner->candidates("", std::nullopt, 10, 0).size(), 2u);
            ASSERT_TRUE(fs::exists(store.string() + "-shm"));
            if (c.owner == Owner::Closed) owner.reset();
        }
        // A closed owner leaves the log empty, all of it in the file.
        ASSERT_EQ(fs::exists(store.string() + "-wal"), c.owner == Owner::KeptOpen || c.owner == Owner::Closed);
        if (c.owner == Owner::Closed) {
            ASSERT_EQ(fs::file_size(store.string() + "-wal"), 0u);
        }
        ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
        if (c.folderWritable) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.owner == Owner::KeptOpen ? 0755 : 0555), 0);
        const std::string digest = sha256sum(store);
        const std::string listing = sortedListing(folder);

        const ChildOutcome outcome = runChild([&](int report) {
            if (!dropToNobody()) return 100;
            tarq::SampleFoundry reader(store.string());
            std::string seen = reader.valid() ? "valid" : "open: " + reader.lastError();
            for (const tarq::FoundryCandidate& candidate : reader.candidates("", std::nullopt, 10, 0)) {
                seen += " " + candidate.id;
            }
            if (!reader.valid()) return writeReport(report, seen) ? 0 : 3;
            seen += " [" + reader.lastError() + "]";
            seen += reader.setCandidateState("c1", tarq::CandidateState::Approved) ? " written" : " refused";
            seen += " [" + reader.lastError() + "]";
            return writeReport(report, seen) ? 0 : 3;
        });
        EXPECT_EQ(outcome.exitCode(), 0) << "100: the drop failed";
        if (c.refused) {
            EXPECT_EQ(outcome.report, "open: " + std::string(tarq::platform::sideFilesAbsentMessage) + store.string());
        } else {
            EXPECT_EQ(outcome.report, "valid c1 c2 [] refused [attempt to write a readonly database]");
        }
        EXPECT_EQ(sortedListing(folder), listing);
        owner.reset();
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(sha256sum(store), digest);
        EXPECT_EQ(scalar(store, "SELECT group_concat(id||':'||state) FROM foundry_candidates"), "c1:1,c2:1");
    }
}

// Drops to another unprivileged user than nobody for the rest of a child's
// life: the owner of a shared store, whom root's permissions would hide.
bool dropToOwner() { return ::setresgid(65533, 65533, 65533) == 0 && ::setresuid(65533, 65533, 65533) == 0; }

// A shared folder that everyone may write, sticky (1777), as a shared drop
// folder is: nobody lists the owner's store there without making side files
// of its own, so that the owner then still writes the store and can remove
// every file of it.
TEST_F(SharedStore, AfterAnotherUsersListingInAStickyFolderTheOwnerStillWrites) {
    const SeededAsset asset = seedBytes("a.wav");
    seedCandidate({"c1", asset.id, 1, 1, 0.9});
    foundry.reset();
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const fs::path store = folder / "foundry.sqlite";
    fs::copy_file(database, store);
    ASSERT_EQ(::chown(store.c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);

    const auto asOwner = [&](const std::function<std::string(tarq::SampleFoundry&)>& body) {
        return runChild([&](int report) {
            if (!dropToOwner()) return 100;
            tarq::SampleFoundry own(store.string());
            const std::string seen = own.valid() ? body(own) : "open: " + own.lastError();
            return writeReport(report, seen) ? 0 : 3;
        });
    };
    // The owner's open leaves its side files when it closes.
    const ChildOutcome opened = asOwner([](tarq::SampleFoundry& own) {
        return std::to_string(own.candidates("", std::nullopt, 10, 0).size()) + " [" + own.lastError() + "]";
    });
    ASSERT_EQ(opened.exitCode(), 0);
    ASSERT_EQ(opened.report, "1 []");
    const std::string listing = sortedListing(folder);
    ASSERT_EQ(listing, "foundry.sqlite\nfoundry.sqlite-shm\nfoundry.sqlite-wal\n");

    const ChildOutcome listed = runChild([&](int report) {
        if (!dropToNobody()) return 100;
        tarq::SampleFoundry reader(store.string());
        std::string seen = reader.valid() ? "valid" : "open: " + reader.lastError();
        for (const tarq::FoundryCandidate& candidate : reader.candidates("", std::nullopt, 10, 0))
            seen += " " + candidate.id;
        return writeReport(report, seen + " [" + reader.lastError() + "]") ? 0 : 3;
    });
    EXPECT_EQ(listed.exitCode(), 0);
    EXPECT_EQ(listed.report, "valid c1 []");
    EXPECT_EQ(sortedListing(folder), listing);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status {};
        ASSERT_EQ(::stat((store.string() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_uid, 65533u) << suffix;
    }

    const ChildOutcome written = asOwner([&](tarq::SampleFoundry& own) {
        std::string seen = own.setCandidateState("c1", tarq::CandidateState::Approved) ? "written" : "refused";
        seen += " [" + own.lastError() + "]";
        return seen;
    });
    EXPECT_EQ(written.exitCode(), 0);
    EXPECT_EQ(written.report, "written []");
    EXPECT_EQ(scalar(store, "SELECT state FROM foundry_candidates WHERE id='c1'"), "2");
    const ChildOutcome removed = runChild([&](int report) {
        if (!dropToOwner()) return 100;
        std::string seen;
        for (const char* suffix : {"", "-wal", "-shm"})
            seen += ::unlink((store.string() + suffix).c_str()) == 0 ? "removed " : "kept ";
        return writeReport(report, seen) ? 0 : 3;
    });
    EXPECT_EQ(removed.exitCode(), 0);
    EXPECT_EQ(removed.report, "removed removed removed ");
}

// What an analysis run by the owner or by nobody answers: its error.
std::string analysedAs(bool owner, const fs::path& store) {
    const ChildOutcome outcome = runChild([&](int report) {
        if (!(owner ? dropToStoreOwner() : dropToNobody())) return 100;
        tarq::SampleFoundry handle(store.string());
        if (!handle.valid()) return writeReport(report, "open: " + handle.lastError()) ? 0 : 3;
        tarq::AnalysisLimits limits;
        limits.maximumFiles = 10;
        limits.maximumBytes = 1 << 30;
        limits.maximumDurationMs = 600000;
        limits.maximumAnalysisSeconds = 30.0;
        return writeReport(report, "[" + handle.runAnalysis(limits).error + "]") ? 0 : 3;
    });
    return outcome.exitCode() == 0 ? outcome.report : "child failed: " + std::to_string(outcome.exitCode());
}

// In a sticky folder everyone may write, a user who may only read the
// owner's store runs no analysis and makes no run lock beside it, so that the
// owner's next run takes the lock; a run lock of another user's there is
// refused, naming it and its owner.
TEST_F(SharedStore, AReadersAnalysisMakesNoRunLockAndAnotherUsersIsRefused) {
    foundry.reset();
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir / "shared";
    const fs::path store = sharedCopy(database, folder);
    const fs::path runs = store.string() + "-runs";
    ASSERT_EQ(analysedAs(true, store), "[]");
    ASSERT_TRUE(fs::remove(runs));
    const std::string listing = ownedListing(folder);
    ASSERT_EQ(listing, "foundry.sqlite:65533\nfoundry.sqlite-shm:65533\nfoundry.sqlite-wal:65533\n");

    EXPECT_EQ(analysedAs(false, store), "[attempt to write a readonly database]");
    EXPECT_EQ(ownedListing(folder), listing);
    EXPECT_EQ(analysedAs(true, store), "[]");
    EXPECT_EQ(ownedListing(folder), "foundry.sqlite:65533\nfoundry.sqlite-runs:65533\nfoundry.sqlite-shm:65533\n"
                                    "foundry.sqlite-wal:65533\n");

    ASSERT_TRUE(fs::remove(runs));
    for (const unsigned mode : {0644u, 0666u}) {
        SCOPED_TRACE(mode);
        fs::remove(runs);
        writeFile(runs, "");
        ASSERT_EQ(::chown(runs.c_str(), otherUserId, otherUserId), 0);
        ASSERT_EQ(::chmod(runs.c_str(), mode), 0);
        EXPECT_EQ(analysedAs(true, store),
                  "[cannot lock TARQ analysis run: " + std::string(tarq::platform::foreignSideFileMessage) +
                      runs.string() + " is owned by user 65534, not by the store file's owner 65533]");
    }
}

// A store of a later build whose last commit still sits in its log is
// refused, and the refusing connection's close copies nothing of the log
// into the file: both stay byte for byte as they were.
TEST_F(SharedStore, ARefusedStoreAndItsLiveLogStayByteForByte) {
    foundry.reset();
    struct Case {
        const char* version;
        const char* error;
    };
    const Case cases[] = {
        {"14", "TARQ Foundry database schema version 14 is newer than this build's 13"},
        {"13.1", "TARQ Foundry database schema version \"13.1\" is not one this build knows"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const fs::path folder = dir / ("later-" + std::to_string(++index));
        fs::create_directory(folder);
        const fs::path store = folder / "foundry.sqlite";
        fs::copy_file(database, store);
        shell("python3 -c " +
              quoted("import os, sqlite3, sys\n"
                     "db = sqlite3.connect(sys.argv[1])\n"
                     "db.execute(\"UPDATE foundry_schema_metadata SET value = ? WHERE key = 'schema_version'\", "
                     "(sys.argv[2],))\n"
                     "db.commit()\n"
                     "os._exit(0)\n") +
              " " + quoted(store.string()) + " " + quoted(c.version));
        const fs::path log = store.string() + "-wal";
        ASSERT_GT(fs::file_size(log), 0u);
        const std::string digest = sha256sum(store);
        const std::string logDigest = sha256sum(log);
        {
            tarq::SampleFoundry refused(store.string());
            EXPECT_FALSE(refused.valid());
            EXPECT_EQ(refused.lastError(), c.error);
        }
        EXPECT_EQ(sha256sum(store), digest);
        EXPECT_EQ(sha256sum(log), logDigest);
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
