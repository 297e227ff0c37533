// The archive-import fingerprint against an independent Python recomputation
// from the tables and the files, and what changes it.

#include "StoreTestSupport.h"
// The one source file of the archive tests that replaces operator new.
#include "support/FailingAllocations.h"

namespace tarq::test {

namespace {

// Rebuilds the fingerprint without using the C++ code. Records collect in a buffer that is folded
// into the chain once it holds 1048576 bytes: each fold hashes the label, the previous hex digest
// and the buffer. The size is tested only after a whole record, so a fold may be somewhat larger.
// Order, separators and the cut after 32 plists, sorted by bytes, all belong to the format, so a
// change to it has to be made here as well. Audio enters through table rows, sessions and plists
// through lstat.
constexpr const char* pythonChain = R"PY(
import hashlib, os, sqlite3, sys
database, scan = sys.argv[1], int(sys.argv[2])
connection = sqlite3.connect('file:' + database + '?mode=ro', uri=True)
def sha(data): return hashlib.sha256(data).hexdigest()
chain = sha(b'tarq-archive-import-chain-1')
buffer = bytearray()
def flush():
    global chain, buffer
    if buffer:
        chain = sha(b'tarq-archive-import-chain-1\n' + chain.encode() + b'\n' + bytes(buffer))
        buffer = bytearray()
def check():
    if len(buffer) >= 1048576: flush()
def identity(path):
    global buffer
    status = os.lstat(path)
    buffer += os.fsencode(path) + b'\0'
    buffer += ('%d:%d:%d:%d:%d\n' % (status.st_mode, status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino)).encode()
    check()
fingerprint = connection.execute('SELECT metadata_fingerprint FROM preflight_scans WHERE id=?', (scan,)).fetchone()[0]
buffer += b'tarq-archive-import-1\n' + fingerprint.encode() + b'\n'
for row in connection.execute(
        "SELECT a.project_path, p.project_name, p.priority_label, a.audio_path, h.digest,"
        " CAST(e.logical_bytes AS TEXT), CAST(e.modified_ns AS TEXT), CAST(e.provenance AS TEXT),"
        " CAST(e.provenance_confidence AS TEXT), e.provenance_reason"
        " FROM archive_project_audio a JOIN archive_projects p USING (scan_id, project_path)"
        " JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
        " JOIN archive_hashes h ON h.scan_id=a.scan_id AND h.path=a.audio_path"
        " WHERE a.scan_id=? AND e.kind=1 AND e.logical_bytes>0 AND h.status='ok'"
        " ORDER BY a.project_path, a.audio_path", (scan,)):
    for field in row: buffer += field.encode() + b'\0'
    buffer += b'\n'
    check()
for project, session in connection.execute(
        'SELECT project_path, session_path FROM archive_project_sessions WHERE scan_id=?'
        ' ORDER BY project_path, session_path', (scan,)).fetchall():
    buffer += project.encode() + b'\0' + session.encode() + b'\n'
    identity(session)
    if os.path.splitext(session)[1].lower() == '.logicx':
        folder = os.path.join(session, 'Alternatives')
        kept = []
        if os.path.isdir(folder) and not os.path.islink(folder):
            for name in os.listdir(folder):
                if os.path.islink(os.path.join(folder, name)): continue
                plist = os.path.join(folder, name, 'MetaData.plist')
                if os.path.isfile(plist) and not os.path.islink(plist): kept.append(plist)
        for plist in sorted(kept, key=os.fsencode)[:32]: identity(plist)
    check()
flush()
print(chain, end='')
)PY";

std::string pythonFingerprint(const ScannedArchive& archive) {
    // Kept beside the archive root and not below it, so that the script is not part of the tree
    // being fingerprinted.
    const fs::path script = archive.dir.path / "chain.py";
    if (!fs::exists(script)) writeFile(script, pythonChain);
    // Starts afresh on each call and so sees the files as they are at that moment, after whatever
    // the test has just changed.
    return shell("python3 " + quoted(script.string()) + " " + quoted(archive.db()) + " " +
                 std::to_string(archive.scanId));
}

// Enriched and fully hashed: the state an import is keyed on.
void prepare(ScannedArchive& archive) {
    // The order matters: the scan sets scanId and stores the entries, enriching links projects
    // with their audio, and hashing supplies the digests that the fingerprint joins to them.
    archive.scan();
    tarq::enrichArchiveScan(archive.db(), archive.scanId);
    tarq::ArchiveHashOptions options;
    // Most test files have a size of their own. Under the default rule they would stay unhashed
    // and the fingerprint would be refused.
    options.duplicateSizesOnly = false;
    // A failed assertion leaves only this helper, which is why it returns void. The calling test
    // goes on and fails further down.
    ASSERT_TRUE(tarq::hashArchiveAudio(archive.db(), archive.scanId, options).complete);
}

// Holds a project with two sessions and two Logic bundles, one with a capital extension. All audio
// sizes differ, so a default hash run finds nothing to do. It does not scan, so each test decides
// how far the archive gets.
struct FingerprintTree : ScannedArchive {
    FingerprintTree() {
        writeCompressedLiveSet(at("Dravik Beat/Beat.als"));
        writeCompressedLiveSet(at("Dravik Beat/Beat v2.als"));
        writeBytes(at("Dravik Beat/Audio Files/kick.wav"), 500, 1);
        writeBytes(at("Dravik Beat/snare.wav"), 501, 2);
        writeBytes(at("Dravik Beat/idea.mp3"), 502, 3);
        makeLogicBundle(at("Song.logicx"), 3);
        writeBytes(at("Song.logicx/Media/Audio Files/vox.wav"), 503, 4);
        makeLogicBundle(at("Loud.LOGICX"), 2);
        writeBytes(at("Loud.LOGICX/Media/Audio Files/gtr.wav"), 504, 5);
        writeBytes(at("loose/stray.wav"), 505, 6);
    }
};

} // namespace

TEST(ImportFingerprint, MatchesAnIndependentRecomputationAcrossFolds) {
    ScannedArchive archive;
    // Long paths make the audio lines outgrow one 1 MiB fold.
    fs::path deep = archive.root;
    // Each name has 240 characters, below the usual limit of 255, and eight of them give a path of
    // more than 1900.
    for (int i = 0; i < 8; ++i) deep /= std::string(240, static_cast<char>('a' + i));
    const fs::path project = deep / "Project";
    writeCompressedLiveSet(project / "Set.als");
    // Each audio record holds both the project path and the audio path, about 3900 bytes together.
    // Times 300 that is over 1.1 million, more than the 1048576 of one fold, so the chain has to
    // carry a digest from one fold to the next.
    for (int i = 0; i < 300; ++i) writeBytes(project / ("take-" + std::to_string(i) + ".wav"), 16, i);
    makeLogicBundle(archive.at("Song.logicx"), 2);
    writeBytes(archive.at("Song.logicx/Media/Audio Files/vox.wav"), 20, 1);
    // Neither a linked alternatives folder nor a linked plist counts.
    makeLogicBundle(archive.dir.path / "elsewhere.logicx", 2);
    // Made with no alternatives, which leaves the name free for the link created next.
    makeLogicBundle(archive.at("Linked.logicx"), 0);
    fs::create_directory_symlink(archive.dir.path / "elsewhere.logicx" / "Alternatives",
                                 archive.at("Linked.logicx/Alternatives"));
    writeBytes(archive.at("Linked.logicx/Media/a.wav"), 21, 2);
    // Only alternative 000 of this bundle counts. 001 is a real folder whose plist is a link, and
    // 002 is not a folder.
    makeLogicBundle(archive.at("Odd.logicx"), 1);
    fs::create_directories(archive.at("Odd.logicx/Alternatives/001"));
    fs::create_symlink(archive.at("Odd.logicx/Alternatives/000/MetaData.plist"),
                       archive.at("Odd.logicx/Alternatives/001/MetaData.plist"));
    writeFile(archive.at("Odd.logicx/Alternatives/002"), "a file, not an alternative");
    writeBytes(archive.at("Odd.logicx/Media/b.wav"), 22, 3);
    prepare(archive);

    const std::string fingerprint = tarq::archiveImportFingerprint(archive.db(), archive.scanId);
    EXPECT_EQ(fingerprint.size(), 64u);
    // A SHA-256 digest in lowercase hex has 64 characters, and anything else would not match the
    // Python text.
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint, pythonFingerprint(archive));
    // Asking twice gives the same value, so neither the time of the call nor the order of a folder
    // listing takes part.
    EXPECT_EQ(tarq::archiveImportFingerprint(archive.db(), archive.scanId), fingerprint);
}

TEST(ImportFingerprint, SessionsAndPlistsChangeItAsTheyShould) {
    FingerprintTree tree;
    prepare(tree);
    const std::string databaseDigest = sha256sum(tree.database);
    const std::string original = tarq::archiveImportFingerprint(tree.db(), tree.scanId);
    EXPECT_EQ(original, pythonFingerprint(tree));
    EXPECT_EQ(sha256sum(tree.database), databaseDigest) << "the fingerprint never writes";

    // A touched session (new status-change time).
    fs::permissions(tree.at("Dravik Beat/Beat.als"), fs::perms::group_write, fs::perm_options::add);
    // No new scan is needed to notice this. The session is looked up in the file system on each
    // call, and both its mode and its change time are part of the record.
    const std::string touched = tarq::archiveImportFingerprint(tree.db(), tree.scanId);
    EXPECT_NE(touched, original);
    EXPECT_EQ(touched, pythonFingerprint(tree));

    // A new alternative of a Logic Pro bundle, also with a capital extension.
    writeFile(tree.at("Song.logicx/Alternatives/003/MetaData.plist"), "<plist/>\n");
    // The bundle began with 000 to 002, so this plist adds a record and leaves the existing ones
    // as they were.
    const std::string newPlist = tarq::archiveImportFingerprint(tree.db(), tree.scanId);
    EXPECT_NE(newPlist, touched);
    writeFile(tree.at("Loud.LOGICX/Alternatives/002/MetaData.plist"), "<plist/>\n");
    // The extension is compared without regard to case. Otherwise the alternatives of Loud.LOGICX
    // would be ignored and the value would stay the same.
    const std::string capital = tarq::archiveImportFingerprint(tree.db(), tree.scanId);
    EXPECT_NE(capital, newPlist);
    EXPECT_EQ(capital, pythonFingerprint(tree));

    // Audio outside every project does not take part.
    fs::permissions(tree.at("loose/stray.wav"), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(tarq::archiveImportFingerprint(tree.db(), tree.scanId), capital);
}

// An alternative that is, or becomes between the listing and its look-up, a
// link to a folder outside: the plist out there never takes part.
TEST(ImportFingerprint, AnAlternativeLinkedOutsideIsNeverLookedInto) {
    ScannedArchive archive;
    makeLogicBundle(archive.at("Song.logicx"), 3);
    writeBytes(archive.at("Song.logicx/Media/a.wav"), 30, 1);
    const fs::path outside = archive.dir.path / "outside";
    writeFile(outside / "MetaData.plist", "<plist/>\n");
    prepare(archive);
    const fs::path alternatives = archive.at("Song.logicx/Alternatives");
    // The value with all three genuine alternatives, needed again once the link has been removed.
    const std::string all = tarq::archiveImportFingerprint(archive.db(), archive.scanId);

    // A link there from the start.
    fs::rename(alternatives / "001", archive.dir.path / "001-moved");
    fs::create_directory_symlink(outside, alternatives / "001");
    const std::string linked = tarq::archiveImportFingerprint(archive.db(), archive.scanId);
    // Replacing 001 by a link drops its plist, so one record fewer is hashed.
    EXPECT_NE(linked, all);
    EXPECT_EQ(linked, pythonFingerprint(archive));
    // Mode and change time of a plist that counts are part of its record, so following the link
    // would alter the value here.
    fs::permissions(outside / "MetaData.plist", fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(tarq::archiveImportFingerprint(archive.db(), archive.scanId), linked) << "the outside plist took part";

    // The genuine alternative back, swapped for the link at the moment its
    // look-up begins.
    fs::remove(alternatives / "001");
    fs::rename(archive.dir.path / "001-moved", alternatives / "001");
    // Moving the folder away and back leaves the plist's own identity alone, and the alternatives
    // folder itself is not recorded, so the first value returns exactly.
    EXPECT_EQ(tarq::archiveImportFingerprint(archive.db(), archive.scanId), all);
    bool swapped = false;
    FakeEnv fake;
    fake.onOpenFolder = [&](tarq::platform::Env& system, int directory, const char* name, int access) {
        // The folder has already been listed when 001 is opened by name, so the listing still took
        // it for genuine. The flag keeps the swap to one time, as the renaming would fail if
        // repeated.
        if (!swapped && std::string(name) == "001") {
            swapped = true;
            fs::rename(alternatives / "001", archive.dir.path / "001-moved");
            fs::create_directory_symlink(outside, alternatives / "001");
        }
        // The real call now meets the link, and it is this opening that has to refuse it.
        return system.openFolder(directory, name, access);
    };
    std::string raced;
    {
        tarq::platform::ScopedEnv installed(fake);
        raced = tarq::archiveImportFingerprint(archive.db(), archive.scanId);
    }
    // If the hook never fired, both values would come from the genuine folder and agree without
    // having tested anything.
    ASSERT_TRUE(swapped);
    // The second call finds the link from the start. Equal values show that being swapped halfway
    // is treated just like having been a link all along.
    EXPECT_EQ(raced, tarq::archiveImportFingerprint(archive.db(), archive.scanId));
    EXPECT_EQ(raced, pythonFingerprint(archive));
}

TEST(ImportFingerprint, OnlyTheFirstThirtyTwoAlternativesCount) {
    ScannedArchive archive;
    // Exactly as many alternatives as are kept, so a single further one decides whether the cut
    // works.
    makeLogicBundle(archive.at("Big.logicx"), 32);
    writeBytes(archive.at("Big.logicx/Media/a.wav"), 30, 1);
    prepare(archive);
    const std::string base = tarq::archiveImportFingerprint(archive.db(), archive.scanId);
    EXPECT_EQ(base, pythonFingerprint(archive));

    // Sorts after the 32 kept: no change.
    writeFile(archive.at("Big.logicx/Alternatives/zzz/MetaData.plist"), "<plist/>\n");
    // There are now 33 alternatives, and the new one comes last in the sorting and is cut off.
    EXPECT_EQ(tarq::archiveImportFingerprint(archive.db(), archive.scanId), base);
    // Sorts among them and pushes the last one out.
    writeFile(archive.at("Big.logicx/Alternatives/00a/MetaData.plist"), "<plist/>\n");
    const std::string among = tarq::archiveImportFingerprint(archive.db(), archive.scanId);
    // In byte order 00a comes before 010, so it is among the 32 kept and the last of the earlier
    // ones falls out. A cut made in listing order could give another result on each file system.
    EXPECT_NE(among, base);
    EXPECT_EQ(among, pythonFingerprint(archive));
}

TEST(ImportFingerprint, RefusesIncompleteHashesMissingAudioAndUnsafeSessions) {
    {
        FingerprintTree tree;
        tree.scan();
        tarq::enrichArchiveScan(tree.db(), tree.scanId);
        tarq::hashArchiveAudio(tree.db(), tree.scanId, {}); // distinct sizes: nothing hashed
        EXPECT_EQ(errorOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); }),
                  "archive import fingerprint requires complete verified project-audio hashes");
        tarq::ArchiveHashOptions options;
        options.duplicateSizesOnly = false;
        tarq::hashArchiveAudio(tree.db(), tree.scanId, options);
        // Succeeds once everything is hashed, so the refusal that follows can only come from the
        // one row marked stale.
        EXPECT_EQ(tarq::archiveImportFingerprint(tree.db(), tree.scanId).size(), 64u);
        // One stale digest refuses the whole fingerprint.
        tree.sql("UPDATE archive_hashes SET status='stale' WHERE path LIKE '%vox.wav'");
        EXPECT_EQ(errorOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); }),
                  "archive import fingerprint requires complete verified project-audio hashes");
        // Makes the digests complete again, so that the next two refusals are due to the session
        // alone.
        tree.sql("UPDATE archive_hashes SET status='ok'");

        const std::string session = tree.path("Dravik Beat/Beat v2.als");
        fs::rename(session, session + ".moved");
        const std::string gone = errorOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); });
        EXPECT_EQ(gone, "verified DAW session became unavailable: " + session + ": No such file or directory");
        // The link leads to the genuine session, and reading through it would work. It is refused
        // because the session's path itself has to be no link.
        fs::create_symlink(session + ".moved", session);
        EXPECT_EQ(errorOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); }),
                  "verified DAW session identity became unsafe: " + session);
    }
    {
        // Projects with only sessions, and unsupported audio.
        ScannedArchive archive;
        writeCompressedLiveSet(archive.at("Beat/Beat.als"));
        writeBytes(archive.at("Beat/idea.mp3"), 10, 1);
        writeBytes(archive.at("Beat/empty.wav"), 0, 1);
        writeBytes(archive.at("loose/a.wav"), 11, 1);
        // Hashing is complete here, so the refusal is not about missing digests. Beat holds only
        // an unsupported file and an empty one, and loose/a.wav has a digest but no project.
        prepare(archive);
        EXPECT_EQ(errorOf([&] { tarq::archiveImportFingerprint(archive.db(), archive.scanId); }),
                  "archive import fingerprint has no verified project audio");
    }
    {
        // Never enriched: the reader creates no table and fails.
        FingerprintTree tree;
        tree.scan();
        // Only the fact of an error is checked, not its text.
        EXPECT_NE(errorOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); }), "");
        EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'archive%'"), "0");
    }
}

TEST(ImportFingerprint, AnAlternativesFolderThatCannotBeOpenedHasNoEntries) {
    FingerprintTree tree;
    prepare(tree);
    // Changing owner and mode gives the files new change times. Both come before the first
    // fingerprint, so the two values differ only by what each user can open.
    shell("chown -R 65534:65534 " + quoted(tree.dir.path.string()));
    fs::permissions(tree.at("Song.logicx/Alternatives"), fs::perms::none);
    // Root opens the folder in spite of its mode, so this value includes the alternatives.
    const std::string asRoot = tarq::archiveImportFingerprint(tree.db(), tree.scanId);
    const fs::path result = tree.dir.path / "child-result";
    const int status = inChild([&] {
        if (!dropToNobody()) return 90;
        // A child process has its own memory, so the text comes back through a file, which the
        // parent reads once the status is known to be 0.
        writeFile(result, tarq::archiveImportFingerprint(tree.db(), tree.scanId));
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string unprivileged = readFile(result);
    EXPECT_EQ(unprivileged.size(), 64u);
    EXPECT_NE(unprivileged, asRoot) << "the unreadable alternatives were left out";
}

// However far the computation got when a name or a push could not be made
// (the alternatives' listing among them), nothing it opened stays open.
TEST(ImportFingerprint, AFailedAllocationLeavesNoDescriptorOpen) {
    FingerprintTree tree;
    prepare(tree);
    // This complete call comes before the descriptors are counted, so anything kept open after a
    // first use is already in the count.
    const std::string whole = tarq::archiveImportFingerprint(tree.db(), tree.scanId);

    const std::size_t descriptors = openDescriptorCount();
    // Collecting the numbers instead of stopping at the first shows every allocation whose failure
    // leaves a descriptor behind.
    std::vector<std::size_t> leaking;
    const std::size_t runs = failEachAllocationOf([&] { tarq::archiveImportFingerprint(tree.db(), tree.scanId); },
                                                  [&](std::size_t n) {
                                                      if (openDescriptorCount() != descriptors) leaking.push_back(n);
                                                  });
    // Guards against a test that proves nothing because hardly any allocation was made to fail.
    EXPECT_GT(runs, 10u);
    EXPECT_EQ(leaking, std::vector<std::size_t>{}) << "of " << runs << " failed allocations";
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // The failures have left no damaged state behind: the next call gives the full value again.
    EXPECT_EQ(tarq::archiveImportFingerprint(tree.db(), tree.scanId), whole);
}

} // namespace tarq::test
