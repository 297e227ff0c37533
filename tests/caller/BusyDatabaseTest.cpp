// Another connection holds the write lock of a database, as a program that
// links the library meets it: the call throws tarq::DatabaseBusyError, caught
// by that public type alone, with SQLite's own text, after the wait its
// contract names; a refusal is no such error. The holder is a plain SQLite
// connection of the test's own.

#include "support/TestSupport.h"
#include "tarq/Archive.h"
#include "tarq/Catalogue.h"
#include "tarq/Errors.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"
#include "tarq/Preflight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>

namespace tarq::test {
namespace {

// Holds "BEGIN IMMEDIATE" on the file until destroyed.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const fs::path& database) {
        if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot hold the write lock: " + message);
        }
    }
    ~WriteLockHolder() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

private:
    sqlite3* db_ = nullptr;
};

// "busy: " and the text of a DatabaseBusyError, "other: " and the text of
// any other standard error, "" when body throws none.
std::string outcome(const std::function<void()>& body) {
    try {
        body();
    } catch (const tarq::DatabaseBusyError& busy) {
        return std::string("busy: ") + busy.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return {};
}

struct Call {
    const char* name;
    std::function<void()> run;
};

// The foundry's calls wait for the lock, each pause counted rather than slept,
// and throw the public type once the whole wait is spent.
TEST(BusyDatabase, FoundryCallsThatThrowWaitTheirBoundThenThrowThePublicType) {
    TempDir dir;
    const fs::path store = dir.path / "foundry.sqlite";
    const std::string folder = (dir.path / "roots").string();
    fs::create_directories(folder);
    tarq::SampleFoundry foundry(store.string());
    ASSERT_TRUE(foundry.valid()) << foundry.lastError();
    const std::string volume = tarq::observedVolumeUuid(folder);
    const std::string missing = (dir.path / "missing").string();

    // A refusal is a plain runtime error, whatever the lock.
    EXPECT_EQ(outcome([&] {
                  foundry.registerSourceRoot("gone", missing, volume, tarq::SourceRootRole::Review, true, "", {});
              }),
              "other: TARQ source root is not an online directory: " + missing);

    const Call calls[] = {
        {"registerSourceRoot",
         [&] { foundry.registerSourceRoot("roots", folder, volume, tarq::SourceRootRole::Review, true, "", {}); }},
        {"createPack", [&] { foundry.createPack("Loops", "Artist", "Night Drive", "", ""); }},
        {"recordArchiveProjectImported",
         [&] { foundry.recordArchiveProjectImported(std::string(64, 'a'), "/archive/Night Drive"); }},
    };
    const WriteLockHolder holder(store);
    for (const Call& call : calls) {
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_EQ(outcome(call.run), "busy: database is locked") << call.name;
        EXPECT_EQ(waits.pauses, InstantLockWaits::bound) << call.name;
    }
    EXPECT_EQ(foundry.lastError(), "database is locked");
}

// Each waits the 15 s its contract names before it throws.
TEST(BusyDatabaseSlow, CatalogueFileWritersWaitTheirContractsFifteenSecondsThenThrowThePublicType) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    const fs::path root = dir.path / "Archive";
    fs::create_directories(root / "Night Drive");
    writeFile(root / "Night Drive" / "notes.txt", "x");
    {
        // In WAL mode, as the tool leaves every catalogue file.
        const tarq::SampleLibrary catalogue(database.string());
        ASSERT_TRUE(catalogue.valid()) << catalogue.lastError();
    }
    const tarq::PreflightSummary scan = tarq::preflightDirectories(database.string(), {root.string()}, {});
    ASSERT_TRUE(scan.complete) << scan.stopReason;

    const Call calls[] = {
        {"preflightDirectories", [&] { tarq::preflightDirectories(database.string(), {root.string()}, {}); }},
        {"enrichArchiveScan", [&] { tarq::enrichArchiveScan(database.string(), scan.scanId); }},
    };
    const WriteLockHolder holder(database);
    for (const Call& call : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(call.run), "busy: database is locked") << call.name;
        // A lower bound only: a loaded machine makes the wait longer, never shorter.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000)) << call.name;
    }
}

} // namespace
} // namespace tarq::test
