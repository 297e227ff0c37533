// The verified copy of a stored plan into a library: installed files against
// sha256sum, resumption, limits, refusals, conflicts, capacity, failing
// folder syncs and a run killed part-way.

#include "CopyHeadroom.h"
#include "CopyTestSupport.h"
#include "platform/os/Env.h"

#include <csignal>
#include <thread>

namespace tarq::test {

namespace {

// Runs a stored copy plan of four files into a library folder and checks the outcome from three
// sides: the summary, the result rows in the database and the files on disk. PlannedLibrary
// prepares the archive, stores the plan and then makes the folder, which the copy requires to
// exist. State stays in the fixture, so calling copy() again shows how a later run resumes.
// Failures come from FakeEnv types that replace system calls while a ScopedEnv is alive. The
// result rows and relatives() are sorted by relative destination, so one index means the same file
// in both.
struct PlannedLibrary : ArchiveFixture {
    PlannedLibrary() {
        prepare();
        tarq::planArchiveLibrary(db(), scanId, library.string());
        fs::create_directories(library);
    }
    tarq::ArchiveCopySummary copy(tarq::ArchiveCopyOptions options = {}) {
        return tarq::executeArchiveCopyPlan(db(), scanId, library.string(), options);
    }
    // Starts from the plan and joins the results on, so a planned file without a result row still
    // takes its place and the indexes stay aligned with relatives().
    Rows results() const {
        return query(database, "SELECT r.status, r.error_text, r.attempts, c.destination_relative"
                               " FROM archive_copy_plan c LEFT JOIN archive_copy_results r USING (scan_id,"
                               " destination_root, digest) ORDER BY c.destination_relative");
    }
    std::vector<std::string> relatives() const {
        std::vector<std::string> result;
        for (const auto& row : query(database, "SELECT destination_relative FROM archive_copy_plan"
                                               " ORDER BY destination_relative")) {
            result.push_back(row[0]);
        }
        return result;
    }
};

// Every regular file below the library: its path relative to the library.
std::vector<std::string> installedFiles(const fs::path& library) {
    std::vector<std::string> found;
    if (!fs::exists(library)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(library)) {
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), library).string());
    }
    // Directory iteration has no fixed order, and the callers compare whole lists.
    std::sort(found.begin(), found.end());
    return found;
}

// Every installed (non-partial) file's sha256sum equals the digest its name
// starts with.
void expectNamesMatchContent(const fs::path& library) {
    for (const std::string& relative : installedFiles(library)) {
        const std::string name = fs::path(relative).filename().string();
        // A starts-with test. A killed run can leave a partial with incomplete content, and its
        // name does not begin with a digest.
        if (name.rfind(".tarq-partial-v1-", 0) == 0) continue;
        EXPECT_EQ(sha256sum(library / relative), name.substr(0, 64)) << relative;
    }
}

// Puts the counters in one string, so that one comparison covers them and a failure prints them
// together. In the expected lines, remaining is planned less copied and verified_existing, so a
// failed file counts both as an error and as remaining: 4 planned with 3 copied and 1 error leaves
// 1.
std::string summaryLine(const tarq::ArchiveCopySummary& s) {
    return s.status + " complete=" + std::to_string(s.complete) + " planned=" + std::to_string(s.planned) +
           " copied=" + std::to_string(s.copied) + " copied_bytes=" + std::to_string(s.copiedBytes) +
           " verified_existing=" + std::to_string(s.verifiedExisting) + " errors=" + std::to_string(s.errors) +
           " remaining=" + std::to_string(s.remaining) + " stop=" + s.stopReason;
}

// Makes capacity queries fail and counts them. The hook holds a pointer to this object, so the
// object must stay where it is for as long as the hook is in use.
struct FailingStatvfs : FakeEnv {
    FailingStatvfs() {
        onFstatvfs = [this](Env&, int, struct statvfs*) {
            ++calls;
            return fail(EIO);
        };
    }
    int calls = 0;
};

struct FakeCapacity : FakeEnv {
    FakeCapacity(std::uint64_t blocks, std::uint64_t available) {
        onFstatvfs = [blocks, available](Env&, int, struct statvfs* out) {
            *out = {};
            // With a fragment size of 1 the block counts are plain byte counts, so a test can
            // state the volume in bytes.
            out->f_frsize = 1;
            out->f_blocks = blocks;
            out->f_bavail = available;
            return 0;
        };
    }
};

} // namespace

TEST(Copy, AFreshLibraryGetsEveryPlannedFileVerifiedAndASecondRunCopiesNothing) {
    PlannedLibrary f;
    const tarq::ArchiveCopySummary first = f.copy();
    EXPECT_EQ(summaryLine(first), "complete complete=1 planned=4 copied=4 copied_bytes=7500 verified_existing=0 "
                                  "errors=0 remaining=0 stop=");
    EXPECT_EQ(first.scanId, f.scanId);
    EXPECT_EQ(installedFiles(f.library), f.relatives());
    expectNamesMatchContent(f.library);
    EXPECT_EQ(readFile(f.library / f.relatives()[0]), f.contentA);
    // Written "pending" in the first pass, then "verified": two writes.
    for (const auto& row : f.results()) EXPECT_EQ(row[0] + "|" + row[1] + "|" + row[2], "verified||2") << row[3];
    // Counts rows whose stored path is anything but the library root, a slash and the relative
    // destination.
    EXPECT_EQ(scalar(f.database, "SELECT COUNT(*) FROM archive_copy_results WHERE destination_path <> '" +
                                     f.library.string() + "/' || destination_relative"),
              "0");
    // Installed files keep the partial's mode, 0644 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat installed {};
    ASSERT_EQ(::stat((f.library / f.relatives()[0]).c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 07777, 0644u & ~mask);

    // Everything is verified in the first pass: no capacity check is made.
    FailingStatvfs noCapacity;
    // Declared after the fake it uses, so it is destroyed first and the fake is still alive while
    // it is in force.
    tarq::platform::ScopedEnv scoped(noCapacity);
    const tarq::ArchiveCopySummary second = f.copy();
    EXPECT_EQ(summaryLine(second), "complete complete=1 planned=4 copied=0 copied_bytes=0 verified_existing=4 "
                                   "errors=0 remaining=0 stop=");
    EXPECT_EQ(noCapacity.calls, 0);
    // A file that is already right is written once per run, so the count goes from 2 to 3 and not
    // to 4.
    for (const auto& row : f.results()) EXPECT_EQ(row[0] + "|" + row[2], "verified|3") << row[3];
}

TEST(Copy, AForeignFileAtADestinationIsRecordedAndLeftAlone) {
    PlannedLibrary f;
    const fs::path planted = f.library / f.relatives()[2];
    // The file planned at index 2 also has 2500 bytes, so the size agrees and only the content can
    // give the difference away.
    writeFile(planted, std::string(2500, 'x'));
    const tarq::ArchiveCopySummary summary = f.copy();
    EXPECT_EQ(summaryLine(summary), "partial complete=0 planned=4 copied=3 copied_bytes=5000 verified_existing=0 "
                                    "errors=1 remaining=1 stop=copy errors require review");
    EXPECT_EQ(readFile(planted), std::string(2500, 'x'));
    const Rows results = f.results();
    EXPECT_EQ(results[2][0] + "|" + results[2][1], "error|destination exists with different content");
    // The error row counts against the file limit, before any copy.
    ArchiveFixture g;
    g.prepare();
    tarq::planArchiveLibrary(g.db(), g.scanId, g.library.string());
    const std::string relative = scalar(g.database, "SELECT destination_relative FROM archive_copy_plan"
                                                    " ORDER BY destination_relative LIMIT 1");
    fs::create_directories((g.library / relative).parent_path());
    // A folder standing where the first file should go makes that row an error.
    fs::create_directory(g.library / relative);
    tarq::ArchiveCopyOptions one;
    // That one error uses up the limit, so the other three files are not started although nothing
    // stands in their way.
    one.maximumFiles = 1;
    const tarq::ArchiveCopySummary limited = tarq::executeArchiveCopyPlan(g.db(), g.scanId, g.library.string(), one);
    EXPECT_EQ(summaryLine(limited), "partial complete=0 planned=4 copied=0 copied_bytes=0 verified_existing=0 "
                                    "errors=1 remaining=4 stop=maximum copy file count reached");
}

TEST(Copy, FileAndByteLimitsStopAndALaterRunCompletes) {
    PlannedLibrary f;
    tarq::ArchiveCopyOptions oneFile;
    oneFile.maximumFiles = 1;
    EXPECT_EQ(summaryLine(f.copy(oneFile)), "partial complete=0 planned=4 copied=1 copied_bytes=3000 "
                                            "verified_existing=0 errors=0 remaining=3 "
                                            "stop=maximum copy file count reached");
    const Rows afterOne = f.results();
    EXPECT_EQ(afterOne[0][0], "verified");
    // The first pass records absent files as pending, including those the limit then keeps from
    // being copied.
    for (std::size_t i = 1; i < afterOne.size(); ++i) {
        EXPECT_EQ(afterOne[i][0] + "|" + afterOne[i][1], "pending|destination is absent and requires a verified copy");
    }

    tarq::ArchiveCopyOptions fewBytes;
    // A file is started only if it fits whole: 800 bytes exceed 799, so nothing is copied. The
    // 3000 bytes already in place are verified and take nothing from the limit.
    fewBytes.maximumBytes = 799; // smaller than the first pending file
    EXPECT_EQ(summaryLine(f.copy(fewBytes)), "partial complete=0 planned=4 copied=0 copied_bytes=0 "
                                             "verified_existing=1 errors=0 remaining=3 "
                                             "stop=maximum copy byte count reached");
    // The limit may be reached exactly: 800 + 2500 = 3300 bytes are copied, and the last file of
    // 1200 is what remains.
    fewBytes.maximumBytes = 800 + 2500; // exactly two of the three
    EXPECT_EQ(summaryLine(f.copy(fewBytes)), "partial complete=0 planned=4 copied=2 copied_bytes=3300 "
                                             "verified_existing=1 errors=0 remaining=1 "
                                             "stop=maximum copy byte count reached");
    EXPECT_EQ(summaryLine(f.copy()), "complete complete=1 planned=4 copied=1 copied_bytes=1200 verified_existing=3 "
                                     "errors=0 remaining=0 stop=");
    expectNamesMatchContent(f.library);
    EXPECT_EQ(installedFiles(f.library), f.relatives());
}

namespace {

// Reads slowly, so that a time limit is reached after the first file.
struct SlowReads : FakeEnv {
    SlowReads() {
        onPread = [](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return system.pread(fd, buffer, size, offset);
        };
    }
};

} // namespace

TEST(Copy, TheTimeLimitCountsFromTheStartOfCopying) {
    PlannedLibrary f;
    SlowReads slow;
    tarq::platform::ScopedEnv scoped(slow);
    tarq::ArchiveCopyOptions options;
    // Every file takes four slow reads, so the limit passes during the first.
    options.maximumDurationMs = 50;
    const tarq::ArchiveCopySummary summary = f.copy(options);
    EXPECT_EQ(summary.copied, 1u);
    EXPECT_EQ(summary.stopReason, "maximum copy duration reached");
    // This is the largest unsigned 64-bit value; taken as signed it would be -1, and the limit
    // would have passed at once.
    options.maximumDurationMs = 18446744073709551615ULL; // compared unsigned: never reached
    EXPECT_EQ(f.copy(options).stopReason, "");
}

TEST(Copy, ASourceChangedAfterHashingFailsItsRowOrTheWholePlan) {
    {
        // Touched after planning: the stored rows still agree, the file
        // does not; the other rows are copied.
        PlannedLibrary f;
        // Only the file changes, so the plan as a whole is still accepted and the mismatch is
        // found when this one row is handled.
        ageFile(f.archive / "Misc/thing.wav", 7);
        const tarq::ArchiveCopySummary summary = f.copy();
        EXPECT_EQ(summary.copied, 3u);
        EXPECT_EQ(summary.errors, 1u);
        const Rows results = f.results();
        EXPECT_EQ(results[3][0] + "|" + results[3][1],
                  "error|source identity no longer matches the immutable hash inventory");
        EXPECT_FALSE(fs::exists(f.library / f.relatives()[3]));
        // is_empty throws for a missing folder, so this also shows that the destination folder
        // exists although its file was refused.
        EXPECT_TRUE(fs::is_empty((f.library / f.relatives()[3]).parent_path())) << "no partial is left";
    }
    {
        // Hashed again after the plan was made: the plan no longer matches
        // what was hashed and is refused before anything is written.
        PlannedLibrary f;
        // Taking the read permission away and giving it back leaves content, size and mode as they
        // were but renews the file's change time, so hashing again stores a different identity.
        fs::permissions(f.archive / "Misc/thing.wav", fs::perms::owner_read, fs::perm_options::remove);
        fs::permissions(f.archive / "Misc/thing.wav", fs::perms::owner_read, fs::perm_options::add);
        tarq::ArchiveHashOptions all;
        all.duplicateSizesOnly = false;
        tarq::hashArchiveAudio(f.db(), f.scanId, all);
        // One row that no longer matches refuses the whole plan, unlike the case above, where the
        // other three files were copied.
        EXPECT_EQ(errorOf([&] { f.copy(); }), "copy plan row fingerprint is invalid or stale");
        EXPECT_TRUE(fs::is_empty(f.library));
        EXPECT_EQ(scalar(f.database, "SELECT COUNT(*) FROM archive_copy_results"), "0");
        // Planning again seals the new identity, and the copy goes through.
        tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
        EXPECT_TRUE(f.copy().complete);
    }
}

TEST(Copy, RefusedRootsAndPlansWriteNothing) {
    PlannedLibrary f;
    const std::string disjoint = "TARQ library destination and immutable source roots must be disjoint";
    // A library inside the archive would put new files into the very tree being copied from.
    EXPECT_EQ(errorOf([&] { tarq::executeArchiveCopyPlan(f.db(), f.scanId, (f.archive / "Misc/lib").string(), {}); }),
              disjoint);
    EXPECT_EQ(errorOf([&] { tarq::executeArchiveCopyPlan(f.db(), f.scanId, (f.temp / "absent").string(), {}); }),
              "TARQ copy destination is not an accessible directory");
    writeFile(f.temp / "plain-file", "x");
    EXPECT_EQ(errorOf([&] { tarq::executeArchiveCopyPlan(f.db(), f.scanId, (f.temp / "plain-file").string(), {}); }),
              "TARQ copy destination is not an accessible directory");
    // The link leads to the planned library, which would be accepted under its own path; the root
    // itself must not be a link.
    fs::create_directory_symlink(f.library, f.temp / "library-link");
    EXPECT_EQ(errorOf([&] { tarq::executeArchiveCopyPlan(f.db(), f.scanId, (f.temp / "library-link").string(), {}); }),
              "TARQ destination root cannot be a symlink");
    // A plan belongs to one destination root, so a usable folder that was not planned for has no
    // rows.
    fs::create_directories(f.temp / "empty-lib");
    EXPECT_EQ(errorOf([&] { tarq::executeArchiveCopyPlan(f.db(), f.scanId, (f.temp / "empty-lib").string(), {}); }),
              "TARQ copy plan is empty");

    // A folder of the layout replaced by a link: nothing goes through it.
    fs::create_directories(f.temp / "elsewhere");
    // There are planned destinations below Media, so following this link would write outside the
    // library.
    fs::create_directory_symlink(f.temp / "elsewhere", f.library / "Media");
    EXPECT_EQ(errorOf([&] { f.copy(); }), "TARQ destination contains a symlink or non-directory");
    EXPECT_TRUE(fs::is_empty(f.temp / "elsewhere"));
    // Removes the link and not the folder it points to, so the next refusal cannot come from this
    // cause.
    fs::remove(f.library / "Media");

    // A scan whose fingerprint changed since the plan was made.
    executeSql(f.database, "UPDATE preflight_scans SET metadata_fingerprint='" + std::string(64, 'e') + "'");
    EXPECT_EQ(errorOf([&] { f.copy(); }), "copy plan does not match the completed preflight scan");
    EXPECT_EQ(installedFiles(f.library), std::vector<std::string>());
    EXPECT_EQ(scalar(f.database, "SELECT COUNT(*) FROM archive_copy_results"), "0");
}

TEST(Copy, APlanWhoseSourceRowsVanishedIsRefused) {
    PlannedLibrary f;
    // The plan row itself is untouched; it is refused because the source hash it relies on is no
    // longer valid.
    executeSql(f.database, "UPDATE archive_hashes SET status='stale' WHERE path LIKE '%/thing.wav'");
    EXPECT_EQ(errorOf([&] { f.copy(); }), "copy plan references missing or stale source hashes");
    PlannedLibrary g;
    // Here the hashes stay valid and the plan's own fingerprint is overwritten, which gives the
    // row message and not the one above.
    executeSql(g.database, "UPDATE archive_copy_plan SET plan_fingerprint='" + std::string(64, '0') +
                               "' WHERE destination_relative LIKE 'Media/Review/%'");
    EXPECT_EQ(errorOf([&] { g.copy(); }), "copy plan row fingerprint is invalid or stale");
}

TEST(Copy, CapacityHeadroomIsCheckedOnceForAllPendingBytes) {
    PlannedLibrary f;
    {
        // 7500 pending on a volume of 100000 bytes with 12000 free: the
        // floor of 5000 would be crossed.
        FakeCapacity tight(100000, 12000);
        tarq::platform::ScopedEnv scoped(tight);
        EXPECT_EQ(errorOf([&] { f.copy(); }), tarq::archive::headroomMessage);
    }
    EXPECT_TRUE(installedFiles(f.library).empty());
    // The first pass wrote its rows before capacity was checked, so they stay pending for a later
    // run.
    for (const auto& row : f.results()) EXPECT_EQ(row[0], "pending");
    {
        // 12500 - 7500 leaves exactly 5000, and reaching the floor without crossing it is allowed.
        FakeCapacity exact(100000, 12500);
        tarq::platform::ScopedEnv scoped(exact);
        EXPECT_TRUE(f.copy().complete);
    }
}

TEST(Copy, StalePartialsOfADayAreRemovedAndYoungerOnesLeftAlone) {
    PlannedLibrary f;
    const std::string relative = f.relatives()[1];
    const fs::path folder = (f.library / relative).parent_path();
    const std::string digest = fs::path(relative).filename().string().substr(0, 64);
    // Both partials carry the number of a process that has ended, so their age alone decides which
    // one goes.
    const std::string ended = std::to_string(endedProcessId());
    const fs::path old = folder / (".tarq-partial-v1-" + digest + "-" + ended + "-2-0");
    const fs::path young = folder / (".tarq-partial-v1-" + digest + "-" + ended + "-3-0");
    writeFile(old, "crashed long ago");
    ageFile(old, 86400 * 2);
    writeFile(young, "another run is writing this");
    EXPECT_TRUE(f.copy().complete);
    EXPECT_FALSE(fs::exists(old));
    // The copy of the same digest succeeded while this file kept its content, so the run worked
    // under another partial name.
    EXPECT_EQ(readFile(young), "another run is writing this");
    EXPECT_EQ(readFile(f.library / relative), f.contentD);
}

namespace {

// Fails the first directory sync and passes later ones on. The flag lives in the hook, so each new
// object has one failure to give.
struct SyncFailsOnce : FakeEnv {
    SyncFailsOnce() {
        onSyncDirectory = [failed = false](Env& system, int fd) mutable {
            if (failed) return system.syncDirectory(fd);
            failed = true;
            return fail(EIO);
        };
    }
};

} // namespace

TEST(Copy, AFolderSyncFailingAfterInstallIsAnErrorUntilTheNextRunVerifiesIt) {
    PlannedLibrary f;
    {
        SyncFailsOnce failing;
        tarq::platform::ScopedEnv scoped(failing);
        const tarq::ArchiveCopySummary summary = f.copy();
        // The file is in place, but its folder entry is not known to have reached the disk, so it
        // counts as an error and not as a copy.
        EXPECT_EQ(summary.errors, 1u);
        EXPECT_EQ(summary.copied, 3u);
    }
    const Rows results = f.results();
    EXPECT_EQ(results[0][0] + "|" + results[0][1], "error|cannot sync TARQ destination directory: Input/output error");
    EXPECT_EQ(readFile(f.library / f.relatives()[0]), f.contentA) << "the installed file stays";
    const tarq::ArchiveCopySummary next = f.copy();
    EXPECT_TRUE(next.complete);
    // The first pass finds all four files with the right content, so the error is cleared without
    // copying again.
    EXPECT_EQ(next.verifiedExisting, 4u);
}

namespace {

// Kills the process at a chosen point of the copy: after a number of
// positioned reads (in the middle of a file), or right after a rename.
struct KillAt : FakeEnv {
    KillAt(int reads, int renames) {
        onPread = [reads](Env& system, int fd, void* buffer, std::size_t size, off_t offset) mutable {
            // The signal comes before the read, so with a count of 6 only five reads have
            // completed.
            if (reads > 0 && --reads == 0) ::raise(SIGKILL);
            return system.pread(fd, buffer, size, offset);
        };
        onRenameNoReplace = [renames](Env& system, int a, const char* b, int c, const char* d) mutable {
            const int result = system.renameNoReplace(a, b, c, d);
            // The rename is done first, so the file is installed while the steps that follow it
            // never run.
            if (renames > 0 && --renames == 0) ::raise(SIGKILL);
            return result;
        };
    }
};

} // namespace

TEST(Copy, ARunKilledPartWayLeavesNoWrongFileAndTheNextRunCompletes) {
    struct Case {
        const char* where;
        int reads;
        int renames;
    };
    // Source reads are 1 MiB pieces: every file here is one read, one probe,
    // one digest of the partial and one of the installed file.
    const std::vector<Case> cases = {
        {"verifying the first installed file", 6, 0}, {"while copying the second file", 7, 0},
        {"while hashing the second partial", 9, 0},   {"right after the first install, before its folder sync", 0, 1},
        {"right after the second install", 0, 2},
    };
    for (const Case& c : cases) {
        PlannedLibrary f;
        // The copy runs in a child because the signal ends the process that raises it; the parent
        // lives on and examines what is left.
        const ChildOutcome child = runChild([&](int) {
            KillAt kill(c.reads, c.renames);
            tarq::platform::ScopedEnv scoped(kill);
            // An exception is swallowed and the child returns normally, so a run in which the
            // signal never came fails the SIGKILL check below.
            try {
                f.copy();
            } catch (...) {
            }
            return 0;
        });
        ASSERT_TRUE(child.killedBy(SIGKILL)) << c.where;
        expectNamesMatchContent(f.library);
        const tarq::ArchiveCopySummary next = f.copy();
        EXPECT_TRUE(next.complete) << c.where << ": " << summaryLine(next);
        // A file installed before the kill is found and verified and the others are copied, so
        // each falls under exactly one of the two counts.
        EXPECT_EQ(next.copied + next.verifiedExisting, 4u) << c.where;
        expectNamesMatchContent(f.library);
        std::vector<std::string> installed;
        for (const std::string& file : installedFiles(f.library)) {
            // The killed run's partial is younger than a day, so it may still be there and is left
            // out of the comparison.
            if (fs::path(file).filename().string().rfind(".tarq-partial-v1-", 0) != 0) installed.push_back(file);
        }
        EXPECT_EQ(installed, f.relatives()) << c.where;
    }
}

namespace {

// Flips one bit of every read from files whose path contains a marker: the
// copy then carries bytes other than the ones hashed.
struct CorruptingReads : FakeEnv {
    explicit CorruptingReads(std::string marker) {
        onPread = [marker = std::move(marker)](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            const ssize_t got = system.pread(fd, buffer, size, offset);
            // Changes the first byte and keeps the length, so a size check cannot notice. Reads
            // that fail or return nothing are passed on untouched.
            if (got > 0 && descriptorPath(fd).find(marker) != std::string::npos) static_cast<char*>(buffer)[0] ^= 1;
            return got;
        };
    }
};

// Another writer installs the destination just before our rename.
struct RacingWriter : FakeEnv {
    explicit RacingWriter(std::string bytes) {
        onRenameNoReplace = [bytes = std::move(bytes)](Env& system, int fromDirectory, const char* from,
                                                       int toDirectory, const char* to) {
            // O_EXCL creates the file only if the name is free; if it is taken, the hook goes
            // straight on to the rename.
            const int fd = ::openat(toDirectory, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
                ::close(fd);
            }
            // This rename does not replace, so it fails on the planted file and the copy has to
            // judge what it finds there.
            return system.renameNoReplace(fromDirectory, from, toDirectory, to);
        };
    }
};

} // namespace

TEST(Copy, APartialThatFailsItsDigestIsRemovedAndNothingIsInstalled) {
    PlannedLibrary f;
    {
        CorruptingReads corrupt("/Misc/thing.wav");
        tarq::platform::ScopedEnv scoped(corrupt);
        const tarq::ArchiveCopySummary summary = f.copy();
        EXPECT_EQ(summary.copied, 3u);
        EXPECT_EQ(summary.errors, 1u);
    }
    const Rows results = f.results();
    EXPECT_EQ(results[3][0] + "|" + results[3][1], "error|copied content failed SHA-256 verification");
    EXPECT_TRUE(fs::is_empty((f.library / f.relatives()[3]).parent_path())) << "the partial is removed again";
    // With the fake gone the source reads correctly again, and the recorded error does not keep
    // the file from being copied.
    EXPECT_TRUE(f.copy().complete);
}

TEST(Copy, ADestinationThatAppearsDuringTheRunIsAdoptedOnlyWhenItIsRight) {
    {
        PlannedLibrary f;
        RacingWriter racer(f.contentA); // right for the first row only
        tarq::platform::ScopedEnv scoped(racer);
        tarq::ArchiveCopyOptions one;
        // Row 0 is adopted. Rows 1 and 2 fail because the planted 3000 bytes do not match their
        // sizes of 800 and 2500, and these two errors reach the limit. Row 3 is not started, so
        // three rows remain.
        one.maximumFiles = 2;
        const tarq::ArchiveCopySummary summary = f.copy(one);
        // An adopted file is no copy: only the two failed rows count
        // against the limit.
        EXPECT_EQ(summaryLine(summary), "partial complete=0 planned=4 copied=0 copied_bytes=0 verified_existing=1 "
                                        "errors=2 remaining=3 stop=maximum copy file count reached");
        const Rows results = f.results();
        EXPECT_EQ(results[0][0], "verified");
        EXPECT_EQ(results[1][0] + "|" + results[1][1],
                  "error|destination changed during verification or has a different size");
        // The other writer's file stays; our partials are gone.
        EXPECT_EQ(readFile(f.library / f.relatives()[1]), f.contentA);
        // Partials would be listed here as well, so this exact list shows that none is left and
        // that nothing was planted for the fourth file.
        EXPECT_EQ(installedFiles(f.library),
                  (std::vector<std::string>{f.relatives()[0], f.relatives()[1], f.relatives()[2]}));
    }
}

} // namespace tarq::test
