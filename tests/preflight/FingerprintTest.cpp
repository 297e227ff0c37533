/*
 * Scans small temporary trees into an SQLite database and compares the metadata fingerprint of a
 * scan with a hash chain that a Python script recomputes from the rows stored under that scan's
 * id. The script shares no code with the scanner, so a mismatch means that the stored rows and the
 * chaining disagree. Repeated scans within a test go into one database and are told apart by scan
 * id. The last test also compares the stored matches, in insertion order, with a text kept among
 * the fixtures.
 */
#include "PreflightTestSupport.h"

#include "Fingerprint.h"
#include "platform/store/Sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarq::test {

namespace {

// The chain recomputed by an outside program from the stored rows.
std::string pythonFingerprint(const fs::path& database, std::int64_t scanId) {
    // The chain starts from the hex digest of the seed; each row then hashes the previous hex text
    // followed by its own fields, joined by NUL and ended by a newline. Entry rows come first, by
    // path, then the rows tying entries to their roots. A change of column, order or separator in
    // the fingerprint has to be made here as well.
    TempDir scripts;
    writeFile(scripts.path / "fp.py", R"(import hashlib, sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
scan = int(sys.argv[2])
h = hashlib.sha256(b'TARQ metadata preflight v1').hexdigest()
for row in db.execute('SELECT path, device, inode, kind, logical_bytes, allocated_bytes, modified_ns, package_path'
                      ' FROM preflight_entries WHERE scan_id=? ORDER BY path', (scan,)):
    text = b'\0'.join([row[0].encode()] + [str(v).encode() for v in row[1:7]] + [row[7].encode()]) + b'\n'
    h = hashlib.sha256(h.encode() + text).hexdigest()
for row in db.execute('SELECT path, root_path, relative_path FROM preflight_entry_roots'
                      ' WHERE scan_id=? ORDER BY path, root_path', (scan,)):
    h = hashlib.sha256(h.encode() + b'\0'.join(v.encode() for v in row) + b'\n').hexdigest()
print(h)
)");
    std::string out = shell("python3 " + quoted((scripts.path / "fp.py").string()) + " " + quoted(database.string()) +
                            " " + std::to_string(scanId));
    // print ends the digest with a newline that the fingerprint does not have. If the script
    // printed nothing, the string is empty and back() may not be called on it.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The changes made later name these files, so the paths must stay in step with them. There are two
// .logicx folders so that a file can move from one package into another.
fs::path buildTree(const fs::path& base) {
    const fs::path root = base / "tree";
    writeFile(root / "Recordings/a.wav", 10);
    writeFile(root / "Recordings/b.aif", 20);
    writeFile(root / "Song.logicx/Media/c.wav", 30);
    writeFile(root / "Other.logicx/keep.txt", 1);
    writeFile(root / "notes", 3);
    return root;
}

} // namespace

TEST(PreflightFingerprint, AnEmptyScanHasTheDigestOfTheSeed) {
    TempDir dir;
    fs::create_directories(dir.path / "empty");
    const auto summary = scan(dir.path / "db.sqlite", {(dir.path / "empty").string()});
    // sha256sum prints the digest, two spaces and a dash for standard input, hence the suffix.
    // printf %s adds no newline, so exactly the seed's bytes are hashed.
    EXPECT_EQ(summary.metadataFingerprint + "  -\n", shell("printf %s 'TARQ metadata preflight v1' | sha256sum"));
}

TEST(PreflightFingerprint, MatchesAnOutsideRecomputationAndFollowsTheTree) {
    TempDir dir;
    const fs::path root = buildTree(dir.path);
    // A newline inside a path is also the byte that ends a row in the chain. The script hashes the
    // path as stored, so any escaping on one side would show here.
    writeFile(root / "odd\tname\\with\nbreaks.wav", 4);
    const fs::path database = dir.path / "db.sqlite";
    // Recordings lies inside the first root, so its files are reached through both and the chain's
    // second part, the entry roots, is exercised. This is the first scan of a new database; the
    // statements below rely on its id being 1.
    const auto first = scan(database, {root.string(), (root / "Recordings").string()});
    EXPECT_EQ(first.metadataFingerprint, pythonFingerprint(database, first.scanId));
    EXPECT_EQ(scalar(database, "SELECT metadata_fingerprint FROM preflight_scans WHERE id=1"),
              first.metadataFingerprint);

    // Unchanged tree, same fingerprint.
    const auto again = scan(database, {root.string(), (root / "Recordings").string()});
    // The second scan has its own id and rows, yet the digest is equal because the scan id is not
    // among the hashed columns.
    EXPECT_EQ(again.metadataFingerprint, first.metadataFingerprint);

    // Re-assessed provenance, extension or folded name leave it valid.
    executeSql(database, "UPDATE preflight_entries SET provenance=2, provenance_confidence=0.5, provenance_reason='x',"
                         " extension='.zzz', folded_basename='q' WHERE scan_id=1");
    {
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(tarq::preflight::metadataFingerprint(db.get(), 1), first.metadataFingerprint);
    }

    // A touch, a rename and a move into another package each change it.
    std::string previous = first.metadataFingerprint;
    const std::function<void()> changes[] = {
        [&] {
            // UTIME_OMIT keeps the access time; the modification time becomes 1234567890 s and
            // 123456789 ns, which is 1234567890123456789 in nanoseconds and still fits a signed
            // 64-bit integer.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Recordings/a.wav").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        },
        [&] { fs::rename(root / "Recordings/b.aif", root / "Recordings/B.aif"); },
        [&] { fs::rename(root / "Song.logicx/Media/c.wav", root / "Other.logicx/c.wav"); },
    };
    // The changes add up on one tree, so each scan is compared with the one just before it.
    // Comparing with the first would not show that the later changes had an effect of their own.
    for (const auto& change : changes) {
        change();
        const auto summary = scan(database, {root.string(), (root / "Recordings").string()});
        EXPECT_NE(summary.metadataFingerprint, previous);
        EXPECT_EQ(summary.metadataFingerprint, pythonFingerprint(database, summary.scanId));
        previous = summary.metadataFingerprint;
    }
}

namespace {

// The matches of a scan, the temporary folder written as ROOT, in a fixed
// order: their rows hold paths and texts only, so they can be kept in a file.
std::string matchListing(const fs::path& database, std::int64_t scanId, const fs::path& base) {
    std::string out;
    // Ordering by rowid keeps the order of insertion, so a scan that finds the same matches in
    // another order gives a different listing.
    for (const auto& row : query(database, "SELECT match_kind, candidate_path, catalog_path, confidence, reason"
                                           " FROM preflight_matches WHERE scan_id=" +
                                               std::to_string(scanId) + " ORDER BY rowid")) {
        std::string line;
        for (std::string field : row) {
            // Replaces every occurrence, as a field may hold the folder more than once. The loop
            // ends because ROOT does not bring the folder's path back.
            for (std::size_t at; (at = field.find(base.string())) != std::string::npos;)
                field.replace(at, base.string().size(), "ROOT");
            line += (line.empty() ? "" : "|") + field;
        }
        out += line + "\n";
    }
    return out;
}

} // namespace

// Names that sort one way by bytes and another by path component, case and
// accents, links, overlapping roots and a catalogue of the same files: the
// fingerprint is the outside recomputation's, and the matches (their order of
// insertion included) are the ones kept in fixtures/preflight-matches.txt.
// TARQ_WRITE_PREFLIGHT_MATCHES=1 writes that file anew.
TEST(PreflightFingerprint, ByteOrderedNamesAndMatchesStayAsBefore) {
    TempDir dir;
    const fs::path root = dir.path / "tree";
    writeFile(root / "a/b.wav", 11);
    // In bytes '-' is 0x2D, '.' is 0x2E and '/' is 0x2F, so a-b.wav sorts before a.b/b.wav and
    // that before a/b.wav. By component the folder a would come first.
    writeFile(root / "a-b.wav", 11);
    writeFile(root / "a.b/b.wav", 11);
    writeFile(root / "A/B.WAV", 11);
    writeFile(root / "a/b/c.aif", 12);
    writeFile(root / "\xC3\xA9t\xC3\xA9/b.wav", 11);
    writeFile(root / "Song.logicx/Media/b.wav", 11);
    writeFile(root / "z/empty.wav", 0);
    writeFile(root / "z/empty2.wav", 0);
    fs::create_hard_link(root / "a/b.wav", root / "z/hard.wav");
    fs::create_symlink(root / "a", root / "link");
    const fs::path database = dir.path / "db.sqlite";
    executeSql(database,
               "CREATE TABLE sources (id TEXT PRIMARY KEY, root_path TEXT NOT NULL, path TEXT UNIQUE NOT NULL,"
               " size_bytes INTEGER NOT NULL);"
               "CREATE TABLE provenance_inventory (path TEXT PRIMARY KEY, root_path TEXT NOT NULL,"
               " size_bytes INTEGER NOT NULL);");
    const std::string r = root.string();
    // The first row is a scanned file under its own path. The second has the relative path
    // A/b.wav, which differs from a/b.wav and A/B.WAV in case alone; the third shares just the
    // folded name and size.
    executeSql(database, "INSERT INTO sources VALUES ('1', " + quoted(r) + ", " + quoted(r + "/a/b.wav") +
                             ", 11),"
                             " ('2', '/old', '/old/A/b.wav', 11), ('3', '/old', '/old/x/B.wav', 11);"
                             "INSERT INTO provenance_inventory VALUES (" +
                             quoted(r + "/a-b.wav") + ", " + quoted(r) + ", 11), ('/else/a/b/c.aif', '/else', 12);");
    const auto summary = scan(database, {r, (root / "a").string(), (root / "z").string()});
    EXPECT_EQ(summary.metadataFingerprint, pythonFingerprint(database, summary.scanId));

    const std::string listing = matchListing(database, summary.scanId, dir.path);
    const fs::path kept = fs::path(TARQ_SOURCE_DIR) / "tests" / "preflight" / "fixtures" / "preflight-matches.txt";
    // A run that writes the file is reported as skipped, since comparing the listing with itself
    // would prove nothing. The skip also leaves the test here, before the limited scan.
    if (const char* write = std::getenv("TARQ_WRITE_PREFLIGHT_MATCHES"); write && std::string(write) == "1") {
        writeFile(kept, listing);
        GTEST_SKIP() << "wrote " << kept;
    }
    EXPECT_EQ(listing, readFile(kept));

    // A scan stopped by its entry limit chains the rows it stored.
    tarq::PreflightOptions limited;
    limited.maximumEntries = 5;
    const auto stopped = scan(database, {r, (root / "a").string()}, limited);
    EXPECT_FALSE(stopped.complete);
    EXPECT_EQ(stopped.metadataFingerprint, pythonFingerprint(database, stopped.scanId));
}

} // namespace tarq::test
