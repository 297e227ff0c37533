// One catalogue used by several processes and users at once: reads wait for
// other connections' brief locks while writes fail at once, readers of many
// processes never fail beside one another, and a catalogue this process may
// only read opens through the side files its owner left.

#include "IndexRunSupport.h"
#include "PythonHolder.h"
#include "SearchTestSupport.h"
#include "platform/os/Env.h"
#include "platform/os/SideFile.h"
#include "platform/store/Sqlite.h"
#include "support/SideFileSupport.h"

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

// A copy of the catalogue in another folder whose records are all called
// "PLANTED", its last commit left in its log (the writer ends without
// closing): another user's log and index for the owner's catalogue.
fs::path plantedCopy(const fs::path& catalogue, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / catalogue.filename();
    fs::copy_file(catalogue, copy);
    python("import os, sqlite3, sys\n"
           "db = sqlite3.connect(sys.argv[1])\n"
           "db.execute(\"UPDATE records SET display_name = 'PLANTED'\")\n"
           "db.commit()\n"
           "os._exit(0)\n",
           {copy.string()});
    return copy;
}

// What the owner's or another user's catalogue open and first search
// answer: "valid" and the names found, or the open's failure.
std::string searchedAs(bool owner, const fs::path& catalogue) {
    const ChildOutcome outcome = runChild([&](int report) {
        if (!(owner ? dropToStoreOwner() : dropToNobody())) return 100;
        SampleLibrary library(catalogue.string());
        std::string seen = library.valid() ? "valid" : "open: " + library.lastError();
        for (const LibraryRecord& record : library.search("", 10, std::nullopt, false, false))
            seen += " " + record.displayName;
        return writeReport(report, seen) ? 0 : 3;
    });
    return outcome.exitCode() == 0 ? outcome.report : "child failed: " + std::to_string(outcome.exitCode());
}

// An index run of music by the owner, by nobody or by a member of the
// owner's group: "failed=N [error]".
std::string indexedAs(bool (*drop)(), const fs::path& catalogue, const fs::path& music) {
    const ChildOutcome outcome = runChild([&](int report) {
        if (!drop()) return 100;
        SampleLibrary library(catalogue.string());
        if (!library.valid()) return writeReport(report, "open: " + library.lastError()) ? 0 : 3;
        const IndexSummary summary = library.indexDirectory(music.string(), IndexOptions{});
        return writeReport(report, "failed=" + std::to_string(summary.failed) + " [" + summary.error + "]") ? 0 : 3;
    });
    return outcome.exitCode() == 0 ? outcome.report : "child failed: " + std::to_string(outcome.exitCode());
}

// A reader's open passes any check of the side files, then meets the lock of
// the last connection closing, which removes them (as the sqlite3 shell and
// Python's module do) while the reader waits: the reader is refused, and
// creates nothing of its own beside the catalogue; the owner then indexes.
TEST_F(SharedCatalogue, AReaderCreatesNothingWhenTheSideFilesGoBetweenItsCheckAndItsOpen) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir.path / "shared";
    const fs::path catalogue = sharedCopy(database, folder);
    ASSERT_EQ(indexedAs(&dropToStoreOwner, catalogue, music), "failed=0 []");
    ASSERT_EQ(ownedListing(folder), "catalogue.sqlite:65533\ncatalogue.sqlite-shm:65533\ncatalogue.sqlite-wal:65533\n");

    // The holder starts after the fork: the reader must not keep its pipes.
    PauseHandOff started;
    PauseHandOff handOff;
    RunningChild reader([&](int report) {
        if (!dropToNobody()) return 100;
        started.pause();
        FakeEnv env;
        env.onSleepFor = [&](FakeEnv::Env&, std::chrono::milliseconds) { handOff.pause(); };
        const tarq::platform::ScopedEnv scoped(env);
        SampleLibrary library(catalogue.string());
        std::string seen = library.valid() ? "valid " + searched(library) : "open: " + library.lastError();
        return writeReport(report, seen) ? 0 : 3;
    });
    ASSERT_TRUE(started.awaitPause());
    auto closing = std::make_unique<PythonHolder>(closingConnection, catalogue);
    started.resume();
    ASSERT_TRUE(handOff.awaitPause()) << "the reader met no lock";
    closing->release();
    fs::remove(catalogue.string() + "-wal");
    fs::remove(catalogue.string() + "-shm");
    handOff.resume();
    const ChildOutcome& outcome = reader.wait();
    EXPECT_EQ(outcome.exitCode(), 0);
    EXPECT_EQ(outcome.report, "open: " + std::string(tarq::platform::sideFilesAbsentMessage) + catalogue.string());
    EXPECT_EQ(ownedListing(folder), "catalogue.sqlite:65533\n");

    writeTone(music / "Night Drive" / "Recordings" / "pad take.wav", 1.0, 220.0);
    EXPECT_EQ(indexedAs(&dropToStoreOwner, catalogue, music), "failed=0 []");
    EXPECT_EQ(searchedAs(false, catalogue).substr(0, 5), "valid");
}

// The owner's plain Python connections, each the last to close and so
// removing the side files, again and again beside another user's opens and
// searches: no file of the other user's ever stands beside the catalogue,
// and every search either answers or is refused for the absent side files.
TEST_F(SharedCatalogue, AnOwnersPlainConnectionsBesideAReadersSearchesLeaveNoFileOfTheReaders) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir.path / "shared";
    const fs::path catalogue = sharedCopy(database, folder);
    const fs::path stop = dir.path / "stop";
    RunningChild owner([&](int) {
        if (!dropToStoreOwner()) return 100;
        // Until the readers are done, and at least 300 times.
        const char* program = "import os, sqlite3, sys\n"
                              "n = 0\n"
                              "while n < 300 or not os.path.exists(sys.argv[2]):\n"
                              "    db = sqlite3.connect(sys.argv[1], timeout=60)\n"
                              "    db.execute('SELECT count(*) FROM records').fetchall()\n"
                              "    db.close()\n"
                              "    n += 1\n";
        ::execlp("python3", "python3", "-c", program, catalogue.c_str(), stop.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    const ChildOutcome readers = runChild([&](int report) {
        if (!dropToNobody()) return 100;
        const std::string absent = "search: ";
        int answered = 0;
        int refused = 0;
        std::string other;
        for (int n = 0; n < 300; ++n) {
            SampleLibrary library(catalogue.string());
            if (!library.valid()) {
                if (library.lastError() == tarq::platform::sideFilesAbsentMessage + catalogue.string()) ++refused;
                else other += library.lastError() + "\n";
            } else if (searched(library).empty()) {
                ++answered;
            } else {
                other += library.lastError() + "\n";
            }
            for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                struct stat status {};
                if (::lstat((catalogue.string() + suffix).c_str(), &status) == 0 && status.st_uid != storeOwnerId)
                    other += std::string("a file of the reader's: ") + suffix + "\n";
            }
        }
        std::printf("%d searches answered, %d refused for absent side files\n", answered, refused);
        return writeReport(report, other) ? 0 : 3;
    });
    writeFile(stop, "");
    const ChildOutcome& owned = owner.wait();
    EXPECT_EQ(owned.exitCode(), 0);
    EXPECT_EQ(readers.exitCode(), 0);
    EXPECT_EQ(readers.report, "");
    for (const std::string& line : folderListing(folder)) {
        struct stat status {};
        ASSERT_EQ(::lstat((folder / line).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, storeOwnerId) << line;
    }
    EXPECT_EQ(indexedAs(&dropToStoreOwner, catalogue, music), "failed=0 []");
}

// Another user's log or index beside the owner's catalogue, from a copy in
// which every record is called "PLANTED": the owner's open refuses it,
// naming the file and its owner, and neither reads nor applies it.
TEST_F(SharedCatalogue, AnotherUsersLogOrIndexBesideTheCatalogueIsRefused) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    int index = 0;
    for (const char* suffix : {"-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const fs::path folder = dir.path / ("shared-" + std::to_string(++index));
        const fs::path catalogue = sharedCopy(database, folder);
        const fs::path copy = plantedCopy(catalogue, dir.path / ("planted-" + std::to_string(index)));
        const fs::path planted = catalogue.string() + suffix;
        fs::copy_file(copy.string() + suffix, planted);
        ASSERT_EQ(::chown(planted.c_str(), otherUserId, otherUserId), 0);
        const std::string digest = sha256sum(catalogue);
        const std::string plantedDigest = sha256sum(planted);

        EXPECT_EQ(searchedAs(true, catalogue), "open: " + std::string(tarq::platform::foreignSideFileMessage) +
                                                   planted.string() +
                                                   " is owned by user 65534, not by the store file's owner 65533");
        EXPECT_EQ(sha256sum(catalogue), digest);
        EXPECT_EQ(sha256sum(planted), plantedDigest);
        const std::string listing = ownedListing(folder);
        EXPECT_NE(listing.find(planted.filename().string() + ":65534\n"), std::string::npos) << listing;
    }
}

// A catalogue made group-writable after its side files were made: the
// owner's next open gives them the catalogue's mode, so that a member of its
// group then indexes into it.
TEST_F(SharedCatalogue, TheOwnersOpenGivesItsSideFilesTheCatalogueFilesMode) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir.path / "shared";
    const fs::path catalogue = sharedCopy(database, folder);
    ASSERT_EQ(searchedAs(true, catalogue).substr(0, 5), "valid");
    ASSERT_EQ(::chmod(catalogue.c_str(), 0664), 0);
    ASSERT_EQ(searchedAs(true, catalogue).substr(0, 5), "valid");
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat status {};
        ASSERT_EQ(::stat((catalogue.string() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_mode & 0777, 0664u) << suffix;
    }
    writeTone(music / "Night Drive" / "Recordings" / "pad take.wav", 1.0, 220.0);
    EXPECT_EQ(indexedAs(&dropToOwnersGroupMember, catalogue, music), "failed=0 []");
    EXPECT_EQ(scalar(catalogue, "SELECT count(*) FROM sources"), "3");

    // Without them, the member may write the catalogue but not make them:
    // only the owner's would be taken.
    fs::remove(catalogue.string() + "-wal");
    fs::remove(catalogue.string() + "-shm");
    EXPECT_EQ(indexedAs(&dropToOwnersGroupMember, catalogue, music),
              "open: " + std::string(tarq::platform::sideFilesOwnerOnlyMessage) + catalogue.string());
    EXPECT_EQ(ownedListing(folder), "catalogue.sqlite:65533\n");
}

// A reader that may only read the shared-memory index meets it while
// another connection rebuilds it (its header torn): SQLite answers a passing
// read-only state, and the reader waits for it as for a lock, then reads.
TEST_F(SharedCatalogue, AReaderWaitsForAnIndexBeingRebuiltAsForALock) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const char* const tornIndex = "import os, sqlite3, sys\n"
                                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                  "db.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
                                  "fd = os.open(sys.argv[1] + '-shm', os.O_RDWR)\n"
                                  "saved = os.pread(fd, 1, 40)\n"
                                  "os.pwrite(fd, bytes([saved[0] ^ 0xff]), 40)\n"
                                  "print('locked', flush=True)\n"
                                  "sys.stdin.read()\n"
                                  "os.pwrite(fd, saved, 40)\n";
    ASSERT_TRUE(fs::exists(database.string() + "-shm"));
    for (const bool openFirst : {false, true}) {
        SCOPED_TRACE(openFirst ? "a search of an open handle" : "the open");
        PauseHandOff handOff;
        std::unique_ptr<PythonHolder> torn;
        PauseHandOff opened;
        RunningChild reader([&](int report) {
            if (!dropToNobody()) return 100;
            FakeEnv env;
            env.onSleepFor = [&](FakeEnv::Env&, std::chrono::milliseconds) { handOff.pause(); };
            const tarq::platform::ScopedEnv scoped(env);
            // The holder starts after the fork: the reader must not keep its
            // pipes.
            if (!openFirst) opened.pause();
            SampleLibrary library(database.string());
            if (openFirst) opened.pause();
            std::string seen = library.valid() ? "valid" : "open: " + library.lastError();
            seen += " " + std::to_string(library.search("bass", 10, std::nullopt, false, false).size());
            return writeReport(report, seen + " [" + library.lastError() + "]") ? 0 : 3;
        });
        ASSERT_TRUE(opened.awaitPause());
        torn = std::make_unique<PythonHolder>(tornIndex, database);
        opened.resume();
        ASSERT_TRUE(handOff.awaitPause()) << "the reader did not wait";
        EXPECT_EQ(torn->release(), 0);
        handOff.resume();
        const ChildOutcome& outcome = reader.wait();
        EXPECT_EQ(outcome.exitCode(), 0);
        EXPECT_EQ(outcome.report, "valid 1 []");
    }
}

// An index run beside a reader that stays connected, one that may not
// checkpoint: once both closed, the catalogue file alone (copied without its
// log, opened elsewhere) holds the run.
TEST_F(SharedCatalogue, AfterARunBesideAConnectedReaderTheFileAloneHoldsTheRun) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    PauseHandOff handOff;
    RunningChild reader([&](int report) {
        if (!dropToNobody()) return 100;
        SampleLibrary library(database.string());
        const std::string seen = library.valid() ? searched(library) : "open: " + library.lastError();
        handOff.pause();
        return writeReport(report, seen) ? 0 : 3;
    });
    ASSERT_TRUE(handOff.awaitPause());
    writeTone(music / "Night Drive" / "Recordings" / "pad take.wav", 1.0, 220.0);
    {
        SampleLibrary writer(database.string());
        const IndexSummary summary = writer.indexDirectory(music.string(), IndexOptions{});
        EXPECT_EQ(summary.failed, 0u) << summary.error;
    }
    handOff.resume();
    EXPECT_EQ(reader.wait().report, "");
    const fs::path alone = dir.path / "alone";
    fs::create_directory(alone);
    fs::copy_file(database, alone / "copy.sqlite");
    EXPECT_EQ(python("import sqlite3, sys\n"
                     "print(sqlite3.connect(sys.argv[1]).execute('SELECT count(*) FROM sources').fetchone()[0])\n",
                     {(alone / "copy.sqlite").string()}),
              "3");
}

// A catalogue that may not be created (its folder may only be read) fails
// naming the file and the system's reason.
TEST_F(SharedCatalogue, ACatalogueThatMayNotBeCreatedIsNamedWithTheReason) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path folder = dir.path / "read-only";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const fs::path catalogue = folder / "tarq.db";
    EXPECT_EQ(searchedAs(false, catalogue),
              "open: unable to open database file: " + catalogue.string() + ": Permission denied");
    EXPECT_EQ(folderListing(folder).size(), 0u);
}

} // namespace
} // namespace tarq::test
