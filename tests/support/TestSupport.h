#pragma once
// Helpers every test folder needs: temporary folders, fixture files, the
// outside fixtures folder (and a skip where it is absent), outside commands
// used as oracles (sha256sum, sqlite3, python3, sox...), a look into
// a database through a connection of the test's own, a forked child that
// can drop to the unprivileged user 65534, a locale that writes a decimal
// comma, and one configurable fake of the platform's system calls.

#include "platform/os/Env.h"
#include "platform/store/Sqlite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// A fresh folder below parent, removed with all it holds; folders a test
// locked are opened again first so that nothing is left behind.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& prefix = "tarq-test", const fs::path& parent = fs::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code error;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            }
        }
        error.clear();
        fs::remove_all(path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const fs::path& child) const { return path / child; }
    std::string str() const { return path.string(); }
};

// Writes bytes to path, making its parent folders; a short write throws.
inline void writeFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file in the folder of real files from outside the project that the build
// names (TARQ_FIXTURES_DIR, "../shared/fixtures" beside the checkout); a
// clone alone has no such folder.
inline fs::path outsideFixture(const std::string& relative) { return fs::path(TARQ_FIXTURES_DIR) / relative; }

// Empty when the outside file is a regular file, else why a test of it
// cannot run, naming the file and the folder it belongs in.
inline std::string outsideFixtureAbsence(const fs::path& file) {
    std::error_code error;
    if (fs::is_regular_file(file, error)) return "";
    const fs::path folder = TARQ_FIXTURES_DIR;
    const std::string wanted = file.lexically_relative(folder).string();
    if (!fs::is_directory(folder, error))
        return "needs " + wanted + " from the outside fixtures folder " + folder.string() +
               " beside the checkout, which is absent";
    return "needs " + wanted + " from the outside fixtures folder " + folder.string() + ", which lacks it";
}

// Skips the running test (from its body or SetUp) when an outside file it
// reads is absent, saying so; CI, which has the folder, runs it.
#define TARQ_SKIP_WITHOUT_OUTSIDE_FIXTURE(file)                                                                        \
    do {                                                                                                               \
        const std::string tarqAbsence = ::tarq::test::outsideFixtureAbsence(file);                                     \
        if (!tarqAbsence.empty()) GTEST_SKIP() << tarqAbsence;                                                         \
    } while (false)

// Deterministic, incompressible-looking bytes; different seeds give
// different content.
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

// Single-quoted for the shell.
inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\'') result += "'\\''";
        else result += c;
    }
    return result + "'";
}

struct CommandResult {
    int status = -1; // as pclose answers it
    std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult runShell(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    result.status = ::pclose(pipe);
    return result;
}

// Standard output of a command; a non-zero exit throws.
inline std::string commandOutput(const std::string& command) {
    CommandResult result = runShell(command);
    if (result.status != 0) throw std::runtime_error("command failed: " + command);
    return std::move(result.output);
}

// Standard output of a command; a non-zero exit fails the test, which goes on.
inline std::string shell(const std::string& command) {
    CommandResult result = runShell(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return std::move(result.output);
}

// The digest sha256sum gives for a file (read from standard input, so that
// no file name can change how it prints the line).
inline std::string sha256sum(const fs::path& path) {
    return commandOutput("sha256sum < " + quoted(path.string())).substr(0, 64);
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

// Runs statements on a database, creating the file when it is missing.
inline void executeSql(const fs::path& database, const std::string& sql) {
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(sql.c_str());
}

// What a forked child came to: its wait status, what it wrote to its report
// descriptor and the resources it used.
struct ChildOutcome {
    int status = -1; // as waitpid answers it; -1 when the fork or the wait failed
    std::string report;
    struct rusage usage {};
    bool exited() const { return status != -1 && WIFEXITED(status); }
    int exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
    bool killedBy(int signal) const { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// TARQ_SANITIZED_ALLOCATOR is 1 in a build whose sanitizer replaces the
// allocator (AddressSanitizer, ThreadSanitizer, MemorySanitizer; GCC names
// them __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers
// __has_feature), else 0. Their shadow memory, quarantines and reserved
// address ranges are no measure of our code's own: a bound on memory holds
// only where it is 0.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQ_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(hwaddress_sanitizer)
#define TARQ_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef TARQ_SANITIZED_ALLOCATOR
#define TARQ_SANITIZED_ALLOCATOR 0
#endif

// Expects a child's peak resident size (from wait4) below limitKiB, where it
// measures our code (not under a sanitizer's allocator); prints it either
// way, what naming the child.
inline void expectPeakResidentBelow(const ChildOutcome& child, long limitKiB, const std::string& what) {
    std::printf("peak RSS of %s: %ld KiB%s\n", what.c_str(), child.usage.ru_maxrss,
                TARQ_SANITIZED_ALLOCATOR ? " (not bounded under a sanitizer)" : "");
    if (!TARQ_SANITIZED_ALLOCATOR) {
        EXPECT_LT(child.usage.ru_maxrss, limitKiB) << "peak RSS in KiB of " << what;
    }
}

// A forked child that runs while the test goes on (to watch it, kill it,
// talk to it); killed and reaped when it goes out of scope unfinished.
class RunningChild {
public:
    // Runs body in a child that exits with body's result (100 when it threw).
    // body may write a report to the descriptor it gets; a program it starts
    // does not inherit that descriptor. A failed fork leaves pid() at -1.
    explicit RunningChild(const std::function<int(int report)>& body) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        if (pid_ == 0) {
            ::close(ends[0]);
            int code = 100;
            try {
                code = body(ends[1]);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "child: %s\n", error.what());
            } catch (...) {
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(ends[1]);
        report_ = ends[0];
    }
    ~RunningChild() {
        if (pid_ > 0 && !reaped_) kill(SIGKILL);
        wait();
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return pid_; }

    void kill(int signal) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
    }

    // True once the child has ended (reaped without blocking).
    bool finished() {
        if (pid_ <= 0 || reaped_) return true;
        int status = 0;
        if (::wait4(pid_, &status, WNOHANG, &outcome_.usage) != pid_) return false;
        outcome_.status = status;
        reaped_ = true;
        return true;
    }

    // Reads all of the report, then waits for the child to end.
    const ChildOutcome& wait() {
        if (report_ >= 0) {
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(report_, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
                if (got > 0) outcome_.report.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(report_);
            report_ = -1;
        }
        if (pid_ > 0 && !reaped_) {
            int status = 0;
            pid_t waited;
            while ((waited = ::wait4(pid_, &status, 0, &outcome_.usage)) < 0 && errno == EINTR) {
            }
            if (waited == pid_) outcome_.status = status;
            reaped_ = true;
        }
        return outcome_;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool reaped_ = false;
    ChildOutcome outcome_;
};

// The one way tests fork and wait: runs body in a child (as RunningChild
// does) and answers what it came to.
inline ChildOutcome runChild(const std::function<int(int report)>& body) {
    RunningChild child(body);
    return child.wait();
}

// Writes all of text to a child's report descriptor; false when it could not.
inline bool writeReport(int report, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(report, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Runs body in a forked child; its result is the exit status, a thrown
// exception gives 100, a crash (or a fork that failed) 101.
inline int inChild(const std::function<int()>& body) {
    const ChildOutcome outcome = runChild([&](int) { return body(); });
    return outcome.exited() ? outcome.exitCode() : 101;
}

// Runs body in a forked child (as inChild does) that SIGALRM ends after
// seconds, so that a call that would block forever fails the test (101)
// instead of hanging the run. The bound only ever decides a failure.
inline int inChildWithin(unsigned seconds, const std::function<int()>& body) {
    return inChild([&] {
        ::alarm(seconds);
        return body();
    });
}

// The id of a process that has ended and been reaped: none runs under it
// until the system hands the id out again, long after.
inline pid_t endedProcessId() {
    RunningChild child([](int) { return 0; });
    child.wait();
    return child.pid();
}

// Forks a child that runs setup (takes a lock, say) and then stays alive
// until the returned child goes out of scope, which kills and reaps it.
// Returns once setup is done; nullptr when the fork or setup failed.
inline std::unique_ptr<RunningChild> livingChild(const std::function<bool()>& setup = [] { return true; }) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    auto child = std::make_unique<RunningChild>([&](int) {
        ::close(ends[0]);
        const char done = setup() ? '1' : '0';
        if (::write(ends[1], &done, 1) != 1) return 1;
        for (;;) ::pause();
    });
    ::close(ends[1]);
    char done = 0;
    ssize_t got;
    while ((got = ::read(ends[0], &done, 1)) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    if (got != 1 || done != '1') return nullptr;
    return child;
}

// The kinds of lock a process can hold on a whole file.
enum class FileLock { Flock, Record, OpenFileDescription };

// Locks the whole file at path in one of those ways for the rest of the
// process's life (its descriptor stays open: closing it would let a record
// lock go). false when it could not.
inline bool lockWholeFile(const fs::path& path, FileLock kind) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    switch (kind) {
    case FileLock::Flock:
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case FileLock::Record:
        return ::lockf(fd, F_TLOCK, 0) == 0;
    case FileLock::OpenFileDescription:
        return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    }
    return false;
}

// Leftovers planted in a folder before a writer whose partials are named
// prefix, a digest of hexDigits characters (an id), "-" and the process id,
// and then moreFields (the writer's further "-<decimal>" fields) runs there:
// a user's file at the family-like name userName, a partial that a running process
// holds a record lock on, one of a running process that holds nothing, one
// of a process that has ended and one of this process. The writer's sweep
// must keep the first three and remove the last two. The running processes
// live as long as this does.
struct PlantedPartials {
    std::vector<std::string> kept;
    std::vector<std::unique_ptr<RunningChild>> running;

    // The folder's names once the writer installed the file installed, as
    // sortedListing prints them.
    std::string listingWith(const std::string& installed) const {
        std::vector<std::string> names = kept;
        names.push_back(installed);
        std::sort(names.begin(), names.end());
        std::string listing;
        for (const std::string& name : names) listing += name + "\n";
        return listing;
    }
};

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> folderListing(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names in a folder, one a line, in byte order (ls -A | LC_ALL=C sort).
inline std::string sortedListing(const fs::path& folder) {
    return commandOutput("ls -A " + quoted(folder.string()) + " | LC_ALL=C sort");
}

inline PlantedPartials plantPartials(const fs::path& folder, const std::string& prefix, const std::string& userName,
                                     std::size_t hexDigits = 64, const std::string& moreFields = "") {
    PlantedPartials planted;
    const std::string ended = std::to_string(endedProcessId());
    const auto name = [&](char digit, const std::string& process) {
        return prefix + std::string(hexDigits, digit) + "-" + process + moreFields;
    };
    planted.running.push_back(livingChild());
    if (!planted.running.back()) throw std::runtime_error("cannot start a process that holds nothing");
    planted.kept = {userName, name('1', ended), name('2', std::to_string(planted.running.back()->pid()))};
    fs::create_directories(folder);
    for (const std::string& file : planted.kept) writeFile(folder / file, "not ours to remove");
    for (const std::string& file : {name('3', ended), name('4', std::to_string(::getpid()))})
        writeFile(folder / file, "abandoned");
    planted.running.push_back(livingChild([&] { return lockWholeFile(folder / planted.kept[1], FileLock::Record); }));
    if (!planted.running.back()) throw std::runtime_error("cannot hold a record lock");
    return planted;
}

// A database path that leads to no regular file, and the start of the
// refusal that names it.
struct NonFileDatabase {
    std::string path;
    std::string refusal;
};

// Plants in folder a folder, a link to it, a FIFO and a link to that, each
// named <stem>-<what><extension>, and returns them with their refusals.
inline std::vector<NonFileDatabase> plantNonFileDatabases(const fs::path& folder, const std::string& extension) {
    const fs::path inner = folder / ("folder" + extension);
    const fs::path fifo = folder / ("fifo" + extension);
    fs::create_directories(inner);
    fs::create_directory_symlink(inner, folder / ("folder-link" + extension));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO in " + folder.string());
    fs::create_symlink(fifo, folder / ("fifo-link" + extension));
    const std::string isFolder = "database is a folder: ";
    const std::string notFile = "database is not a regular file: ";
    return {{inner.string(), isFolder},
            {(folder / ("folder-link" + extension)).string(), isFolder},
            {fifo.string(), notFile},
            {(folder / ("fifo-link" + extension)).string(), notFile}};
}

// Drops to the unprivileged user for the rest of a child's life.
inline bool dropToNobody() { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0; }

// Runs body in a forked child as uid/gid 65534; the exit status is body's
// result, 100 when the child could not drop or body threw, 101 on a crash.
inline int asNobody(const std::function<int()>& body) {
    return inChild([&] {
        if (!dropToNobody()) return 100;
        return body();
    });
}

// Puts a locale whose numbers have a decimal comma in force, for C and C++
// alike, for the rest of a child process: the C library never frees what it
// loads for a locale, and no other test may see it. name is
// "<language>_<territory>.<charset>" ("de_DE.UTF-8"); where the system lacks
// it, localedef (Debian's locales package) builds it into folder, found
// through LOCPATH. false when no such locale could be put in force: a test
// fails on that rather than skip, since the check it makes would be lost.
inline bool useCommaLocale(const fs::path& folder, const std::string& name) {
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr) {
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) return false;
        const std::string command = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " " +
                                    quoted((folder / name).string()) + " >/dev/null 2>&1";
        // localedef exits 1 on mere warnings, having written the locale.
        if (std::system(command.c_str()) != 0 && !fs::exists(folder / name)) return false;
        ::setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_ALL, name.c_str()) == nullptr) return false;
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 1.5);
    if (std::string(probe) != "1,50") return false;
    std::locale::global(std::locale(name.c_str()));
    return true;
}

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

// Descriptors open in this process, to show that nothing leaked.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The path a descriptor of this process is open on, "" when unknown.
inline std::string descriptorPath(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Changes the working directory for a scope.
struct ScopedCurrentPath {
    fs::path previous = fs::current_path();
    explicit ScopedCurrentPath(const fs::path& path) { fs::current_path(path); }
    ~ScopedCurrentPath() { fs::current_path(previous); }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;
};

// The one fake environment for tests (in the manner of LevelDB's ErrorEnv):
// every call goes to the system unless the test set a hook for it. A hook
// gets the system's environment, so that it can forward the call itself
// before or after doing its own part. Install it with a ScopedEnv.
class FakeEnv : public tarq::platform::EnvWrapper {
public:
    using Env = tarq::platform::Env;
    using VolumeId = tarq::platform::VolumeId;

    FakeEnv() : EnvWrapper(tarq::platform::systemEnv()) {}

    std::function<ssize_t(Env& system, int fd, void* buffer, std::size_t size, off_t offset)> onPread;
    std::function<int(Env& system, int fd, struct statvfs* out)> onFstatvfs;
    std::function<int(Env& system, int fromDirectory, const char* from, int toDirectory, const char* to)>
        onRenameNoReplace;
    std::function<int(Env& system, int fd)> onSyncDirectory;
    std::function<int(Env& system, int fd)> onSyncFile;
    std::function<int(Env& system, int directory, const char* name, struct stat* out)> onStatAt;
    std::function<int(Env& system, int directory, const char* name, int access)> onOpenFolder;
    std::function<int(Env& system, const std::string& path, VolumeId& out)> onVolumeIdentity;
    std::function<void(Env& system, std::chrono::milliseconds duration)> onSleepFor;

    // What a failing call answers: -1 with errno set.
    static int fail(int error) {
        errno = error;
        return -1;
    }

    ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
        return onPread ? onPread(target(), fd, buffer, size, offset) : target().pread(fd, buffer, size, offset);
    }
    int fstatvfs(int fd, struct statvfs* out) override {
        return onFstatvfs ? onFstatvfs(target(), fd, out) : target().fstatvfs(fd, out);
    }
    int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) override {
        return onRenameNoReplace ? onRenameNoReplace(target(), fromDirectory, from, toDirectory, to)
                                 : target().renameNoReplace(fromDirectory, from, toDirectory, to);
    }
    int syncDirectory(int fd) override {
        return onSyncDirectory ? onSyncDirectory(target(), fd) : target().syncDirectory(fd);
    }
    int syncFile(int fd) override { return onSyncFile ? onSyncFile(target(), fd) : target().syncFile(fd); }
    int statAt(int directory, const char* name, struct stat* out) override {
        return onStatAt ? onStatAt(target(), directory, name, out) : target().statAt(directory, name, out);
    }
    int openFolder(int directory, const char* name, int access) override {
        return onOpenFolder ? onOpenFolder(target(), directory, name, access)
                            : target().openFolder(directory, name, access);
    }
    int volumeIdentity(const std::string& path, VolumeId& out) override {
        return onVolumeIdentity ? onVolumeIdentity(target(), path, out) : target().volumeIdentity(path, out);
    }
    void sleepFor(std::chrono::milliseconds duration) override {
        onSleepFor ? onSleepFor(target(), duration) : target().sleepFor(duration);
    }
};

// A store connection's wait for another connection's lock, made without
// sleeping: each pause is counted and returns at once, so a lock never let
// go fails the waiting statement as soon as the whole bound is counted.
struct InstantLockWaits : FakeEnv {
    static constexpr int bound = tarq::platform::storeBusyTimeoutMs / tarq::platform::lockWaitPauseMs;
    std::atomic<int> pauses{0};
    InstantLockWaits() {
        onSleepFor = [this](Env&, std::chrono::milliseconds) { ++pauses; };
    }
};

} // namespace tarq::test
