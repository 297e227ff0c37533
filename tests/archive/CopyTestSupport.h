#pragma once
// Fixtures for the planning, report, destination and copy tests: temporary
// trees, files of known bytes, the sha256sum oracle, a read-only look into
// the database, an unprivileged child, and a scan that went through the real
// preflight, enrichment and hashing steps.

#include "platform/Sqlite.h"
#include "tarq/Archive.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace copy_test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarq-copy-XXXXXX").string();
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
    fs::path operator/(const fs::path& child) const { return path / child; }
    std::string str() const { return path.string(); }
};

// Deterministic bytes; different seeds give different content.
inline std::string patternBytes(std::size_t size, std::uint32_t seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Standard output of a shell command; throws on a non-zero status.
inline std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return output;
}

// The digest of a file according to sha256sum.
inline std::string sha256sum(const fs::path& path) { return shell("sha256sum " + quoted(path.string())).substr(0, 64); }

inline std::string sha256sumText(const std::string& text, const fs::path& scratch) {
    writeFile(scratch, text);
    return sha256sum(scratch);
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
// exception gives 100 and a crash 101.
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

// An empty catalogue database file, the way the front end leaves it before an
// archive command (the archive steps never create the file).
inline void createDatabaseFile(const fs::path& database) {
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL;");
}

// A finished scan of roots: preflight, enrichment and all-audio hashing, as
// the front end runs them.
inline std::int64_t preparedScan(const fs::path& database, const std::vector<std::string>& roots) {
    if (!fs::exists(database)) createDatabaseFile(database);
    const tarq::PreflightSummary scan = tarq::preflightDirectories(database.string(), roots, {});
    if (!scan.complete) throw std::runtime_error("fixture scan is not complete: " + scan.stopReason);
    tarq::enrichArchiveScan(database.string(), scan.scanId);
    tarq::ArchiveHashOptions options;
    options.duplicateSizesOnly = false;
    const tarq::ArchiveHashSummary hashed = tarq::hashArchiveAudio(database.string(), scan.scanId, options);
    if (!hashed.complete) throw std::runtime_error("fixture hashing is not complete: " + hashed.stopReason);
    return scan.scanId;
}

// Sets a file's modification time to now - ageSeconds.
inline void ageFile(const fs::path& path, std::int64_t ageSeconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= ageSeconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}


// A small archive with duplicates across lanes, one labelled project, an
// unlinked file and an empty one, scanned, enriched and hashed:
//   A: Dravik Beat/Audio Files/kick.wav (Original, project "Dravik Beat",
//      label "Dravik"), Loose/Bounces/kick copy.wav (Original),
//      Splice/pack/kick.wav (Imported)
//   B: Takes/Bounces/take.final.wav (Original, no project)
//   C: Misc/thing.wav (Review)
//   D: Dravik Beat/Audio Files/snare.wav (Original, in the project)
//   Misc/empty.wav has no bytes and is never planned.
struct ArchiveFixture {
    TempDir temp;
    fs::path database = temp / "db/catalogue.sqlite";
    fs::path archive = temp / "Archive";
    fs::path library = temp / "Library";
    std::int64_t scanId = 0;
    std::string contentA = patternBytes(3000, 11);
    std::string contentB = patternBytes(2500, 12);
    std::string contentC = patternBytes(1200, 13);
    std::string contentD = patternBytes(800, 14);

    ArchiveFixture() {
        fs::create_directories(database.parent_path());
        writeFile(archive / "Dravik Beat/Beat.als", "not parsed by planning");
        writeFile(archive / "Dravik Beat/Audio Files/kick.wav", contentA);
        writeFile(archive / "Dravik Beat/Audio Files/snare.wav", contentD);
        writeFile(archive / "Loose/Bounces/kick copy.wav", contentA);
        writeFile(archive / "Splice/pack/kick.wav", contentA);
        writeFile(archive / "Takes/Bounces/take.final.wav", contentB);
        writeFile(archive / "Misc/thing.wav", contentC);
        writeFile(archive / "Misc/empty.wav", "");
    }

    void prepare() { scanId = preparedScan(database, {archive.string()}); }
    std::string db() const { return database.string(); }
    // The archive root as the scan stored it (canonical).
    std::string root() const { return fs::canonical(archive).string(); }
    std::string digestOf(const std::string& bytes) const { return sha256sumText(bytes, temp / "scratch.bin"); }
};

} // namespace copy_test
