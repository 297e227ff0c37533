#pragma once
// Fixtures for the preflight tests: temporary trees, a read-only look into
// the database, and the outside tools used as oracles.

#include "platform/Sqlite.h"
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

namespace preflight_test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarq-preflight-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code error;
        // Folders a test locked must be opened again before removal.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path.string(); }
};

inline void writeFile(const fs::path& path, std::size_t size, char fill = 'x') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Single-quoted for the shell.
inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\'') result += "'\\''";
        else result += c;
    }
    return result + "'";
}

// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit status.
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

// Rows of a query as texts (NULL as ""), read through a connection of the
// test's own.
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
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(sql.c_str());
}

// Runs body in a forked child and returns its exit status (body's result);
// a thrown exception gives 100, a crash 101.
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

// Drops to the unprivileged user for the rest of a child's life.
inline bool dropToNobody() { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0; }

// Changes the working directory for a scope.
struct ScopedCurrentPath {
    fs::path previous = fs::current_path();
    explicit ScopedCurrentPath(const fs::path& path) { fs::current_path(path); }
    ~ScopedCurrentPath() { fs::current_path(previous); }
};

// The message of the error that body throws, or "" when it throws none.
template <typename Body>
std::string errorOf(Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

inline tarq::PreflightSummary scan(const fs::path& database, const std::vector<std::string>& roots,
                                   tarq::PreflightOptions options = {}) {
    return tarq::preflightDirectories(database.string(), roots, options);
}

} // namespace preflight_test
