// The path rules every subsystem compares and stores paths by: the trailing
// separator, the normal form and "same or below", root first.

#include "platform/files/Paths.h"
#include "platform/files/FileIdentity.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace tarq::test {

namespace fs = std::filesystem;
using namespace tarq::platform;

// Both overloads, for paths and for strings, must agree. The root stays "/", an empty path stays
// empty, and "/a/./" keeps its dot because only the separator is dropped.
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
        // This comparison can tell the forms apart: a path with a trailing separator has an empty
        // last component, so "/lib/" and "/lib" are unequal.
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
    // The two answers differ where dots are involved: "/a/x/../b/c" becomes "/a/b/c" lexically and
    // lies below "/a/b", but as given its second component is "x". "/a/bc" shares the text "/a/b"
    // but not the whole component, and an empty root contains everything.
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
    // The separator is added only where needed: the root already ends in one, so the result below
    // is "/f.wav" and not "//f.wav".
    EXPECT_EQ(joinPath(withoutTrailingSeparator(std::string("/out//")), "f.wav"), "/out/f.wav");
    EXPECT_EQ(joinPath(withoutTrailingSeparator(std::string("/")), "f.wav"), "/f.wav");
}

TEST(PathRules, SameOrBelowByIdentitySeesLinksAndNotSiblings) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(dir / "rootly");
    fs::create_symlink(root, dir / "link");
    fs::create_symlink(root / "sub", dir / "sublink");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    writeFile(root / "file.txt", "x");
    const std::vector<FolderIdentity> roots = folderIdentities({root.string()});
    ASSERT_EQ(roots.size(), 1u);
    struct Case {
        fs::path path;
        bool inside;
    };
    // Many of these files do not exist, so the answer has to come from the folders that do: for
    // "sub/deeper/not/yet/made.tsv" the deepest one is "sub". "rootly" shares only the beginning
    // of the root's name.
    const Case cases[] = {
        {root, true},
        {root / "report.tsv", true},
        {root / "sub/deeper/not/yet/made.tsv", true},
        {root / "file.txt", true},
        {dir / "link", true},
        {dir / "link/report.tsv", true},
        {dir / "link/sub/new/report.tsv", true},
        {dir / "sublink/report.tsv", true},
        {dir / "rootly/report.tsv", false},
        {dir / "report.tsv", false},
        {dir / "dangling", false}, // a name in dir: made there, if at all
        {dir.path, false},
    };
    for (const Case& c : cases) EXPECT_EQ(sameOrBelowAnyFolder(c.path, roots), c.inside) << c.path;
    EXPECT_FALSE(sameOrBelowAnyFolder(root / "x", {}));
    // A missing folder adds no identity, and the link counts as the folder it leads to, so the
    // result equals the root's own list.
    EXPECT_TRUE(folderIdentities({(dir / "missing").string(), (dir / "link").string()}) == roots);

    // O_PATH is enough to identify a folder without opening it for reading. No path is passed on,
    // so the answer must come from the open folder itself.
    const tarq::platform::FileDescriptor sub(::open((root / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(sub);
    EXPECT_TRUE(openFolderSameOrBelowAny(sub.get(), roots));
    EXPECT_FALSE(openFolderSameOrBelowAny(sub.get(), folderIdentities({(dir / "rootly").string()})));
}

TEST(PathRules, SameOrBelowByIdentitySeesABindMountOfTheFolder) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(dir / "bind");
    fs::create_directories(dir / "other");
    // The mounts are made in a child with its own mount namespace, so they vanish with it and the
    // test process never sees them. Results come back as exit codes, a different one for each
    // check.
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // Must come before the bind mount: if "/" were still shared, the new mount would spread to
        // the namespace outside.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount(root.c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
        const std::vector<FolderIdentity> roots = folderIdentities({root.string()});
        if (roots.size() != 1) return 2;
        if (!sameOrBelowAnyFolder(dir / "bind/inv.tsv", roots)) return 3;
        if (!sameOrBelowAnyFolder(dir / "bind/sub/new/inv.tsv", roots)) return 4;
        if (sameOrBelowAnyFolder(dir / "other/inv.tsv", roots)) return 5;
        // And the other way round: the root seen from the mount's identity.
        if (!sameOrBelowAnyFolder(root / "sub", folderIdentities({(dir / "bind").string()}))) return 6;
        return 0;
    });
    // 77 means the setup was refused, for instance for lack of privilege, so the rule could not be
    // tried at all.
    if (status == 77) GTEST_SKIP() << "no private mount namespace with bind mounts here";
    EXPECT_EQ(status, 0);
}

} // namespace tarq::test
