// The analysis run as a table of outcomes: each gate's job row, sources that
// changed after hashing, offline roots, the limits and their stop reasons.
#include "RunTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace tarq::test {

namespace {

struct Run : AnalysisStore {
    std::string size(const SeededAsset& asset) const { return std::to_string(asset.size); }
};

Signal quietHit() {
    Signal hit = silence(1.0);
    addHit(hit, 4410, 0.9, 180.0, 0.06, 0.6);
    return hit;
}

// Answers a different volume identity for the root from the second query on,
// so the root passes the availability refresh and is then found offline.
struct VolumeChangesAfterRefresh : FakeEnv {
    explicit VolumeChangesAfterRefresh(fs::path root) {
        onVolumeIdentity = [this, root = std::move(root)](Env& system, const std::string& path, VolumeId& out) {
            if (fs::path(path) == root && calls_++ > 0) {
                out.fill(0xAB);
                return 0;
            }
            return system.volumeIdentity(path, out);
        };
    }

private:
    std::atomic<int> calls_{0};
};

// The first positioned read sleeps, so the first job surely outlasts a short
// time budget however fast the machine is.
struct SlowFirstRead : FakeEnv {
    SlowFirstRead() {
        onPread = [this](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            if (!slept_.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return system.pread(fd, buffer, size, offset);
        };
    }

private:
    std::atomic<bool> slept_{false};
};

// Changes the file's modification time on the second read from offset 0
// (the digest reads first, then the analysis), as an editor saving in place
// would while the audio is evaluated.
struct TouchDuringAnalysis : FakeEnv {
    explicit TouchDuringAnalysis(fs::path path) {
        onPread = [this, path = std::move(path)](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            if (offset == 0 && ++starts_ == 2) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
            }
            return system.pread(fd, buffer, size, offset);
        };
    }

private:
    std::atomic<int> starts_{0};
};

} // namespace

TEST_F(Run, EachGateWritesItsOutcome) {
    const SeededAsset analysed = seedWav("groove drums.wav", drumGroove(6.0, 120.0));
    AssetOptions review;
    review.provenance = 1;
    const SeededAsset keptReview = seedWav("low hit.wav", quietHit(), review);
    // Files under a vendor folder classify as imported material.
    const fs::path vendor = root / "Night Drive" / "Splice" / "bright hit.wav";
    writeWav(vendor, quietHit());
    const SeededAsset imported = seed(vendor);
    const SeededAsset arrangement = seedWav("song premaster.wav", quietHit());
    const fs::path stemFolder = root / "Night Drive" / "Stems" / "song premaster.wav";
    writeWav(stemFolder, quietHit());
    const SeededAsset stemArrangement = seed(stemFolder);
    const SeededAsset silent = seedWav("quiet take.wav", silence(2.0));
    // 16-bit mono WAV files of one frame and of none.
    const std::string header("RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data",
                             40);
    writeFile(audio / "short take.wav", header + std::string("\x02\0\0\0\0\x40", 6));
    const SeededAsset oneFrame = seed(audio / "short take.wav");
    writeFile(audio / "empty take.wav", header + std::string(4, '\0'));
    const SeededAsset empty = seed(audio / "empty take.wav");
    // The header parser's own refusal is the job's error.
    const std::string refusal = errorOf([&] { tarq::inspectAudioFile(empty.path.string()); });
    ASSERT_NE(refusal, "");

    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
    EXPECT_EQ(summary.attempted, 8u);
    EXPECT_EQ(summary.analyzed, 3u); // the groove, the stem-folder file, the one-frame file
    EXPECT_EQ(summary.provenanceRejected, 2u);
    EXPECT_EQ(summary.rejected, 2u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.offline, 0u);
    EXPECT_EQ(summary.bytesAnalyzed, analysed.size + stemArrangement.size + oneFrame.size);
    EXPECT_EQ(summary.stopReason, "");
    EXPECT_EQ(summary.error, empty.path.string() + ": " + refusal);
    EXPECT_EQ(foundry->lastError(), summary.error);

    EXPECT_EQ(job(analysed.id), "6|candidate-review||" + size(analysed) + "|1");
    EXPECT_EQ(job(keptReview.id),
              "7|provenance-rejected|non-original material is excluded from automatic analysis|0|0");
    EXPECT_EQ(job(imported.id), "7|provenance-rejected|non-original material is excluded from automatic analysis|0|0");
    EXPECT_EQ(job(arrangement.id),
              "7|role-rejected|complete arrangement or reference is not a source-sample candidate|0|0");
    EXPECT_EQ(job(stemArrangement.id).substr(0, 1), "6");
    EXPECT_EQ(job(silent.id),
              "7|quality-rejected|silence, unsupported audio, or no usable active region|" + size(silent) + "|1");
    EXPECT_EQ(job(oneFrame.id), "7|no-candidates||" + size(oneFrame) + "|1");
    EXPECT_EQ(job(empty.id), "8|failed|" + refusal + "|0|1");

    // A class is raised, never lowered; the asset mirrors its job.
    EXPECT_EQ(
        sql("SELECT provenance||'|'||rights_state||'|'||status FROM foundry_assets WHERE id='" + keptReview.id + "'"),
        "1|1|7");
    EXPECT_EQ(sql("SELECT provenance||'|'||rights_state||'|'||rights_confidence||'|'||rights_reason FROM "
                  "foundry_assets WHERE id='" +
                  imported.id + "'"),
              "2|2|0.99|current provenance policy identifies third-party material");
    EXPECT_EQ(sql("SELECT substr(provenance_reason,1,50) FROM foundry_assets WHERE id='" + imported.id + "'"),
              "current TARQ policy overrides historical catalog: ");
    EXPECT_EQ(
        sql("SELECT status||'|'||error_text||'|'||analyzer_version FROM foundry_assets WHERE id='" + empty.id + "'"),
        "8|" + refusal + "|34");
    // Every closed job counts as analysed for its root.
    EXPECT_EQ(sql("SELECT analyzed_files||'|'||failures FROM foundry_source_roots"), "7|1");

    // Nothing is taken twice: finished jobs are not eligible, the failed one is.
    const tarq::AnalysisRunSummary again = foundry->runAnalysis(generous());
    EXPECT_EQ(again.attempted, 1u);
    EXPECT_EQ(again.failed, 1u);
    EXPECT_EQ(job(empty.id), "8|failed|" + refusal + "|0|2");
}

TEST_F(Run, SourcesChangedAfterHashingFailWithoutBeingAnalysed) {
    const SeededAsset grown = seedWav("grown take.wav", quietHit());
    const SeededAsset rewritten = seedWav("rewritten take.wav", quietHit());
    const SeededAsset fifo = seedWav("pipe take.wav", quietHit());
    const SeededAsset linked = seedWav("linked take.wav", quietHit());
    const SeededAsset escaped = seedWav("escaped take.wav", quietHit());
    const SeededAsset touched = seedWav("touched take.wav", quietHit());

    writeFile(grown.path, readFile(grown.path) + "xx");
    std::string bytes = readFile(rewritten.path);
    bytes[bytes.size() - 100] ^= 0x40;
    writeFile(rewritten.path, bytes);
    fs::remove(fifo.path);
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    fs::rename(linked.path, dir / "elsewhere.wav");
    fs::create_symlink(dir / "elsewhere.wav", linked.path);
    const fs::path outside = dir / "outside" / "escaped take.wav";
    fs::create_directories(outside.parent_path());
    fs::copy_file(escaped.path, outside);
    exec("UPDATE foundry_assets SET source_path='" + outside.string() + "' WHERE id='" + escaped.id + "'");

    tarq::AnalysisRunSummary summary;
    {
        TouchDuringAnalysis touch(touched.path);
        tarq::platform::ScopedEnv scoped(touch);
        exec("UPDATE foundry_jobs SET state=0 WHERE asset_id<>'" + touched.id + "'"); // only the touched job
        summary = foundry->runAnalysis(generous());
        exec("UPDATE foundry_jobs SET state=4 WHERE asset_id<>'" + touched.id + "'");
    }
    EXPECT_EQ(job(touched.id), "8|failed|analysis source changed while audio was evaluated|0|1");
    exec("UPDATE foundry_jobs SET state=0 WHERE asset_id='" + touched.id + "'");
    summary = foundry->runAnalysis(generous());
    EXPECT_EQ(summary.failed, 5u);
    EXPECT_EQ(summary.analyzed, 0u);
    EXPECT_EQ(job(grown.id), "8|failed|analysis source identity changed since archive hashing|0|1");
    EXPECT_EQ(job(rewritten.id), "8|failed|analysis source digest changed since archive hashing|0|1");
    // The pipe is opened without blocking and refused as not a regular file.
    EXPECT_EQ(job(fifo.id), "8|failed|analysis source identity changed since archive hashing|0|1");
    EXPECT_EQ(job(linked.id).substr(0, 46), "8|failed|cannot safely open analysis source: T");
    // Refused before the audio stage: no attempt counted.
    EXPECT_EQ(job(escaped.id), "8|failed|source asset escaped its registered root|0|0");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_analysis_features"), "0");

    // The rewritten file is tried at most three times at the audio stage.
    foundry->runAnalysis(generous());
    foundry->runAnalysis(generous());
    EXPECT_EQ(job(rewritten.id), "8|failed|analysis source digest changed since archive hashing|0|3");
    const tarq::AnalysisRunSummary later = foundry->runAnalysis(generous());
    EXPECT_EQ(job(rewritten.id), "8|failed|analysis source digest changed since archive hashing|0|3");
    EXPECT_EQ(later.attempted, 1u); // only the escaped asset, which never reached the audio stage
}

TEST_F(Run, OfflineRootsAreSkippedOrClosed) {
    const SeededAsset first = seedWav("low hit.wav", quietHit());
    {
        // The volume answers differently once the refresh has passed.
        VolumeChangesAfterRefresh changed(root);
        tarq::platform::ScopedEnv scoped(changed);
        const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
        EXPECT_EQ(summary.attempted, 1u);
        EXPECT_EQ(summary.offline, 1u);
        EXPECT_EQ(summary.error, "");
    }
    EXPECT_EQ(job(first.id), "9|source-offline|source volume is offline|0|0");

    // A root whose folder is gone: the refresh takes its jobs offline and the
    // run takes none of them; back in place, the next run continues.
    fs::rename(root, dir / "archive-away");
    tarq::AnalysisRunSummary away = foundry->runAnalysis(generous());
    EXPECT_EQ(away.attempted, 0u);
    EXPECT_EQ(job(first.id).substr(0, 2), "9|");
    fs::rename(dir / "archive-away", root);
    const tarq::AnalysisRunSummary back = foundry->runAnalysis(generous());
    EXPECT_EQ(back.attempted, 1u);
    EXPECT_EQ(back.analyzed, 1u);
    EXPECT_EQ(job(first.id).substr(0, 2), "6|");
}

TEST_F(Run, LimitsStopBetweenJobsAndTheNextRunContinues) {
    const SeededAsset a = seedWav("a take.wav", quietHit());
    const SeededAsset b = seedWav("b take.wav", quietHit());
    const SeededAsset c = seedWav("c take.wav", quietHit());

    tarq::AnalysisLimits files = generous();
    files.maximumFiles = 1;
    tarq::AnalysisRunSummary summary = foundry->runAnalysis(files);
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.stopReason, ""); // the list held exactly one job
    EXPECT_EQ(job(a.id).substr(0, 2), "6|");

    tarq::AnalysisLimits bytes = generous();
    bytes.maximumBytes = 1; // smaller than every file: one job, then the stop
    summary = foundry->runAnalysis(bytes);
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.bytesAnalyzed, b.size);
    EXPECT_EQ(summary.stopReason, "maximum bytes reached");
    EXPECT_EQ(job(c.id).substr(0, 2), "4|");

    tarq::AnalysisLimits late = generous();
    late.maximumDurationMs = -1;
    summary = foundry->runAnalysis(late);
    EXPECT_EQ(summary.attempted, 0u);
    EXPECT_EQ(summary.stopReason, "maximum duration reached");

    // 20 ms: the first job sleeps longer than that, so the run stops before
    // the next one (or, on a stalled machine, before any).
    const SeededAsset d = seedWav("d take.wav", quietHit());
    {
        SlowFirstRead slow;
        tarq::platform::ScopedEnv scoped(slow);
        tarq::AnalysisLimits brief = generous();
        brief.maximumDurationMs = 20;
        summary = foundry->runAnalysis(brief);
    }
    EXPECT_EQ(summary.stopReason, "maximum duration reached");
    EXPECT_LE(summary.attempted, 1u);
    summary = foundry->runAnalysis(generous());
    EXPECT_EQ(summary.stopReason, "");
    EXPECT_EQ(job(c.id).substr(0, 2), "6|");
    EXPECT_EQ(job(d.id).substr(0, 2), "6|");
}

TEST_F(Run, ByteLimitCountsTheFirstJobEvenWhenRejected) {
    seedWav("a quiet take.wav", silence(1.0));
    const SeededAsset second = seedWav("b take.wav", quietHit());
    tarq::AnalysisLimits bytes = generous();
    bytes.maximumBytes = second.size - 1;
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(bytes);
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.rejected, 1u);
    EXPECT_EQ(summary.bytesAnalyzed, 0u);
    EXPECT_EQ(summary.stopReason, "maximum bytes reached");
}

// A byte budget used up exactly stops the run before any further job, even
// one of an empty file.
TEST_F(Run, AByteBudgetUsedUpExactlyStopsBeforeAnEmptyFile) {
    const SeededAsset first = seedWav("a take.wav", quietHit());
    writeFile(audio / "b empty.wav", "");
    const SeededAsset empty = seed(audio / "b empty.wav");
    tarq::AnalysisLimits bytes = generous();
    bytes.maximumBytes = first.size;
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(bytes);
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.analyzed, 1u);
    EXPECT_EQ(summary.bytesAnalyzed, first.size);
    EXPECT_EQ(summary.stopReason, "maximum bytes reached");
    EXPECT_EQ(job(empty.id).substr(0, 2), "4|");
}

TEST_F(Run, RefusedLimitsAndInvalidHandle) {
    seedWav("a take.wav", quietHit());
    exec("UPDATE foundry_jobs SET state=8, attempts=0");
    const tarq::AnalysisLimits good = generous();
    std::vector<tarq::AnalysisLimits> refused(6, good);
    refused[0].maximumFiles = 0;
    refused[1].maximumBytes = 0;
    refused[2].maximumDurationMs = 0;
    refused[3].maximumAnalysisSeconds = 0.0;
    refused[4].maximumAnalysisSeconds = -1.0;
    refused[5].maximumAnalysisSeconds = NAN;
    foundry->sourceRoots(); // clears the last error
    for (const auto& limits : refused) {
        const tarq::AnalysisRunSummary summary = foundry->runAnalysis(limits);
        EXPECT_EQ(summary.error, "TARQ analysis limits must be positive");
        EXPECT_EQ(summary.attempted, 0u);
        EXPECT_EQ(foundry->lastError(), "");
    }
    EXPECT_EQ(job("asset-1").substr(0, 2), "8|");

    writeFile(dir / "file.txt", "not a folder");
    const tarq::SampleFoundry invalid((dir / "file.txt" / "x.sqlite").string());
    ASSERT_FALSE(invalid.valid());
    EXPECT_EQ(const_cast<tarq::SampleFoundry&>(invalid).runAnalysis(good).error, invalid.lastError());
}

// The run's lock beside the store is refused, without being opened, when
// something else than a regular file stands at its name; the run then does
// nothing and says what stands there.
TEST_F(Run, ALockNameThatIsNoRegularFileRefusesTheRun) {
    const SeededAsset take = seedWav("a take.wav", quietHit());
    const fs::path lock = database.string() + "-runs";
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const struct {
        const char* kind;
        std::function<int()> make;
    } cases[] = {
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600); }},
        {"a character device", [&] { return ::mknod(lock.c_str(), S_IFCHR | 0600, null.st_rdev); }},
        {"a symbolic link", [&] { return ::symlink((dir / "elsewhere").c_str(), lock.c_str()); }},
    };
    for (const auto& refused : cases) {
        ASSERT_EQ(refused.make(), 0) << refused.kind << ": " << std::strerror(errno);
        const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
        const std::string expected =
            "cannot lock TARQ analysis run: " + lock.string() + " is " + refused.kind + ", not a regular file";
        EXPECT_EQ(summary.error, expected);
        EXPECT_EQ(foundry->lastError(), expected);
        EXPECT_EQ(summary.attempted, 0u);
        EXPECT_EQ(job(take.id), "4|seeded||0|0");
        fs::remove(lock);
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(foundry->runAnalysis(generous()).attempted, 1u);
    EXPECT_TRUE(fs::is_regular_file(lock));
}

TEST_F(Run, OrderIsPriorityThenDrumWordsThenPath) {
    AssetOptions high;
    high.priority = 5;
    const SeededAsset z = seedWav("zz take.wav", quietHit(), high);
    const SeededAsset snare = seedWav("y snare.wav", quietHit());
    const SeededAsset a = seedWav("aa take.wav", quietHit());
    tarq::AnalysisLimits one = generous();
    one.maximumFiles = 1;
    foundry->runAnalysis(one);
    EXPECT_EQ(job(z.id).substr(0, 2), "6|");
    foundry->runAnalysis(one);
    EXPECT_EQ(job(snare.id).substr(0, 2), "6|");
    EXPECT_EQ(job(a.id).substr(0, 2), "4|");
}

TEST_F(Run, UpgradeRequeuesOlderResultsAndKeepsCuratedCandidates) {
    const SeededAsset old = seedWav("low hit.wav", quietHit());
    exec("UPDATE foundry_jobs SET state=7, analyzer_version=33, attempts=3, checkpoint='no-candidates';"
         "INSERT INTO foundry_candidates SELECT 'curated-old','" +
         old.id +
         "',0,1,0,10,0,0,0,0,0,'',0,0.5,0.5,0,0,0,0,"
         "0,0,0,0,0,0,0,0,0,'old',33,1,1,0,0,0;"
         "INSERT INTO foundry_candidates SELECT 'untouched-old','" +
         old.id +
         "',0,1,0,20,0,0,0,0,0,'',0,0.5,0.5,0,0,0,"
         "0,0,0,0,0,0,0,0,0,0,'old',33,1,1,0,0,0;"
         "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated) "
         "VALUES('pack','Pack','','','','',0,0,1,1);"
         "INSERT INTO foundry_pack_curation_decisions VALUES('pack','curated-old',1,0.5,'kept',1);"
         "INSERT INTO foundry_edit_recipes VALUES('untouched-old','t','d',0,20,0,0,0,0,0,0,1,1,0,1,1,0,1,0,20);"
         "INSERT INTO foundry_rendered_assets VALUES('render','untouched-old','/r.wav','s','d','f',1,1,1,1);");
    const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.analyzed, 1u); // re-queued and analysed by the same run
    EXPECT_EQ(job(old.id), "6|candidate-review||" + size(old) + "|1");
    EXPECT_EQ(sql("SELECT state||'|'||analyzer_version FROM foundry_candidates WHERE id='curated-old'"), "0|33");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_curation_decisions"), "1");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE id='untouched-old'"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_edit_recipes WHERE candidate_id='untouched-old'"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_rendered_assets"), "0");
}

} // namespace tarq::test
