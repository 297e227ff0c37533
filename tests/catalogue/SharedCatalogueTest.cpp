// One catalogue used by several processes and users at once: reads wait for
// other connections' brief locks while writes fail at once, readers of many
// processes never fail beside one another, and a catalogue this process may
// only read opens through the side files its owner left.

#include "IndexRunSupport.h"
#include "PythonHolder.h"
#include "SearchTestSupport.h"
#include "platform/os/Env.h"
#include "platform/store/Sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {
namespace {

// Another process holds an exclusive lock on the catalogue file, as the last
// connection to close it does while it checkpoints the log, until released.
const char* const closingConnection = "import sqlite3, sys\n"
                                      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                                      "db.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
                                      "print('locked', flush=True)\n"
                                      "sys.stdin.read()\n"
                                      "db.close()\n";

// Counts the pauses of a connection's lock wait without sleeping; the first
// one lets the lock's holder go, so that a call that waits goes through and
// one that does not fails.
struct ReleaseAtFirstPause : FakeEnv {
    std::atomic<int> pauses{0};
    std::function<void()> release;
    ReleaseAtFirstPause() {
        onSleepFor = [this](Env&, std::chrono::milliseconds) {
            if (pauses++ == 0 && release) release();
        };
    }
};

// Drops to another unprivileged user than nobody for the rest of a child's
// life: the owner of a shared catalogue, whom root's permissions would hide.
bool dropToOwner() { return ::setresgid(65533, 65533, 65533) == 0 && ::setresuid(65533, 65533, 65533) == 0; }

class SharedCatalogue : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.sqlite";
    fs::path music = dir.path / "music";
    std::string recordId;

    void SetUp() override {
        writeTone(music / "Night Drive" / "Recordings" / "bass take.wav", 1.0, 82.0);
        writeTone(music / "Night Drive" / "Recordings" / "keys take.wav", 1.0, 440.0);
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
        ASSERT_EQ(library.indexDirectory(music.string(), IndexOptions{}).error, "");
        const std::vector<LibraryRecord> found = library.search("bass", 10, std::nullopt, false, false);
        ASSERT_FALSE(found.empty()) << library.lastError();
        recordId = found.front().id;
    }

    // "" when the read went through, else what it answered.
    static std::string searched(const SampleLibrary& library) {
        return library.search("bass", 10, std::nullopt, false, false).empty() ? "search: " + library.lastError() : "";
    }
    static std::string audited(const SampleLibrary& library) {
        return library.provenanceAudit(AudioProvenance::Original, 10).empty() ? "audit: " + library.lastError() : "";
    }
};

// Every read of the catalogue, the open's among them, waits for a brief lock
// of another connection (one recovering the shared-memory index, one closing
// the file); it goes through once the lock is let go at its first pause.
TEST_F(SharedCatalogue, ReadsWaitForAnotherConnectionsBriefLock) {
    struct Case {
        const char* name;
        const char* holder; // nullptr: a recovery of the shared-memory index
        std::function<std::string(std::unique_ptr<SampleLibrary>&)> read;
    };
    const fs::path exports = dir.path / "exports";
    const Case cases[] = {
        {"open beside a closing connection", closingConnection,
         [&](std::unique_ptr<SampleLibrary>& library) {
             library = std::make_unique<SampleLibrary>(database.string());
             return library->valid() ? std::string() : "open: " + library->lastError();
         }},
        {"search", nullptr, [&](std::unique_ptr<SampleLibrary>& library) { return searched(*library); }},
        {"record", nullptr,
         [&](std::unique_ptr<SampleLibrary>& library) {
             return library->record(recordId) ? std::string() : "record: " + library->lastError();
         }},
        {"audit", nullptr, [&](std::unique_ptr<SampleLibrary>& library) { return audited(*library); }},
        {"export", nullptr,
         [&](std::unique_ptr<SampleLibrary>& library) {
             return errorOf([&] { library->exportRecord(recordId, exports.string(), false); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(exports);
        std::unique_ptr<SampleLibrary> library;
        if (c.holder == nullptr) library = std::make_unique<SampleLibrary>(database.string());
        ReleaseAtFirstPause env;
        std::unique_ptr<PythonHolder> closing;
        std::unique_ptr<CatalogueLockedByRecovery> recovery;
        if (c.holder != nullptr) {
            closing = std::make_unique<PythonHolder>(c.holder, database);
            env.release = [&] { closing->release(); };
        } else {
            recovery = std::make_unique<CatalogueLockedByRecovery>(database);
            env.release = [&] { recovery->release(); };
        }
        const tarq::platform::ScopedEnv scoped(env);
        EXPECT_EQ(c.read(library), "");
        EXPECT_GE(env.pauses.load(), 1);
        EXPECT_EQ(library->lastError(), "");
    }
    EXPECT_EQ(folderListing(exports).size(), 1u);
}

// A write that meets another connection's lock fails at once, without a
// single pause: beside another process's write transaction (where reads go
// on) and beside a recovery of the shared-memory index alike.
TEST_F(SharedCatalogue, AWriteBesideAnotherConnectionsLockFailsAtOnce) {
    SampleLibrary library(database.string());
    ASSERT_TRUE(library.valid());
    touchLater(music / "Night Drive" / "Recordings" / "keys take.wav", 5);
    {
        PythonHolder holder(writeTransactionHolder, database);
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_EQ(searched(library), "");
        EXPECT_FALSE(library.setRecordKind(recordId, SampleKind::Stem));
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_EQ(library.indexDirectory(music.string(), IndexOptions{}).error, "database is locked");
        EXPECT_EQ(waits.pauses.load(), 0);
        EXPECT_EQ(holder.release(), 0);
    }
    {
        CatalogueLockedByRecovery recovery(database);
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_FALSE(library.setRecordKind(recordId, SampleKind::Stem));
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_EQ(waits.pauses.load(), 0);
        EXPECT_EQ(recovery.release(), 0);
    }
    EXPECT_TRUE(library.setRecordKind(recordId, SampleKind::Stem)) << library.lastError();
}

// Processes that open the catalogue, search, audit and export at once, round
// after round, as four tools started together do: each meets the others
// opening and closing the file, and no read fails.
TEST_F(SharedCatalogue, SearchesAndExportsOfSeveralProcessesAtOnceNeverFail) {
    constexpr int processes = 4;
    constexpr int rounds = 60;
    std::vector<std::string> failures;
    for (int round = 0; round < rounds; ++round) {
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::unique_ptr<RunningChild>> children;
        for (int n = 0; n < processes; ++n) {
            const fs::path exports = dir.path / ("exports-" + std::to_string(round) + "-" + std::to_string(n));
            children.push_back(std::make_unique<RunningChild>([&, exports](int report) {
                ::close(gate[1]);
                char byte = 0;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                SampleLibrary library(database.string());
                std::string failure = library.valid() ? searched(library) : "open: " + library.lastError();
                if (failure.empty()) failure = audited(library);
                if (failure.empty())
                    failure = errorOf([&] { library.exportRecord(recordId, exports.string(), false); });
                return writeReport(report, failure) ? 0 : 3;
            }));
        }
        ::close(gate[0]);
        // Every child starts as the gate closes.
        ::close(gate[1]);
        for (const auto& child : children) {
            const ChildOutcome& outcome = child->wait();
            if (outcome.exitCode() != 0 || !outcome.report.empty())
                failures.push_back("round " + std::to_string(round) + ": " + outcome.report);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << processes * rounds << " failed, first "
                                  << failures.front();
}

// The owner closes its catalogue (its connection keeps the side files) in a
// folder nobody may write, file 0444: nobody searches and audits it, and its
// writes fail with SQLite's words. Without the side files nobody is refused,
// creating nothing, even where it may write the folder.
TEST_F(SharedCatalogue, ACatalogueThisProcessMayOnlyReadOpensThroughItsSideFiles) {
    struct Case {
        const char* name;
        bool sideFiles;
        bool folderWritable; // by nobody
    };
    const Case cases[] = {
        {"closed by its owner, in a folder it may not write", true, false},
        {"without side files, in a folder it may not write", false, false},
        {"without side files, in a folder it may write", false, true},
    };
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path / ("read-only-" + std::to_string(++index));
        fs::create_directory(folder);
        const fs::path catalogue = folder / "catalogue.sqlite";
        fs::copy_file(database, catalogue);
        if (c.sideFiles) {
            SampleLibrary owner(catalogue.string());
            ASSERT_TRUE(owner.valid()) << owner.lastError();
        }
        ASSERT_EQ(fs::exists(catalogue.string() + "-shm"), c.sideFiles);
        ASSERT_EQ(fs::exists(catalogue.string() + "-wal"), c.sideFiles);
        if (c.sideFiles) {
            ASSERT_EQ(fs::file_size(catalogue.string() + "-wal"), 0u);
        }
        ASSERT_EQ(::chmod(catalogue.c_str(), 0444), 0);
        if (c.folderWritable) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderWritable ? 0755 : 0555), 0);
        const std::string digest = sha256sum(catalogue);
        const std::string listing = sortedListing(folder);

        const ChildOutcome outcome = runChild([&](int report) {
            if (!dropToNobody()) return 100;
            SampleLibrary reader(catalogue.string());
            if (!reader.valid()) return writeReport(report, "open: " + reader.lastError()) ? 0 : 3;
            std::string seen = "valid";
            seen += " " + std::to_string(reader.search("bass", 10, std::nullopt, false, false).size());
            seen += " " + std::to_string(reader.provenanceAudit(AudioProvenance::Original, 10).size());
            seen += " [" + reader.lastError() + "]";
            seen += reader.setRecordKind(recordId, SampleKind::Stem) ? " written" : " refused";
            seen += " [" + reader.lastError() + "]";
            return writeReport(report, seen) ? 0 : 3;
        });
        EXPECT_EQ(outcome.exitCode(), 0) << "100: the drop failed";
        if (c.sideFiles) {
            EXPECT_EQ(outcome.report, "valid 1 2 [] refused [attempt to write a readonly database]");
        } else {
            EXPECT_EQ(outcome.report,
                      "open: " + std::string(tarq::platform::sideFilesAbsentMessage) + catalogue.string());
        }
        EXPECT_EQ(sortedListing(folder), listing);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(sha256sum(catalogue), digest);
    }
}

// In a sticky folder everyone may write (1777), another user's search and
// audit of the owner's catalogue make no side files of their own: the owner
// then still writes the catalogue and can remove every file of it.
TEST_F(SharedCatalogue, AfterAnotherUsersSearchInAStickyFolderTheOwnerStillWrites) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir.path / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const fs::path catalogue = folder / "catalogue.sqlite";
    fs::copy_file(database, catalogue);
    ASSERT_EQ(::chown(catalogue.c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(catalogue.c_str(), 0644), 0);

    const auto asUser = [&](bool owner, const std::function<std::string(SampleLibrary&)>& body) {
        return runChild([&](int report) {
            if (!(owner ? dropToOwner() : dropToNobody())) return 100;
            SampleLibrary library(catalogue.string());
            return writeReport(report, library.valid() ? body(library) : "open: " + library.lastError()) ? 0 : 3;
        });
    };
    const auto readBoth = [](SampleLibrary& library) {
        return std::to_string(library.search("bass", 10, std::nullopt, false, false).size()) + " " +
               std::to_string(library.provenanceAudit(AudioProvenance::Original, 10).size()) + " [" +
               library.lastError() + "]";
    };
    const ChildOutcome opened = asUser(true, readBoth);
    ASSERT_EQ(opened.exitCode(), 0);
    ASSERT_EQ(opened.report, "1 2 []");
    const std::string listing = sortedListing(folder);
    ASSERT_EQ(listing, "catalogue.sqlite\ncatalogue.sqlite-shm\ncatalogue.sqlite-wal\n");

    const ChildOutcome read = asUser(false, readBoth);
    EXPECT_EQ(read.exitCode(), 0);
    EXPECT_EQ(read.report, "1 2 []");
    EXPECT_EQ(sortedListing(folder), listing);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status {};
        ASSERT_EQ(::stat((catalogue.string() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_uid, 65533u) << suffix;
    }

    const ChildOutcome written = asUser(true, [&](SampleLibrary& library) {
        return std::string(library.setRecordKind(recordId, SampleKind::Stem) ? "written" : "refused") + " [" +
               library.lastError() + "]";
    });
    EXPECT_EQ(written.exitCode(), 0);
    EXPECT_EQ(written.report, "written []");
    const ChildOutcome removed = runChild([&](int report) {
        if (!dropToOwner()) return 100;
        std::string seen;
        for (const char* suffix : {"", "-wal", "-shm"})
            seen += ::unlink((catalogue.string() + suffix).c_str()) == 0 ? "removed " : "kept ";
        return writeReport(report, seen) ? 0 : 3;
    });
    EXPECT_EQ(removed.exitCode(), 0);
    EXPECT_EQ(removed.report, "removed removed removed ");
}

} // namespace
} // namespace tarq::test
