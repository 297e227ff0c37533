// Catalogue ids and the path normal form. Python serves as an independent
// implementation: its own FNV-1a for the ids and os.path.realpath for paths.

#include "Ids.h"
#include "CanonicalTempDir.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

namespace {

// Runs python3 with the program, the arguments and, when given, the input
// text; returns its output lines.
std::vector<std::string> python(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& input = "") {
    CanonicalTempDir scratch;
    std::ofstream(scratch.path / "input", std::ios::binary) << input;
    std::string command = "python3 -c " + quoted(program);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    command += " < " + quoted((scratch.path / "input").string());
    std::vector<std::string> lines;
    const CommandResult result = runShell(command);
    EXPECT_EQ(result.status, 0) << result.output;
    const std::string& output = result.output;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(Ids, HexIdMatchesKnownValuesAndAnIndependentFnv) {
    EXPECT_EQ(tarq::hexId(""), "14650fb0739d0383");
    EXPECT_EQ(tarq::hexId("abc"), "e16801510db89efd");
    EXPECT_EQ(tarq::fnv1a(""), 0x14650fb0739d0383ULL);

    // Bytes above 0x7f must count as unsigned; a NUL is an ordinary byte.
    const std::vector<std::string> texts = {"/Volumes/Audio/kick.wav", "\xc3\xa9t\xc3\xa9",
                                            std::string("a\0b", 3),    "\xff\x80\x7f",
                                            "ableton-context-v3\n",    std::string(100000, 'x')};
    std::string hexLines;
    for (const std::string& text : texts) {
        for (unsigned char c : text) {
            static const char digits[] = "0123456789abcdef";
            hexLines += digits[c >> 4];
            hexLines += digits[c & 15];
        }
        hexLines += '\n';
    }
    const auto expected = python("import sys\n"
                                 "for a in sys.stdin.read().split('\\n')[:-1]:\n"
                                 "    h = 0x14650fb0739d0383\n"
                                 "    for b in bytes.fromhex(a):\n"
                                 "        h = ((h ^ b) * 0x100000001b3) % (1 << 64)\n"
                                 "    print('%016x' % h)\n",
                                 {}, hexLines);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(tarq::hexId(texts[i]), expected[i]) << i;
}

TEST(Ids, HexIdKeepsLeadingZeros) {
    // About one text in sixteen hashes below 2^60; find a few.
    int found = 0;
    for (int i = 0; found < 3 && i < 10000; ++i) {
        const std::string text = "n" + std::to_string(i);
        const std::uint64_t hash = tarq::fnv1a(text);
        const std::string id = tarq::hexId(text);
        ASSERT_EQ(id.size(), 16u) << text;
        if (hash >> 60 == 0) {
            ++found;
            EXPECT_EQ(id[0], '0') << text;
            EXPECT_EQ(std::stoull(id, nullptr, 16), hash) << text;
        }
    }
    EXPECT_EQ(found, 3);
}

TEST(Ids, NormalizedPathAgreesWithRealpath) {
    CanonicalTempDir dir;
    fs::create_directories(dir.path / "real" / "sub");
    fs::create_directory_symlink(dir.path / "real", dir.path / "link");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);

    const std::vector<std::string> cases = {
        "real/sub",                         // relative, existing
        "missing/deeper/../file.wav",       // relative, missing: absolute and without ".."
        "./real/./sub/../sub/",             // dots and a trailing separator
        "link/sub/kick.wav",                // a link in the existing part is resolved
        "link/missing/./x/../kick.wav",     // and the missing rest kept, normalised
        dir.path.string() + "//real///sub", // repeated separators
        "/",
    };
    const auto expected = python("import os, sys\n"
                                 "for a in sys.argv[1:]:\n"
                                 "    print(os.path.realpath(a))\n",
                                 cases);
    std::vector<std::string> actual;
    for (const std::string& path : cases) actual.push_back(tarq::normalizedPath(path));
    // The empty path names no file and stays empty rather than becoming the
    // working folder.
    EXPECT_EQ(tarq::normalizedPath(""), "");
    fs::current_path(previous);

    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "'" << cases[i] << "'";
        EXPECT_EQ(actual[i].front(), '/') << "'" << cases[i] << "'";
    }
}

TEST(Ids, NormalizedPathNeverThrows) {
    CanonicalTempDir dir;
    // A component far beyond the longest name a file system allows.
    const std::string longName(100000, 'n');
    const std::string normal = tarq::normalizedPath(dir.path / "a" / ".." / longName);
    EXPECT_EQ(normal, (dir.path / longName).string());

    // A folder nobody may search: the file system cannot resolve below it,
    // and the path is still made absolute and normal.
    const fs::path owned = dir.path / "owned";
    fs::create_directories(owned / "closed" / "inner");
    ::chmod(dir.path.c_str(), 0755);
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((owned / "closed").c_str(), 0), 0);
    const int status = asNobody([&] {
        if (::chdir(owned.c_str()) != 0) return 11;
        const std::string result = tarq::normalizedPath("closed/inner/./x/../file.wav");
        return result == (owned / "closed" / "inner" / "file.wav").string() ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "100 drop failed, 101 crashed, 11 chdir, 12 wrong path";
    ::chmod((owned / "closed").c_str(), 0755);
}

} // namespace tarq::test
