// Source roots: registration rules and texts, one row per canonical folder,
// the listing order, and the availability refresh moving jobs into and out
// of SourceOffline.

#include "FoundryTestSupport.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tarq::test {

using tarq::SourceRootRole;

namespace {

// Members are built in declaration order and torn down in reverse: the folder exists before the
// store path is formed from it, and the foundry goes before the folder that holds its store. Keep
// that order when adding members. A new fixture means an empty store, so rows never leak between
// tests.
struct Fixture {
    CanonicalDir dir;
    fs::path file = dir / "db" / "foundry.sqlite";
    tarq::SampleFoundry foundry{file.string()};

    // Parents are made as needed and an existing folder is accepted, so "a/b" also yields "a" and
    // a second call with the same name simply returns the path.
    fs::path folder(const std::string& name) {
        fs::create_directories(dir / name);
        return dir / name;
    }
    // The UUID is observed from the very path being registered, so the identity check passes and a
    // refusal seen through this helper comes from the role, the flag or the location. Tests of the
    // identity check call registerSourceRoot themselves.
    tarq::SourceRoot add(const std::string& name, const fs::path& path, SourceRootRole role, bool readOnly,
                         std::vector<std::uint8_t> bookmark = {}) {
        return foundry.registerSourceRoot(name, path.string(), tarq::observedVolumeUuid(path.string()), role, readOnly,
                                          "trust", bookmark);
    }
    // Returns the refusal text, or an empty string when the root was accepted. In the accepted
    // case the root has really been registered and stays in the store for whatever follows.
    std::string refused(const fs::path& path, SourceRootRole role, bool readOnly) {
        return errorOf([&] { add("x", path, role, readOnly); });
    }
};

} // namespace

TEST(FoundrySourceRoots, RegistrationStoresTheCanonicalRootUnderItsStableId) {
    Fixture f;
    ASSERT_TRUE(f.foundry.valid()) << f.foundry.lastError();
    const fs::path archive = f.folder("Archive Volume");
    const std::string uuid = tarq::observedVolumeUuid(archive.string());
    // The path climbs out of the folder, comes back in and ends in a slash, so the stored path
    // equals the plain one only if it was made canonical first. The bookmark has a zero byte in
    // the middle, which would cut it short if it were handled as a C string.
    const tarq::SourceRoot root =
        f.add("Archive", archive / "." / ".." / "Archive Volume" / "", SourceRootRole::ArchiveCorpus, true, {1, 0, 2});

    // Python computes the id independently: the first 24 hex digits of SHA-256 over "source-root",
    // a newline, the UUID, a newline and the canonical path. Changing any part of that recipe
    // gives existing folders new ids. print ends its output with a newline, hence the one added to
    // root.id.
    const std::string oracle =
        python("import hashlib,sys;print(hashlib.sha256(b'source-root\\n' + sys.argv[1].encode() + "
               "b'\\n' + sys.argv[2].encode()).hexdigest()[:24])",
               {uuid, archive.string()});
    EXPECT_EQ(root.id + "\n", oracle);
    EXPECT_EQ(root.displayName, "Archive");
    EXPECT_EQ(root.path, archive.string());
    EXPECT_EQ(root.volumeUuid, uuid);
    EXPECT_EQ(root.role, SourceRootRole::ArchiveCorpus);
    EXPECT_TRUE(root.readOnly);
    EXPECT_TRUE(root.active);
    EXPECT_TRUE(root.online);
    EXPECT_EQ(root.trustLabel, "trust");
    EXPECT_EQ(root.securityBookmark, (std::vector<std::uint8_t>{1, 0, 2}));
    EXPECT_EQ(root.lastError, "");
    EXPECT_EQ(f.foundry.lastError(), "");
    // Reads the column itself rather than the returned object: bytes 1, 0, 2 are stored as the
    // blob 010002, with the zero byte intact.
    EXPECT_EQ(scalar(f.file, "SELECT hex(security_bookmark) FROM foundry_source_roots"), "010002");
}

TEST(FoundrySourceRoots, RefusalsAndTheirTexts) {
    Fixture f;
    const fs::path plain = f.dir / "plain.txt";
    writeFile(plain, "x");
    const fs::path ok = f.folder("ok");
    const std::string uuid = tarq::observedVolumeUuid(ok.string());
    std::string lowerUuid = uuid;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. The result names the same UUID in other letters, and the last row expects it to be
    // refused, as the comparison is exact.
    for (char& c : lowerUuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        std::string path;
        std::string uuid;
        SourceRootRole role;
        bool readOnly;
        std::string message;
    };
    // Each row breaks one rule and keeps the rest valid, so the text identifies the check that
    // fired. The path is echoed as it was given, not in canonical form: the plain file keeps its
    // trailing slash, and the empty path leaves the message ending in a colon and a space.
    const std::vector<Case> cases = {
        {ok.string(), uuid, SourceRootRole::ArchiveCorpus, false, "TARQ Archive Corpus roots must remain read-only"},
        {ok.string(), uuid, SourceRootRole::DerivedOutput, true,
         "TARQ Derived Output roots must be explicitly writable"},
        {(f.dir / "missing").string(), uuid, SourceRootRole::Review, true,
         "TARQ source root is not an online directory: " + (f.dir / "missing").string()},
        {plain.string() + "/", uuid, SourceRootRole::Review, true,
         "TARQ source root is not an online directory: " + plain.string() + "/"},
        {"", uuid, SourceRootRole::Review, true, "TARQ source root is not an online directory: "},
        {ok.string(), "", SourceRootRole::Review, true,
         "TARQ source root volume UUID does not match the pinned identity"},
        {ok.string(), lowerUuid, SourceRootRole::Review, true,
         "TARQ source root volume UUID does not match the pinned identity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { f.foundry.registerSourceRoot("x", c.path, c.uuid, c.role, c.readOnly, "", {}); }),
                  c.message)
            << c.path;
        // The thrown text and the foundry's last error must agree, so callers may use either one.
        EXPECT_EQ(f.foundry.lastError(), c.message);
    }
    EXPECT_EQ(scalar(f.file, "SELECT count(*) FROM foundry_source_roots"), "0") << "no refusal writes";

    // Roles 1 to 5 take either flag.
    for (int role = 1; role <= 5; ++role) {
        for (bool readOnly : {true, false}) {
            // Each combination gets a sibling folder of its own, such as "role3rw". Sharing one
            // would fail for other reasons: a registered folder cannot change role or flag, and a
            // writable root may not overlap another root.
            const fs::path folder = f.folder("role" + std::to_string(role) + (readOnly ? "ro" : "rw"));
            EXPECT_EQ(f.add("r", folder, static_cast<SourceRootRole>(role), readOnly).role,
                      static_cast<SourceRootRole>(role));
        }
    }
    // The writable counterpart of the second refusal row: the same role is accepted once the
    // read-only flag is off.
    EXPECT_EQ(f.add("out", f.folder("out"), SourceRootRole::DerivedOutput, false).readOnly, false);
}

TEST(FoundrySourceRoots, OneRowPerCanonicalFolder) {
    Fixture f;
    const fs::path folder = f.folder("Takes");
    fs::create_directory_symlink(folder, f.dir / "link");
    const tarq::SourceRoot first = f.add("Takes", folder, SourceRootRole::Review, true, {7, 7});
    // Written behind the foundry's back so that the next registration has something to keep and
    // something to reset. The file count 5 and the scan number 3 must survive, while the offline
    // flag and the error text must be cleared.
    executeSql(f.file, "UPDATE foundry_source_roots SET discovered_files=5,last_completed_scan=3,"
                       "online=0,last_error='gone'");

    const std::vector<std::string> spellings = {folder.string() + "/", folder.string() + "//",
                                                (f.dir / "link").string(), (folder / "." / ".." / "Takes").string(),
                                                (f.dir / "link" / "").string()};
    for (const std::string& spelling : spellings) {
        // Name, trust label and bookmark differ from the first call, but role and flag are
        // repeated, since a change to either is refused. The UUID is taken from the real folder,
        // whatever spelling is passed.
        const tarq::SourceRoot again = f.foundry.registerSourceRoot(
            "Renamed", spelling, tarq::observedVolumeUuid(folder.string()), SourceRootRole::Review, true, "t2", {});
        EXPECT_EQ(again.id, first.id) << spelling;
        EXPECT_EQ(again.path, folder.string());
        EXPECT_EQ(again.displayName, "Renamed");
        EXPECT_EQ(again.securityBookmark, (std::vector<std::uint8_t>{7, 7}))
            << "an empty bookmark keeps the stored one";
        EXPECT_EQ(again.discoveredFiles, 5u);
        EXPECT_EQ(again.lastCompletedScan, 3);
        EXPECT_TRUE(again.online);
        EXPECT_EQ(again.lastError, "");
    }
    // A bookmark that is not empty replaces the stored one, so {7, 7} becomes {9}. There is thus
    // no way shown here to clear a bookmark by registering again.
    EXPECT_EQ(f.add("Takes", folder, SourceRootRole::Review, true, {9}).securityBookmark,
              (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(scalar(f.file, "SELECT count(*) FROM foundry_source_roots"), "1");

    const std::string reclassified = "TARQ source root role/read-only identity cannot be reclassified in place";
    // The role alone is changed first, then the flag alone, so each is shown to be fixed by
    // itself. The second attempt goes through the link, which proves that the path is resolved
    // before the existing row is looked up.
    EXPECT_EQ(f.refused(folder, SourceRootRole::Imported, true), reclassified);
    EXPECT_EQ(f.refused(f.dir / "link", SourceRootRole::Review, false), reclassified);
    EXPECT_EQ(f.foundry.sourceRoots().at(0).role, SourceRootRole::Review);
}

TEST(FoundrySourceRoots, WritableRootsStayDisjoint) {
    // The existing root is registered first and the added one second. Both orders of a nested pair
    // matter, because the check has to look for parents as well as for children of the new root.
    struct Case {
        const char* existing;
        bool existingReadOnly;
        const char* added;
        bool addedReadOnly;
        bool accepted;
    };
    // Nested roots are accepted only when both are read-only; one writable side is enough to
    // refuse the pair. "a" and "ab" share leading text but neither contains the other, so a
    // comparison of plain string prefixes would wrongly refuse that row.
    const Case cases[] = {
        {"a", true, "a/b", true, true},   {"a/b", true, "a", true, true},    {"a", true, "a/b", false, false},
        {"a/b", false, "a", true, false}, {"a", false, "a/b", false, false}, {"a/b", false, "a", false, false},
        {"a", false, "ab", false, true},  {"a", false, "b", true, true},
    };
    const std::string message = "TARQ writable and source roots must be disjoint";
    for (const Case& c : cases) {
        // A new store for each row, so that the added root is judged against the one existing root
        // and nothing left by an earlier row.
        Fixture f;
        const fs::path existing = f.folder(c.existing);
        const fs::path added = f.folder(c.added);
        f.add("existing", existing, SourceRootRole::Review, c.existingReadOnly);
        EXPECT_EQ(f.refused(added, SourceRootRole::Review, c.addedReadOnly), c.accepted ? "" : message)
            << c.existing << " then " << c.added;
    }
    // A root that is not active takes no part.
    Fixture f;
    f.add("old", f.folder("a"), SourceRootRole::Review, false);
    executeSql(f.file, "UPDATE foundry_source_roots SET active=0");
    // With the first root still active this would be the fifth row of the table, writable "a" then
    // writable "a/b", and would be refused.
    EXPECT_EQ(f.refused(f.folder("a/b"), SourceRootRole::Review, false), "");
}

// A root reached through a bind mount at a second path is the root itself.
TEST(FoundrySourceRoots, WritableRootsStayDisjointFromABindMountOfAnother) {
    CanonicalDir dir;
    fs::create_directories(dir / "archive/sub");
    fs::create_directories(dir / "bindw");
    fs::create_directories(dir / "out");
    // The mounts are made in a child process so that they end with it. unshare gives it a mount
    // namespace of its own, and marking the whole tree private stops the bind mount from
    // propagating back to the host. Exit code 77 means that this setup was not permitted.
    const ChildOutcome child = runChild([&](int report) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "archive").c_str(), (dir / "bindw").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        // Opened in the child and after the mounts. An SQLite connection must not be carried
        // across a fork, so the parent never opens this store.
        tarq::SampleFoundry foundry((dir / "db/foundry.sqlite").string());
        const auto add = [&](const fs::path& path, SourceRootRole role, bool readOnly) {
            return errorOf([&] {
                foundry.registerSourceRoot("x", path.string(), tarq::observedVolumeUuid(path.string()), role, readOnly,
                                           "", {});
            });
        };
        // Collects text instead of asserting, because a failed expectation in the child would not
        // count in the parent. Registering the archive adds nothing when it succeeds.
        std::string failures = add(dir / "archive", SourceRootRole::ArchiveCorpus, true);
        const std::string message = "TARQ writable and source roots must be disjoint";
        // bindw is the archive and bindw/sub is archive/sub, yet a bind mount is not a link, so
        // making the path canonical leaves it unchanged. The overlap can be found only by
        // comparing what the folders are, not how their paths read.
        for (const fs::path& path : {dir / "bindw", dir / "bindw/sub"}) {
            const std::string refused = add(path, SourceRootRole::DerivedOutput, false);
            if (refused != message) failures += path.string() + ": " + refused + "\n";
        }
        // The control: an unrelated writable folder is still accepted, so the two refusals above
        // are not a refusal of every writable root.
        failures += add(dir / "out", SourceRootRole::DerivedOutput, false);
        writeReport(report, failures);
        return 0;
    });
    // Tested before the exit code is compared with 0, or a host that forbids these mounts would
    // show a failure instead of a skip.
    if (child.exitCode() == 77) GTEST_SKIP() << "no private mount namespace with bind mounts here";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.report, "");
}

// The foundry's own store never lies in a root it may only read: such a root
// is refused at registration, and a store found inside one is written by no
// analysis run or import.
TEST(FoundrySourceRoots, AReadOnlyRootNeverHoldsTheStore) {
    const std::string message = "TARQ foundry store must lie outside every read-only source root: ";
    {
        CanonicalDir dir;
        fs::create_directories(dir / "archive");
        fs::create_directories(dir / "work");
        // The work folder's store is a dangling link into the archive: SQLite
        // makes the file where it leads.
        fs::create_symlink(dir / "archive/foundry.sqlite", dir / "work/foundry.sqlite");
        struct Case {
            fs::path store;
            fs::path root;
            SourceRootRole role;
            bool readOnly;
            bool refused;
        };
        // The first four stores end up inside the read-only root: directly, through the link, two
        // levels down and one level down. The fifth lies in a writable root, which is allowed, and
        // the sixth lies outside its root altogether.
        const Case cases[] = {
            {dir / "archive/in.sqlite", dir / "archive", SourceRootRole::ArchiveCorpus, true, true},
            {dir / "work/foundry.sqlite", dir / "archive", SourceRootRole::ArchiveCorpus, true, true},
            {dir / "db/a.sqlite", dir.path, SourceRootRole::Review, true, true},
            {dir / "db/b.sqlite", dir / "db", SourceRootRole::Review, true, true},
            {dir / "db/c.sqlite", dir / "db", SourceRootRole::DerivedOutput, false, false},
            {dir / "db/d.sqlite", dir / "archive", SourceRootRole::ArchiveCorpus, true, false},
        };
        for (const Case& c : cases) {
            tarq::SampleFoundry foundry(c.store.string());
            ASSERT_TRUE(foundry.valid()) << foundry.lastError();
            const std::string error = errorOf([&] {
                foundry.registerSourceRoot("x", c.root.string(), tarq::observedVolumeUuid(c.root.string()), c.role,
                                           c.readOnly, "", {});
            });
            // Must come after the foundry has opened the store: canonical throws for a path that
            // does not exist, and until then the link in the work folder leads to nothing.
            const fs::path file = fs::canonical(c.store);
            if (c.refused) {
                // rfind from position 0 is a test for the beginning of the text. What follows is
                // the store path and then the root, and the root part is checked separately.
                EXPECT_EQ(error.rfind(message, 0), 0u) << c.store << ": " << error;
                EXPECT_NE(error.find(" lies inside " + c.root.string()), std::string::npos) << error;
                EXPECT_EQ(scalar(file, "SELECT count(*) FROM foundry_source_roots"), "0") << c.store;
            } else {
                EXPECT_EQ(error, "") << c.store;
            }
        }
        // Confirms the premise of the second row: opening the store through the link really
        // created the file inside the archive.
        EXPECT_TRUE(fs::is_regular_file(dir / "archive/foundry.sqlite"));
    }
    {
        // A store already inside a registered read-only root (moved there, or
        // registered by an earlier build).
        CanonicalDir dir;
        fs::create_directories(dir / "archive");
        const fs::path store = dir / "archive/foundry.sqlite";
        tarq::SampleFoundry foundry(store.string());
        ASSERT_TRUE(foundry.valid()) << foundry.lastError();
        // The row is written with SQL because registerSourceRoot would refuse it. With read_only
        // and active both 1, the foundry now finds its own store inside a root that it may only
        // read.
        executeSql(store, "INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,"
                          "online,trust_label,last_seen) VALUES('r','Archive','" +
                              (dir / "archive").string() + "','" +
                              tarq::observedVolumeUuid((dir / "archive").string()) + "',0,1,1,1,'',0)");
        // The limits leave ample room, 10 files, 1 GiB and one minute, so that zero attempts come
        // from the refusal and not from an exhausted budget.
        tarq::AnalysisLimits limits;
        limits.maximumFiles = 10;
        limits.maximumBytes = std::uint64_t{1} << 30;
        limits.maximumDurationMs = 60000;
        limits.maximumAnalysisSeconds = 60.0;
        const tarq::AnalysisRunSummary run = foundry.runAnalysis(limits);
        // The run reports the refusal in its summary instead of throwing. The check has to precede
        // the run lock, since making the lock would already write into the archive.
        EXPECT_EQ(run.error, message + store.string() + " lies inside " + (dir / "archive").string());
        EXPECT_EQ(run.attempted, 0u);
        EXPECT_FALSE(fs::exists(store.string() + "-runs")) << "the run lock was made inside the archive";
        // No catalogue exists at this path. Getting the same error as the run, and no new
        // catalogue file afterwards, shows that the store's place is checked before the catalogue
        // is touched.
        const tarq::ArchiveImportSummary imported =
            foundry.importArchiveProject((dir / "catalogue.db").string(), 1, (dir / "archive/Song").string(), 10);
        EXPECT_EQ(imported.error, run.error);
        EXPECT_FALSE(fs::exists(dir / "catalogue.db"));
    }
}

TEST(FoundrySourceRoots, ListedByRoleThenNameWithoutCase) {
    Fixture f;
    // Registered out of order on purpose. Comparing bytes would put "Gamma" before "beta", as
    // capitals sort first. "Zulu" leads and "alpha" comes last because the role outranks the name.
    f.add("Gamma", f.folder("g"), SourceRootRole::Review, true);
    f.add("beta", f.folder("b"), SourceRootRole::Review, true);
    f.add("Zulu", f.folder("z"), SourceRootRole::ArchiveCorpus, true);
    f.add("alpha", f.folder("o"), SourceRootRole::DerivedOutput, false);
    // An inactive root is still listed, and in its usual place.
    executeSql(f.file, "UPDATE foundry_source_roots SET active=0 WHERE display_name='alpha'");
    std::vector<std::string> names;
    for (const tarq::SourceRoot& root : f.foundry.sourceRoots()) names.push_back(root.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "beta", "Gamma", "alpha"}));
}

TEST(FoundrySourceRoots, RefreshMovesJobsIntoAndOutOfSourceOffline) {
    Fixture f;
    EXPECT_TRUE(f.foundry.refreshSourceRootAvailability()) << "no roots";

    PinnedVolumes volumes;
    tarq::platform::ScopedEnv scoped(volumes);
    const fs::path archive = f.folder("archive");
    const fs::path other = f.folder("other");
    // Pinned before registration, so that the row stores this identity. The byte 0x5A fills the
    // whole UUID, which is why the text checked below repeats 5A throughout.
    volumes.pin(archive, 0x5A);
    const tarq::SourceRoot root = f.add("archive", archive, SourceRootRole::ArchiveCorpus, true);
    const tarq::SourceRoot steady = f.add("other", other, SourceRootRole::Review, true);
    EXPECT_EQ(root.volumeUuid, "5A5A5A5A-5A5A-5A5A-5A5A-5A5A5A5A5A5A");

    // offlineState is what a job must hold while its root is away, and backState what it must hold
    // after the return. The two together pin both directions of the move.
    struct Job {
        const char* id;
        int state;
        const char* checkpoint;
        int offlineState;
        int backState;
    };
    // States 7 and 8 never move. The others go to 9, and the return is chosen by the checkpoint,
    // not by the earlier state: "hash-verified" gives 3, the two ending in "-review" give 6,
    // anything else gives 4. So j0 goes from 0 to 9 to 4, and j9, which starts at 9, comes back as
    // 3.
    const Job jobs[] = {
        {"j0", 0, "discovered", 9, 4}, {"j3", 3, "hash-verified", 9, 3},    {"j4", 4, "x", 9, 4},
        {"j5", 5, "analyzing", 9, 4},  {"j6", 6, "candidate-review", 9, 6}, {"j6p", 6, "provenance-review", 9, 6},
        {"j7", 7, "complete", 7, 7},   {"j8", 8, "failed", 8, 8},           {"j9", 9, "hash-verified", 9, 3},
    };
    for (const Job& job : jobs) seedAssetWithJob(f.file, root.id, job.id, job.state, job.checkpoint, "old");
    seedAssetWithJob(f.file, steady.id, "steady", 4, "x", "old");
    // A small marker value: it must still be 5 while the root is offline and must have grown once
    // the root is seen again.
    executeSql(f.file, "UPDATE foundry_source_roots SET last_seen=5");
    const auto stateOf = [&](const std::string& id) {
        return scalar(f.file, "SELECT state || '|' || last_error FROM foundry_jobs WHERE asset_id='" + id + "'");
    };
    const std::string offlineText = "source volume is offline or mounted with a different UUID";

    // A different identity (the volume came back as another one), then a
    // folder that is gone: offline both times, last_seen kept.
    for (int round = 0; round < 2; ++round) {
        // The folder is still there, but its volume now reports 0x11 bytes where the row holds
        // 0x5A, so presence alone must not count as online.
        if (round == 0) volumes.pin(archive, 0x11);
        else {
            // The right identity is restored first, which leaves the absent folder as the only
            // cause. The jobs are already offline from the first round, so this also shows that
            // repeating the refresh leaves them at 9.
            volumes.pin(archive, 0x5A);
            fs::rename(archive, f.dir / "away");
        }
        ASSERT_TRUE(f.foundry.refreshSourceRootAvailability()) << f.foundry.lastError();
        for (const Job& job : jobs) {
            // Jobs sent to 9 have "old" replaced by the offline text, including j9, which was
            // there already. Jobs in 7 and 8 keep their own error, which the refresh must not
            // overwrite.
            EXPECT_EQ(stateOf(job.id),
                      std::to_string(job.offlineState) + "|" + (job.offlineState == 9 ? offlineText : "old"))
                << job.id << " round " << round;
        }
        EXPECT_EQ(stateOf("steady"), "4|old");
        EXPECT_EQ(scalar(f.file, "SELECT online || '|' || last_seen || '|' || last_error FROM foundry_source_roots "
                                 "WHERE id='" +
                                     root.id + "'"),
                  "0|5|" + offlineText);
        EXPECT_EQ(scalar(f.file, "SELECT status FROM foundry_assets WHERE id='j0'"), "0") << "assets keep their copy";
    }

    // The identity is still pinned to 0x5A for this path, so moving the folder back satisfies both
    // conditions at once.
    fs::rename(f.dir / "away", archive);
    ASSERT_TRUE(f.foundry.refreshSourceRootAvailability());
    for (const Job& job : jobs) {
        EXPECT_EQ(stateOf(job.id), std::to_string(job.backState) + "|" + (job.offlineState == 9 ? "" : "old"))
            << job.id;
    }
    EXPECT_EQ(stateOf("steady"), "4|old");
    const auto back = f.foundry.sourceRoots();
    // Asserted rather than expected, because the lines below index the list. The archive is at
    // position 0 thanks to the role order.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].online);
    EXPECT_EQ(back[0].lastError, "");
    EXPECT_GT(std::stoll(scalar(f.file, "SELECT last_seen FROM foundry_source_roots WHERE id='" + root.id + "'")), 5);
}

namespace {

// Fails the identity read of one folder.
struct UnreadableVolume : FakeEnv {
    // The path is moved into the hook, which therefore owns it for as long as it is installed.
    // Other folders are passed on to the real system, so only the chosen root is affected.
    explicit UnreadableVolume(fs::path root) {
        onVolumeIdentity = [root = std::move(root)](Env& system, const std::string& path, VolumeId& out) {
            if (fs::path(path) == root) return EIO;
            return system.volumeIdentity(path, out);
        };
    }
};

} // namespace

TEST(FoundrySourceRoots, RefreshFailures) {
    Fixture f;
    const fs::path folder = f.folder("root");
    const tarq::SourceRoot root = f.add("root", folder, SourceRootRole::Review, true);
    seedAssetWithJob(f.file, root.id, "j", 4, "x");
    {
        // A volume that cannot be read makes its root offline with the
        // system's text; the refresh itself succeeds.
        UnreadableVolume unreadable(folder);
        tarq::platform::ScopedEnv scoped(unreadable);
        EXPECT_TRUE(f.foundry.refreshSourceRootAvailability());
        // The job receives the same text as its root, so the cause can be read from either table.
        const std::string error = scalar(f.file, "SELECT last_error FROM foundry_jobs");
        EXPECT_EQ(error.rfind("cannot read TARQ source volume UUID", 0), 0u) << error;
        EXPECT_EQ(scalar(f.file, "SELECT last_error FROM foundry_source_roots"), error);
    }
    // Another writer that never lets go: the refresh waits out its bound,
    // then the whole refresh is refused and nothing changes.
    tarq::platform::Database other(f.file.string(), SQLITE_OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
    // statement, and the refresh would get through.
    other.exec("BEGIN IMMEDIATE");
    {
        InstantLockWaits waits;
        const tarq::platform::ScopedEnv scoped(waits);
        EXPECT_FALSE(f.foundry.refreshSourceRootAvailability());
        // The count proves that the refresh retried up to its limit instead of giving up at the
        // first busy answer or waiting without end.
        EXPECT_EQ(waits.pauses, InstantLockWaits::bound);
    }
    EXPECT_EQ(f.foundry.lastError(), "database is locked");
    other.exec("ROLLBACK");
    // Still 9 from the unreadable volume above, although the volume can be read again. Had any
    // part of the refused refresh been kept, the job would already be back at 4.
    EXPECT_EQ(scalar(f.file, "SELECT state FROM foundry_jobs"), "9");
    EXPECT_TRUE(f.foundry.refreshSourceRootAvailability());
    EXPECT_EQ(f.foundry.lastError(), "");
    // State and error are joined, so "4" means state 4 with an empty error. A NULL error would
    // make the whole expression NULL, so the text is cleared to an empty string.
    EXPECT_EQ(scalar(f.file, "SELECT state || last_error FROM foundry_jobs"), "4");
}

} // namespace tarq::test
