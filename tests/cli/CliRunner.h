#pragma once
// Runs the built tarq_library_cli as a process and captures what it wrote and
// how it ended.

#include "support/TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

inline const char* toolPath() { return TARQ_BINARY_DIR "/Tools/tarq_library_cli"; }

enum class StandardOutput {
    Captured,   // a file the test reads back
    Full,       // /dev/full: every write fails with ENOSPC
    ClosedPipe, // a pipe whose reading end is already closed
};

struct RunOptions {
    fs::path workingDirectory; // empty: the test's own
    StandardOutput output = StandardOutput::Captured;
    bool asNobody = false; // uid/gid 65534
};

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// arguments exclude the program name.
inline Result runTool(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
    const TempDir capture("tarq-cli-run");
    const fs::path outPath = capture / "out";
    const fs::path errPath = capture / "err";

    int pipeEnds[2] = {-1, -1};
    if (options.output == StandardOutput::ClosedPipe) {
        if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        ::close(pipeEnds[0]);
    }

    const ChildOutcome child = runChild([&](int) {
        int outFd = -1;
        switch (options.output) {
        case StandardOutput::Captured:
            outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            break;
        case StandardOutput::Full:
            outFd = ::open("/dev/full", O_WRONLY);
            break;
        case StandardOutput::ClosedPipe:
            outFd = pipeEnds[1];
            break;
        }
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        if (outFd < 0 || errFd < 0 || nullFd < 0) return 120;
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) return 121;
        if (options.asNobody && !dropToNobody()) return 122;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(toolPath()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(toolPath(), argv.data());
        return 123;
    });
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (child.status == -1) throw std::runtime_error("fork failed");
    const int status = child.status;
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Every path below root (root included) with its size and modification
// time, sorted and digested by find and sha256sum: a command that writes
// nothing under root leaves it as it was.
inline std::string treeListing(const fs::path& root) {
    return commandOutput("find " + quoted(root.string()) + " -printf '%p %s %T@\\n' | sort | sha256sum");
}

} // namespace tarq::test
