#pragma once
// Fixtures for the archive tests: temporary trees with DAW projects scanned
// by a real preflight, a look into the database through a connection of the
// test's own, the outside tools used as oracles, and an unprivileged child.

#include "support/LiveSets.h"
#include "support/TestSupport.h"
#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// size bytes that differ between seeds, so that equal sizes need not mean
// equal content.
inline void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
    writeFile(path, patternBytes(size, seed));
}

// A Logic Pro bundle with its alternatives' MetaData.plist files.
inline void makeLogicBundle(const fs::path& bundle, int alternatives) {
    for (int i = 0; i < alternatives; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d", i);
        writeFile(bundle / "Alternatives" / name / "MetaData.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BeatsPerMinute</key><real>120</real>"
                  "</dict></plist>\n");
        writeFile(bundle / "Alternatives" / name / "ProjectData", "project " + std::string(name));
    }
    writeFile(bundle / "Resources" / "ProjectInformation.plist", "<plist/>\n");
}

// A scanned archive: the database lives beside (never below) the root.
struct ScannedArchive {
    TempDir dir;
    fs::path root = dir.path / "archive";
    fs::path database = dir.path / "db" / "catalogue.sqlite";
    std::int64_t scanId = 0;

    ScannedArchive() { fs::create_directories(root); }

    fs::path at(const std::string& relative) const { return root / relative; }

    // Scans the root (or the given roots) with the real preflight; the scan
    // must come out complete.
    std::int64_t scan(std::vector<std::string> roots = {}) {
        if (roots.empty()) roots.push_back(root.string());
        fs::create_directories(database.parent_path());
        const tarq::PreflightSummary summary = tarq::preflightDirectories(database.string(), roots, {});
        EXPECT_TRUE(summary.complete) << summary.stopReason;
        EXPECT_EQ(summary.status, "complete");
        scanId = summary.scanId;
        return scanId;
    }

    std::string path(const std::string& relative) const { return (root / relative).string(); }
    std::string db() const { return database.string(); }
    std::string scalar(const std::string& sql) const { return tarq::test::scalar(database, sql); }
    Rows query(const std::string& sql) const { return tarq::test::query(database, sql); }
    void sql(const std::string& text) const { executeSql(database, text); }
};

} // namespace tarq::test
