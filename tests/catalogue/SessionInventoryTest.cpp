/*
 * Checks how an inventory of Live Sets is kept in the catalogue database: which sets are read,
 * which are answered from stored rows, and which fail. The tests put files under a temporary
 * library folder, run the inventory on the fixture's own connection, and compare its counts and
 * stored rows with values taken from the files by other means. Runs within a test share one
 * database, so their order matters: what an earlier run stored decides whether a later one parses
 * a set or reuses its row. Two tests add a rival, a thread that changes a set during the reading
 * and a second connection that holds the write lock.
 */
#include "SessionInventory.h"
#include "SessionFixtures.h"
#include "SourceContext.h"
#include "tarq/AbletonSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <thread>

#include <string>
#include <unordered_set>
#include <vector>

namespace tarq::test {

namespace {

using tarq::catalogue::countSessionReferences;
using tarq::catalogue::inventoryAbletonSessions;
using tarq::catalogue::removeStaleSessionLinks;
using tarq::catalogue::SessionInventoryCounts;

// What one run hands back by two routes: the counts are filled through a reference argument, the
// seen paths are the return value. The seen paths are what removeStaleSessionLinks later compares
// a root's links against.
struct InventoryRun {
    SessionInventoryCounts counts;
    std::unordered_set<std::string> seen;
};

class SessionInventoryTest : public ::testing::Test {
protected:
    // The root is a parameter because one set can be inventoried under nested roots, each of which
    // gets its own link in session_roots.
    InventoryRun inventory(const fs::path& runRoot, const std::vector<fs::path>& sets) {
        std::vector<std::string> paths;
        for (const fs::path& set : sets) paths.push_back(set.string());
        InventoryRun run;
        run.seen = inventoryAbletonSessions(catalogue.db(), runRoot.string(), paths, run.counts);
        return run;
    }
    InventoryRun inventory(const std::vector<fs::path>& sets) { return inventory(root, sets); }

    // Gives one line of nine '|'-separated columns, or an empty string when the set has no row, so
    // comparing with "" tests for absence. The path goes into the SQL unescaped, so set paths used
    // here must not contain a single quote.
    std::string inventoryRow(const fs::path& set) {
        return catalogue.rows("SELECT root_path, name, size_bytes, modified, tempo, parsed, error_text, "
                              "parser_version, content_digest FROM session_inventory WHERE path = '" +
                              set.string() + "'");
    }
    // The sort makes the expected text independent of the order in which references were inserted.
    std::string references(const fs::path& set) {
        return catalogue.rows("SELECT source_path, relative_path, track_name, clip_name FROM session_references "
                              "WHERE session_path = '" +
                              set.string() + "' ORDER BY source_path, track_name, clip_name");
    }
    // What the row of a read set must say, from independent readers.
    std::string expectedReadRow(const fs::path& set, const std::string& name, const std::string& tempo,
                                const fs::path& runRoot) {
        // The fixed part "|1||3|" reads as parsed, no error text, parser version 3. The tempo is
        // passed as SQLite prints a real number, so a set written with "120" is expected as
        // "120.0".
        return runRoot.string() + "|" + name + "|" + std::to_string(fs::file_size(set)) + "|" +
               std::to_string(pythonMtimeNs(set)) + "|" + tempo + "|1||3|" + sha256sum(set);
    }
    // Runs the reader directly to learn its wording, so expected error texts follow the reader and
    // are not copied here. An empty result means that the reader accepted the set.
    static std::string readerMessage(const fs::path& set) {
        try {
            tarq::inspectAbletonSession(set.string());
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // The order of these members matters: catalogue and root are initialised from dir.path, so dir
    // has to be constructed first.
    SessionTempDir dir;
    Catalogue catalogue{dir.path / "catalogue.db"};
    fs::path root = dir.path / "Library";
};

TEST_F(SessionInventoryTest, AFirstRunStoresEverySetAndAnUnchangedSecondRunReadsNone) {
    const fs::path project = root / "Song Project";
    const fs::path song = project / "Song.als";
    const fs::path beat = root / "Beat" / "Beat [2024-01-02 123456].als";
    // Lies where the clip's relative path points from the project folder, while the clip's
    // absolute paths name other folders. The stored source path must therefore come from the
    // relative one.
    writeFile(project / "Samples" / "Recorded" / "take 1.wav", "x");
    writeFile(root / "Other" / "bass.wav", "x");
    const Clip take{"Take", "Samples/Recorded/take 1.wav", "/nowhere/take 1.wav"};
    // The same file through another absolute path: one stored row, not a failed set.
    const Clip takeAgain{"Take", "Samples/Recorded/take 1.wav", "/elsewhere/take 1.wav"};
    // With an empty relative path, only the absolute path can lead to this file, which lies
    // outside the project folder.
    const Clip bass{"Clip", "", (root / "Other" / "bass.wav").string()};
    // Four clips become three references, because both takes resolve to the same file, track and
    // clip name. The second track has no user name, so its reference must carry the fallback
    // "4-Audio".
    writeGzip(song, liveSetXml({{"Bass", {take, takeAgain, bass}}, {"", {{"Gone", "Samples/gone.wav", ""}}}}, "127.5"));
    writeGzip(beat, liveSetXml({}));

    const InventoryRun first = inventory({beat, song});
    EXPECT_EQ(first.counts.sessionsParsed, 2u);
    EXPECT_EQ(first.counts.sessionsCached, 0u);
    EXPECT_EQ(first.counts.sessionsFailed, 0u);
    EXPECT_EQ(first.counts.error, "");
    EXPECT_EQ(first.seen, (std::unordered_set<std::string>{song.string(), beat.string()}));

    EXPECT_EQ(inventoryRow(song), expectedReadRow(song, "Song", "127.5", root));
    // The bracketed timestamp is not part of the stored name: "Beat [2024-01-02 123456].als" is
    // listed as "Beat".
    EXPECT_EQ(inventoryRow(beat), expectedReadRow(beat, "Beat", "120.0", root));
    // The rows come in byte order, where capitals precede small letters: "Samples/Recorded" sorts
    // before "Samples/gone.wav". The missing gone.wav still gets a reference, under the path it
    // would have in the project.
    EXPECT_EQ(references(song), (root / "Other/bass.wav").string() + "||Bass|Clip\n" +
                                    (project / "Samples/Recorded/take 1.wav").string() +
                                    "|Samples/Recorded/take 1.wav|Bass|Take\n" +
                                    (project / "Samples/gone.wav").string() + "|Samples/gone.wav|4-Audio|Gone");
    EXPECT_EQ(references(beat), "");
    EXPECT_EQ(catalogue.rows("SELECT session_path, root_path FROM session_roots ORDER BY session_path"),
              beat.string() + "|" + root.string() + "\n" + song.string() + "|" + root.string());
    EXPECT_EQ(countSessionReferences(catalogue.db(), root.string()), 3u);

    // Every column is compared before and after, so a cached run may not rewrite any stored value.
    const std::string stored = catalogue.rows("SELECT * FROM session_inventory ORDER BY path");
    const InventoryRun second = inventory({beat, song});
    EXPECT_EQ(second.counts.sessionsParsed, 0u);
    EXPECT_EQ(second.counts.sessionsCached, 2u);
    EXPECT_EQ(second.counts.sessionsFailed, 0u);
    EXPECT_EQ(catalogue.rows("SELECT * FROM session_inventory ORDER BY path"), stored);
}

TEST_F(SessionInventoryTest, ANewTimeOrNewBytesAtTheSameSizeAndTimeMakeTheSetBeReadAgain) {
    writeFile(root / "Song" / "a.wav", "x");
    const fs::path set = root / "Song" / "Song.als";
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}, "120"), false);
    ASSERT_EQ(inventory({set}).counts.sessionsParsed, 1u);

    // The bytes stay the same here; the new modification time alone must cause another reading.
    touchLater(set, 5);
    const InventoryRun touched = inventory({set});
    EXPECT_EQ(touched.counts.sessionsParsed, 1u);
    EXPECT_EQ(touched.counts.sessionsCached, 0u);
    EXPECT_EQ(inventoryRow(set), expectedReadRow(set, "Song", "120.0", root));

    // Same size and modification time, other bytes: only the digest tells.
    // Both sets are stored uncompressed, so tempi of one length give files of
    // one size.
    struct stat before {};
    // Taken before the rewrite, because writing the file replaces the times that are to be
    // restored.
    ASSERT_EQ(::stat(set.c_str(), &before), 0);
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}, "121"), false);
    // Guards the premise: if the sizes differed, the size alone could reveal the change and the
    // digest would not be put to the test.
    ASSERT_EQ(fs::file_size(set), static_cast<std::uintmax_t>(before.st_size));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, set.c_str(), times, 0), 0);
    const InventoryRun rewritten = inventory({set});
    EXPECT_EQ(rewritten.counts.sessionsParsed, 1u);
    EXPECT_EQ(inventoryRow(set), expectedReadRow(set, "Song", "121.0", root));
}

TEST_F(SessionInventoryTest, AMalformedSetFailsOnceAndStaysFailedUntilItChanges) {
    writeFile(root / "Song" / "a.wav", "x");
    const fs::path set = root / "Song" / "Song.als";
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}));
    ASSERT_EQ(inventory({set}).counts.sessionsParsed, 1u);
    // Makes sure that there is a stored reference for the failing run to remove.
    ASSERT_EQ(countSessionReferences(catalogue.db(), root.string()), 1u);

    writeGzip(set, "<Ableton><NotALiveSet /></Ableton>");
    const std::string message = readerMessage(set);
    ASSERT_FALSE(message.empty());
    const InventoryRun failed = inventory({set});
    EXPECT_EQ(failed.counts.sessionsParsed, 0u);
    EXPECT_EQ(failed.counts.sessionsCached, 0u);
    EXPECT_EQ(failed.counts.sessionsFailed, 1u);
    EXPECT_EQ(failed.counts.error, set.string() + ": " + message);
    // A set that was measured but not understood keeps its size, time and digest beside the error,
    // with tempo 0.0 and parsed 0. With these the next run can recognise the unchanged file.
    EXPECT_EQ(inventoryRow(set), root.string() + "|Song|" + std::to_string(fs::file_size(set)) + "|" +
                                     std::to_string(pythonMtimeNs(set)) + "|0.0|0|" + message + "|3|" + sha256sum(set));
    // The references of the earlier reading are gone with it.
    EXPECT_EQ(references(set), "");
    EXPECT_EQ(countSessionReferences(catalogue.db(), root.string()), 0u);

    const InventoryRun again = inventory({set});
    EXPECT_EQ(again.counts.sessionsParsed, 0u);
    // The counts overlap: one unchanged bad set adds one to cached and one to failed, and its
    // stored message is reported again.
    EXPECT_EQ(again.counts.sessionsCached, 1u);
    EXPECT_EQ(again.counts.sessionsFailed, 1u);
    EXPECT_EQ(again.counts.error, set.string() + ": " + message);

    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}));
    const InventoryRun repaired = inventory({set});
    EXPECT_EQ(repaired.counts.sessionsParsed, 1u);
    EXPECT_EQ(repaired.counts.sessionsFailed, 0u);
    EXPECT_EQ(repaired.counts.error, "");
    EXPECT_EQ(countSessionReferences(catalogue.db(), root.string()), 1u);
}

TEST_F(SessionInventoryTest, SetsThatCannotBeMeasuredFailOnEveryRunWithWhatWasMeasured) {
    const fs::path oversize = root / "Big" / "Big.als";
    const fs::path atLimit = root / "Limit" / "Limit.als";
    const fs::path missing = root / "Gone" / "Gone.als";
    fs::create_directories(oversize.parent_path());
    fs::create_directories(atLimit.parent_path());
    { std::ofstream(oversize.string()); }
    { std::ofstream(atLimit.string()); }
    // One byte above 128 MiB (128 * 1024 * 1024 = 134217728); the other file is exactly that size.
    // Growing an empty file this way fills it with zeros.
    fs::resize_file(oversize, 134217729);
    fs::resize_file(atLimit, 134217728);

    for (int run = 0; run < 2; ++run) {
        const InventoryRun result = inventory({oversize, atLimit, missing});
        EXPECT_EQ(result.counts.sessionsFailed, 3u) << "run " << run;
        // Only the set that was measured in full keeps its failure as a cached result.
        EXPECT_EQ(result.counts.sessionsCached, run == 0 ? 0u : 1u) << "run " << run;
        // With several failures the error text is that of the last failing set in the order given,
        // here the missing one.
        EXPECT_EQ(result.counts.error, missing.string() + ": No such file or directory");
        // The size is known, but the time is stored as 0 and the digest is empty, since the set is
        // refused before it is hashed. Such a row is not reused, so the set fails afresh on each
        // run.
        EXPECT_EQ(inventoryRow(oversize),
                  root.string() + "|Big|134217729|0|0.0|0|" +
                      "Ableton session exceeds the compressed safety limit: " + oversize.string() + "|3|");
        // A size of -1 marks a file whose size could not be obtained, as distinct from an empty
        // file.
        EXPECT_EQ(inventoryRow(missing), root.string() + "|Gone|-1|0|0.0|0|No such file or directory|3|");
    }
    // Exactly the limit is hashed and handed to the reader, which refuses the zeros.
    EXPECT_EQ(inventoryRow(atLimit), root.string() + "|Limit|134217728|" + std::to_string(pythonMtimeNs(atLimit)) +
                                         "|0.0|0|" + readerMessage(atLimit) + "|3|" + sha256sum(atLimit));
}

TEST_F(SessionInventoryTest, StaleLinksGoOnlyForTheRootAndTheRowGoesWithItsLastLink) {
    const fs::path inner = root / "Song";
    const fs::path set = inner / "Song.als";
    const fs::path kept = root / "Kept" / "Kept.als";
    writeFile(inner / "a.wav", "x");
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}));
    writeGzip(kept, liveSetXml({}));
    ASSERT_EQ(inventory(root, {kept, set}).counts.sessionsParsed, 2u);
    // The set's row already exists from the outer run, so this run reads nothing and only adds a
    // second link, from the inner root.
    ASSERT_EQ(inventory(inner, {set}).counts.sessionsCached, 1u);
    ASSERT_EQ(catalogue.rows("SELECT count(*) FROM session_roots WHERE session_path = '" + set.string() + "'"), "2");

    fs::remove(set);
    // An empty list gives an empty seen set, which makes all links of the inner root stale.
    const InventoryRun innerRun = inventory(inner, {});
    removeStaleSessionLinks(catalogue.db(), inner.string(), innerRun.seen);
    EXPECT_EQ(catalogue.rows("SELECT root_path FROM session_roots WHERE session_path = '" + set.string() + "'"),
              root.string());
    // The file is gone, but the outer root still links to the set, so its row and references must
    // stay.
    EXPECT_NE(inventoryRow(set), "");
    EXPECT_EQ(countSessionReferences(catalogue.db(), inner.string()), 0u);
    EXPECT_EQ(countSessionReferences(catalogue.db(), root.string()), 1u);

    // Only now is the set missing from the outer root's seen paths as well; removing that last
    // link takes the row and its references along.
    const InventoryRun rootRun = inventory(root, {kept});
    removeStaleSessionLinks(catalogue.db(), root.string(), rootRun.seen);
    EXPECT_EQ(inventoryRow(set), "");
    EXPECT_EQ(references(set), "");
    EXPECT_EQ(catalogue.rows("SELECT session_path FROM session_roots"), kept.string());
    EXPECT_NE(inventoryRow(kept), "");
}

TEST_F(SessionInventoryTest, InventoriedReferencesGiveTheSourcesTheirContext) {
    const fs::path project = root / "Song";
    const fs::path set = project / "Song.als";
    const fs::path take = project / "Samples" / "take.wav";
    writeFile(take, "x");
    writeGzip(set, liveSetXml({{"Lead Vox", {{"Verse", "Samples/take.wav", ""}}}}, "97"));
    inventory({set});
    const auto contexts = tarq::catalogue::buildSessionContexts(catalogue.db(), root.string(), {take.string()});
    ASSERT_EQ(contexts.count(take.string()), 1u);
    const auto& context = contexts.at(take.string());
    EXPECT_EQ(context.sessionName, "Song");
    EXPECT_EQ(context.trackName, "Lead Vox");
    EXPECT_EQ(context.clipName, "Verse");
    EXPECT_DOUBLE_EQ(context.tempo, 97.0);
    // One line for each use of the source: set path, modification time in ns, tempo with six
    // decimals, track and clip. A tempo of 97 is therefore written as 97.000000.
    EXPECT_EQ(context.signatureLines,
              set.string() + ":" + std::to_string(pythonMtimeNs(set)) + ":97.000000:Lead Vox:Verse\n");

    // A second clip of the take in the set changes the take's signature.
    const std::string before = context.contextSignature;
    writeGzip(set,
              liveSetXml({{"Lead Vox", {{"Verse", "Samples/take.wav", ""}}}, {"", {{"Verse", "Samples/take.wav", ""}}}},
                         "97"));
    inventory({set});
    EXPECT_NE(tarq::catalogue::buildSessionContexts(catalogue.db(), root.string(), {take.string()})
                  .at(take.string())
                  .contextSignature,
              before);
}

// Holds the second open of the set (the reader's, after the first reading
// hashed it) until the set's time has been moved: the run then sees a set
// that changed while it was being read.
TEST_F(SessionInventoryTest, ASetThatChangesWhileItIsReadFailsWithTheFirstReadingAndIsTriedAgain) {
    writeFile(root / "Song" / "a.wav", "x");
    const fs::path set = root / "Song" / "Song.als";
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}));
    // Time and digest are taken before the mark is placed: the gate will move the time, and
    // hashing opens the file, which would otherwise be counted as one of the opens.
    const std::int64_t firstTime = pythonMtimeNs(set);
    const std::string firstDigest = sha256sum(set);

    // Permission events need a content class group and suitable privileges, so the test is skipped
    // where the group is refused. Non-blocking mode keeps the gate's read from hanging when no
    // event is waiting.
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (group < 0) GTEST_SKIP() << "fanotify permission events are not available here";
    ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, set.c_str()), 0);
    std::atomic<bool> stop{false};
    // The gate needs its own thread, because an open of the marked file blocks in the inventory
    // until somebody answers the event.
    std::thread gate([&] {
        int opens = 0;
        while (!stop) {
            struct pollfd ready {
                group, POLLIN, 0
            };
            // The 50 ms timeout lets the loop look at the stop flag even when no event arrives.
            if (::poll(&ready, 1, 50) <= 0) continue;
            alignas(struct fanotify_event_metadata) char buffer[4096];
            const ssize_t count = ::read(group, buffer, sizeof buffer);
            if (count <= 0) continue;
            auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
            // One read may deliver several events; the macros step through them and reduce the
            // bytes left.
            for (ssize_t left = count; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // The time is moved before the answer is written, so the second open cannot
                // proceed until the change is in place. touchLater works by path without opening
                // the file and so raises no open event of its own, which would wait for this same
                // thread.
                if ((event->mask & FAN_OPEN_PERM) && ++opens == 2) touchLater(set, 7);
                struct fanotify_response response {
                    event->fd, FAN_ALLOW
                };
                if (::write(group, &response, sizeof response) != sizeof response) ADD_FAILURE() << "response lost";
                ::close(event->fd);
            }
        }
    });
    const InventoryRun changed = inventory({set});
    // Set only after the run has returned, since an open without an answer would block it. The
    // thread is joined before the group it polls is closed.
    stop = true;
    gate.join();
    ::close(group);

    EXPECT_EQ(changed.counts.sessionsParsed, 0u);
    EXPECT_EQ(changed.counts.sessionsFailed, 1u);
    EXPECT_EQ(changed.counts.error, set.string() + ": Ableton session changed while TARQ was reading it");
    // The row keeps the time of the first reading, not the moved one. The file's present time
    // therefore differs from the stored one, and the next run reads the set again.
    EXPECT_EQ(inventoryRow(set), root.string() + "|Song|" + std::to_string(fs::file_size(set)) + "|" +
                                     std::to_string(firstTime) +
                                     "|0.0|0|Ableton session changed while TARQ was reading it|3|" + firstDigest);
    EXPECT_EQ(references(set), "");

    const InventoryRun retried = inventory({set});
    EXPECT_EQ(retried.counts.sessionsParsed, 1u);
    EXPECT_EQ(retried.counts.sessionsFailed, 0u);
    EXPECT_EQ(countSessionReferences(catalogue.db(), root.string()), 1u);
}

// Another connection's lock is no fault of the set: it fails the whole run,
// in SQLite's words, and nothing is stored or counted for the set.
TEST_F(SessionInventoryTest, ALockedCatalogueFailsTheRunWithoutStoringAnything) {
    writeFile(root / "Song" / "a.wav", "x");
    const fs::path set = root / "Song" / "Song.als";
    writeGzip(set, liveSetXml({{"Keys", {{"Chord", "a.wav", ""}}}}));

    const auto lockedRun = [&] {
        Catalogue other(dir.path / "catalogue.db");
        // Takes the write lock at once, without writing anything, so the inventory's connection
        // finds the database busy.
        other.exec("BEGIN IMMEDIATE");
        InventoryRun run;
        std::string message;
        // Only the busy error is caught: a run that succeeds leaves the message empty and fails
        // the comparison below, and any other exception ends the test.
        try {
            run = inventory({set});
        } catch (const tarq::platform::DatabaseBusyError& error) {
            message = error.what();
        }
        // Frees the lock before the caller goes on to query the row or start another run.
        other.exec("ROLLBACK");
        EXPECT_EQ(message, "database is locked");
        EXPECT_EQ(run.counts.sessionsParsed, 0u);
        EXPECT_EQ(run.counts.sessionsFailed, 0u);
    };
    lockedRun();
    EXPECT_EQ(inventoryRow(set), "");

    EXPECT_EQ(inventory({set}).counts.sessionsParsed, 1u);
    // Now the set has a row and is unchanged, yet the run must still fail on the lock and leave
    // that row as it was.
    lockedRun();
    EXPECT_EQ(inventoryRow(set), expectedReadRow(set, "Song", "120.0", root));
}

// Swapped in after the walk: refused before anything opens it, in the reader's words.
TEST_F(SessionInventoryTest, APipeOrFolderInPlaceOfASetFailsAtOnce) {
    const fs::path pipe = root / "Pipe" / "Pipe.als";
    const fs::path folder = root / "Folder" / "Folder.als";
    fs::create_directories(pipe.parent_path());
    fs::create_directories(folder);
    // Opening a pipe for reading waits until a writer appears, and none ever does here. The file
    // type must be checked first, or the run would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const InventoryRun run = inventory({folder, pipe});
    EXPECT_EQ(run.counts.sessionsFailed, 2u);
    EXPECT_EQ(run.counts.error, pipe.string() + ": Ableton session is not a regular file: " + pipe.string());
    // Neither entry was measured as a file, so both rows have time 0 and an empty digest.
    EXPECT_EQ(catalogue.rows("SELECT path, parsed, modified, content_digest FROM session_inventory ORDER BY path"),
              folder.string() + "|0|0|\n" + pipe.string() + "|0|0|");
}

} // namespace

} // namespace tarq::test
