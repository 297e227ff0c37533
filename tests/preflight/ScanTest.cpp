/*
 * These tests run real scans over small trees and compare the returned summary with the rows
 * stored for the same scan. A scan resolves and checks its roots and the database path, walks each
 * root, stores entries in batches, then writes matches, notes and the final status, and tests
 * interrupt it at several of these stages. Limits, permissions, mounts, symbolic links and SQL
 * triggers cause the interruptions, and a FakeEnv replaces system calls where timing or hardware
 * would decide the result. Cases that drop privileges or mount a file system run in a child, whose
 * database the parent then reads. They need root to set up.
 */
#include "PreflightTestSupport.h"

#include "platform/files/FileIdentity.h"
#include "platform/os/Env.h"

#include <cstring>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>

namespace tarq::test {

using tarq::PreflightOptions;
using tarq::PreflightSummary;

namespace {

// st_blocks counts units of 512 bytes whatever block size the file system uses. lstat measures a
// link itself, and a failed call is recorded as a test failure and gives 0.
std::int64_t allocated(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

// A tree with one of everything the walk must tell apart. Returns the root.
fs::path buildFixtureTree(const fs::path& base) {
    const fs::path root = base / "root";
    writeFile(root / "Recordings/take1.wav", 100);
    // The upper-case extension checks that kind, extension and folded name do not depend on case.
    writeFile(root / "Recordings/Take2.WAV", 200);
    writeFile(root / "Splice/loop.aif", 300);
    writeFile(root / "Desktop/x.mp3", 50);
    writeFile(root / "song.als", 10);
    writeFile(root / "rack.adg", 5);
    writeFile(root / "notes", 7);
    writeFile(root / "mix.tar.gz", 3);
    writeFile(root / "fake.logicx", 4); // a file, not a package
    writeFile(root / "Album.logicx/Media/a.wav", 100);
    // A package inside a package: b.wav has to be assigned to Inner.band, the nearest one, and not
    // to Album.logicx.
    writeFile(root / "Album.logicx/Inner.band/b.wav", 30);
    writeFile(root / ".hidden/secret.wav", 9);
    writeFile(root / "__MACOSX/x.wav", 9);
    // The odd capitals show that the list of excluded folder names is matched without regard to
    // case.
    writeFile(root / "sYSTEM vOLUME iNFORMATION/y.wav", 9);
    writeFile(root / "._take1.wav", 4);
    fs::create_directory_symlink(root / "Recordings", root / "link-to-Recordings");
    fs::create_symlink(root / "Recordings/take1.wav", root / "link.wav");
    // The same inode under a second name makes one same-identity pair with take1.wav.
    // dup/take1.wav, written next, is a separate file with equal name and size and makes one
    // basename-and-size pair.
    fs::create_hard_link(root / "Recordings/take1.wav", root / "hard.wav");
    writeFile(root / "dup/take1.wav", 100);
    // Made last, so its modification time marks the end of the setup and can serve as the
    // reference for finding later changes. It is neither a file nor a folder, so the walk sees it
    // but does not record it.
    EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    return root;
}

// Maps each path to the seven columns after it: 0 kind, 1 extension, 2 folded name, 3 logical
// bytes, 4 package path, 5 provenance and 6 allocated bytes.
std::map<std::string, std::vector<std::string>> entriesByPath(const fs::path& database, std::int64_t scanId) {
    std::map<std::string, std::vector<std::string>> result;
    for (auto& row : query(database, "SELECT path, kind, extension, folded_basename, logical_bytes, package_path,"
                                     " provenance, allocated_bytes FROM preflight_entries WHERE scan_id=" +
                                         std::to_string(scanId))) {
        result[row[0]] = std::vector<std::string>(row.begin() + 1, row.end());
    }
    return result;
}

} // namespace

TEST(PreflightScan, CountsClassesAndPrunesAFixtureTree) {
    TempDir dir;
    const fs::path root = buildFixtureTree(dir.path);
    const fs::path database = dir.path / "db/catalogue.sqlite";
    const PreflightSummary summary = scan(database, {root.string()});

    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.status, "complete");
    EXPECT_EQ(summary.stopReason, "");
    // The three pruned folders are counted as entries, but what they hold is not, and links and
    // the FIFO count too.
    EXPECT_EQ(summary.entriesSeen, 27u);
    // The root itself is one of the eight, with Recordings, Splice, Desktop, Album.logicx, Media,
    // Inner.band and dup. Pruned folders and the linked folder are left out.
    EXPECT_EQ(summary.directoriesSeen, 8u);
    EXPECT_EQ(summary.filesSeen, 14u);
    // Thirteen files and the two package folders. Ordinary folders are walked but get no row.
    EXPECT_EQ(summary.recordedEntries, 15u);
    EXPECT_EQ(summary.errors, 0u);
    // The sum over names, not over inodes: take1.wav and hard.wav share their data but add 100
    // bytes each. Packages add 0.
    EXPECT_EQ(summary.logicalBytes, 1009u);
    EXPECT_EQ(summary.audioFiles, 8u);
    EXPECT_EQ(summary.supportedAudioFiles, 7u);
    EXPECT_EQ(summary.unsupportedAudioFiles, 1u);
    EXPECT_EQ(summary.audioBytes, 980u);
    EXPECT_EQ(summary.sessionFiles, 1u);
    EXPECT_EQ(summary.sessionPackages, 2u);
    EXPECT_EQ(summary.dawAssets, 1u);
    EXPECT_EQ(summary.originalCandidates, 2u); // the two under Recordings
    EXPECT_EQ(summary.importedCandidates, 1u); // the one under Splice
    // The audio files that are neither under Recordings nor under Splice: x.mp3, a.wav, b.wav,
    // hard.wav and dup/take1.wav, which is 8 - 2 - 1.
    EXPECT_EQ(summary.reviewCandidates, 5u);
    EXPECT_EQ(summary.symlinksSkipped, 2u);
    EXPECT_EQ(summary.hiddenDirectoriesPruned, 3u);
    EXPECT_EQ(summary.crossDeviceEntriesPruned, 0u);
    EXPECT_EQ(summary.sameIdentityMatches, 1u);
    EXPECT_EQ(summary.basenameSizeMatches, 1u);
    EXPECT_EQ(summary.exactPathMatches, 0u);
    EXPECT_EQ(summary.relativeSizeMatches, 0u);
    EXPECT_EQ(summary.metadataFingerprint.size(), 64u);

    // The trailing slash makes this the exact prefix of paths below the root, and its length is
    // used later to cut that prefix off in SQL.
    const std::string r = root.string() + "/";
    // path -> kind, extension, folded name, logical bytes, package path, provenance
    const std::map<std::string, std::vector<std::string>> expected = {
        {r + "Recordings/take1.wav", {"1", ".wav", "take1.wav", "100", "", "0"}},
        {r + "Recordings/Take2.WAV", {"1", ".wav", "take2.wav", "200", "", "0"}},
        {r + "Splice/loop.aif", {"1", ".aif", "loop.aif", "300", "", "2"}},
        {r + "Desktop/x.mp3", {"2", ".mp3", "x.mp3", "50", "", "1"}},
        {r + "song.als", {"3", ".als", "song.als", "10", "", "-1"}},
        {r + "rack.adg", {"5", ".adg", "rack.adg", "5", "", "-1"}},
        {r + "notes", {"0", "", "notes", "7", "", "-1"}},
        {r + "mix.tar.gz", {"0", ".gz", "mix.tar.gz", "3", "", "-1"}},
        {r + "fake.logicx", {"0", ".logicx", "fake.logicx", "4", "", "-1"}},
        {r + "Album.logicx", {"4", ".logicx", "album.logicx", "0", r + "Album.logicx", "-1"}},
        {r + "Album.logicx/Media/a.wav", {"1", ".wav", "a.wav", "100", r + "Album.logicx", "1"}},
        {r + "Album.logicx/Inner.band", {"4", ".band", "inner.band", "0", r + "Album.logicx/Inner.band", "-1"}},
        {r + "Album.logicx/Inner.band/b.wav", {"1", ".wav", "b.wav", "30", r + "Album.logicx/Inner.band", "1"}},
        {r + "hard.wav", {"1", ".wav", "hard.wav", "100", "", "1"}},
        {r + "dup/take1.wav", {"1", ".wav", "take1.wav", "100", "", "1"}},
    };
    const auto rows = entriesByPath(database, summary.scanId);
    ASSERT_EQ(rows.size(), expected.size());
    std::int64_t allocatedTotal = 0;
    for (const auto& [path, values] : expected) {
        const auto found = rows.find(path);
        ASSERT_NE(found, rows.end()) << path;
        // The first six columns are fixed by the fixture. Allocated size depends on the file
        // system the test runs on, so it is compared with a fresh lstat instead of a constant.
        EXPECT_EQ(std::vector<std::string>(found->second.begin(), found->second.begin() + 6), values) << path;
        EXPECT_EQ(found->second[6], std::to_string(allocated(path))) << path;
        allocatedTotal += allocated(path);
    }
    EXPECT_EQ(summary.allocatedBytes, static_cast<std::uint64_t>(allocatedTotal));

    // Every entry links to the root once, by its root-relative path.
    EXPECT_EQ(scalar(database,
                     "SELECT count(*) FROM preflight_entry_roots WHERE relative_path='Album.logicx/Inner.band/b.wav'"
                     " AND root_path=" +
                         quoted(root.string())),
              "1");
    // With a single root there is one link for each of the 15 recorded entries, the packages
    // included.
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM preflight_entry_roots"), "15");

    // SQLite's substr counts from 1, so starting at r.size() + 1 skips the root and its slash and
    // leaves the relative path.
    const Rows notes = query(database, "SELECT category, substr(path, " + std::to_string(r.size() + 1) +
                                           "), detail FROM preflight_samples ORDER BY category, path");
    // The order is bytewise: a dot sorts before an underscore and that before a small s, and
    // link-to comes before link.wav because a hyphen sorts before a dot. The contents of a pruned
    // folder give no notes of their own.
    const Rows expectedNotes = {
        {"appledouble_file_excluded", "._take1.wav", "AppleDouble metadata files are excluded"},
        {"hidden_directory_pruned", ".hidden", "system/hidden directory excluded"},
        {"hidden_directory_pruned", "__MACOSX", "system/hidden directory excluded"},
        {"hidden_directory_pruned", "sYSTEM vOLUME iNFORMATION", "system/hidden directory excluded"},
        {"symlink_skipped", "link-to-Recordings", "symbolic links are never followed"},
        {"symlink_skipped", "link.wav", "symbolic links are never followed"},
    };
    EXPECT_EQ(notes, expectedNotes);

    // The scan row carries the summary.
    EXPECT_EQ(query(database, "SELECT status, stop_reason, entries_seen, files_seen, recorded_entries, errors,"
                              " logical_bytes, audio_bytes, same_identity_matches, basename_size_matches,"
                              " metadata_fingerprint, maximum_entries, maximum_duration_ms, stay_on_filesystem,"
                              " finished >= started FROM preflight_scans"),
              (Rows{{"complete", "", "27", "14", "15", "0", "1009", "980", "1", "1", summary.metadataFingerprint,
                     "1000000", "300000", "1", "1"}}));
    // The volume id depends on the machine, so just its length is checked here. A test further
    // down supplies a known id and compares the whole text.
    const Rows roots = query(database, "SELECT root_path, device, inode, length(volume_uuid) FROM preflight_roots");
    struct stat rootStatus {};
    ASSERT_EQ(::lstat(root.c_str(), &rootStatus), 0);
    EXPECT_EQ(roots, (Rows{{root.string(), std::to_string(tarq::platform::storedDevice(rootStatus)),
                            std::to_string(tarq::platform::storedInode(rootStatus)), "36"}}));

    // Read-only: nothing under the root changed, the database lives outside.
    EXPECT_EQ(shell("find " + quoted(root.string()) + " -newer " + quoted((root / "fifo").string()) + " | wc -l"),
              "0\n");
}

TEST(PreflightScan, IncludeHiddenWalksEverythingAndRecordsAppleDouble) {
    TempDir dir;
    const fs::path root = buildFixtureTree(dir.path);
    PreflightOptions options;
    // The three excluded folders are now walked, which takes the folders from 8 to 11, and the
    // file in each of them plus ._take1.wav takes the rows from 15 to 19.
    options.includeHidden = true;
    const PreflightSummary summary = scan(dir.path / "db.sqlite", {root.string()}, options);
    EXPECT_EQ(summary.hiddenDirectoriesPruned, 0u);
    EXPECT_EQ(summary.directoriesSeen, 11u);
    EXPECT_EQ(summary.recordedEntries, 19u); // three hidden files and the AppleDouble file
    const auto rows = entriesByPath(dir.path / "db.sqlite", summary.scanId);
    ASSERT_TRUE(rows.count((root / "._take1.wav").string()));
    // Kind 1 comes from the .wav extension. Once hidden entries are included, the AppleDouble name
    // gets no special treatment.
    EXPECT_EQ(rows.at((root / "._take1.wav").string())[0], "1");
    EXPECT_TRUE(rows.count((root / "__MACOSX/x.wav").string()));
}

TEST(PreflightScan, RootsAreResolvedDeduplicatedAndNested) {
    TempDir dir;
    const fs::path outer = dir.path / "outer";
    writeFile(outer / "inner/deep/a.wav", 10);
    writeFile(outer / "top.wav", 20);
    // Reached through this link, outer has another spelling but the same resolved path, which is
    // what the roots are compared by.
    fs::create_directory_symlink(outer, dir.path / "via-link");
    const fs::path database = dir.path / "db.sqlite";

    // The same folder three ways gives one root and one walk.
    PreflightSummary summary =
        scan(database, {outer.string(), (dir.path / "via-link").string(), (outer / "inner/..").string()});
    EXPECT_EQ(query(database, "SELECT root_path FROM preflight_roots WHERE scan_id=" + std::to_string(summary.scanId)),
              (Rows{{outer.string()}}));
    EXPECT_EQ(summary.recordedEntries, 2u);
    // outer, inner and deep once each. Walking the three spellings separately would have given 9.
    EXPECT_EQ(summary.directoriesSeen, 3u);

    // A root inside another: one entry row, two links, counted once; a link
    // met through both roots is counted twice and noted once.
    fs::create_symlink("/nowhere", outer / "inner/deep/link");
    summary = scan(database, {outer.string(), (outer / "inner").string()});
    EXPECT_EQ(summary.recordedEntries, 2u);
    // Through outer the walk sees inner, deep, a.wav, link and top.wav, and through inner it sees
    // deep, a.wav and link again. This counter follows the walk, while recordedEntries follows
    // distinct paths.
    EXPECT_EQ(summary.entriesSeen, 5u + 3u);
    EXPECT_EQ(summary.symlinksSkipped, 2u);
    EXPECT_EQ(
        scalar(database, "SELECT count(*) FROM preflight_samples WHERE scan_id=" + std::to_string(summary.scanId)),
        "1");
    // a.wav is reached twice but is one row under one path, so it must not be paired with itself
    // as a second name of the same file.
    EXPECT_EQ(summary.sameIdentityMatches, 0u);
    EXPECT_EQ(query(database, "SELECT root_path, relative_path FROM preflight_entry_roots WHERE scan_id=" +
                                  std::to_string(summary.scanId) +
                                  " AND path=" + quoted((outer / "inner/deep/a.wav").string()) + " ORDER BY root_path"),
              (Rows{{outer.string(), "inner/deep/a.wav"}, {(outer / "inner").string(), "deep/a.wav"}}));
}

TEST(PreflightScan, SessionPackageRoots) {
    TempDir dir;
    const fs::path project = dir.path / "Projects";
    const fs::path package = project / "Song.logicx";
    // Audio Files is an ordinary folder inside the package, so it gets no row, although vox.wav in
    // it does.
    writeFile(package / "Audio Files/vox.wav", 40);
    writeFile(package / "Nested.logic/inner.wav", 41);
    const fs::path database = dir.path / "db.sqlite";

    // The package is itself the root here, so it has to be recorded although no parent listing
    // ever names it. Its path relative to itself is a single dot. The four entries are the two
    // packages and one file in each.
    PreflightSummary summary = scan(database, {package.string()});
    const std::string id = std::to_string(summary.scanId);
    EXPECT_EQ(summary.sessionPackages, 2u);
    EXPECT_EQ(summary.recordedEntries, 4u);
    EXPECT_EQ(
        query(database, "SELECT path, package_path FROM preflight_entries WHERE scan_id=" + id + " ORDER BY path"),
        (Rows{{package.string(), package.string()},
              {(package / "Audio Files/vox.wav").string(), package.string()},
              {(package / "Nested.logic").string(), (package / "Nested.logic").string()},
              {(package / "Nested.logic/inner.wav").string(), (package / "Nested.logic").string()}}));
    EXPECT_EQ(
        scalar(database, "SELECT relative_path FROM preflight_entry_roots WHERE scan_id=" + id + " AND path=root_path"),
        ".");

    // Already recorded by the first root: the package root moves no counter.
    summary = scan(database, {project.string(), package.string()});
    EXPECT_EQ(summary.sessionPackages, 2u);
    EXPECT_EQ(summary.recordedEntries, 4u);
    // The package keeps one row with two links. Sorted by root path, Projects comes before
    // Projects/Song.logicx, so the link through the outer root is first and the dot of the
    // package's own root second.
    EXPECT_EQ(scalar(database, "SELECT group_concat(relative_path, '|') FROM (SELECT relative_path FROM"
                               " preflight_entry_roots WHERE scan_id=" +
                                   std::to_string(summary.scanId) + " AND path=" + quoted(package.string()) +
                                   " ORDER BY root_path)"),
              "Song.logicx|.");
}

TEST(PreflightScan, EntryLimit) {
    TempDir dir;
    writeFile(dir.path / "two/a.wav", 1);
    writeFile(dir.path / "two/b.wav", 1);
    writeFile(dir.path / "one/a.wav", 1);
    PreflightOptions options;
    // One entry is allowed, so folder two, with two files, goes over the limit and folder one
    // meets it exactly.
    options.maximumEntries = 1;
    const fs::path database = dir.path / "db.sqlite";

    PreflightSummary summary = scan(database, {(dir.path / "two").string()}, options);
    EXPECT_FALSE(summary.complete);
    EXPECT_EQ(summary.status, "partial");
    EXPECT_EQ(summary.stopReason, "maximum entry limit reached");
    EXPECT_EQ(summary.entriesSeen, 1u);
    EXPECT_EQ(summary.recordedEntries, 1u);
    // A scan that stops early still gets a fingerprint, and its row is finished as partial instead
    // of being left running.
    EXPECT_EQ(summary.metadataFingerprint.size(), 64u);
    EXPECT_EQ(
        query(database, "SELECT status, stop_reason, length(metadata_fingerprint) FROM preflight_scans WHERE id=" +
                            std::to_string(summary.scanId)),
        (Rows{{"partial", "maximum entry limit reached", "64"}}));

    // Exactly the limit, then no more entries: not stopped.
    summary = scan(database, {(dir.path / "one").string()}, options);
    // The limit is reported when a further entry turns up, not when the count reaches it. Stopping
    // at equality would mark this full scan as partial.
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.stopReason, "");

    // A stop ends the run: later roots are not walked.
    summary = scan(database, {(dir.path / "two").string(), (dir.path / "one").string()}, options);
    // Just two was opened. The entry count is shared by the whole run, so the stop has to end the
    // loop over roots as well as the walk of the current one.
    EXPECT_EQ(summary.directoriesSeen, 1u);
}

TEST(PreflightScan, TimeLimitIsTestedEvery256EntriesAndComparedUnsigned) {
    TempDir dir;
    const fs::path root = dir.path / "many";
    fs::create_directories(root);
    // The clock is looked at once in 256 entries, so there have to be enough files for a 1 ms
    // limit to have passed at one of those looks before the listing ends.
    for (int i = 0; i < 3000; ++i) writeFile(root / ("f" + std::to_string(i) + ".wav"), 1);
    const fs::path database = dir.path / "db.sqlite";

    PreflightOptions options;
    options.maximumDurationMs = 1;
    PreflightSummary summary = scan(database, {root.string()}, options);
    EXPECT_EQ(summary.stopReason, "maximum scan duration reached");
    EXPECT_EQ(summary.status, "partial");
    // The possible stopping points are 256, 512 and so on up to 2816, the last multiple below
    // 3000. A remainder would mean that the time was tested at some other entry.
    EXPECT_EQ(summary.entriesSeen % 256, 0u);
    EXPECT_LT(summary.entriesSeen, 3000u);

    // Past the signed range a limit means no limit; it is stored clamped.
    for (std::uint64_t huge :
         {std::uint64_t{18446744073709551000u}, std::uint64_t{9223372036854775808u}, ~std::uint64_t{0}}) {
        options.maximumDurationMs = huge;
        options.maximumEntries = huge;
        summary = scan(database, {root.string()}, options);
        EXPECT_TRUE(summary.complete) << huge;
        EXPECT_EQ(summary.recordedEntries, 3000u); // more than one batch of 2000
        EXPECT_EQ(query(database, "SELECT maximum_entries, maximum_duration_ms FROM preflight_scans WHERE id=" +
                                      std::to_string(summary.scanId)),
                  (Rows{{"9223372036854775807", "9223372036854775807"}}));
    }
}

TEST(PreflightScan, RefusesBadArgumentsBeforeWritingAnything) {
    TempDir dir;
    writeFile(dir.path / "file.wav", 1);
    fs::create_directories(dir.path / "root");
    const fs::path database = dir.path / "db.sqlite";
    PreflightOptions follow;
    follow.followSymlinks = true;
    // The third case puts a valid root before the bad one, so the roots have to be checked
    // together before the first is scanned. A root that cannot be resolved is quoted as given,
    // while one that resolves to a file is named by its resolved path.
    const struct {
        std::vector<std::string> roots;
        PreflightOptions options;
        std::string message;
    } cases[] = {
        {{}, {}, "preflight requires at least one source root"},
        {{(dir.path / "root").string()}, follow, "following symlinks is intentionally unsupported by safe preflight"},
        {{(dir.path / "root").string(), "missing/x"}, {}, "cannot resolve preflight path: missing/x"},
        {{(dir.path / "file.wav").string()},
         {},
         "preflight root is not a readable directory: " + (dir.path / "file.wav").string()},
        {{(dir.path / "root/../file.wav").string()},
         {},
         "preflight root is not a readable directory: " + (dir.path / "file.wav").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { scan(database, c.roots, c.options); }), c.message);
        // Tested after each case, because opening the database first would leave a file behind
        // even though the scan was refused.
        EXPECT_FALSE(fs::exists(database)) << c.message;
    }
}

TEST(PreflightScan, DatabaseInsideARootIsRefused) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    writeFile(root / "sub/a.wav", 1);
    fs::create_directories(dir.path / "outside");
    // Nothing exists yet at the link's target. Opening a database through the link would create
    // that file inside the root, so the check has to follow even a dangling link.
    fs::create_symlink(root / "sub/new.sqlite", dir.path / "outside/dangling.sqlite");
    fs::create_symlink(root / "sub/a.wav", dir.path / "outside/existing.sqlite");
    fs::create_directory_symlink(root / "sub", dir.path / "outside/folder-link");
    const std::string prefix = "preflight output must be outside every immutable source root: ";

    // database is the path as passed and reported is the resolved path expected in the message.
    // The cases cover plain paths, dots, a trailing slash, the root itself, relative paths, and
    // links to a file, to nothing and to a folder.
    const struct {
        std::string database;
        std::string reported;
    } cases[] = {
        {(root / "catalogue.sqlite").string(), (root / "catalogue.sqlite").string()},
        {(root / "sub/deeper/catalogue.sqlite").string(), (root / "sub/deeper/catalogue.sqlite").string()},
        {root.string(), root.string()},
        {root.string() + "/", root.string()},
        {(root / "sub/../x.sqlite").string(), (root / "x.sqlite").string()},
        {"relative.sqlite", (root / "sub/relative.sqlite").string()}, // from inside the root
        {"../up.sqlite", (root / "up.sqlite").string()},
        {(dir.path / "outside/dangling.sqlite").string(), (root / "sub/new.sqlite").string()},
        {(dir.path / "outside/existing.sqlite").string(), (root / "sub/a.wav").string()},
        {(dir.path / "outside/folder-link/x.sqlite").string(), (root / "sub/x.sqlite").string()},
    };
    // Makes the relative cases land inside the root, and makes the root given as .. below resolve
    // to the same folder as root.
    ScopedCurrentPath inside(root / "sub");
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { scan(c.database, {root.string()}); }), prefix + c.reported) << c.database;
        // The check can also be called on its own, and it has to give the same answer as a full
        // scan. The relative root shows that roots are resolved too, not compared as text.
        EXPECT_EQ(errorOf([&] { tarq::requirePreflightDatabaseOutsideRoots(c.database, {".."}); }), prefix + c.reported)
            << c.database;
    }
    // sub/a.wav is the file in the root written by the setup, so a newer regular file would have
    // come from one of the refused calls. The next two checks cover the files behind the links.
    EXPECT_EQ(shell("find " + quoted(root.string()) + " -newer " + quoted((root / "sub/a.wav").string()) +
                    " -type f | wc -l"),
              "0\n");
    EXPECT_FALSE(fs::exists(root / "sub/new.sqlite"));
    EXPECT_EQ(readFile(root / "sub/a.wav"), "x");

    // Outside every root: accepted, and a missing folder is created.
    EXPECT_EQ(errorOf([&] { tarq::requirePreflightDatabaseOutsideRoots("../../outside/db.sqlite", {root.string()}); }),
              "");
    EXPECT_EQ(errorOf([&] { tarq::requirePreflightDatabaseOutsideRoots("db.sqlite", {"missing-root"}); }),
              "cannot resolve preflight path: missing-root");
    const PreflightSummary summary = scan(dir.path / "new/folder/db.sqlite", {root.string()});
    EXPECT_TRUE(summary.complete);
    EXPECT_TRUE(fs::is_regular_file(dir.path / "new/folder/db.sqlite"));
}

TEST(PreflightScan, UnreadableFolderAsUnprivilegedUser) {
    TempDir dir;
    // The unprivileged user has to pass through the temporary folder to reach home. Execute
    // permission allows that without letting it list the folder.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir.path / "home";
    writeFile(home / "root/locked/hidden.wav", 1);
    writeFile(home / "root/open.wav", 1);
    writeFile(home / "root/unreadable.wav", 2); // metadata only: never opened, so recorded
    // home is handed over as well, because the unprivileged child creates the database in it.
    for (const fs::path& p : {home, home / "root", home / "root/locked", home / "root/open.wav",
                              home / "root/locked/hidden.wav", home / "root/unreadable.wav"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // Set after the files are in place. A folder of one's own with no permissions still refuses
    // listing to an ordinary user, while root would not be stopped by it.
    fs::permissions(home / "root/locked", fs::perms::none);
    fs::permissions(home / "root/unreadable.wav", fs::perms::none);
    const fs::path database = home / "db.sqlite";

    // Dropping privileges affects the whole process, and the parent still needs root afterwards,
    // so this runs in a child. Exit code 90 means the drop failed and 91 means the summary was
    // wrong.
    const int status = inChild([&] {
        if (!dropToNobody()) return 90;
        const PreflightSummary summary = scan(database, {(home / "root").string()});
        return summary.errors == 1 && !summary.complete ? 0 : 91;
    });
    ASSERT_EQ(status, 0);
    // The two rows are open.wav and unreadable.wav. The unreadable folder costs one error, which
    // makes the scan partial but does not stop the walk.
    EXPECT_EQ(query(database, "SELECT status, stop_reason, errors, recorded_entries FROM preflight_scans"),
              (Rows{{"partial", "scan completed with metadata errors", "1", "2"}}));
    EXPECT_EQ(query(database, "SELECT category, path, detail FROM preflight_samples"),
              (Rows{{"directory_error", (home / "root/locked").string(), std::strerror(EACCES)}}));
}

// A folder that may be read but not searched lists its names, and the
// lstat of each is refused: one error for each entry, not one for the folder.
TEST(PreflightScan, AFolderReadableButNotSearchableAsUnprivilegedUser) {
    TempDir dir;
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir.path / "home";
    writeFile(home / "root/listed/a.wav", 1);
    writeFile(home / "root/listed/b.wav", 2);
    writeFile(home / "root/open.wav", 1);
    for (const fs::path& p : {home, home / "root", home / "root/listed", home / "root/listed/a.wav",
                              home / "root/listed/b.wav", home / "root/open.wav"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // Mode 0444 gives read without search. Listing the names works, but reaching the entry behind
    // a name needs the execute bit on the folder.
    ASSERT_EQ(::chmod((home / "root/listed").c_str(), 0444), 0);
    const fs::path database = home / "db.sqlite";

    const int status = inChild([&] {
        if (!dropToNobody()) return 90;
        const PreflightSummary summary = scan(database, {(home / "root").string()});
        // The four entries are listed, its two files and open.wav. They are counted as seen before
        // lstat is tried, so the two refused ones are included.
        return summary.errors == 2 && summary.entriesSeen == 4 && !summary.complete ? 0 : 91;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(query(database, "SELECT status, stop_reason, errors, recorded_entries FROM preflight_scans"),
              (Rows{{"partial", "scan completed with metadata errors", "2", "1"}}));
    // The notes name the files and not their folder, with a category of their own: stat_error
    // here, directory_error when a folder cannot be opened.
    EXPECT_EQ(query(database, "SELECT category, path, detail FROM preflight_samples ORDER BY path"),
              (Rows{{"stat_error", (home / "root/listed/a.wav").string(), std::strerror(EACCES)},
                    {"stat_error", (home / "root/listed/b.wav").string(), std::strerror(EACCES)}}));
}

TEST(PreflightScan, AnotherFileSystemBelowARootIsPruned) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    writeFile(root / "here.wav", 1);
    fs::create_directories(root / "mnt");
    const fs::path database = dir.path / "db.sqlite";
    // The new mount namespace belongs to the child, so the mount goes away with it and the parent
    // never sees it. Exit code 77 means that this environment does not allow the setup, and the
    // test is then skipped instead of failed.
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // Mounts may be shared between namespaces. Making the whole tree private first keeps the
        // tmpfs below from spreading to the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        // Written after the mount, so it lives on the tmpfs. Made earlier, it would be hidden
        // under the mount and on the same file system as the root.
        writeFile(root / "mnt/there.wav", 1);
        const PreflightSummary pruned = scan(database, {root.string()});
        PreflightOptions options;
        options.stayOnFilesystem = false;
        const PreflightSummary crossing = scan(database, {root.string()}, options);
        // Pruning a mount point is a choice and not an error, so the first scan is still complete.
        // With the option off, there.wav is recorded beside here.wav.
        return pruned.crossDeviceEntriesPruned == 1 && pruned.recordedEntries == 1 && pruned.complete &&
                       crossing.crossDeviceEntriesPruned == 0 && crossing.recordedEntries == 2
                   ? 0
                   : 1;
    });
    if (status == 77) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(status, 0);
    // The database lies on the ordinary file system, so the parent can read it after the child and
    // its mount are gone. The first scan there has id 1 and the crossing one id 2.
    EXPECT_EQ(query(database, "SELECT category, path, detail FROM preflight_samples WHERE scan_id=1"),
              (Rows{{"cross_device_pruned", (root / "mnt").string(), "entry is on a different filesystem"}}));
    EXPECT_EQ(query(database, "SELECT stay_on_filesystem FROM preflight_scans ORDER BY id"), (Rows{{"1"}, {"0"}}));
}

TEST(PreflightScan, StoresTheObservedVolumeIdentityOfEachRoot) {
    FakeEnv fake;
    // Fills the 16 bytes with a0 to af, so that each is different and a swapped or dropped byte
    // would show in the text. Returning 0 reports success.
    fake.onVolumeIdentity = [](tarq::platform::Env&, const std::string&, tarq::platform::VolumeId& out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
        return 0;
    };
    // fake is declared first and so outlives this object, which keeps the replaced environment
    // valid for as long as it is installed.
    tarq::platform::ScopedEnv installed(fake);
    TempDir dir;
    fs::create_directories(dir.path / "root");
    scan(dir.path / "db.sqlite", {(dir.path / "root").string()});
    // The bytes are written in order as upper-case hex in groups of 4, 2, 2, 2 and 6 bytes, which
    // makes 32 digits and 4 hyphens.
    EXPECT_EQ(scalar(dir.path / "db.sqlite", "SELECT volume_uuid FROM preflight_roots"),
              "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

TEST(PreflightScan, SampleNotesAreCappedWhileCountersMove) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    fs::create_directories(root);
    // One link more than the default cap of 50 notes, so counter and stored notes have to come
    // apart by exactly one.
    for (int i = 0; i < 51; ++i) fs::create_symlink("/nowhere", root / ("l" + std::to_string(i)));
    const fs::path database = dir.path / "db.sqlite";
    PreflightSummary summary = scan(database, {root.string()});
    EXPECT_EQ(summary.symlinksSkipped, 51u);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM preflight_samples"), "50");
    PreflightOptions options;
    // Zero means no notes at all and not no limit.
    options.maximumSampleNotes = 0;
    summary = scan(database, {root.string()}, options);
    EXPECT_EQ(
        scalar(database, "SELECT count(*) FROM preflight_samples WHERE scan_id=" + std::to_string(summary.scanId)),
        "0");
}

TEST(PreflightScan, AWriteFailureDuringTheWalkMarksTheScanFailed) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    fs::create_directories(root);
    // More than one batch of 2000 rows, so that the failure comes while the second batch is open
    // and the first has already been committed.
    for (int i = 0; i < 2600; ++i) writeFile(root / ("f" + std::to_string(i)), 0);
    const fs::path database = dir.path / "db.sqlite";
    fs::create_directories(dir.path / "empty");
    scan(database, {(dir.path / "empty").string()}); // creates the tables
    // Rows are counted for the scan being written, and the insert is refused once 2500 exist, so
    // the 2501st fails. The empty scan before it had to make the table the trigger hangs on.
    executeSql(database, "CREATE TRIGGER stop_at_2500 BEFORE INSERT ON preflight_entries"
                         " WHEN (SELECT count(*) FROM preflight_entries WHERE scan_id=NEW.scan_id) >= 2500"
                         " BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
    EXPECT_EQ(errorOf([&] { scan(database, {root.string()}); }), "disk refused the row");
    // The first batch of 2000 was committed; the one in progress was not.
    EXPECT_EQ(query(database, "SELECT status, stop_reason, recorded_entries, metadata_fingerprint,"
                              " (SELECT count(*) FROM preflight_entries WHERE scan_id=2),"
                              " (SELECT count(*) FROM preflight_samples WHERE scan_id=2)"
                              " FROM preflight_scans WHERE id=2"),
              (Rows{{"failed", "preflight database write failed", "2500", "", "2000", "0"}}));
}

TEST(PreflightScan, AFailureAfterTheWalkLeavesTheScanRunning) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    // Two files of equal name and size in different folders make one basename-and-size match,
    // which is needed for the trigger on the match table to fire.
    writeFile(root / "a/x.wav", 5);
    writeFile(root / "b/x.wav", 5);
    fs::create_symlink("/nowhere", root / "link");
    const fs::path database = dir.path / "db.sqlite";
    scan(database, {root.string()});
    executeSql(database, "CREATE TRIGGER no_matches BEFORE INSERT ON preflight_matches"
                         " BEGIN SELECT RAISE(ABORT, 'matches refused'); END");
    EXPECT_EQ(errorOf([&] { scan(database, {root.string()}); }), "matches refused");
    // The walk had ended and its 2 entries were committed, but the step that stores matches
    // failed. The row therefore still says running, with finished 0. The link would have given one
    // note, and its absence shows that notes do not outlive the failure either.
    EXPECT_EQ(query(database, "SELECT status, finished, metadata_fingerprint,"
                              " (SELECT count(*) FROM preflight_entries WHERE scan_id=2),"
                              " (SELECT count(*) FROM preflight_samples WHERE scan_id=2)"
                              " FROM preflight_scans WHERE id=2"),
              (Rows{{"running", "0", "", "2", "0"}}));
}

// A folder swapped at the moment between the listing that named it and its
// open: the walk never enters what took its place, and says so where the
// folder is no longer the one it listed.
TEST(PreflightScan, AFolderSwappedBetweenItsListingAndItsOpenIsNeverEntered) {
    enum class Swap {
        ParentForLink,   // root/a, already listed, becomes a link to an outside folder
        FolderForLink,   // root/a/b2 itself becomes a link
        FolderForFolder, // root/a/b2 is replaced by an outside folder moved in
    };
    struct Case {
        Swap swap;
        std::set<std::string> recorded; // below root/a
        std::string note;               // directory_error note of root/a/b2, if any
    };
    // When the parent is swapped, the walk goes on in the folder it already holds, so its three
    // files are recorded and nothing is reported. When b2 itself is swapped, just b2 is lost: a
    // link gives ENOTDIR, and another real folder opens but is not the one that was listed.
    const Case cases[] = {
        {Swap::ParentForLink, {"b1/in1.wav", "b2/in2.wav", "zz/z.wav"}, ""},
        {Swap::FolderForLink, {"b1/in1.wav", "zz/z.wav"}, std::strerror(ENOTDIR)},
        {Swap::FolderForFolder, {"b1/in1.wav", "zz/z.wav"}, "directory changed during the scan"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path root = dir / "root";
        const fs::path outside = dir / "outside";
        // The outside folders carry the same names as those under a, so a walk that followed the
        // swapped path would find them and record an out.wav.
        for (const char* name : {"b1", "b2", "zz"}) writeFile(outside / name / "out.wav", 10);
        writeFile(root / "a/b1/in1.wav", 10);
        writeFile(root / "a/b2/in2.wav", 10);
        writeFile(root / "a/zz/z.wav", 10);
        bool swapped = false;
        FakeEnv fake;
        // Runs in place of the real open, which puts the swap exactly between the listing that
        // named the folder and its opening. No timing or second thread is needed.
        fake.onOpenFolder = [&](tarq::platform::Env& system, int directory, const char* name, int access) {
            const std::string folder = fs::path(name).filename().string();
            const bool childOfA = folder == "b1" || folder == "b2" || folder == "zz";
            // A parent swap is triggered by the first child of a to be opened, whichever the
            // listing gives first. The other two wait for b2. The flag keeps the renames from
            // being tried again on later opens.
            if (!swapped && ((c.swap == Swap::ParentForLink && childOfA) || folder == "b2")) {
                swapped = true;
                switch (c.swap) {
                case Swap::ParentForLink:
                    // Renaming does not disturb a folder that is already open, so opening a child
                    // relative to the held folder still reaches the real one, while the path
                    // root/a now leads outside.
                    fs::rename(root / "a", dir / "a-moved");
                    fs::create_directory_symlink(outside, root / "a");
                    break;
                case Swap::FolderForLink:
                    fs::rename(root / "a/b2", dir / "b2-moved");
                    fs::create_directory_symlink(outside / "b2", root / "a/b2");
                    break;
                case Swap::FolderForFolder:
                    fs::rename(root / "a/b2", dir / "b2-moved");
                    // The replacement is an ordinary folder and opens without error, so just a
                    // comparison of its identity with the listed one can reveal the swap.
                    fs::rename(outside / "b2", root / "a/b2");
                    break;
                }
            }
            // The real open comes after the swap and gets the arguments unchanged, so what is
            // tested is the walk's own handling of the result.
            return system.openFolder(directory, name, access);
        };
        const fs::path database = dir / "db.sqlite";
        PreflightSummary summary;
        {
            // Installed for the scan alone, so the queries below run on the ordinary environment.
            tarq::platform::ScopedEnv installed(fake);
            summary = scan(database, {root.string()});
        }
        // Without this, a hook that never fired would leave the tree as it was and say nothing
        // about swaps.
        ASSERT_TRUE(swapped) << static_cast<int>(c.swap);
        std::set<std::string> recorded;
        for (const auto& row : query(database, "SELECT relative_path FROM preflight_entry_roots")) {
            // Relative paths start with a/, so cutting after the first slash turns a/b1/in1.wav
            // into b1/in1.wav, the form used in the table of cases.
            recorded.insert(row[0].substr(row[0].find('/') + 1));
        }
        EXPECT_EQ(recorded, c.recorded) << static_cast<int>(c.swap);
        const Rows notes = query(database, "SELECT category, path, detail FROM preflight_samples");
        if (c.note.empty()) {
            EXPECT_TRUE(summary.complete) << static_cast<int>(c.swap);
            EXPECT_EQ(notes, Rows{});
        } else {
            EXPECT_FALSE(summary.complete) << static_cast<int>(c.swap);
            EXPECT_EQ(summary.errors, 1u);
            EXPECT_EQ(notes, (Rows{{"directory_error", (root / "a/b2").string(), c.note}}));
        }
    }
}

} // namespace tarq::test
