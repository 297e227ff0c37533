#include "PreflightTestSupport.h"

#include "Fingerprint.h"
#include "platform/Sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace preflight_test;

namespace {

// The chain recomputed by an outside program from the stored rows.
std::string pythonFingerprint(const fs::path& database, std::int64_t scanId) {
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
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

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
    EXPECT_EQ(summary.metadataFingerprint + "  -\n", shell("printf %s 'TARQ metadata preflight v1' | sha256sum"));
}

TEST(PreflightFingerprint, MatchesAnOutsideRecomputationAndFollowsTheTree) {
    TempDir dir;
    const fs::path root = buildTree(dir.path);
    writeFile(root / "odd\tname\\with\nbreaks.wav", 4);
    const fs::path database = dir.path / "db.sqlite";
    const auto first = scan(database, {root.string(), (root / "Recordings").string()});
    EXPECT_EQ(first.metadataFingerprint, pythonFingerprint(database, first.scanId));
    EXPECT_EQ(scalar(database, "SELECT metadata_fingerprint FROM preflight_scans WHERE id=1"), first.metadataFingerprint);

    // Unchanged tree, same fingerprint.
    const auto again = scan(database, {root.string(), (root / "Recordings").string()});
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
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Recordings/a.wav").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        },
        [&] { fs::rename(root / "Recordings/b.aif", root / "Recordings/B.aif"); },
        [&] { fs::rename(root / "Song.logicx/Media/c.wav", root / "Other.logicx/c.wav"); },
    };
    for (const auto& change : changes) {
        change();
        const auto summary = scan(database, {root.string(), (root / "Recordings").string()});
        EXPECT_NE(summary.metadataFingerprint, previous);
        EXPECT_EQ(summary.metadataFingerprint, pythonFingerprint(database, summary.scanId));
        previous = summary.metadataFingerprint;
    }
}
