// The handle rules: validity, the last error under each failure kind, the
// names of the enumerations, and one handle shared between threads.

#include "FoundryTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

namespace tarq::test {

TEST(FoundryNames, DisplayTextsAndUnknown) {
    const char* roles[] = {"Archive Corpus", "Current Working Sessions", "Curated Originals", "Review",
                           "Imported",       "Release Storage",          "Derived Output"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(tarq::sourceRootRoleName(static_cast<tarq::SourceRootRole>(i)), roles[i]);
    const char* states[] = {"Discovered",       "Hash Pending",  "Hash Verified",    "Eligibility Pending",
                            "Analysis Pending", "Analyzing",     "Candidate Review", "Complete",
                            "Failed",           "Source Offline"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(tarq::analysisJobStateName(static_cast<tarq::AnalysisJobState>(i)), states[i]);
    }
    const char* types[] = {"One-Shot", "Loop", "Stem", "Complete Recording"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tarq::candidateTypeName(static_cast<tarq::CandidateType>(i)), types[i]);
    for (int bad : {-1, 7, 99}) EXPECT_EQ(tarq::sourceRootRoleName(static_cast<tarq::SourceRootRole>(bad)), "Unknown");
    for (int bad : {-1, 10, 99}) {
        EXPECT_EQ(tarq::analysisJobStateName(static_cast<tarq::AnalysisJobState>(bad)), "Unknown");
    }
    for (int bad : {-1, 4, 99}) EXPECT_EQ(tarq::candidateTypeName(static_cast<tarq::CandidateType>(bad)), "Unknown");
}

TEST(FoundryHandle, PathBelowARegularFileGivesAnInvalidHandle) {
    CanonicalDir dir;
    writeFile(dir / "plain", "x");
    tarq::SampleFoundry foundry((dir / "plain" / "sub" / "foundry.sqlite").string());
    EXPECT_FALSE(foundry.valid());
    EXPECT_EQ(foundry.lastError(), "Not a directory");
    EXPECT_FALSE(fs::exists(dir / "plain" / "sub"));

    // A folder the user may not create: the system's text, in a child that
    // runs as an unprivileged user (root creates anything).
    fs::create_directories(dir / "locked");
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string lockedPath = (dir / "locked" / "sub" / "foundry.sqlite").string();
    EXPECT_EQ(asNobody([&] {
                  tarq::SampleFoundry denied(lockedPath);
                  return !denied.valid() && denied.lastError() == "Permission denied" ? 0 : 1;
              }),
              0);

    // The folder is fine but the file is a folder: refused, naming it.
    fs::create_directories(dir / "db.sqlite");
    tarq::SampleFoundry folder((dir / "db.sqlite").string());
    EXPECT_FALSE(folder.valid());
    EXPECT_EQ(folder.lastError(), "database is a folder: " + (dir / "db.sqlite").string());
}

namespace {

// The operations of the store and roots, each as a call that reports how it
// ended: "throw:<text>", "false", "true" or "list:<count>".
struct Operation {
    const char* name;
    std::function<std::string(tarq::SampleFoundry&, const std::string& folder)> run;
};

std::string outcome(const std::function<std::string()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return std::string("throw:") + error.what();
    }
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"registerSourceRoot",
         [](tarq::SampleFoundry& f, const std::string& folder) {
             return outcome([&] {
                 const auto root = f.registerSourceRoot("name", folder, tarq::observedVolumeUuid(folder),
                                                        tarq::SourceRootRole::Review, true, "", {});
                 return "root:" + root.displayName;
             });
         }},
        {"sourceRoots",
         [](tarq::SampleFoundry& f, const std::string&) {
             return outcome([&] { return "list:" + std::to_string(f.sourceRoots().size()); });
         }},
        {"refreshSourceRootAvailability",
         [](tarq::SampleFoundry& f, const std::string&) {
             return outcome([&] { return std::string(f.refreshSourceRootAvailability() ? "true" : "false"); });
         }},
    };
    return list;
}

} // namespace

TEST(FoundryHandle, FailureKindsTable) {
    CanonicalDir dir;
    writeFile(dir / "plain", "x");
    // Beside the stores: a read-only root never holds the store.
    fs::create_directories(dir / "root");
    const std::string folder = (dir / "root").string();
    const std::string invalidText = "Not a directory";

    struct Expected {
        std::string invalid; // outcome on an invalid handle (last error unchanged)
        std::string failure; // outcome when the database refuses (its text kept as the last error)
        std::string success; // outcome on a good handle (last error cleared)
    };
    const std::map<std::string, Expected> expected = {
        {"registerSourceRoot", {"throw:" + invalidText, "throw:database is locked", "root:name"}},
        {"sourceRoots", {"list:0", "list:0", "list:1"}},
        {"refreshSourceRootAvailability", {"false", "false", "true"}},
    };

    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        tarq::SampleFoundry invalid((dir / "plain" / "x" / "f.sqlite").string());
        ASSERT_FALSE(invalid.valid());
        EXPECT_EQ(op.run(invalid, folder), expected.at(op.name).invalid);
        EXPECT_EQ(invalid.lastError(), invalidText);

        const fs::path file = dir / (std::string(op.name) + ".sqlite");
        tarq::SampleFoundry good(file.string());
        ASSERT_TRUE(good.valid()) << good.lastError();
        executeSql(file, "INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,"
                         "read_only,active,online,trust_label,last_seen) "
                         "VALUES('seed','seed','/nonexistent/seed','U',3,1,1,0,'',0)");
        // Success clears whatever an earlier failure left.
        EXPECT_EQ(errorOf([&] {
                      good.registerSourceRoot("x", (dir / "missing").string(), "U", tarq::SourceRootRole::Review, true,
                                              "", {});
                  }),
                  "TARQ source root is not an online directory: " + (dir / "missing").string());
        EXPECT_NE(good.lastError(), "");
        EXPECT_EQ(op.run(good, folder), expected.at(op.name).success);
        EXPECT_EQ(good.lastError(), "");

        // A failure inside: another connection holds the write lock past the
        // wait, or has dropped the table a listing reads.
        tarq::platform::Database other(file.string(), SQLITE_OPEN_READWRITE);
        const bool listing = std::string(op.name) == "sourceRoots";
        other.exec(listing ? "DROP TABLE foundry_source_roots;" : "BEGIN IMMEDIATE;");
        {
            InstantLockWaits waits;
            const tarq::platform::ScopedEnv scoped(waits);
            EXPECT_EQ(op.run(good, folder), expected.at(op.name).failure);
            EXPECT_EQ(waits.pauses, listing ? 0 : InstantLockWaits::bound);
        }
        if (!listing) other.exec("ROLLBACK");
        EXPECT_EQ(good.lastError(), listing ? "no such table: foundry_source_roots" : "database is locked");
    }
}

TEST(FoundryHandle, TwoThreadsOnOneHandleNeverDeadlock) {
    CanonicalDir dir;
    fs::create_directories(dir / "root");
    tarq::SampleFoundry foundry((dir / "f.sqlite").string());
    ASSERT_TRUE(foundry.valid());
    const std::string root = (dir / "root").string();
    foundry.registerSourceRoot("root", root, tarq::observedVolumeUuid(root), tarq::SourceRootRole::Review, true, "",
                               {});

    // The refresh probes the volume while it holds the mutex; the probe waits
    // until the lister is about to call, so the listing meets a held lock.
    struct Gate : FakeEnv {
        std::mutex mutex;
        std::condition_variable changed;
        bool listerReady = false;
        Gate() {
            onVolumeIdentity = [this](Env& system, const std::string& path, VolumeId& out) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return listerReady; });
                return system.volumeIdentity(path, out);
            };
        }
    } gate;
    tarq::platform::ScopedEnv scoped(gate);

    std::atomic<bool> refreshed{false};
    std::size_t listed = 0;
    std::thread refresher([&] { refreshed = foundry.refreshSourceRootAvailability(); });
    std::thread lister([&] {
        {
            std::lock_guard lock(gate.mutex);
            gate.listerReady = true;
        }
        gate.changed.notify_all();
        for (int i = 0; i < 50; ++i) listed = foundry.sourceRoots().size();
    });
    refresher.join();
    lister.join();
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(foundry.sourceRoots().at(0).online, true);
}

} // namespace tarq::test
