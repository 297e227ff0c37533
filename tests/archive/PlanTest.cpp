// Library planning: the naming rules, the choice of the copy to keep, the
// destination checks and the stored plan of a real scan.

#include "CopyTestSupport.h"
#include "PlanRules.h"

namespace tarq::test {

namespace archive = tarq::archive;
using tarq::AudioProvenance;

// Bytes below 0x20, slash, colon and backslash each become one underscore, while 0x7f and bytes
// above it pass through. Spaces and dots are then trimmed from both ends, and a name with nothing
// left becomes "Untitled", so a caller gets a non-empty component even for empty text.
TEST(PlanRules, ComponentsAreSanitisedByteByByte) {
    struct Case {
        std::string text;
        // Counted in bytes, not characters, so a cut may split a UTF-8 sequence: two two-byte
        // letters with a limit of 3 keep one whole letter and the first byte of the next.
        std::size_t limit;
        std::string expected;
    };
    // The strings holding control and high bytes are built with an explicit length, which must
    // match the literal. "tab", the tab, "here" and four single bytes make 12, and the expected
    // text is also 12 because replacement is one byte for one byte.
    const std::vector<Case> cases = {
        {"Beat 12", 100, "Beat 12"},
        {"a/b:c\\d", 100, "a_b_c_d"},
        {std::string("tab\there\x01\x7f\xc3\xa9", 12), 100, std::string("tab_here_\x7f\xc3\xa9", 12)},
        {"  ..Name. . ", 100, "Name"},
        {" . .. ", 100, "Untitled"},
        {"", 100, "Untitled"},
        {std::string(70, 'p'), 60, std::string(60, 'p')},
        // The cut is by bytes and not trimmed again.
        {"abc def", 4, "abc "},
        {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive::sanitizeComponent(c.text, c.limit), c.expected) << c.text;
}

// Stem and extension are sanitised apart and then joined, so the dot between them is lost but a
// dot inside the stem stays: "take.final.wav" gives "take.final" plus "wav". The stem is capped at
// 88 bytes and the extension at 20, which limits the name to 108 bytes.
TEST(PlanRules, SafeFileNamesJoinStemAndExtensionWithoutTheDot) {
    // A name such as ".wav" is all stem with no extension, and trimming its dot leaves "wav". An
    // extension that comes out as "Untitled" is dropped, which is why "kick." gives "kick" and
    // also why a real ".Untitled" extension disappears.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/v/kick.wav", "kickwav"},
        {"/v/BassLoop.aif", "BassLoopaif"},
        {"/v/notes", "notes"},
        {"/v/.hidden.wav", "hiddenwav"},
        {"/v/.wav", "wav"},
        {"/v/take.final.wav", "take.finalwav"},
        {"/v/x.Untitled", "x"},
        {"/v/kick.", "kick"},
        {"/v/a:b.w/a", "a"},
        {"/v/name." + std::string(30, 'e'), "name" + std::string(20, 'e')},
        {"/v/" + std::string(100, 's') + ".wav", std::string(88, 's') + "wav"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(archive::safeFileName(path), expected) << path;
    EXPECT_EQ(std::string(archive::libraryLane(AudioProvenance::Original)), "Originals");
    EXPECT_EQ(std::string(archive::libraryLane(AudioProvenance::Review)), "Review");
    EXPECT_EQ(std::string(archive::libraryLane(AudioProvenance::Imported)), "Legacy Libraries");
    // A value outside the enumeration falls into the Review lane here. Code that reads provenance
    // from the database is stricter and refuses such a value, as the last test of the report suite
    // shows.
    EXPECT_EQ(std::string(archive::libraryLane(static_cast<AudioProvenance>(7))), "Review");
}

// The path is built as Media, lane, label, project, then the digest and the safe file name joined
// by two underscores. An empty label becomes "Unprioritized", and an empty project is replaced by
// the name of the source file's parent folder.
TEST(PlanRules, LayoutFallsBackToParentFolderAndLooseAudio) {
    archive::PlanSource source;
    source.digest = std::string(64, 'd');
    source.path = "/Volumes/Arch/Beat12/Kick01.wav";
    EXPECT_EQ(archive::relativeDestination(source, AudioProvenance::Original),
              "Media/Originals/Unprioritized/Beat12/" + source.digest + "__Kick01wav");
    // The parent is now the file system root, which has no name to offer, so the project folder
    // becomes "Loose Audio".
    source.path = "/Kick01.wav";
    EXPECT_EQ(archive::relativeDestination(source, AudioProvenance::Review),
              "Media/Review/Unprioritized/Loose Audio/" + source.digest + "__Kick01wav");
    // The slash inside the label turns into an underscore and so cannot add a folder level. The
    // result is cut at 60 bytes: "Owner_" takes 6, which leaves 54 of the 70 letters.
    source.priorityLabel = "Owner/" + std::string(70, 'o');
    // This project name is not empty, so the fallback to the parent folder is not taken, although
    // sanitising leaves nothing of it. The component is therefore "Untitled" and not "Loose
    // Audio".
    source.projectName = " . . ";
    EXPECT_EQ(archive::relativeDestination(source, AudioProvenance::Imported),
              "Media/Legacy Libraries/Owner_" + std::string(54, 'o') + "/Untitled/" + source.digest + "__Kick01wav");
}

// The rules are tried in order and the first one that tells the two sources apart decides. Most
// rows give the candidate an advantage on the named rule and a handicap on later ones, so a
// changed order of rules shows up as a failure.
TEST(PlanRules, TheCopyKeptFollowsLaneLabelProjectMarkerLengthAndBytes) {
    // The digest stays unset because the comparison is between copies of the same content, where
    // it could not tell them apart.
    const auto make = [](AudioProvenance provenance, std::string label, std::string project, std::string path) {
        archive::PlanSource source;
        source.provenance = provenance;
        source.priorityLabel = std::move(label);
        source.projectName = std::move(project);
        source.path = std::move(path);
        return source;
    };
    const auto O = AudioProvenance::Original;
    const auto I = AudioProvenance::Imported;
    struct Case {
        const char* rule;
        archive::PlanSource candidate, current;
        // The lane chosen for the content as a whole. A copy whose own provenance equals it wins
        // over one that differs, whatever the labels, projects and path lengths are.
        AudioProvenance lane;
        bool better;
    };
    // Paths of equal length are settled by unsigned byte values. "B" is 0x42 and sorts before "b"
    // at 0x62, and "b" sorts before 0xc3; with signed characters 0xc3 would be negative and come
    // first, so the chosen copy would depend on the platform.
    const std::vector<Case> cases = {
        {"lane beats label", make(I, "", "", "/z/long/path.wav"), make(O, "L", "P", "/a.wav"), I, true},
        {"label beats none", make(O, "L", "", "/zz.wav"), make(O, "", "P", "/a.wav"), O, true},
        {"project beats none", make(O, "", "P", "/zzzz.wav"), make(O, "", "", "/a.wav"), O, true},
        {"outside the marker, even when longer", make(O, "", "", "/v/keep/long/name.wav"),
         make(O, "", "", "/v/ARCHIVE__ORVINHALDEN__2026-08-19/a.wav"), O, true},
        {"the marker is an exact substring", make(O, "", "", "/v/archiveXXorvinhalden__2026-08-19/a.wav"),
         make(O, "", "", "/v/b.wav"), O, false},
        {"shorter path", make(O, "", "", "/a/bb.wav"), make(O, "", "", "/a/bbb.wav"), O, true},
        {"upper case sorts first", make(O, "", "", "/a/B.wav"), make(O, "", "", "/a/b.wav"), O, true},
        {"bytes compare unsigned", make(O, "", "", "/a/b.wav"), make(O, "", "", "/a/\xc3.wav"), O, true},
        {"equal paths keep the current", make(O, "", "", "/a/b.wav"), make(O, "", "", "/a/b.wav"), O, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive::betterPlanSource(c.candidate, c.current, c.lane), c.better) << c.rule;
        // For two different paths exactly one direction may win, otherwise the kept copy would
        // depend on the order in which files are read. Equal paths are left out because neither
        // side is better than the other, so swapping them does not reverse the answer.
        if (c.candidate.path != c.current.path) {
            EXPECT_EQ(archive::betterPlanSource(c.current, c.candidate, c.lane), !c.better) << c.rule << " (swapped)";
        }
    }
}

// The relative path is checked component by component before it is joined to the root, and the
// joined path is then compared with the source roots. Both steps matter, since a relative path
// without any odd component can still lead into a source.
TEST(PlanRules, RelativeTargetsStayInsideTheLibraryAndOutsideSources) {
    const std::vector<std::string> sources = {"/vol/archive"};
    EXPECT_EQ(archive::validatedRelativeTarget("/lib", "Media/a/b.wav", sources), fs::path("/lib/Media/a/b.wav"));
    EXPECT_EQ(archive::validatedRelativeTarget("/lib/", "Media/x", sources), fs::path("/lib/Media/x"));
    struct Case {
        std::string root, relative, message;
    };
    // An empty component is as unsafe as "." or "..", so a doubled slash and a trailing slash are
    // both refused. In the last row "archive/x.wav" is well formed, but under "/vol" it becomes
    // "/vol/archive/x.wav", which lies inside the source root.
    const std::vector<Case> cases = {
        {"/lib", "", "copy plan contains a non-relative destination path"},
        {"/lib", "/etc/passwd", "copy plan contains a non-relative destination path"},
        {"/lib", "Media/../../etc", "copy plan contains an unsafe destination path component"},
        {"/lib", "Media//x", "copy plan contains an unsafe destination path component"},
        {"/lib", "Media/./x", "copy plan contains an unsafe destination path component"},
        {"/lib", "Media/x/", "copy plan contains an unsafe destination path component"},
        {"/lib", "..", "copy plan contains an unsafe destination path component"},
        {"/vol", "archive/x.wav", "copy plan destination enters an immutable source root"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { archive::validatedRelativeTarget(c.root, c.relative, sources); }), c.message)
            << c.relative;
    }
}

TEST(PlanRules, DestinationRootHasOneAbsoluteFormAndIsDisjointFromSources) {
    TempDir temp;
    fs::create_directories(temp / "a/b");
    fs::create_directory_symlink(temp / "a", temp / "link");
    // The working folder belongs to the whole process, so it has to be set back before the test
    // ends. Relative spellings below are resolved against it.
    fs::current_path(temp.path);
    const std::string expected = (temp / "lib").string();
    // The root need not exist yet: "lib" is not created here, and all four spellings still give
    // the same absolute path without a trailing slash. Stored plans are looked up by this text, so
    // two spellings of one folder must not differ.
    for (const std::string& spelling :
         {std::string("lib"), std::string("lib/"), std::string("./a/../lib"), (temp / "a/b/../../lib/").string()}) {
        EXPECT_EQ(archive::normalizedDestinationRoot(spelling), expected) << spelling;
    }
    // Links in leading components are resolved; a link as the root is not.
    EXPECT_EQ(archive::normalizedDestinationRoot((temp / "link/b/new").string()), (temp / "a/b/new").string());
    EXPECT_EQ(errorOf([&] { archive::normalizedDestinationRoot((temp / "link").string()); }),
              "TARQ destination root cannot be a symlink");
    // With a trailing slash the system would follow the link and see an ordinary folder, so the
    // slash must be removed before the link check.
    EXPECT_EQ(errorOf([&] { archive::normalizedDestinationRoot((temp / "link/").string()); }),
              "TARQ destination root cannot be a symlink");
    // Empty text is an error and is not taken as the working folder. The message ends after the
    // colon because there is no path to show.
    EXPECT_EQ(errorOf([&] { archive::normalizedDestinationRoot(""); }), "cannot resolve TARQ destination root: ");

    const std::vector<std::string> sources = {(temp / "a").string()};
    const std::string disjoint = "TARQ library destination and immutable source roots must be disjoint";
    // Overlap is refused in both directions: the destination may not lie inside a source, be the
    // source, or contain it.
    EXPECT_EQ(errorOf([&] { archive::requireDisjointDestination(temp / "a/b/lib", sources); }), disjoint);
    EXPECT_EQ(errorOf([&] { archive::requireDisjointDestination(temp / "a", sources); }), disjoint);
    EXPECT_EQ(errorOf([&] { archive::requireDisjointDestination(temp.path, sources); }), disjoint);
    // "ab" begins with the same letters as the source "a" but is a sibling folder, so the
    // comparison must go by whole components and not by string prefix.
    EXPECT_EQ(errorOf([&] { archive::requireDisjointDestination(temp / "ab", sources); }), "");
    EXPECT_EQ(errorOf([&] { archive::requireDisjointDestination(temp / "lib", sources); }), "");
    fs::current_path("/");
}

// The fields are joined by line feeds with none after the last one. Device and inode are written
// as unsigned numbers, so -1 becomes 18446744073709551615 and the smallest signed value becomes
// 9223372036854775808, while the two times keep their sign. Changing the order or format of a
// field changes every fingerprint.
TEST(PlanRules, FingerprintIsTheDigestOfTheTenLines) {
    TempDir temp;
    const std::string text = std::string(64, 'f') + "\n/lib\n" + std::string(64, 'd') +
                             "\n3000\n/v/a.wav\nMedia/x\n18446744073709551615\n9223372036854775808\n-5\n17";
    EXPECT_EQ(archive::planFingerprint(std::string(64, 'f'), "/lib", std::string(64, 'd'), 3000, "/v/a.wav", "Media/x",
                                       -1, std::numeric_limits<std::int64_t>::min(), -5, 17),
              sha256sumText(text, temp / "fields"));
}

namespace {

// Callers use column positions: 0 to 9 are the plan fields, 10 is the scan fingerprint and 11 the
// plan fingerprint. Sorting by destination puts Legacy Libraries first, then Originals, then
// Review, so a row's index is predictable.
Rows planRows(const ArchiveFixture& f) {
    return query(f.database,
                 "SELECT destination_root, digest, logical_bytes, source_path, destination_relative,"
                 " content_provenance, priority_label, project_name, extension, copy_count, scan_fingerprint,"
                 " plan_fingerprint FROM archive_copy_plan ORDER BY destination_relative");
}

} // namespace

TEST(Plan, OneRowPerContentWithTheChosenCopyAndItsLayout) {
    ArchiveFixture f;
    f.prepare();
    const tarq::ArchivePlanSummary summary = tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    EXPECT_EQ(summary.scanId, f.scanId);
    EXPECT_EQ(summary.uniqueFiles, 4u);
    // Each content counts once however many copies it has, which gives 7500 bytes. The lane totals
    // below split the same sum into 3300 original, 1200 review and 3000 imported bytes.
    EXPECT_EQ(summary.plannedBytes, 3000u + 2500 + 1200 + 800);
    EXPECT_EQ(summary.originalFiles, 2u);
    EXPECT_EQ(summary.originalBytes, 2500u + 800);
    EXPECT_EQ(summary.reviewFiles, 1u);
    EXPECT_EQ(summary.reviewBytes, 1200u);
    EXPECT_EQ(summary.importedFiles, 1u);
    EXPECT_EQ(summary.importedBytes, 3000u);
    // Only the first content has more than one copy. Three copies of 3000 bytes leave two to skip,
    // which saves 6000 bytes.
    EXPECT_EQ(summary.duplicateFilesSkipped, 2u);
    EXPECT_EQ(summary.redundantBytesSkipped, 6000u);

    // The first content also has a labelled Original copy, yet its row takes the Imported lane and
    // the copy under Splice. The lane is settled for the content first and the source is then
    // picked to match it, so this choice can differ from the copy the duplicate report keeps.
    const std::string root = f.root();
    const std::string a = f.digestOf(f.contentA), b = f.digestOf(f.contentB), c = f.digestOf(f.contentC),
                      d = f.digestOf(f.contentD);
    const std::string fingerprint = scalar(f.database, "SELECT metadata_fingerprint FROM preflight_scans");
    const Rows rows = planRows(f);
    ASSERT_EQ(rows.size(), 4u);
    const std::string lib = f.library.string();
    // destination_root, digest, bytes, source, relative, lane, label, project, extension, copies
    const Rows expected = {
        {lib, a, "3000", root + "/Splice/pack/kick.wav", "Media/Legacy Libraries/Unprioritized/pack/" + a + "__kickwav",
         "2", "", "", ".wav", "3"},
        {lib, d, "800", root + "/Dravik Beat/Audio Files/snare.wav",
         "Media/Originals/Dravik/Dravik Beat/" + d + "__snarewav", "0", "Dravik", "Dravik Beat", ".wav", "1"},
        {lib, b, "2500", root + "/Takes/Bounces/take.final.wav",
         "Media/Originals/Unprioritized/Bounces/" + b + "__take.finalwav", "0", "", "", ".wav", "1"},
        {lib, c, "1200", root + "/Misc/thing.wav", "Media/Review/Unprioritized/Misc/" + c + "__thingwav", "1", "", "",
         ".wav", "1"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].begin() + 10), expected[i]) << i;
        EXPECT_EQ(rows[i][10], fingerprint);
        EXPECT_EQ(rows[i][11].size(), 64u);
    }

    // The fingerprint binds the row to the entry and the hash, as sha256sum
    // of the ten lines computes it.
    const Rows identity = query(f.database, "SELECT e.device, e.inode, e.modified_ns, h.changed_ns"
                                            " FROM preflight_entries e JOIN archive_hashes h USING (scan_id, path)"
                                            " WHERE e.path='" +
                                                root + "/Misc/thing.wav'");
    ASSERT_EQ(identity.size(), 1u);
    // The Review row is the last of the four, hence index 3. SQLite hands back device and inode as
    // signed numbers, so they are converted to unsigned to match the form used in the fingerprint.
    const std::string text = fingerprint + "\n" + lib + "\n" + c + "\n1200\n" + root + "/Misc/thing.wav\n" +
                             rows[3][4] + "\n" +
                             std::to_string(static_cast<std::uint64_t>(std::stoll(identity[0][0]))) + "\n" +
                             std::to_string(static_cast<std::uint64_t>(std::stoll(identity[0][1]))) + "\n" +
                             identity[0][2] + "\n" + identity[0][3];
    EXPECT_EQ(rows[3][11], sha256sumText(text, f.temp / "fields"));

    // Planning again, through another spelling of the root, gives the same
    // rows for the same key.
    fs::current_path(f.temp.path);
    tarq::planArchiveLibrary(f.db(), f.scanId, "./db/../Library/");
    fs::current_path("/");
    // The comparison includes both fingerprints, so it also shows that the root enters the digest
    // in its normalised form and not as it was typed.
    EXPECT_EQ(planRows(f), rows);
    EXPECT_FALSE(fs::exists(f.library)) << "planning creates nothing";
}

TEST(Plan, RefusalsLeaveThePreviousPlanInPlace) {
    ArchiveFixture f;
    f.prepare();
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    const Rows before = planRows(f);
    const std::string root = f.root();

    const std::string disjoint = "TARQ library destination and immutable source roots must be disjoint";
    // The destination is tried inside the source first, and then as the temporary folder that
    // contains both the source and the database.
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId, (f.archive / "Library").string()); }), disjoint);
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId, f.temp.str()); }), disjoint);
    fs::create_directory_symlink(f.temp / "elsewhere", f.temp / "linked");
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId, (f.temp / "linked").string()); }),
              "TARQ destination root cannot be a symlink");
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId + 1, f.library.string()); }),
              "unknown TARQ preflight scan");

    // One audio file without its digest.
    executeSql(f.database, "DELETE FROM archive_hashes WHERE path='" + root + "/Misc/thing.wav'");
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string()); }),
              "archive copy planning requires complete current hashes for all audio; 1 files remain");
    // Checked once after all the refusals above, so none of them may have removed or rewritten a
    // row, including the one that fails only when the hashes are counted.
    EXPECT_EQ(planRows(f), before);

    // A file touched after it was hashed.
    ArchiveFixture g;
    g.prepare();
    // The digest row is still there, so the count of missing hashes is zero. The refusal comes
    // from comparing the file's present state with the recorded one, and it names the file.
    ageFile(g.archive / "Takes/Bounces/take.final.wav", 5);
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(g.db(), g.scanId, g.library.string()); }),
              "archive hash inventory is stale; rerun hashing before planning: " + g.root() +
                  "/Takes/Bounces/take.final.wav");

    // A scan root deleted and made again is another folder.
    ArchiveFixture h;
    h.prepare();
    // The old folder is moved aside and not deleted, so it still holds its inode and the new
    // folder must get another. The path is the same again, which shows that a root is recognised
    // by identity and not by name.
    fs::rename(h.archive, h.temp / "moved");
    fs::create_directories(h.archive);
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(h.db(), h.scanId, h.library.string()); }),
              "immutable source root is unavailable or no longer matches the preflight scan");
}

// The first two files have the same size but different bytes, so size alone must not make them
// duplicates.
TEST(Plan, AScanWithoutDuplicatesPlansEveryFileOnce) {
    TempDir temp;
    const fs::path archive = temp / "Vault";
    writeFile(archive / "Bounces/one.wav", patternBytes(100, 1));
    writeFile(archive / "Bounces/two.wav", patternBytes(100, 2));
    writeFile(archive / "Bounces/three.aif", patternBytes(101, 3));
    const fs::path database = temp / "db.sqlite";
    const std::int64_t scanId = preparedScan(database, {archive.string()});
    const tarq::ArchivePlanSummary summary =
        tarq::planArchiveLibrary(database.string(), scanId, (temp / "lib").string());
    EXPECT_EQ(summary.uniqueFiles, 3u);
    EXPECT_EQ(summary.duplicateFilesSkipped, 0u);
    EXPECT_EQ(summary.redundantBytesSkipped, 0u);
    EXPECT_EQ(scalar(database, "SELECT group_concat(copy_count) FROM archive_copy_plan"), "1,1,1");
    EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM archive_copy_plan WHERE destination_relative LIKE '%__threeaif'"),
              "1");
}

} // namespace tarq::test
