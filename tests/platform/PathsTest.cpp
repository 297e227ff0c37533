// The path rules every subsystem compares and stores paths by: the trailing
// separator, the normal form and "same or below", root first.

#include "platform/files/Paths.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace tarq::test {

namespace fs = std::filesystem;
using namespace tarq::platform;

TEST(PathRules, TrailingSeparatorDropsOnlyEmptyLastComponents) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/lib/", "/lib"}, {"/lib//", "/lib"}, {"/lib", "/lib"}, {"lib/", "lib"},
        {"/", "/"},        {"", ""},           {"a/b/", "a/b"},  {"/a/./", "/a/."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutTrailingSeparator(fs::path(c.path)), fs::path(c.expected)) << c.path;
        EXPECT_EQ(withoutTrailingSeparator(std::string(c.path)), std::string(c.expected)) << c.path;
    }
}

TEST(PathRules, SameOrBelowIsRootFirstByWholeComponents) {
    struct Case {
        const char* root;
        const char* candidate;
        bool asGiven;   // sameOrDescendantPath
        bool lexically; // sameOrDescendantLexically
    };
    const Case cases[] = {
        {"/a/b", "/a/b/c", true, true},
        {"/a/b", "/a/bc", false, false},
        {"/a/b", "/a/b", true, true},
        {"/a/b/c", "/a/b", false, false},
        {"/a/b", "/a/x/../b/c", false, true},
        {"/a/b", "/a/./b", false, true},
        {"/a/b", "/A/b", false, false},
        {"/a/b", "/a/b/", true, true},
        {"/a/b/", "/a/b/c", true, true},
        {"/a/b/../c", "/a/b", false, false},
        {"/", "/", true, true},
        {"/", "/a", true, true},
        {"", "/x/y", true, true},
        {"/a", "a/b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameOrDescendantPath(c.root, c.candidate), c.asGiven) << c.candidate << " under " << c.root;
        EXPECT_EQ(sameOrDescendantLexically(c.root, c.candidate), c.lexically) << c.candidate << " under " << c.root;
    }
}

TEST(PathRules, NormalFormIsAbsoluteCanonicalWithoutTrailingSeparator) {
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(absoluteNormalPath("relative/"), cwd / "relative");
    EXPECT_EQ(absoluteNormalPath("/"), fs::path("/"));
    EXPECT_EQ(joinPath(withoutTrailingSeparator(std::string("/out//")), "f.wav"), "/out/f.wav");
    EXPECT_EQ(joinPath(withoutTrailingSeparator(std::string("/")), "f.wav"), "/f.wav");
}

} // namespace tarq::test
