// Analysis work that must never be stranded: a run killed while a job is
// Analyzing, a job that a live run in another process holds, a failure write
// that meets another connection's write lock, and a verdict given while an
// upgraded job waits for the next run.
#include "RunTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tarq::test {

namespace {

struct Stranded : AnalysisStore {
    std::string size(const SeededAsset& asset) const { return std::to_string(asset.size); }
    std::string analysisRun(const SeededAsset& asset) const {
        return sql("SELECT analysis_run FROM foundry_jobs WHERE asset_id='" + asset.id + "'");
    }
};

// The first positioned read (the digest of the first source, after the job
// was committed as Analyzing) tells the test through `ready`, then blocks
// until `hold` is closed by every other holder: the run stops right there.
struct StopAtFirstRead : FakeEnv {
    StopAtFirstRead(int ready, int hold) {
        onPread = [this, ready, hold](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            if (!stopped_) {
                stopped_ = true;
                const char signal = 'r';
                if (::write(ready, &signal, 1) == 1) {
                    char none;
                    while (::read(hold, &none, 1) < 0 && errno == EINTR) {
                    }
                }
            }
            return system.pread(fd, buffer, size, offset);
        };
    }

private:
    bool stopped_ = false;
};

// At the first read of a source another connection takes the write lock and
// the bytes read are spoiled, so the job fails on its digest and its failure
// write meets the lock. Each pause of the waiting writer is counted; from
// the pause `releaseAt` on (0: never) the lock is let go.
struct LockMetAtFailure : FakeEnv {
    tarq::platform::Database other;
    int pauses = 0;

    LockMetAtFailure(const fs::path& database, int releaseAt) : other(database.string(), SQLITE_OPEN_READWRITE) {
        onPread = [this](Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            const ssize_t got = system.pread(fd, buffer, size, offset);
            if (!locked_ && got > 0) {
                locked_ = true;
                other.exec("BEGIN IMMEDIATE");
                static_cast<unsigned char*>(buffer)[0] ^= 0xFF;
            }
            return got;
        };
        onSleepFor = [this, releaseAt](Env&, std::chrono::milliseconds) {
            if (++pauses == releaseAt) release();
        };
    }
    void release() {
        if (locked_) other.exec("ROLLBACK");
        locked_ = false;
    }

private:
    bool locked_ = false;
};

} // namespace

TEST_F(Stranded, AKilledRunsJobIsLeftWhileItLivesAndTakenUpOnceItIsGone) {
    const SeededAsset groove = seedWav("groove drums.wav", drumGroove(6.0, 120.0));
    Pipe ready;
    Pipe hold;
    ASSERT_TRUE(ready.write && hold.write);
    // The child opens a connection of its own; none of this process crosses
    // the fork.
    foundry.reset();
    RunningChild child([&](int) {
        ready.read.reset();
        hold.write.reset();
        StopAtFirstRead stop(ready.write.get(), hold.read.get());
        tarq::platform::ScopedEnv scoped(stop);
        tarq::SampleFoundry own(database.string());
        own.runAnalysis(generous());
        return 3; // the run went past the point where it should have stopped
    });
    ASSERT_GT(child.pid(), 0);
    ready.write.reset();
    hold.read.reset();
    char signal = 0;
    ASSERT_EQ(::read(ready.read.get(), &signal, 1), 1) << "the child's run never reached its first read";
    EXPECT_EQ(job(groove.id), "5|stage-b-audio||0|1");
    EXPECT_NE(analysisRun(groove), "0");

    // A live run in another process holds the job: a run here leaves it.
    foundry = std::make_unique<tarq::SampleFoundry>(database.string());
    ASSERT_TRUE(foundry->valid()) << foundry->lastError();
    const tarq::AnalysisRunSummary whileAlive = foundry->runAnalysis(generous());
    EXPECT_EQ(whileAlive.error, "");
    EXPECT_EQ(whileAlive.attempted, 0u);
    EXPECT_EQ(job(groove.id), "5|stage-b-audio||0|1");

    child.kill(SIGKILL);
    ASSERT_TRUE(child.wait().killedBy(SIGKILL));

    const tarq::AnalysisRunSummary next = foundry->runAnalysis(generous());
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.attempted, 1u);
    EXPECT_EQ(next.analyzed, 1u);
    EXPECT_GT(next.candidates, 0u);
    EXPECT_EQ(job(groove.id), "6|candidate-review||" + size(groove) + "|2");
    EXPECT_EQ(sql("SELECT status FROM foundry_assets WHERE id='" + groove.id + "'"), "6");
}

// A job in Analyzing whose run is gone: left by an earlier version (no run
// named), or by a run of this version that ended, in this process or another.
// It is taken up while it has attempts left, and fails with the reason once
// it has none.
TEST_F(Stranded, JobsWhoseRunIsGoneAreTakenUpWhileAttemptsRemain) {
    // A run that ends while its job is Analyzing, with no crash at all: its
    // failure write meets a lock that outlasts the wait.
    const SeededAsset ended = seedWav("b take.wav", drumGroove(6.0, 120.0));
    {
        LockMetAtFailure lock(database, 0);
        tarq::platform::ScopedEnv scoped(lock);
        const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
        EXPECT_EQ(summary.failed, 1u);
        EXPECT_GT(lock.pauses, 0);
        lock.release();
    }
    EXPECT_EQ(job(ended.id), "5|stage-b-audio||0|1");
    AssetOptions analysing;
    analysing.state = 5;
    const SeededAsset unnamed = seedWav("a take.wav", drumGroove(6.0, 120.0), analysing);
    const SeededAsset spent = seedWav("c take.wav", drumGroove(6.0, 120.0), analysing);
    exec("UPDATE foundry_jobs SET attempts=3 WHERE asset_id='" + spent.id + "'");

    const tarq::AnalysisRunSummary next = foundry->runAnalysis(generous());
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.analyzed, 2u);
    EXPECT_EQ(job(unnamed.id), "6|candidate-review||" + size(unnamed) + "|1");
    EXPECT_EQ(job(ended.id), "6|candidate-review||" + size(ended) + "|2");
    EXPECT_EQ(job(spent.id), "8|failed|analysis run ended before the job's outcome was stored|0|3");
    EXPECT_EQ(sql("SELECT status||'|'||error_text FROM foundry_assets WHERE id='" + spent.id + "'"),
              "8|analysis run ended before the job's outcome was stored");
    EXPECT_EQ(sql("SELECT failures FROM foundry_source_roots"), "1");
}

TEST_F(Stranded, AFailureWriteWaitsForAnotherConnectionsLock) {
    const SeededAsset groove = seedWav("groove drums.wav", drumGroove(6.0, 120.0));
    LockMetAtFailure lock(database, 3);
    {
        tarq::platform::ScopedEnv scoped(lock);
        const tarq::AnalysisRunSummary summary = foundry->runAnalysis(generous());
        EXPECT_EQ(summary.failed, 1u);
        EXPECT_EQ(summary.error, groove.path.string() + ": analysis source digest changed since archive hashing");
    }
    EXPECT_EQ(lock.pauses, 3) << "the failure was written without meeting the lock";
    EXPECT_EQ(job(groove.id), "8|failed|analysis source digest changed since archive hashing|0|1");
}

// A requeue for a newer analyzer sets a reviewed asset's job to Analysis
// Pending; a verdict given before a run reaches it leaves it there.
TEST_F(Stranded, AVerdictLeavesAnUpgradedJobToTheNextRun) {
    const SeededAsset first = seedWav("a take.wav", drumGroove(6.0, 120.0));
    const SeededAsset waiting = seedWav("b take.wav", drumGroove(6.0, 120.0));
    exec("UPDATE foundry_jobs SET state=6,analyzer_version=33,attempts=1,checkpoint='candidate-review';"
         "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,updated) "
         "VALUES('pack','Pack','','','','',0,0,1,1);");
    for (const SeededAsset* asset : {&first, &waiting}) {
        const std::string id = "curated-" + asset->id;
        exec("INSERT INTO foundry_candidates SELECT '" + id + "','" + asset->id +
             "',0,1,0,10,0,0,0,0,0,'',0,0.5,0.5,0,0,0,0,0,0,0,0,0,0,0,0,0,'old',33,1,1,0,0,0;"
             "INSERT INTO foundry_pack_curation_decisions VALUES('pack','" +
             id + "',1,0.5,'kept',1);");
    }
    tarq::AnalysisLimits one = generous();
    one.maximumFiles = 1;
    ASSERT_EQ(foundry->runAnalysis(one).analyzed, 1u);
    EXPECT_EQ(job(first.id).substr(0, 2), "6|");
    ASSERT_EQ(job(waiting.id), "4|analyzer-upgraded||0|0");

    // The curated candidate of each asset was kept as Proposed; its verdict
    // settles the analysed job only.
    EXPECT_TRUE(foundry->setCandidateState("curated-" + waiting.id, tarq::CandidateState::Approved));
    EXPECT_EQ(job(waiting.id), "4|analyzer-upgraded||0|0");
    EXPECT_TRUE(foundry->setCandidateState("curated-" + first.id, tarq::CandidateState::Rejected));
    EXPECT_EQ(job(first.id).substr(0, 2), "6|"); // its new candidates are still open

    const tarq::AnalysisRunSummary next = foundry->runAnalysis(generous());
    EXPECT_EQ(next.analyzed, 1u);
    EXPECT_EQ(job(waiting.id), "6|candidate-review||" + size(waiting) + "|1");
    EXPECT_EQ(sql("SELECT state FROM foundry_candidates WHERE id='curated-" + waiting.id + "'"), "2");
}

} // namespace tarq::test
