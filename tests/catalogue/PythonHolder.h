#pragma once
// A python3 process that takes hold of something (a lock, a byte of a file),
// says "locked" on its standard output, and keeps hold until its standard
// input is closed: another process, as SQLite sees it, for as long as a test
// needs one.

#include "support/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {

// A program for PythonHolder: holds the database's write lock, in a write
// transaction that has written, until released; then rolls it back.
inline constexpr const char* writeTransactionHolder = "import sqlite3, sys\n"
                                                      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                                      "db.execute('BEGIN IMMEDIATE')\n"
                                                      "db.execute('CREATE TABLE IF NOT EXISTS holder_marker (x)')\n"
                                                      "print('locked', flush=True)\n"
                                                      "sys.stdin.read()\n"
                                                      "db.execute('ROLLBACK')\n";

class PythonHolder {
public:
    // Runs `python3 -c program argument` and waits for its "locked"; throws
    // when the holder does not get that far.
    PythonHolder(const std::string& program, const std::filesystem::path& argument) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0) throw std::runtime_error("pipe failed");
        if (::pipe(fromChild) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw std::runtime_error("pipe failed");
        }
        child_ = std::make_unique<RunningChild>([&](int) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execlp("python3", "python3", "-c", program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (child_->pid() < 0) {
            release();
            throw std::runtime_error("fork failed");
        }
        // The ready line may come in more than one write: read up to its
        // line feed.
        std::string ready;
        char byte = 0;
        while (ready.size() < 64) {
            const ssize_t got = ::read(fromChild_, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || byte == '\n') break;
            ready += byte;
        }
        if (ready != "locked" || byte != '\n') {
            release();
            throw std::runtime_error("lock holder did not start");
        }
    }
    ~PythonHolder() { release(); }
    PythonHolder(const PythonHolder&) = delete;
    PythonHolder& operator=(const PythonHolder&) = delete;

    // Lets the holder end and returns its exit status (128 + the signal when
    // a signal ended it; -1 once released).
    int release() {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        // Drained until the holder closes its end: whatever it still writes
        // must not meet a closed pipe and kill it with a broken pipe.
        if (fromChild_ >= 0) {
            char buffer[256];
            for (;;) {
                const ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
            }
            ::close(fromChild_);
        }
        fromChild_ = -1;
        if (!child_ || child_->pid() <= 0) return -1;
        const int status = child_->wait().status;
        child_.reset();
        if (status == -1) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::unique_ptr<RunningChild> child_;
    int toChild_ = -1;
    int fromChild_ = -1;
};

} // namespace tarq::test
