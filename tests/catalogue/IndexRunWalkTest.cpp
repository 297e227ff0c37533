// What the index walk finds and leaves out, project hints from DAW markers,
// the quarantine of files that cannot be read as audio, and walks that cannot
// complete.

#include "Ids.h"
#include "IndexRunSupport.h"
#include "IndexWalk.h"
// The one source file of the catalogue tests that replaces operator new.
#include "support/FailingAllocations.h"

#include "platform/os/Env.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarq::test {
namespace {

using tarq::IndexSummary;
using tarq::ProvenancePolicy;

std::string audioErrorOf(const fs::path& file) {
    try {
        tarq::inspectAudioFile(file.string());
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class IndexRunWalkTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.db";
    fs::path root = dir.path / "music";

    std::string rows(const std::string& sql) { return Catalogue(database).rows(sql); }
};

TEST_F(IndexRunWalkTest, PrunedFoldersMarkerBundlesAndLinksAreLeftOutButHiddenFilesAreNot) {
    const fs::path recordings = root / "Recordings";
    writeTone(recordings / "a.wav", 1.0, 220.0);
    writeTone(recordings / ".hidden take.wav", 1.0, 230.0);
    writeTone(recordings / "LOUD.WAV", 1.0, 240.0);
    writeTone(recordings / "c.wave", 1.0, 250.0);
    fs::create_directories(recordings / "folder.wav"); // a folder, entered, empty
    for (const char* pruned : {".git", "Cache", "caches", "Peak Files", "WaveCache", "__MACOSX", "Analysis Files",
                               "ABLETON Project Info", "Song.logicx", "Mix.PTX", "Take.als"}) {
        writeTone(root / pruned / "Recordings" / "x.wav", 1.0, 300.0);
    }
    fs::create_symlink(recordings / "a.wav", root / "link.wav");
    fs::create_symlink(recordings, root / "linked folder");
    ASSERT_EQ(::mkfifo((recordings / "pipe.wav").c_str(), 0600), 0);
    // A marker file names the project of its folder: the shortest name wins.
    writeTone(root / "Beats" / "Recordings" / "beat.wav", 1.0, 260.0);
    writeFile(root / "Beats" / "Recordings" / "Groove.rpp", "");
    writeFile(root / "Beats" / "Recordings" / "Groove Extended.flp", "");
    writeGzip(root / "Beats" / "Beat Set.als", liveSetXml({}));

    const IndexSummary summary = indexWith(database, root, ProvenancePolicy::All);
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.found, 5u);
    EXPECT_EQ(summary.indexed, 5u);
    EXPECT_EQ(summary.sessions, 1u);
    EXPECT_EQ(summary.sessionsParsed, 1u);
    const std::string r = root.string();
    EXPECT_EQ(rows("SELECT path FROM provenance_inventory ORDER BY path"),
              r + "/Beats/Recordings/beat.wav\n" + r + "/Recordings/.hidden take.wav\n" + r + "/Recordings/LOUD.WAV\n" +
                  r + "/Recordings/a.wav\n" + r + "/Recordings/c.wave");
    EXPECT_EQ(rows("SELECT project FROM sources WHERE name = 'beat.wav'"), "Groove");
}

// The full-mix score counts a file lying directly in the root (here the one
// point that makes it a full mix), whether the run was given the root itself
// or a link to it; a file one folder down does not.
TEST_F(IndexRunWalkTest, AFileDirectlyInTheRootIsToldByItsPlaceWhateverNamesTheRoot) {
    writeTone(root / "Mixdown.wav", 10.0, 220.0, 2, 8000.0);
    writeTone(root / "sub" / "Mixdown.wav", 10.0, 230.0, 2, 8000.0);
    fs::create_directory_symlink(root, dir.path / "linked music");
    const std::string query = "SELECT replace(path, '" + root.string() +
                              "', 'ROOT'), asset_role, asset_confidence FROM sources ORDER BY path";
    const std::string expected = "ROOT/Mixdown.wav|5|0.855\nROOT/sub/Mixdown.wav|8|0.35";
    for (const fs::path& named : {root, dir.path / "linked music"}) {
        SCOPED_TRACE(named.string());
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
        const IndexSummary summary = indexWith(database, named, ProvenancePolicy::All);
        EXPECT_EQ(summary.indexed, 2u);
        EXPECT_EQ(rows(query), expected);
    }
}

TEST(IndexWalkOrder, PathsAreOrderedComponentByComponent) {
    using tarq::catalogue::pathComponentsLess;
    EXPECT_TRUE(pathComponentsLess("/r/a/b.wav", "/r/a b/a.wav"));
    EXPECT_FALSE(pathComponentsLess("/r/a b/a.wav", "/r/a/b.wav"));
    EXPECT_TRUE(pathComponentsLess("/r/a", "/r/a/b"));
    EXPECT_TRUE(pathComponentsLess("/r/A", "/r/a"));
    EXPECT_TRUE(pathComponentsLess("/r/a", "/r/\xC3\xA9"));
    EXPECT_FALSE(pathComponentsLess("/r/a", "/r/a"));

    // Python's sort of the split components is the outside oracle.
    SessionTempDir dir;
    const std::vector<std::string> names = {"a b", "a", "a-b", "a.b", "a", "A", "ab"};
    const fs::path root = dir.path / "r";
    for (std::size_t i = 0; i < names.size(); ++i) {
        writeTone(root / names[i] / (i % 2 ? "x.wav" : "y y.wav"), 0.1, 200.0 + static_cast<double>(i));
    }
    tarq::catalogue::IndexWalk walk = tarq::catalogue::walkLibraryRoot(root.string());
    std::string listed;
    for (const auto& file : walk.audioFiles) listed += file.path + "\n";
    listed.pop_back();
    const std::string script = R"py(
import os, sys
paths = []
for folder, dirs, files in os.walk(sys.argv[1]):
    paths += [os.path.join(folder, f) for f in files]
print('\n'.join(sorted(paths, key=lambda p: p.encode().split(b'/'))))
)py";
    EXPECT_EQ(listed, python(script, {root.string()}));
    EXPECT_TRUE(walk.complete);
}

// A file's normal form is its folder's, resolved once, joined with the name
// the walk listed. Python's realpath is the oracle for files as the walk
// finds them; a file swapped for a link keeps its own name, a folder
// swapped for a link is still resolved.
TEST(IndexWalkNormalForms, AFileTakesItsFolderResolvedOnceAndItsOwnName) {
    SessionTempDir dir;
    const fs::path root = dir.path / "r";
    writeTone(root / "a" / "one.wav", 0.1, 200.0);
    writeTone(root / "a" / "two.wav", 0.1, 210.0);
    writeTone(root / "a" / "b" / "three.wav", 0.1, 220.0);
    writeTone(root / "other" / "four.wav", 0.1, 230.0);
    const tarq::catalogue::IndexWalk walk = tarq::catalogue::walkLibraryRoot(tarq::normalizedPath(root));
    ASSERT_EQ(walk.audioFiles.size(), 4u);

    tarq::catalogue::FolderNormalForms forms;
    std::string ours;
    std::vector<std::string> listed;
    for (const auto& file : walk.audioFiles) {
        ours += forms.normalizedFile(file.path) + "\n";
        listed.push_back(file.path);
    }
    std::string real = python("import os, sys\nfor p in sys.argv[1:]: print(os.path.realpath(p))", listed);
    while (!real.empty() && real.back() == '\n') real.pop_back();
    ours.pop_back();
    EXPECT_EQ(ours, real);

    // After the walk: a file becomes a link to another, a folder a link to
    // another folder.
    fs::remove(root / "a" / "two.wav");
    fs::create_symlink(root / "a" / "one.wav", root / "a" / "two.wav");
    fs::rename(root / "other", root / "moved");
    fs::create_directory_symlink(root / "moved", root / "other");
    tarq::catalogue::FolderNormalForms later;
    const std::string r = tarq::normalizedPath(root);
    EXPECT_EQ(later.normalizedFile(r + "/a/two.wav"), r + "/a/two.wav");
    EXPECT_EQ(later.normalizedFile(r + "/other/four.wav"), r + "/moved/four.wav");
    EXPECT_EQ(later.normalizedFile(r + "/other/gone.wav"), r + "/moved/gone.wav");
    EXPECT_EQ(later.normalizedFile("/top.wav"), "/top.wav");
}

// Each audio file names the folder that listed it, and that folder carries
// the identity of what was listed (Python's os.lstat is the oracle), so that
// the file can later be opened through that same folder alone.
TEST(IndexWalkFolders, EachFileNamesTheFolderThatListedItWithItsIdentity) {
    SessionTempDir dir;
    const fs::path root = dir.path / "r";
    writeTone(root / "top.wav", 0.1, 200.0);
    writeTone(root / "a" / "one.wav", 0.1, 210.0);
    writeTone(root / "a" / "b" / "two.wav", 0.1, 220.0);
    writeTone(root / "a" / "zz.wav", 0.1, 230.0);
    fs::create_directories(root / "empty");
    const std::string r = tarq::normalizedPath(root);
    const tarq::catalogue::IndexWalk walk = tarq::catalogue::walkLibraryRoot(r);
    ASSERT_TRUE(walk.complete) << walk.error;
    ASSERT_EQ(walk.audioFiles.size(), 4u);
    EXPECT_EQ(walk.folders.size(), 4u);
    std::vector<std::string> folders;
    std::string ours;
    for (const auto& file : walk.audioFiles) {
        ASSERT_LT(file.folder, walk.folders.size());
        const tarq::catalogue::WalkedFolder& folder = walk.folders[file.folder];
        EXPECT_EQ(file.path, folder.path + "/" + fs::path(file.path).filename().string());
        folders.push_back(folder.path);
        ours += std::to_string(folder.device) + " " + std::to_string(folder.inode) + "\n";
    }
    ours.pop_back();
    EXPECT_EQ(ours, python("import os, sys\nfor p in sys.argv[1:]:\n    s = os.lstat(p)\n    print(s.st_dev, s.st_ino)",
                           folders));
}

// A folder swapped at the moment between the listing that named it and its
// open: the walk never enters what took its place, and a folder that is no
// longer the one listed leaves the walk incomplete, so that nothing below it
// counts as gone.
TEST(IndexWalkSwaps, AFolderSwappedBetweenItsListingAndItsOpenIsNeverEntered) {
    enum class Swap {
        ParentForLink,   // root/a, already listed, becomes a link to an outside folder
        FolderForLink,   // root/a/b2 itself becomes a link
        FolderForFolder, // root/a/b2 is replaced by an outside folder moved in
    };
    struct Case {
        Swap swap;
        std::vector<std::string> found; // below root/a
        std::string error;              // after "root/a/b2: "
    };
    const Case cases[] = {
        {Swap::ParentForLink, {"b1/in1.wav", "b2/in2.wav", "zz/z.wav"}, ""},
        {Swap::FolderForLink, {"b1/in1.wav", "zz/z.wav"}, std::strerror(ENOTDIR)},
        {Swap::FolderForFolder, {"b1/in1.wav", "zz/z.wav"}, "folder changed during the walk"},
    };
    for (const Case& c : cases) {
        SessionTempDir dir;
        const fs::path root = dir.path / "root";
        const fs::path outside = dir.path / "outside";
        for (const char* name : {"b1", "b2", "zz"}) writeFile(outside / name / "out.wav", "x");
        writeFile(root / "a/b1/in1.wav", "x");
        writeFile(root / "a/b2/in2.wav", "x");
        writeFile(root / "a/zz/z.wav", "x");
        bool swapped = false;
        FakeEnv fake;
        fake.onOpenFolder = [&](tarq::platform::Env& system, int directory, const char* name, int access) {
            const std::string folder = name;
            const bool childOfA = folder == "b1" || folder == "b2" || folder == "zz";
            if (!swapped && ((c.swap == Swap::ParentForLink && childOfA) || folder == "b2")) {
                swapped = true;
                switch (c.swap) {
                case Swap::ParentForLink:
                    fs::rename(root / "a", dir.path / "a-moved");
                    fs::create_directory_symlink(outside, root / "a");
                    break;
                case Swap::FolderForLink:
                    fs::rename(root / "a/b2", dir.path / "b2-moved");
                    fs::create_directory_symlink(outside / "b2", root / "a/b2");
                    break;
                case Swap::FolderForFolder:
                    fs::rename(root / "a/b2", dir.path / "b2-moved");
                    fs::rename(outside / "b2", root / "a/b2");
                    break;
                }
            }
            return system.openFolder(directory, name, access);
        };
        const std::string r = tarq::normalizedPath(root);
        tarq::catalogue::IndexWalk walk;
        {
            tarq::platform::ScopedEnv installed(fake);
            walk = tarq::catalogue::walkLibraryRoot(r);
        }
        ASSERT_TRUE(swapped) << static_cast<int>(c.swap);
        std::vector<std::string> found;
        for (const auto& file : walk.audioFiles) found.push_back(file.path.substr(r.size() + 3));
        EXPECT_EQ(found, c.found) << static_cast<int>(c.swap);
        EXPECT_EQ(walk.complete, c.error.empty()) << static_cast<int>(c.swap);
        EXPECT_EQ(walk.error, c.error.empty() ? "" : r + "/a/b2: " + c.error);
    }
}

// Through the index run: a folder replaced by an outside folder between the
// listing and its open is not entered, and what was catalogued below it is
// kept, since the walk did not see it.
TEST_F(IndexRunWalkTest, AFolderSwappedBeforeItsOpenIsNeitherIndexedNorTakenForGone) {
    writeTone(root / "a/b1/in1.wav", 0.2, 220.0);
    writeTone(root / "a/b2/in2.wav", 0.2, 230.0);
    writeTone(root / "a/zz/z.wav", 0.2, 240.0);
    writeTone(dir.path / "outside/b2/out.wav", 0.2, 250.0);
    const IndexSummary first = indexWith(database, root, ProvenancePolicy::All);
    ASSERT_EQ(first.indexed, 3u) << first.error;
    const std::string before = rows("SELECT path, content_digest FROM sources ORDER BY path");

    bool swapped = false;
    FakeEnv fake;
    fake.onOpenFolder = [&](tarq::platform::Env& system, int directory, const char* name, int access) {
        if (!swapped && std::string(name) == "b2") {
            swapped = true;
            fs::rename(root / "a/b2", dir.path / "b2-moved");
            fs::rename(dir.path / "outside/b2", root / "a/b2");
        }
        return system.openFolder(directory, name, access);
    };
    IndexSummary summary;
    {
        tarq::platform::ScopedEnv installed(fake);
        summary = indexWith(database, root, ProvenancePolicy::All);
    }
    ASSERT_TRUE(swapped);
    EXPECT_EQ(summary.found, 2u);
    EXPECT_EQ(summary.removed, 0u);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(summary.error, tarq::normalizedPath(root / "a/b2") + ": folder changed during the walk");
    EXPECT_EQ(rows("SELECT path, content_digest FROM sources ORDER BY path"), before);
}

TEST_F(IndexRunWalkTest, AudioThatCannotBeReadIsQuarantinedAndTheRunGoesOn) {
    const fs::path junk = root / "Recordings" / "a take.wav";
    const fs::path good = root / "Recordings" / "b take.wav";
    const fs::path appleDouble = root / "Recordings" / "._b take.wav";
    writeTone(junk, 1.0, 220.0);
    writeTone(good, 1.0, 230.0);
    ASSERT_EQ(indexWith(database, root).indexed, 2u);
    Catalogue catalogue(database);
    const std::string junkId = catalogue.rows("SELECT id FROM sources WHERE path = '" + junk.string() + "'");
    catalogue.exec("INSERT INTO record_kind_overrides VALUES ('" + junkId + "', 0, 44100, 2, 1, '')");

    writeFile(junk, "RIFF....WAVEjunk");
    writeFile(appleDouble, std::string("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24));
    const IndexSummary summary = indexWith(database, root);
    EXPECT_EQ(summary.found, 3u);
    EXPECT_EQ(summary.failed, 2u);
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(summary.unchanged, 1u);
    // The last failure in path order is the one reported.
    EXPECT_EQ(summary.error, junk.string() + ": " + audioErrorOf(junk));
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM sources WHERE id = '" + junkId + "'"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM records WHERE source_id = '" + junkId + "'"), "0");
    EXPECT_EQ(catalogue.rows("SELECT count(*) FROM record_kind_overrides"), "0");
    EXPECT_EQ(catalogue.rows("SELECT path, indexed FROM provenance_inventory ORDER BY path"),
              appleDouble.string() + "|0\n" + junk.string() + "|0\n" + good.string() + "|1");

    // Still junk: it fails again, nothing more to remove. AppleDouble alone
    // names itself in the error.
    fs::remove(junk);
    const IndexSummary again = indexWith(database, root);
    EXPECT_EQ(again.failed, 1u);
    EXPECT_EQ(again.removed, 0u);
    EXPECT_EQ(again.error, appleDouble.string() + ": " + audioErrorOf(appleDouble));

    fs::remove(appleDouble);
    writeTone(junk, 1.0, 220.0);
    const IndexSummary repaired = indexWith(database, root);
    EXPECT_EQ(repaired.indexed, 1u);
    EXPECT_EQ(repaired.failed, 0u);
}

TEST_F(IndexRunWalkTest, AFailedQuarantineIsNamedInTheError) {
    const fs::path file = root / "Recordings" / "take.wav";
    writeTone(file, 1.0, 220.0);
    ASSERT_EQ(indexWith(database, root).indexed, 1u);
    Catalogue(database).exec(
        "CREATE TRIGGER keep_sources BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'kept by test'); END");

    writeFile(file, "not audio at all");
    const IndexSummary summary = indexWith(database, root);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.removed, 0u);
    EXPECT_EQ(summary.error,
              file.string() + ": " + audioErrorOf(file) + "; could not quarantine stale catalog rows: kept by test");
    EXPECT_EQ(rows("SELECT indexed FROM provenance_inventory"), "0") << "the provenance row is the file's";
}

// Permission cases run as an unprivileged user (root bypasses permissions).
TEST_F(IndexRunWalkTest, UnreadableFoldersAsAnOrdinaryUser) {
    const fs::path base = dir.path / "nobody";
    const fs::path music = base / "music";
    const fs::path locked = music / "Recordings" / "locked";
    writeTone(music / "Recordings" / "a.wav", 1.0, 220.0);
    writeTone(locked / "b.wav", 1.0, 230.0);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(base.string())).c_str()), 0);
    const fs::path db = base / "db" / "catalogue.db";
    const fs::path results = base / "results.txt";

    const int status = asNobodyPasses([&] {
        std::ofstream out(results);
        const auto note = [&](const IndexSummary& s) {
            out << s.found << ' ' << s.indexed << ' ' << s.unchanged << ' ' << s.removed << ' ' << s.failed << " ["
                << s.error << "] " << Catalogue(db).rows("SELECT count(*) FROM sources") << ' '
                << Catalogue(db).rows("SELECT count(*) FROM record_kind_overrides") << ' '
                << Catalogue(db).rows("SELECT count(*) FROM provenance_inventory") << "\n";
        };
        note(indexWith(db, music));
        Catalogue(db).exec("INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated, "
                           "content_digest) SELECT r.source_id, r.start_frame, r.end_frame, 3, 1, s.content_digest "
                           "FROM records r JOIN sources s ON s.id = r.source_id WHERE s.name = 'b.wav' LIMIT 1");
        // A subfolder that cannot be entered is left out silently, and what
        // lies below it is not taken for gone.
        if (::chmod(locked.c_str(), 0) != 0) return false;
        note(indexWith(db, music));
        ::chmod(locked.c_str(), 0755);
        // A root that cannot be opened is an incomplete walk: nothing stale.
        if (::chmod(music.c_str(), 0) != 0) return false;
        note(indexWith(db, music));
        ::chmod(music.c_str(), 0755);
        // Read again, the folder's file is still the indexed one.
        note(indexWith(db, music));
        // Gone from a folder the walk read: its rows go.
        fs::remove(locked / "b.wav");
        note(indexWith(db, music));
        return true;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(results), "2 2 0 0 0 [] 2 0 2\n"
                                 "1 0 1 0 0 [] 2 1 2\n"
                                 "0 0 0 0 0 [" +
                                     music.string() +
                                     ": Permission denied] 2 1 2\n"
                                     "2 0 2 0 0 [] 2 1 2\n"
                                     "1 0 1 1 0 [] 1 0 1\n");
    EXPECT_EQ(Catalogue(db).rows("SELECT name FROM sources"), "a.wav");
}

// A folder that may be read but not searched: its files are listed by the
// types the listing gives, and its subfolder, which cannot be entered, is
// left out; the walk stays complete.
TEST(IndexWalkPermissions, AFolderReadableButNotSearchableAsAnOrdinaryUser) {
    CanonicalTempDir dir("tarq-walk");
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path music = dir.path / "music";
    const fs::path listed = music / "listed";
    writeFile(listed / "a.wav", "a");
    writeFile(listed / "Song.als", "s");
    fs::create_directories(listed / "sub");
    writeFile(music / "b.wav", "b");
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(music.string())).c_str()), 0);
    ASSERT_EQ(::chmod(listed.c_str(), 0444), 0);
    const fs::path result = dir.path / "walk.txt";
    ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);

    const int status = asNobodyPasses([&] {
        const tarq::catalogue::IndexWalk walk = tarq::catalogue::walkLibraryRoot(music.string());
        std::ofstream out(result);
        out << walk.complete << " [" << walk.error << "]\n";
        for (const auto& file : walk.audioFiles) out << "audio " << file.path << "\n";
        for (const std::string& set : walk.liveSets) out << "set " << set << "\n";
        for (const std::string& folder : walk.unreadFolders) out << "unread " << folder << "\n";
        return static_cast<bool>(out);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(result), "1 []\n"
                                "audio " + (music / "b.wav").string() + "\n"
                                "audio " + (listed / "a.wav").string() + "\n"
                                "set " + (listed / "Song.als").string() + "\n"
                                "unread " + (listed / "sub").string() + "\n");
}

// However far a walk got when a name or a push could not be made, the
// folders it had open are closed.
TEST(IndexWalkAllocations, AFailedAllocationLeavesNoFolderOpen) {
    CanonicalTempDir dir("tarq-walk");
    const fs::path music = dir.path / "music";
    writeFile(music / "Beat/Beat.als", "s");
    writeFile(music / "Beat/Audio Files/kick.wav", "k");
    writeFile(music / "Beat/Audio Files/Takes/take 1.aif", "t");
    writeFile(music / "loose.wav", "l");
    fs::create_directories(music / "Album.logicx/Media");
    const tarq::catalogue::IndexWalk whole = tarq::catalogue::walkLibraryRoot(music.string());
    ASSERT_TRUE(whole.complete) << whole.error;
    ASSERT_EQ(whole.audioFiles.size(), 3u);

    const std::size_t descriptors = openDescriptorCount();
    std::vector<std::size_t> leaking;
    const std::size_t runs = failEachAllocationOf([&] { tarq::catalogue::walkLibraryRoot(music.string()); },
                                                  [&](std::size_t n) {
                                                      if (openDescriptorCount() != descriptors) leaking.push_back(n);
                                                  });
    EXPECT_GT(runs, 10u);
    EXPECT_EQ(leaking, std::vector<std::size_t>{}) << "of " << runs << " failed allocations";
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

} // namespace
} // namespace tarq::test
