#pragma once
// Fixtures for the archive tests: temporary trees with DAW projects scanned
// by a real preflight, a look into the database through a connection of the
// test's own, the outside tools used as oracles, and an unprivileged child.

#include "platform/Sqlite.h"
#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace archive_test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarq-archive-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            }
        }
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// size bytes that differ between seeds, so that equal sizes need not mean
// equal content.
inline void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1u;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    writeText(path, bytes);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\'') result += "'\\''";
        else result += c;
    }
    return result + "'";
}

// Standard output of a shell command; a non-zero exit fails the test.
inline std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

// The digest sha256sum gives for a file.
inline std::string sha256sum(const fs::path& path) {
    const std::string line = shell("sha256sum " + quoted(path.string()));
    return line.substr(0, 64);
}

using Rows = std::vector<std::vector<std::string>>;
inline Rows query(const fs::path& database, const std::string& sql) {
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READONLY);
    tarq::platform::Statement statement(db, sql);
    Rows rows;
    while (statement.step()) {
        std::vector<std::string> row;
        const int columns = sqlite3_column_count(statement.get());
        for (int i = 0; i < columns; ++i) row.push_back(statement.columnText(i));
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::string scalar(const fs::path& database, const std::string& sql) {
    const Rows rows = query(database, sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

inline void executeSql(const fs::path& database, const std::string& sql) {
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
    db.exec(sql.c_str());
}

// Runs body in a forked child; its result is the exit status, a thrown
// exception gives 100, a crash 101.
inline int inChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

inline bool dropToNobody() { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0; }

template <typename Body>
std::string errorOf(Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

inline fs::path liveSetFixture() { return fs::path(TARQ_FIXTURES_DIR) / "ableton" / "DefaultLiveSet.als"; }

inline void copyLiveSet(const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(liveSetFixture(), target, fs::copy_options::overwrite_existing);
}

// A Logic Pro bundle with its alternatives' MetaData.plist files.
inline void makeLogicBundle(const fs::path& bundle, int alternatives) {
    for (int i = 0; i < alternatives; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d", i);
        writeText(bundle / "Alternatives" / name / "MetaData.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BeatsPerMinute</key><real>120</real>"
                  "</dict></plist>\n");
        writeText(bundle / "Alternatives" / name / "ProjectData", "project " + std::string(name));
    }
    writeText(bundle / "Resources" / "ProjectInformation.plist", "<plist/>\n");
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
    std::string scalar(const std::string& sql) const { return archive_test::scalar(database, sql); }
    Rows query(const std::string& sql) const { return archive_test::query(database, sql); }
    void sql(const std::string& text) const { executeSql(database, text); }
};

} // namespace archive_test
