// The archive store: scan refusals of every archive step, the root checks,
// the schema and its migrations, and the small shared helpers.

#include "StoreTestSupport.h"

#include "ArchiveStore.h"
#include "platform/files/Paths.h"
#include "platform/os/Env.h"

#include <cerrno>
#include <chrono>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <thread>

namespace tarq::test {

namespace archive = tarq::archive;

namespace {

// One text for each way in which a scan that exists can be unfit. A scan id that is not found has
// a message of its own.
constexpr const char* refusal = "archive work requires a complete, error-free preflight with a metadata fingerprint";

// A small archive with one project, scanned.
struct GuardedArchive : ScannedArchive {
    // The files are written before scan(), which records what is on disk at that moment. Each test
    // builds its own archive, so changed rows or moved folders do not reach another test.
    GuardedArchive() {
        writeCompressedLiveSet(at("Beat/Beat.als"));
        writeBytes(at("Beat/kick.wav"), 300, 1);
        writeBytes(at("Beat/snare.wav"), 300, 2);
        scan();
    }
};

// Each archive step that must refuse an unfinished scan, by name.
std::map<std::string, std::function<void(const std::string&, std::int64_t)>> archiveSteps() {
    // The common signature takes the database path and the scan id, so the same calls serve for an
    // unfit scan and for a database that does not exist. Results are dropped, since only the error
    // matters.
    return {
        {"enrich", [](const std::string& db, std::int64_t id) { tarq::enrichArchiveScan(db, id); }},
        {"projects", [](const std::string& db, std::int64_t id) { tarq::archiveProjects(db, id); }},
        {"hash", [](const std::string& db, std::int64_t id) { tarq::hashArchiveAudio(db, id, {}); }},
        {"import fingerprint", [](const std::string& db, std::int64_t id) { tarq::archiveImportFingerprint(db, id); }},
    };
}

// Opens a new reader connection for each question, so it sees the rows as the last sql() call left
// them and keeps nothing open between checks. The parameter does not hide the namespace of the
// same name: before "::" only namespaces and types are looked up.
bool rootsAvailable(const ScannedArchive& archive) {
    archive::Database db(archive.db(), archive::readerFlags, tarq::platform::storeBusyTimeoutMs);
    return archive::scanRootsAvailable(db.get(), archive.scanId);
}

// Asks about the recorded rows, where rootsAvailable compares them with the folders now on disk.
// The two can differ: a root without a recorded volume identity may be available and still not
// stable.
bool stableIdentity(const ScannedArchive& archive) {
    archive::Database db(archive.db(), archive::readerFlags, tarq::platform::storeBusyTimeoutMs);
    return archive::scanHasStableVolumeIdentity(db.get(), archive.scanId);
}

// Creates the file when it is missing and opens it when it is there, so the same helper serves for
// a fresh schema, for the migration of an old one and for a repeated call.
void createSchemaOn(const fs::path& database) {
    archive::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         tarq::platform::storeBusyTimeoutMs);
    archive::createArchiveSchema(db.get());
}

// The rows come in table order, so comparing the result with a list checks the order of the
// columns too. An unknown table gives an empty list and not an error.
std::vector<std::string> columnsOf(const fs::path& database, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : query(database, "SELECT name FROM pragma_table_info('" + table + "')"))
        names.push_back(row[0]);
    return names;
}

// Answers a fixed volume identity, or an error, for every path.
struct FixedVolume : FakeEnv {
    FixedVolume(unsigned char fill, int error) {
        // The error code is the return value itself, with 0 for success. On failure the identity
        // is left unwritten.
        onVolumeIdentity = [fill, error](Env&, const std::string&, VolumeId& out) {
            if (error != 0) return error;
            out.fill(fill);
            return 0;
        };
    }
};

} // namespace

TEST(StoreGuards, EveryStepRefusesAnUnfinishedScanWithTheExactTextAndTouchesNoArchiveTable) {
    // The fingerprint is kept because several cases below overwrite it, and the scan has to become
    // acceptable again after each of them.
    GuardedArchive archive;
    const std::string fingerprint = archive.scalar("SELECT metadata_fingerprint FROM preflight_scans");
    ASSERT_EQ(fingerprint.size(), 64u);
    // Sets all three columns whichever one was changed, so a single statement undoes every case
    // but the moved id.
    const std::string restore =
        "UPDATE preflight_scans SET status='complete', errors=0, metadata_fingerprint='" + fingerprint + "'";
    // One property is broken at a time. The status must match in letter case too, a recorded error
    // counts even on a complete scan, and the fingerprint must have 64 characters: 63 and 65 are
    // both refused. With the id moved, the row is simply not found.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"status='running', metadata_fingerprint=''", refusal},
        {"status='partial'", refusal},
        {"status='failed'", refusal},
        {"status='Complete'", refusal},
        {"errors=1", refusal},
        {"metadata_fingerprint=''", refusal},
        {"metadata_fingerprint=substr(metadata_fingerprint, 1, 63)", refusal},
        {"metadata_fingerprint=metadata_fingerprint || 'a'", refusal},
        {"id=id+1000", "unknown TARQ preflight scan"},
    };
    for (const auto& [change, expected] : cases) {
        // No WHERE clause is needed, as the database holds a single scan.
        archive.sql("UPDATE preflight_scans SET " + change);
        for (const auto& [name, step] : archiveSteps()) {
            // The init-capture gives the lambda a real reference to the step. Before C++20 a name
            // from a structured binding could not be captured directly.
            EXPECT_EQ(errorOf([&, &step = step] { step(archive.db(), archive.scanId); }), expected)
                << name << " with " << change;
        }
        // The id is set to its known value without a WHERE clause, because the last case has moved
        // it by 1000 and a search for the old one would find nothing.
        archive.sql("UPDATE preflight_scans SET id=" + std::to_string(archive.scanId) + "; " + restore);
    }
    // The refusal has to come before the schema is created: not even an empty table or an index
    // may be left behind by a refused step.
    EXPECT_EQ(archive.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'archive%'"), "0");

    // Restored, the same scan is accepted by the writers.
    EXPECT_EQ(tarq::enrichArchiveScan(archive.db(), archive.scanId).projects, 1u);
    EXPECT_TRUE(tarq::hashArchiveAudio(archive.db(), archive.scanId, {}).complete);
}

TEST(StoreGuards, AMissingDatabaseFileIsNeverCreated) {
    TempDir dir;
    const fs::path missing = dir.path / "absent.sqlite";
    for (const auto& [name, step] : archiveSteps()) {
        // The text is left open and only has to be there. The important half is the next line:
        // SQLite creates a missing file when it is opened with the create flag, and none of the
        // steps may do so.
        EXPECT_FALSE(errorOf([&, &step = step] { step(missing.string(), 1); }).empty()) << name;
        EXPECT_FALSE(fs::exists(missing)) << name;
    }
}

TEST(StoreGuards, RootsMustStillBeTheDirectoriesTheScanSaw) {
    GuardedArchive archive;
    EXPECT_TRUE(rootsAvailable(archive));
    EXPECT_TRUE(stableIdentity(archive));

    // Both values are kept as text so that they can be put back after the changes below.
    const std::string device = archive.scalar("SELECT device FROM preflight_roots");
    const std::string uuid = archive.scalar("SELECT volume_uuid FROM preflight_roots");
    // The first half of the test needs a recorded volume identity in its 36-character text form.
    // With an empty one, the checks would run under the rule for device numbers instead.
    ASSERT_EQ(uuid.size(), 36u);

    // With a volume identity recorded the device number is not compared.
    archive.sql("UPDATE preflight_roots SET device=device+1");
    EXPECT_TRUE(rootsAvailable(archive));
    {
        // The fake answers 0x5a in each byte, which is not the recorded identity. The override
        // ends with the block, so the real identity is back for the next check.
        FixedVolume other(0x5a, 0);
        tarq::platform::ScopedEnv scoped(other);
        EXPECT_FALSE(rootsAvailable(archive)) << "another volume identity";
    }
    {
        // An identity was recorded but cannot be read now. What cannot be confirmed is treated
        // like a mismatch.
        FixedVolume failing(0, EIO);
        tarq::platform::ScopedEnv scoped(failing);
        EXPECT_FALSE(rootsAvailable(archive)) << "no volume identity at all";
    }

    // Without one, the device number decides.
    archive.sql("UPDATE preflight_roots SET volume_uuid=''");
    EXPECT_FALSE(stableIdentity(archive));
    EXPECT_FALSE(rootsAvailable(archive)) << "other device, no volume identity";
    archive.sql("UPDATE preflight_roots SET device=" + device);
    {
        // The fake would give a wrong identity if it were asked. The root is still accepted,
        // because none was recorded to compare it with.
        FixedVolume other(0x5a, 0);
        tarq::platform::ScopedEnv scoped(other);
        EXPECT_TRUE(rootsAvailable(archive)) << "same device, volume identity not consulted";
    }
    archive.sql("UPDATE preflight_roots SET volume_uuid='" + uuid + "'");

    // The volume identity is valid again at this point, yet it does not replace the inode: the
    // folder on the right volume must also be the same folder.
    archive.sql("UPDATE preflight_roots SET inode=inode+1");
    EXPECT_FALSE(rootsAvailable(archive)) << "other inode";
    archive.sql("UPDATE preflight_roots SET inode=inode-1");
    EXPECT_TRUE(rootsAvailable(archive));

    // A second root whose folder is gone makes the whole scan unavailable.
    const fs::path gone = archive.dir.path / "gone";
    // The path was never created, and the row has no volume identity. It therefore fails both
    // questions, although the first root still passes both.
    archive.sql("INSERT INTO preflight_roots (scan_id, root_path, device, inode, volume_uuid) VALUES (" +
                std::to_string(archive.scanId) + ", '" + gone.string() + "', " + device + ", 1, '')");
    EXPECT_FALSE(rootsAvailable(archive));
    EXPECT_FALSE(stableIdentity(archive));
    archive.sql("DELETE FROM preflight_roots WHERE root_path='" + gone.string() + "'");

    // A scan without roots is not available, nor stable.
    archive.sql("UPDATE preflight_roots SET scan_id=scan_id+1000");
    EXPECT_FALSE(rootsAvailable(archive));
    EXPECT_FALSE(stableIdentity(archive));
    {
        archive::Database db(archive.db(), archive::readerFlags, tarq::platform::storeBusyTimeoutMs);
        // Where the two checks answer false, asking for the list itself throws, so a caller cannot
        // go on with an empty one.
        EXPECT_EQ(errorOf([&] { archive::scanRoots(db.get(), archive.scanId); }), "preflight scan has no source roots");
    }
    archive.sql("UPDATE preflight_roots SET scan_id=scan_id-1000");
    {
        archive::Database db(archive.db(), archive::readerFlags, tarq::platform::storeBusyTimeoutMs);
        EXPECT_EQ(archive::scanRoots(db.get(), archive.scanId), std::vector<std::string>{archive.root.string()});
    }
}

TEST(StoreGuards, AReplacedRootIsRefusedByHashing) {
    const std::string unavailable = "immutable source root is unavailable or no longer matches the preflight scan";
    {
        // Deleted and made again: a new inode.
        GuardedArchive archive;
        // Renamed and not deleted, so the original folder keeps its inode. After a deletion the
        // file system could give the same number to the new folder, and the check would have
        // nothing to find.
        fs::rename(archive.root, archive.dir.path / "moved");
        fs::create_directories(archive.root);
        // The new root has the same files as the old one. Path and content agree, so the refusal
        // rests on the identity of the folder alone.
        fs::copy(archive.dir.path / "moved", archive.root, fs::copy_options::recursive);
        EXPECT_FALSE(rootsAvailable(archive));
        EXPECT_EQ(errorOf([&] { tarq::hashArchiveAudio(archive.db(), archive.scanId, {}); }), unavailable);
        // The table exists but is empty. The scan makes no archive tables, so the hashing call
        // made it: the schema comes first, then the root check, and a run is recorded only after
        // that.
        EXPECT_EQ(archive.scalar("SELECT COUNT(*) FROM archive_hash_runs"), "0");
    }
    {
        // A link to the original folder in place of the root.
        GuardedArchive archive;
        fs::rename(archive.root, archive.dir.path / "moved");
        // Through the link the path leads to the original folder with the recorded inode. It would
        // match if links were followed, so the root has to be examined without following one.
        fs::create_directory_symlink(archive.dir.path / "moved", archive.root);
        EXPECT_FALSE(rootsAvailable(archive));
        EXPECT_EQ(errorOf([&] { tarq::hashArchiveAudio(archive.db(), archive.scanId, {}); }), unavailable);
    }
}

TEST(StoreGuards, ARootCoveredByAnotherFileSystemIsUnavailable) {
    GuardedArchive archive;
    // The mounts are made in a child with a namespace of its own and end with it. The results are
    // told apart by number: 77 for a refused setup, 1 for a root wrongly found available, 2 for a
    // wrong message from hashing.
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // Without this, the mount below could spread to the parent's namespace where "/" is
        // shared, and the final check in the parent would fail.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        // The path stays the same, but it now leads to the top folder of an empty tmpfs. The
        // original lies hidden beneath it.
        if (::mount("tmpfs", archive.root.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        if (rootsAvailable(archive)) return 1;
        const std::string error = errorOf([&] { tarq::hashArchiveAudio(archive.db(), archive.scanId, {}); });
        return error == "immutable source root is unavailable or no longer matches the preflight scan" ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace on this machine";
    EXPECT_EQ(status, 0);
    // Asked in the parent, where the mount was never visible: the root itself has not changed.
    EXPECT_TRUE(rootsAvailable(archive));
}

TEST(StoreSchema, AFreshDatabaseGetsEveryTableColumnAndIndexOnce) {
    TempDir dir;
    const fs::path database = dir.path / "fresh.sqlite";
    createSchemaOn(database);
    // The columns are listed in table order, as columnsOf returns them. On a fresh database the
    // later columns have their place among the others, while in a migrated table they can stand
    // elsewhere.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"archive_projects", {"scan_id", "project_path", "project_name", "priority_label", "confidence", "reason"}},
        {"archive_project_sessions", {"scan_id", "project_path", "session_path"}},
        {"archive_project_audio", {"scan_id", "project_path", "audio_path", "confidence", "reason"}},
        {"archive_hash_runs",
         {"id", "scan_id", "status", "started", "finished", "duplicate_sizes_only", "maximum_files", "maximum_bytes",
          "maximum_duration_ms", "stop_reason", "candidate_files", "already_hashed", "files_hashed", "bytes_hashed",
          "errors", "remaining_files"}},
        {"archive_hashes",
         {"scan_id", "path", "logical_bytes", "modified_ns", "device", "inode", "changed_ns", "digest", "status",
          "error_text", "attempts", "hashed_at"}},
        {"archive_copy_plan",
         {"scan_id", "destination_root", "digest", "logical_bytes", "source_path", "destination_relative",
          "content_provenance", "priority_label", "project_name", "extension", "copy_count", "scan_fingerprint",
          "plan_fingerprint"}},
        {"archive_copy_results",
         {"scan_id", "destination_root", "digest", "status", "destination_path", "error_text", "verified_at",
          "attempts", "plan_fingerprint", "destination_relative", "logical_bytes"}},
    };
    for (const auto& [table, columns] : expected) EXPECT_EQ(columnsOf(database, table), columns) << table;
    // Counts the columns that may be NULL, and there must be none. The column name is quoted
    // because NOTNULL is an SQL keyword in SQLite.
    EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM pragma_table_info('archive_hashes') WHERE \"notnull\"=0"), "0");
    // The pattern also leaves out the indexes that SQLite makes by itself for primary keys, as
    // their names begin with "sqlite_autoindex".
    EXPECT_EQ(
        query(database, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'archive%' ORDER BY name"),
        (Rows{{"archive_copy_destination_idx"}, {"archive_hash_digest_idx"}, {"archive_project_audio_project_idx"}}));
    // As a unique index it makes the database itself refuse a second row with the same key,
    // whatever the code that writes plans may do.
    EXPECT_EQ(scalar(database, "SELECT \"unique\" FROM pragma_index_list('archive_copy_plan')"
                               " WHERE name='archive_copy_destination_idx'"),
              "1");
    // Partial means that the index has a WHERE clause and holds only some of the rows of
    // archive_hashes.
    EXPECT_EQ(scalar(database,
                     "SELECT partial FROM pragma_index_list('archive_hashes') WHERE name='archive_hash_digest_idx'"),
              "1");

    // The stored SQL text of each object is compared too, so a second call may neither add
    // anything nor rebuild a table in another form.
    const Rows before = query(database, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    createSchemaOn(database);
    EXPECT_EQ(query(database, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

TEST(StoreSchema, LegacyDigestsWithoutIdentityBecomeStale) {
    TempDir dir;
    const fs::path database = dir.path / "legacy.sqlite";
    {
        // The table is written out by hand in its old form, without device, inode and changed_ns.
        // The block closes this connection before createSchemaOn opens its own.
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.exec((std::string("CREATE TABLE archive_hashes (scan_id INTEGER NOT NULL, path TEXT NOT NULL,") +
                 " logical_bytes INTEGER NOT NULL, modified_ns INTEGER NOT NULL, digest TEXT NOT NULL,"
                 " status TEXT NOT NULL, error_text TEXT NOT NULL, attempts INTEGER NOT NULL,"
                 " hashed_at INTEGER NOT NULL, PRIMARY KEY (scan_id, path));"
                 "INSERT INTO archive_hashes VALUES (1, '/v/a.wav', 10, 5, '" +
                 std::string(64, 'a') +
                 "', 'ok', '', 2, 9);"
                 "INSERT INTO archive_hashes VALUES (2, '/v/b.wav', 10, 5, '" +
                 std::string(64, 'b') +
                 "', 'ok', '', 1, 9);"
                 "INSERT INTO archive_hashes VALUES (2, '/v/c.wav', 10, 5, '', 'error', 'cannot open', 1, 9);")
                    .c_str());
    }
    createSchemaOn(database);
    // The new columns are filled with zero, which marks an unknown identity. The two good digests
    // are emptied and their rows become stale, but the attempts stay at 2 and 1. The failed row
    // had no digest to lose and keeps its status and its message.
    EXPECT_EQ(query(database, "SELECT path, device, inode, changed_ns, digest, status, error_text, attempts"
                              " FROM archive_hashes ORDER BY path"),
              (Rows{{"/v/a.wav", "0", "0", "0", "", "stale",
                     "legacy hash identity requires descriptor-based revalidation", "2"},
                    {"/v/b.wav", "0", "0", "0", "", "stale",
                     "legacy hash identity requires descriptor-based revalidation", "1"},
                    {"/v/c.wav", "0", "0", "0", "", "error", "cannot open", "1"}}));

    // Rows with a real identity are left alone on the next call.
    executeSql(database, "UPDATE archive_hashes SET status='ok', digest='" + std::string(64, 'c') +
                             "', device=3, inode=0, changed_ns=0 WHERE path='/v/c.wav'");
    createSchemaOn(database);
    EXPECT_EQ(scalar(database, "SELECT status FROM archive_hashes WHERE path='/v/c.wav'"), "ok");
}

TEST(StoreSchema, LegacyPlansAndResultsAreMigrated) {
    const std::string oldPlan =
        "CREATE TABLE archive_copy_plan (scan_id INTEGER NOT NULL, destination_root TEXT NOT NULL,"
        " digest TEXT NOT NULL, logical_bytes INTEGER NOT NULL, source_path TEXT NOT NULL,%RELATIVE%"
        " content_provenance INTEGER NOT NULL, priority_label TEXT NOT NULL, project_name TEXT NOT NULL,"
        " extension TEXT NOT NULL, copy_count INTEGER NOT NULL, PRIMARY KEY (scan_id, destination_root, digest));"
        "CREATE TABLE archive_copy_results (scan_id INTEGER NOT NULL, destination_root TEXT NOT NULL,"
        " digest TEXT NOT NULL, status TEXT NOT NULL, destination_path TEXT NOT NULL, error_text TEXT NOT NULL,"
        " verified_at INTEGER NOT NULL, attempts INTEGER NOT NULL, PRIMARY KEY (scan_id, destination_root, digest));";
    // Builds an old database with or without the relative path. Two scans are put in, so a
    // migration that treated only one of them would be noticed.
    const auto legacy = [&](const fs::path& database, bool withRelative) {
        std::string script = oldPlan;
        // Ten is the length of the placeholder with both percent signs. It occurs once, in the
        // plan table, and goes away entirely when the column is not wanted.
        script.replace(script.find("%RELATIVE%"), 10, withRelative ? " destination_relative TEXT NOT NULL," : "");
        for (int scan : {1, 2}) {
            const std::string id = std::to_string(scan);
            // The plan names its columns because one of them is optional. The result row can go
            // without names, as its table has the same eight columns in both forms.
            script += "INSERT INTO archive_copy_plan (scan_id, destination_root, digest, logical_bytes, source_path," +
                      std::string(withRelative ? " destination_relative," : "") +
                      " content_provenance, priority_label, project_name, extension, copy_count) VALUES (" + id +
                      ", '/lib', 'd" + id + "', 1, '/v/a.wav'," + (withRelative ? " 'Media/x'," : "") +
                      " 0, '', '', '.wav', 1);"
                      "INSERT INTO archive_copy_results VALUES (" +
                      id + ", '/lib', 'd" + id + "', 'verified', '/lib/x', '', 5, 1);";
        }
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.exec(script.c_str());
    };
    TempDir dir;
    {
        const fs::path database = dir.path / "no-relative.sqlite";
        legacy(database, false);
        createSchemaOn(database);
        // An old plan row without a relative path does not say where its copy belongs, so the
        // plans are dropped. The results go with them, although they were marked verified.
        EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM archive_copy_plan"), "0");
        EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM archive_copy_results"), "0");
        // An added column comes last, whereas a fresh table has it right after source_path.
        // Statements on this table must therefore name their columns and not count on positions.
        EXPECT_EQ(columnsOf(database, "archive_copy_plan").back(), "destination_relative");
        // Eight old columns and three new ones: plan_fingerprint, destination_relative and
        // logical_bytes.
        EXPECT_EQ(columnsOf(database, "archive_copy_results").size(), 11u);
    }
    {
        const fs::path database = dir.path / "fingerprints-only.sqlite";
        legacy(database, true);
        createSchemaOn(database);
        // With the relative path present, the rows of both scans are kept. The fingerprints are
        // empty, which cannot equal a real one of 64 characters.
        EXPECT_EQ(query(database, "SELECT scan_id, destination_relative, scan_fingerprint, plan_fingerprint"
                                  " FROM archive_copy_plan ORDER BY scan_id"),
                  (Rows{{"1", "Media/x", "", ""}, {"2", "Media/x", "", ""}}));
        // The results are kept as well, with an empty text or zero in the fields for which the old
        // table had no value.
        EXPECT_EQ(query(database, "SELECT scan_id, plan_fingerprint, destination_relative, logical_bytes"
                                  " FROM archive_copy_results ORDER BY scan_id"),
                  (Rows{{"1", "", "", "0"}, {"2", "", "", "0"}}));
        // The index over destinations is also created on a table that existed before, not just
        // together with a new one.
        EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM sqlite_master WHERE name='archive_copy_destination_idx'"),
                  "1");
    }
}

TEST(StoreSchema, OlderPreflightRootsGainTheVolumeIdentityColumn) {
    TempDir dir;
    const fs::path database = dir.path / "roots.sqlite";
    {
        // The old form of the table, written by hand and without volume_uuid, as in a database
        // scanned before that column existed.
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.exec("CREATE TABLE preflight_roots (scan_id INTEGER NOT NULL, root_path TEXT NOT NULL,"
                " device INTEGER NOT NULL, inode INTEGER NOT NULL, PRIMARY KEY (scan_id, root_path));"
                "INSERT INTO preflight_roots VALUES (1, '/v', 3, 4);");
    }
    createSchemaOn(database);
    // The new column is empty, which means that no volume identity was recorded. Such a root is
    // then judged by its device number, as the root test above shows.
    EXPECT_EQ(query(database, "SELECT root_path, volume_uuid FROM preflight_roots"), (Rows{{"/v", ""}}));
}

TEST(StoreHelpers, SameOrDescendantComparesWholeComponents) {
    // Each entry gives the candidate first, then the base. "/a/bc" begins with the characters of
    // "/a/b" but is no part of it. An empty base takes in both absolute and relative paths, a
    // slash at the end of the base changes nothing, and a parent is not inside its child.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/a/bc", "/a/b", false}, {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},    {"/a", "/a/b", false},
        {"/x/y", "", true},       {"relative/a", "", true}, {"/a/b/c", "/a/b/", true}, {"/a/bc", "/a/b/", false},
        {"a/b", "/a", false},     {"/", "/", true},         {"/a", "/", true},
    };
    for (const auto& [candidate, base, expected] : cases) {
        // The function takes the base first, the other way round from the table.
        EXPECT_EQ(platform::sameOrDescendantPath(base, candidate), expected) << candidate << " under " << base;
    }
}

TEST(StoreHelpers, SourceVolumeErrorsAndScalarQueries) {
    // These codes speak of the device or the mount behind a file, so more than the one file is
    // affected.
    for (int error : {EIO, ENXIO, ENODEV, ESTALE}) EXPECT_TRUE(archive::sourceVolumeError(error)) << error;
    // These concern a single path or call, such as a missing file or a denied one. Zero means no
    // error and must not count as a lost volume either.
    for (int error : {0, ENOENT, EACCES, ENOTDIR, ELOOP, EINTR})
        EXPECT_FALSE(archive::sourceVolumeError(error)) << error;

    TempDir dir;
    const fs::path database = dir.path / "scalar.sqlite";
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // One row set for each outcome: scan 1 has a single good value, 2 a negative one, 3 has two
    // rows, and 4 is not there at all.
    db.exec("CREATE TABLE t (scan_id INTEGER, v INTEGER); INSERT INTO t VALUES (1, 7), (2, -1), (3, 1), (3, 2);");
    EXPECT_EQ(archive::scalarUnsigned(db.get(), "SELECT v FROM t WHERE scan_id=?1", 1), 7u);
    EXPECT_EQ(errorOf([&] { archive::scalarUnsigned(db.get(), "SELECT v FROM t WHERE scan_id=?1", 4); }),
              "archive scalar query returned no row");
    EXPECT_EQ(errorOf([&] { archive::scalarUnsigned(db.get(), "SELECT v FROM t WHERE scan_id=?1", 2); }),
              "archive scalar query returned a negative value");
    // Both values of scan 3 are valid on their own, so the count of rows is the only thing wrong.
    // The query has to be stepped once more after its first row to notice.
    EXPECT_EQ(errorOf([&] { archive::scalarUnsigned(db.get(), "SELECT v FROM t WHERE scan_id=?1", 3); }),
              "archive scalar query returned multiple rows");
    // The message of SQLite reaches the caller unchanged, which keeps the name of the missing
    // table in it.
    EXPECT_EQ(errorOf([&] { tarq::platform::execute(db.get(), "SELECT * FROM missing", archive::storeFailure); }),
              "no such table: missing");
}

TEST(StoreHelpers, AStoredFileMatchesOnlyWhileEveryRecordedFieldStillHolds) {
    TempDir dir;
    const fs::path file = dir.path / "take.wav";
    writeFile(file, "twelve bytes");
    // The stamp as Python's os.stat reads it, not as our own helpers would.
    std::istringstream fields(shell("python3 -c 'import os,sys; s=os.stat(sys.argv[1]); "
                                    "print(s.st_size, s.st_dev, s.st_ino, s.st_mtime_ns, s.st_ctime_ns)' " +
                                    quoted(file.string())));
    // Python prints these two numbers without a sign, so they are read as unsigned. A value above
    // the signed range would fail to parse directly into the stamp; the casts below turn it into
    // the signed form that is stored.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    archive::StoredFileStamp stamp;
    fields >> stamp.logicalBytes >> device >> inode >> stamp.modifiedNs >> stamp.changedNs;
    // If the command failed or printed too little, the stream is in a failed state, and the test
    // stops here and does not compare zeros.
    ASSERT_TRUE(fields) << "python3 answered no stat";
    stamp.device = static_cast<std::int64_t>(device);
    stamp.inode = static_cast<std::int64_t>(inode);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);

    // change alters one field of the stamp. stable says whether the volume has a stable identity,
    // which is what allows the device number to differ.
    struct Case {
        const char* what;
        void (*change)(archive::StoredFileStamp&);
        bool stable;
        bool matches;
    };
    // The flag changes the result only for the device: one more is refused without a stable volume
    // and accepted with one. The other fields are tried with the flag set, so their refusal cannot
    // come from the device.
    const Case cases[] = {
        {"unchanged", [](archive::StoredFileStamp&) {}, false, true},
        {"unchanged, stable volume", [](archive::StoredFileStamp&) {}, true, true},
        {"size", [](archive::StoredFileStamp& s) { s.logicalBytes += 1; }, true, false},
        {"inode", [](archive::StoredFileStamp& s) { s.inode += 1; }, true, false},
        {"modification time", [](archive::StoredFileStamp& s) { s.modifiedNs += 1; }, true, false},
        {"change time", [](archive::StoredFileStamp& s) { s.changedNs += 1; }, true, false},
        {"device", [](archive::StoredFileStamp& s) { s.device += 1; }, false, false},
        {"device, stable volume", [](archive::StoredFileStamp& s) { s.device += 1; }, true, true},
    };
    for (const Case& c : cases) {
        // Each case starts from the true stamp, so one change does not carry over into the next.
        archive::StoredFileStamp changed = stamp;
        c.change(changed);
        EXPECT_EQ(archive::matchesStoredFile(status, changed, c.stable), c.matches) << c.what;
    }

    // Only a regular file is ever the recorded one.
    struct stat folder {};
    ASSERT_EQ(::lstat(dir.path.c_str(), &folder), 0);
    // The stamp is built from the very status it is compared with, so all its fields agree. Only
    // the type of the entry is left as a reason for the refusal.
    archive::StoredFileStamp folderStamp{.logicalBytes = static_cast<std::uint64_t>(folder.st_size),
                                         .device = tarq::platform::storedDevice(folder),
                                         .inode = tarq::platform::storedInode(folder),
                                         .modifiedNs = tarq::platform::modificationTimeNs(folder),
                                         .changedNs = tarq::platform::changeTimeNs(folder)};
    EXPECT_FALSE(archive::matchesStoredFile(folder, folderStamp, false));
}

TEST(StoreConnections, AWriterWaitsForAnotherConnectionsLock) {
    GuardedArchive archive;
    tarq::platform::Database holder(archive.db(), SQLITE_OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    // The lock is therefore held before the other writer starts.
    holder.exec("BEGIN IMMEDIATE");
    // Taken before the thread starts, so that the lock is let go at least
    // 600 ms after it however the threads are scheduled.
    const auto start = std::chrono::steady_clock::now();
    // The main thread leaves this connection alone until the join, so only one thread uses it at a
    // time.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        holder.exec("COMMIT");
    });
    // errorOf catches what the writer throws. An exception that left the test here would destroy a
    // thread not yet joined, and that ends the whole program.
    const std::string error = errorOf([&] { tarq::enrichArchiveScan(archive.db(), archive.scanId); });
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    EXPECT_EQ(error, "");
    // The lock is held for at least 600 ms, so a writer that really waited cannot be done sooner.
    // The lower limit of 500 leaves a margin. The wait also shows that the writer's busy timeout
    // is longer than the lock was held.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    // The project row proves that the work was done after the wait and not given up without an
    // error.
    EXPECT_EQ(archive.scalar("SELECT COUNT(*) FROM archive_projects"), "1");
}

} // namespace tarq::test
