// Audio hashing over a real preflight: digests against sha256sum, reuse,
// limits and resumption, batching, changed files and vanished volumes.

#include "StoreTestSupport.h"

#include "platform/os/Env.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

namespace tarq::test {

namespace {

// Three files of one size (two of them equal), three of distinct sizes, one
// empty.
// How many candidates come before path in the order the preflight stored
// them, which is the order of hashing.
std::size_t candidatesBefore(const ScannedArchive& archive, const std::string& path) {
    // The index in rowid order is also the number of files a run handles before path, so tests
    // that stop a run at a chosen file can work out the expected count instead of assuming an
    // order of the walk. The filter matches a run over all audio: empty files are left out, and
    // sizes are not compared.
    const Rows rows = archive.query("SELECT path FROM preflight_entries WHERE kind IN (1, 2) AND logical_bytes>0"
                                    " ORDER BY rowid");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i][0] == path) return i;
    }
    // A path that is no candidate ends the test with an exception, so a misspelt name cannot pass
    // as a count.
    throw std::runtime_error("no such candidate: " + path);
}

// Content follows from size and seed: a.wav and b.wav share both, c.wav shares only the size. A
// default run therefore has three candidates of 3000 bytes together, a run over all audio six,
// since 1001, 1002 and 1003 bytes join them. The empty g.wav and notes.txt are never candidates.
struct HashTree : ScannedArchive {
    HashTree() {
        writeBytes(at("loose/a.wav"), 1000, 1);
        writeBytes(at("loose/b.wav"), 1000, 1);
        writeBytes(at("loose/c.wav"), 1000, 2);
        writeBytes(at("other/d.wav"), 1001, 3);
        writeBytes(at("other/e.aiff"), 1002, 4);
        writeBytes(at("other/f.mp3"), 1003, 5);
        writeBytes(at("other/g.wav"), 0, 6);
        writeFile(at("other/notes.txt"), "not audio");
        // Scanning belongs to the construction, so whatever a test does to the files afterwards is
        // a change since the scan.
        scan();
    }
};

// Lifts the rule that only files sharing their size with another are hashed. No limit is set, so a
// run with these options ends early only on a vanished volume or a failure.
tarq::ArchiveHashOptions allAudio() {
    tarq::ArchiveHashOptions options;
    options.duplicateSizesOnly = false;
    return options;
}

// Watches the digest's positioned reads: counts them per file and runs a
// hook before the first read of each file.
struct ReadWatch : FakeEnv {
    // The hook captures this, so the object has to stay where it was built for as long as it is
    // installed.
    ReadWatch() {
        onPread = [this](Env& system, int fd, void* buffer, std::size_t size, off_t offset) -> ssize_t {
            const std::string path = descriptorPath(fd);
            // Counted before the hook runs, so a read that the hook makes fail is still counted.
            ++reads[path];
            // Offset 0 stands for the first read of a file. A file hashed twice under one watch
            // would run the hook twice.
            if (offset == 0 && onFirstRead) {
                if (const int error = onFirstRead(path); error != 0) return fail(error);
            }
            return system.pread(fd, buffer, size, offset);
        };
    }
    // Keyed by the path behind the descriptor. A file that could not be opened, or was never read,
    // has no entry at all, which is what the tests look for.
    std::map<std::string, int> reads;
    // Returns an errno value to fail the read with, or 0.
    std::function<int(const std::string&)> onFirstRead;
};

// Answers the real volume identity for the first calls, then another one.
struct VolumeGoesAway : FakeEnv {
    // The lambda owns its countdown, shared by all paths asked about. With 2, the first two calls
    // get the real answer and the third and later ones an identity filled with 0x77. Those still
    // return 0, so the caller sees another volume in the old place and not a failed call.
    explicit VolumeGoesAway(int realCalls) {
        onVolumeIdentity = [realCalls](Env& system, const std::string& path, VolumeId& out) mutable {
            if (realCalls-- > 0) return system.volumeIdentity(path, out);
            out.fill(0x77);
            return 0;
        };
    }
};

// Prints device, inode and change time in nanoseconds with single spaces and no newline, the same
// shape as the concatenated columns in the query it is compared with. Python takes them itself, so
// a mistake in the C++ stat code cannot hide.
std::string pythonStat(const std::string& path) {
    return shell(
        "python3 -c 'import os,sys; s=os.stat(sys.argv[1]); print(s.st_dev, s.st_ino, s.st_ctime_ns, end=\"\")' " +
        quoted(path));
}

} // namespace

TEST(HashRuns, DefaultRunHashesDuplicateSizesAndDigestsEqualSha256sum) {
    HashTree tree;
    const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, {});
    EXPECT_EQ(summary.scanId, tree.scanId);
    EXPECT_GT(summary.runId, 0);
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.status, "complete");
    EXPECT_EQ(summary.stopReason, "");
    EXPECT_EQ(summary.candidateFiles, 3u);
    EXPECT_EQ(summary.alreadyHashed, 0u);
    EXPECT_EQ(summary.filesHashed, 3u);
    EXPECT_EQ(summary.bytesHashed, 3000u);
    EXPECT_EQ(summary.errors, 0u);
    EXPECT_EQ(summary.remainingFiles, 0u);
    // a.wav and b.wav have the same digest and form the one group. One copy has to stay, so (2 -
    // 1) * 1000 bytes are redundant. c.wav was hashed for its size but matches nothing.
    EXPECT_EQ(summary.duplicateGroups, 1u);
    EXPECT_EQ(summary.duplicateFiles, 2u);
    EXPECT_EQ(summary.redundantBytes, 1000u);

    const Rows rows = tree.query("SELECT path, digest, status, error_text, attempts, logical_bytes, device || ' ' ||"
                                 " inode || ' ' || changed_ns FROM archive_hashes ORDER BY path");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[1], sha256sum(row[0])) << row[0];
        EXPECT_EQ(row[2], "ok");
        EXPECT_EQ(row[3], "");
        EXPECT_EQ(row[4], "1");
        EXPECT_EQ(row[5], "1000");
        EXPECT_EQ(row[6], pythonStat(row[0])) << "the descriptor's identity is stored";
    }
    // The run row repeats the summary and records the options used. A maximum of 0 means no limit,
    // and the last column is SQLite's 1 for a true comparison.
    EXPECT_EQ(tree.query("SELECT scan_id, status, duplicate_sizes_only, maximum_files, stop_reason, candidate_files,"
                         " already_hashed, files_hashed, bytes_hashed, errors, remaining_files, finished >= started"
                         " FROM archive_hash_runs WHERE id=" +
                         std::to_string(summary.runId)),
              (Rows{{std::to_string(tree.scanId), "complete", "1", "0", "", "3", "0", "3", "3000", "0", "0", "1"}}));

    // All audio: the three digests are reused, the other three taken.
    const tarq::ArchiveHashSummary all = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(all.candidateFiles, 6u);
    EXPECT_EQ(all.alreadyHashed, 3u);
    EXPECT_EQ(all.filesHashed, 3u);
    // Only the bytes read in this run count: 1001 + 1002 + 1003. The 3000 bytes behind the reused
    // digests are not added.
    EXPECT_EQ(all.bytesHashed, 3006u);
    EXPECT_GT(all.runId, summary.runId);
    for (const auto& row : tree.query("SELECT path, digest FROM archive_hashes")) EXPECT_EQ(row[1], sha256sum(row[0]));
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes"), "6");
}

TEST(HashRuns, CurrentDigestsAreNotReadAgainAndChangedIdentitiesAre) {
    HashTree tree;
    // Runs before the watch is installed, so the reads of the first hashing are not counted.
    tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    ReadWatch watch;
    // Stays installed to the end of the test. The counts are never reset, so the later check for a
    // single file read depends on the second run having read nothing.
    tarq::platform::ScopedEnv scoped(watch);
    const tarq::ArchiveHashSummary again = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.alreadyHashed, 6u);
    EXPECT_EQ(again.filesHashed, 0u);
    EXPECT_TRUE(watch.reads.empty());

    // A new status-change time: the row goes stale and the file is read again.
    tree.sql("CREATE TABLE status_log (path TEXT, status TEXT, digest TEXT);"
             "CREATE TRIGGER log_status AFTER UPDATE ON archive_hashes BEGIN"
             " INSERT INTO status_log VALUES (NEW.path, NEW.status, NEW.digest); END");
    // Changing the mode alters the change time but not the content. That is enough to distrust the
    // stored digest, yet the file still passes the comparison with the scan, so it is hashed again
    // without an error.
    fs::permissions(tree.at("loose/c.wav"), fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(tree.at("other/d.wav"));
    const tarq::ArchiveHashSummary touched = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    // Of six digests, those of c.wav and d.wav can no longer be relied on, which leaves four.
    EXPECT_EQ(touched.alreadyHashed, 4u);
    EXPECT_EQ(touched.filesHashed, 1u);
    EXPECT_EQ(touched.errors, 1u);
    EXPECT_FALSE(touched.complete);
    // No limit was set here: an error alone keeps a run from being complete, and the failed file
    // counts as remaining.
    EXPECT_EQ(touched.status, "partial");
    EXPECT_EQ(touched.stopReason, "hash errors require review");
    EXPECT_EQ(touched.remainingFiles, 1u);
    // The map holds files, not calls, so its size is 1 however many reads c.wav took. d.wav failed
    // on opening and was never read.
    EXPECT_EQ(watch.reads.size(), 1u);
    EXPECT_EQ(watch.reads.count(tree.path("loose/c.wav")), 1u);

    // Each file is updated twice. Preparation marks the row stale and empties its digest, then the
    // attempt writes the outcome, so an outdated digest is never left beside a stale or error
    // status. Ordering by rowid within a path keeps the order of the updates.
    EXPECT_EQ(
        tree.query("SELECT substr(path, length(path) - 4), status, digest = '' FROM status_log ORDER BY path, rowid"),
        (Rows{{"c.wav", "stale", "1"}, {"c.wav", "ok", "0"}, {"d.wav", "stale", "1"}, {"d.wav", "error", "1"}}));
    // No descriptor was ever obtained, so there is no identity to store and device, inode and
    // change time are 0.
    EXPECT_EQ(tree.query("SELECT status, error_text, digest, device, inode, changed_ns, attempts FROM archive_hashes"
                         " WHERE path='" +
                         tree.path("other/d.wav") + "'"),
              (Rows{{"error", "cannot open immutable source before hashing: No such file or directory", "", "0", "0",
                     "0", "1"}}));
    // A new identity starts the attempts again.
    EXPECT_EQ(tree.query("SELECT digest, attempts FROM archive_hashes WHERE path='" + tree.path("loose/c.wav") + "'"),
              (Rows{{sha256sum(tree.at("loose/c.wav")), "1"}}));

    // An error row is selected again; the same failure counts another attempt.
    const tarq::ArchiveHashSummary retried = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    EXPECT_EQ(retried.errors, 1u);
    EXPECT_EQ(tree.scalar("SELECT attempts FROM archive_hashes WHERE path='" + tree.path("other/d.wav") + "'"), "2");
}

TEST(HashRuns, FileAndByteLimitsStopAndALaterRunResumes) {
    // Five candidates of one size, so that the limits do not depend on the
    // order of the walk.
    ScannedArchive archive;
    for (int i = 0; i < 5; ++i) writeBytes(archive.at("take" + std::to_string(i) + ".wav"), 1000, i);
    // The only file of its size, so the default options leave it out and the count stays at five.
    writeBytes(archive.at("single.wav"), 77, 9);
    archive.scan();

    tarq::ArchiveHashOptions options;
    options.maximumFiles = 3;
    // The three digests taken before the stop are kept, and each later run in this test builds on
    // them: 3, then 3 + 1, then all 5.
    const tarq::ArchiveHashSummary limited = tarq::hashArchiveAudio(archive.db(), archive.scanId, options);
    EXPECT_EQ(limited.candidateFiles, 5u);
    EXPECT_EQ(limited.filesHashed, 3u);
    EXPECT_EQ(limited.stopReason, "maximum file count reached");
    EXPECT_EQ(limited.status, "partial");
    EXPECT_FALSE(limited.complete);
    EXPECT_EQ(limited.remainingFiles, 2u);
    EXPECT_EQ(archive.scalar("SELECT status || ' ' || stop_reason || ' ' || maximum_files || ' ' || remaining_files"
                             " FROM archive_hash_runs"),
              "partial maximum file count reached 3 2");

    options.maximumFiles = 0;
    options.maximumBytes = 999; // below the first candidate's size
    const tarq::ArchiveHashSummary none = tarq::hashArchiveAudio(archive.db(), archive.scanId, options);
    // The limit is compared with the size of the next file before it is read, so a run never
    // exceeds it. With 999 allowed and 1000 needed, nothing is hashed.
    EXPECT_EQ(none.filesHashed, 0u);
    EXPECT_EQ(none.alreadyHashed, 3u);
    EXPECT_EQ(none.stopReason, "maximum byte count reached");

    options.maximumBytes = 1999; // one file fits, a second one no longer
    const tarq::ArchiveHashSummary some = tarq::hashArchiveAudio(archive.db(), archive.scanId, options);
    // After one file 1000 bytes are used, and a second would make 2000, one more than the 1999
    // allowed.
    EXPECT_EQ(some.filesHashed, 1u);
    EXPECT_EQ(some.bytesHashed, 1000u);
    EXPECT_EQ(some.stopReason, "maximum byte count reached");

    options.maximumBytes = 0;
    // A value this large would wrap around if it were simply added to a start time, and the run
    // would then stop at once. It has to finish instead.
    options.maximumDurationMs = std::numeric_limits<std::uint64_t>::max(); // no practical limit
    const tarq::ArchiveHashSummary rest = tarq::hashArchiveAudio(archive.db(), archive.scanId, options);
    EXPECT_TRUE(rest.complete);
    EXPECT_EQ(rest.alreadyHashed, 4u);
    EXPECT_EQ(rest.filesHashed, 1u);
    EXPECT_EQ(rest.stopReason, "");
    // SQLite integers are signed with 64 bits, so the stored limit is cut to the largest value
    // that fits.
    EXPECT_EQ(archive.scalar("SELECT maximum_duration_ms FROM archive_hash_runs ORDER BY id DESC LIMIT 1"),
              std::to_string(std::numeric_limits<std::int64_t>::max()));
    for (const auto& row : archive.query("SELECT path, digest FROM archive_hashes"))
        EXPECT_EQ(row[1], sha256sum(row[0]));
    EXPECT_EQ(archive.scalar("SELECT COUNT(*) FROM archive_hashes"), "5");
}

TEST(HashRuns, AShortTimeLimitStopsBeforeTheNextFile) {
    HashTree tree;
    ReadWatch slow;
    // The pause of 40 ms falls inside the first file and is twice the limit. Time is checked
    // between files, so the file in progress is finished and its digest kept, and the second one
    // is not begun.
    slow.onFirstRead = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return 0;
    };
    tarq::ArchiveHashOptions options = allAudio();
    options.maximumDurationMs = 20;
    {
        // The inner scope takes the slow reads away again before the run that has to finish.
        tarq::platform::ScopedEnv scoped(slow);
        const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, options);
        EXPECT_EQ(summary.filesHashed, 1u);
        EXPECT_EQ(summary.stopReason, "maximum hashing duration reached");
        EXPECT_FALSE(summary.complete);
        EXPECT_EQ(summary.remainingFiles, 5u);
    }
    options.maximumDurationMs = 0;
    const tarq::ArchiveHashSummary rest = tarq::hashArchiveAudio(tree.db(), tree.scanId, options);
    EXPECT_TRUE(rest.complete);
    EXPECT_EQ(rest.alreadyHashed, 1u);
    EXPECT_EQ(rest.filesHashed, 5u);
}

TEST(HashRuns, ResultsAreCommittedInBatchesOfFifty) {
    ScannedArchive archive;
    // All 120 files have 64 bytes, so the default options pick every one of them.
    for (int i = 0; i < 120; ++i) writeBytes(archive.at("take" + std::to_string(1000 + i) + ".wav"), 64, i);
    archive.scan();
    ReadWatch watch;
    std::vector<std::string> committedBefore;
    watch.onFirstRead = [&](const std::string&) {
        // Asked in the middle of the run, this count shows only committed rows. It lags behind the
        // number of files hashed while a batch is being collected.
        committedBefore.push_back(archive.scalar("SELECT COUNT(*) FROM archive_hashes"));
        return 0;
    };
    tarq::ArchiveHashSummary summary;
    {
        tarq::platform::ScopedEnv scoped(watch);
        summary = tarq::hashArchiveAudio(archive.db(), archive.scanId, {});
    }
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.filesHashed, 120u);
    ASSERT_EQ(committedBefore.size(), 120u);
    for (std::size_t i = 0; i < committedBefore.size(); ++i) {
        // Integer division rounds down to whole batches: files 0 to 49 see 0 rows, 50 to 99 see
        // 50, and 100 to 119 see 100. The last 20 are committed when the run ends, as the final
        // count shows.
        EXPECT_EQ(committedBefore[i], std::to_string(i / 50 * 50)) << "before file " << i;
    }
    EXPECT_EQ(archive.scalar("SELECT COUNT(*) FROM archive_hashes WHERE status='ok'"), "120");
}

TEST(HashRuns, AFileChangedSinceTheScanIsAnErrorNotADigest) {
    HashTree tree;
    const std::string appended = tree.path("loose/a.wav");
    const std::string linked = tree.path("loose/b.wav");
    const std::string fifo = tree.path("loose/c.wav");
    const std::string rewritten = tree.path("other/d.wav");
    const std::string duringRead = tree.path("other/e.aiff");
    { std::ofstream(appended, std::ios::app) << "more"; }
    fs::remove(linked);
    // The link leads to genuine audio that was scanned too, so only a refusal to follow links can
    // make this fail.
    fs::create_symlink(tree.at("other/f.mp3"), linked);
    fs::remove(fifo);
    // An ordinary blocking open of a pipe for reading waits until something opens it for writing,
    // which never happens here. The run has to come back with an error instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Same size, new inode.
    fs::remove(rewritten);
    // The size is still 1001, so comparing sizes alone would let different content pass for the
    // scanned file.
    writeBytes(rewritten, 1001, 99);

    ReadWatch watch;
    watch.onFirstRead = [&](const std::string& path) {
        // The first read comes after the identity was checked, so this change can only be found by
        // checking once more when the reading is done.
        if (path == duringRead) fs::permissions(duringRead, fs::perms::group_write, fs::perm_options::add);
        return 0;
    };
    tarq::ArchiveHashSummary summary;
    {
        tarq::platform::ScopedEnv scoped(watch);
        summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
    }
    // Five of the six candidates were tampered with. other/f.mp3 is untouched, being only the
    // target of the link, and is the one file hashed.
    EXPECT_EQ(summary.errors, 5u);
    EXPECT_EQ(summary.filesHashed, 1u);
    EXPECT_EQ(summary.stopReason, "hash errors require review");

    // The flag says whether an inode is stored with the error. That is so only for the file that
    // still matched when it was opened; the others failed before their identity was accepted.
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {appended, {"source identity changed before hashing", false}},
        {linked, {"cannot open immutable source before hashing: Too many levels of symbolic links", false}},
        {fifo, {"source identity changed before hashing", false}},
        {rewritten, {"source identity changed before hashing", false}},
        {duringRead, {"source identity changed while hashing", true}},
    };
    for (const auto& [path, outcome] : expected) {
        const Rows rows =
            tree.query("SELECT status, digest, error_text, inode<>0 FROM archive_hashes WHERE path='" + path + "'");
        ASSERT_EQ(rows.size(), 1u) << path;
        EXPECT_EQ(rows[0], (std::vector<std::string>{"error", "", outcome.first, outcome.second ? "1" : "0"})) << path;
    }
    // Files whose identity no longer matched were never read.
    for (const std::string& path : {appended, fifo, rewritten}) EXPECT_EQ(watch.reads.count(path), 0u) << path;
}

TEST(HashRuns, AVanishedVolumeStopsTheRunAndKeepsWhatWasTaken) {
    {
        // A read failing as if the device went away.
        HashTree tree;
        ReadWatch watch;
        const std::string failing = tree.path("other/d.wav");
        // An I/O error is taken as a sign that the whole device is gone and not as a fault of this
        // file. The run stops, counts no error and writes no row for it, so a later run will
        // select the file again.
        watch.onFirstRead = [&](const std::string& path) { return path == failing ? EIO : 0; };
        tarq::ArchiveHashSummary summary;
        {
            tarq::platform::ScopedEnv scoped(watch);
            summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
        }
        EXPECT_EQ(summary.stopReason, "immutable source volume became unavailable during hashing");
        EXPECT_EQ(summary.status, "partial");
        const std::size_t before = candidatesBefore(tree, failing);
        // Files handled before the failing one keep their digests, even though the stop comes in
        // the middle of a batch.
        EXPECT_EQ(summary.filesHashed, before);
        EXPECT_EQ(summary.errors, 0u);
        EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes"), std::to_string(before));
        EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes WHERE path='" + failing + "'"), "0");
    }
    {
        // A file gone, and its root's volume with it: while preparing.
        HashTree tree;
        // All six digests are stored first, so that the check at the end can show that none of
        // them was touched.
        tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
        fs::permissions(tree.at("loose/a.wav"), fs::perms::owner_exec, fs::perm_options::add);
        fs::remove(tree.at("loose/b.wav"));
        // The one genuine answer lets the run accept the root. The next question, raised by the
        // missing b.wav, gets a different identity, so the loss is put down to the volume and not
        // to the file.
        VolumeGoesAway away(1);
        tarq::platform::ScopedEnv scoped(away);
        const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
        EXPECT_EQ(summary.stopReason, "immutable source volume became unavailable while preparing hashes");
        EXPECT_EQ(summary.filesHashed, 0u);
        EXPECT_EQ(summary.status, "partial");
        // Nothing was marked stale, though a.wav has a new change time.
        EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes WHERE status='ok'"), "6");
    }
    {
        // The same, noticed only when the file is opened.
        HashTree tree;
        fs::remove(tree.at("loose/b.wav"));
        // A second genuine answer carries the run through its preparation, and the third question
        // comes when b.wav cannot be opened.
        VolumeGoesAway away(2);
        tarq::platform::ScopedEnv scoped(away);
        const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, allAudio());
        EXPECT_EQ(summary.stopReason, "immutable source volume became unavailable during hashing");
        const std::size_t before = candidatesBefore(tree, tree.path("loose/b.wav"));
        EXPECT_EQ(summary.filesHashed, before);
        EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes"), std::to_string(before));
    }
}

TEST(HashRuns, RunRowsAreSupersededAndAWriteFailureMarksTheRunFailed) {
    HashTree tree;
    const tarq::ArchiveHashSummary first = tarq::hashArchiveAudio(tree.db(), tree.scanId, {});
    // Puts the row into the state that a run killed halfway would leave behind.
    tree.sql("UPDATE archive_hash_runs SET status='running', finished=0");
    // Only inserts are refused. The three existing rows stay valid and can be reused, while the
    // three new digests cannot be stored.
    tree.sql("CREATE TRIGGER refuse_hash BEFORE INSERT ON archive_hashes BEGIN SELECT RAISE(ABORT, 'hash row "
             "refused'); END");
    tarq::ArchiveHashOptions options = allAudio();
    // Neither limit is ever reached with six small files. They are set so that the run row can be
    // checked for them.
    options.maximumFiles = 7;
    options.maximumBytes = 1u << 20;
    // The caller gets the database's own message, while the run row keeps a general reason.
    EXPECT_EQ(errorOf([&] { tarq::hashArchiveAudio(tree.db(), tree.scanId, options); }), "hash row refused");
    EXPECT_EQ(tree.query("SELECT status, stop_reason, finished > 0 FROM archive_hash_runs WHERE id=" +
                         std::to_string(first.runId)),
              (Rows{{"interrupted", "superseded by a later hash run", "1"}}));
    // With fewer than 50 results nothing is written until all three files are hashed, so
    // files_hashed is 3 although none of those digests was stored. The failed run still gets its
    // final row, with options and counts.
    EXPECT_EQ(tree.query("SELECT status, stop_reason, duplicate_sizes_only, maximum_files, maximum_bytes,"
                         " maximum_duration_ms, candidate_files, already_hashed, files_hashed, errors"
                         " FROM archive_hash_runs WHERE id>" +
                         std::to_string(first.runId)),
              (Rows{{"failed", "hash inventory database write failed", "0", "7", "1048576", "0", "6", "3", "3", "0"}}));
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_hashes"), "3");
}

TEST(HashRuns, ProjectAudioOnlyTakesLinkedSupportedAudio) {
    ScannedArchive archive;
    writeCompressedLiveSet(archive.at("Beat/Beat.als"));
    writeBytes(archive.at("Beat/kick.wav"), 10, 1);
    writeBytes(archive.at("Beat/idea.mp3"), 11, 2);
    writeBytes(archive.at("loose/other.wav"), 12, 3);
    archive.scan();
    // The links between projects and audio come from this step, so it has to run before a hashing
    // restricted to project audio.
    tarq::enrichArchiveScan(archive.db(), archive.scanId);
    // The sizes 10, 11 and 12 are all different, so with the default size rule no file would be
    // picked at all.
    tarq::ArchiveHashOptions options = allAudio();
    options.projectAudioOnly = true;
    const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(archive.db(), archive.scanId, options);
    // idea.mp3 lies in the project folder but is not of a supported kind, and other.wav belongs to
    // no project.
    EXPECT_EQ(summary.candidateFiles, 1u);
    EXPECT_EQ(archive.query("SELECT path FROM archive_hashes"), (Rows{{archive.path("Beat/kick.wav")}}));
}

TEST(HashRuns, DistinctSizesMeanNothingToHashByDefault) {
    ScannedArchive archive;
    // The seeds are equal on purpose: files of different sizes cannot be duplicates, so they are
    // ruled out without being read.
    writeBytes(archive.at("a.wav"), 10, 1);
    writeBytes(archive.at("b.wav"), 11, 1);
    writeBytes(archive.at("c.mp3"), 12, 1);
    archive.scan();
    const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(archive.db(), archive.scanId, {});
    // Having nothing to do counts as complete, and the run still leaves its row.
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.candidateFiles, 0u);
    EXPECT_EQ(summary.duplicateGroups, 0u);
    EXPECT_EQ(archive.scalar("SELECT status FROM archive_hash_runs"), "complete");
}

TEST(HashRuns, WithVolumeIdentityADeviceChangeDoesNotStopHashing) {
    HashTree tree;
    // As after a remount: every device number of the scan differs.
    tree.sql("UPDATE preflight_entries SET device=device+1; UPDATE preflight_roots SET device=device+1");
    // The volume identity vouches for the root, so device numbers that differ from the scan's do
    // not make the files look changed.
    const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, {});
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.filesHashed, 3u);
    // Stored with the live device, so never current for this scan.
    EXPECT_EQ(tarq::hashArchiveAudio(tree.db(), tree.scanId, {}).alreadyHashed, 0u);

    // Without a stored volume identity the device number is all that is left to compare. It is off
    // by one since the update above, so the root is refused before any file is looked at.
    tree.sql("UPDATE preflight_roots SET volume_uuid=''");
    EXPECT_EQ(errorOf([&] { tarq::hashArchiveAudio(tree.db(), tree.scanId, {}); }),
              "immutable source root is unavailable or no longer matches the preflight scan");
}

TEST(HashRuns, AnUnreadableFileIsAnErrorRowForAnUnprivilegedUser) {
    HashTree tree;
    // This gives the files a new change time, and two of them are hashed all the same, because the
    // comparison with the scan does not include it. The new owner is the unprivileged user the
    // child turns into.
    shell("chown -R 65534:65534 " + quoted(tree.dir.path.string()));
    fs::permissions(tree.at("loose/a.wav"), fs::perms::none);
    // Root reads files whatever their mode, so the refusal can only be seen in a child that gave
    // up its privileges.
    const int status = inChild([&] {
        // A status of its own tells a failure to drop privileges apart from a wrong hashing
        // result, which is 1.
        if (!dropToNobody()) return 90;
        const tarq::ArchiveHashSummary summary = tarq::hashArchiveAudio(tree.db(), tree.scanId, {});
        // Expectations that fail in a child process do not reach the parent's test, so the outcome
        // travels as an exit status.
        return summary.errors == 1 && summary.filesHashed == 2 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tree.scalar("SELECT error_text FROM archive_hashes WHERE path='" + tree.path("loose/a.wav") + "'"),
              "cannot open immutable source before hashing: Permission denied");
}

} // namespace tarq::test
