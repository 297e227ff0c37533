// Analysis runs of several processes on one store at once: each job is taken
// by one run only, analysed once, and no run's outcome lands on another's.
#include "RunTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

namespace tarq::test {

namespace {

constexpr int kRuns = 3;
constexpr int kJobs = 16;
// Each round starts the runs together again on fresh jobs, so that the
// window between one run's job list and its writes is met again and again.
constexpr int kRounds = 4;

struct RunReport {
    std::uint64_t attempted = 0;
    std::uint64_t analyzed = 0;
    std::uint64_t failed = 0;
    std::uint64_t candidates = 0;
    std::string error;
};

RunReport parseReport(const std::string& text) {
    RunReport report;
    std::istringstream in(text);
    in >> report.attempted >> report.analyzed >> report.failed >> report.candidates;
    in.ignore(1);
    std::getline(in, report.error);
    return report;
}

struct ConcurrentRuns : AnalysisStore {
    // kRuns children, each with a store of its own opened one after the
    // other, run the analysis at once: each is let go by the end of one pipe
    // that all of them read.
    std::vector<RunReport> runTogether() {
        Pipe opened;
        Pipe go;
        std::vector<std::unique_ptr<RunningChild>> children;
        for (int n = 0; n < kRuns; ++n) {
            children.push_back(std::make_unique<RunningChild>([&](int report) {
                opened.read.reset();
                go.write.reset();
                tarq::SampleFoundry own(database.string());
                if (!own.valid()) return 2;
                const char signal = 'o';
                if (::write(opened.write.get(), &signal, 1) != 1) return 3;
                char none;
                while (::read(go.read.get(), &none, 1) < 0 && errno == EINTR) {
                }
                const tarq::AnalysisRunSummary summary = own.runAnalysis(generous());
                std::ostringstream line;
                line << summary.attempted << ' ' << summary.analyzed << ' ' << summary.failed << ' '
                     << summary.candidates << '\n'
                     << summary.error;
                return writeReport(report, line.str()) ? 0 : 4;
            }));
            char signal = 0;
            EXPECT_EQ(::read(opened.read.get(), &signal, 1), 1) << "run " << n << " never opened its store";
        }
        go.write.reset();
        std::vector<RunReport> reports;
        for (const auto& child : children) {
            const ChildOutcome& outcome = child->wait();
            EXPECT_EQ(outcome.exitCode(), 0) << outcome.report;
            reports.push_back(parseReport(outcome.report));
        }
        return reports;
    }
};

} // namespace

TEST_F(ConcurrentRuns, EveryJobIsAnalysedOnceByOneRun) {
    // No connection of this process crosses a fork.
    foundry.reset();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string ids;
        for (int n = 0; n < kJobs; ++n) {
            // A tempo of its own gives every file its own content, and so
            // candidates of its own.
            const double bpm = 90.0 + 1.5 * (round * kJobs + n);
            const SeededAsset asset =
                seedWav("round " + std::to_string(round) + " take " + std::to_string(n) + ".wav", drumGroove(3.0, bpm));
            ids += (ids.empty() ? "'" : ",'") + asset.id + "'";
        }

        std::uint64_t attempted = 0;
        std::uint64_t analyzed = 0;
        std::uint64_t candidates = 0;
        for (const RunReport& report : runTogether()) {
            EXPECT_EQ(report.error, "");
            EXPECT_EQ(report.failed, 0u);
            attempted += report.attempted;
            analyzed += report.analyzed;
            candidates += report.candidates;
        }
        EXPECT_EQ(attempted, std::uint64_t{kJobs}) << "a job was taken by more than one run";
        EXPECT_EQ(analyzed, std::uint64_t{kJobs});
        // An upsert of a candidate row another run stored counts again.
        EXPECT_EQ(std::to_string(candidates),
                  sql("SELECT count(*) FROM foundry_candidates WHERE asset_id IN(" + ids + ")"));
        EXPECT_NE(candidates, 0u);
        EXPECT_EQ(sql("SELECT count(*) FROM foundry_analysis_features WHERE asset_id IN(" + ids + ")"),
                  std::to_string(kJobs));
        EXPECT_EQ(sql("SELECT ifnull(group_concat(asset_id||': '||state||'|'||last_error||'|'||attempts,'; '),'') "
                      "FROM foundry_jobs WHERE asset_id IN(" +
                      ids + ") AND NOT(state IN(6,7) AND attempts=1)"),
                  "");
    }
}

// Another run's outcome lands on a job while this run analyses it (as when a
// run takes over the job of one it found gone): this run's success or
// failure must not overwrite it, nor its candidates be stored.
TEST_F(ConcurrentRuns, AnOutcomeIsWrittenOnlyWhileTheRunHoldsItsJob) {
    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "failing job" : "succeeding job");
        const SeededAsset groove =
            seedWav(std::string(spoiled ? "spoiled" : "sound") + " groove.wav", drumGroove(4.0, 120.0));
        const std::string other = "6|candidate-review|by the other run|0|1";
        bool overtaken = false;
        FakeEnv env;
        env.onPread = [&](FakeEnv::Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
            const ssize_t got = system.pread(fd, buffer, size, offset);
            if (!overtaken && got > 0) {
                overtaken = true;
                exec("UPDATE foundry_jobs SET analysis_run=12345,state=6,checkpoint='candidate-review',"
                     "last_error='by the other run',attempts=1 WHERE asset_id='" +
                     groove.id + "'");
                if (spoiled) static_cast<unsigned char*>(buffer)[0] ^= 0xFF;
            }
            return got;
        };
        tarq::AnalysisRunSummary summary;
        {
            const tarq::platform::ScopedEnv scoped(env);
            summary = foundry->runAnalysis(generous());
        }
        ASSERT_TRUE(overtaken);
        EXPECT_EQ(summary.attempted, 1u);
        EXPECT_EQ(summary.analyzed, 0u);
        EXPECT_EQ(summary.failed, 1u);
        EXPECT_EQ(job(groove.id), other);
        EXPECT_EQ(sql("SELECT analysis_run FROM foundry_jobs WHERE asset_id='" + groove.id + "'"), "12345");
        EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE asset_id='" + groove.id + "'"), "0");
        EXPECT_EQ(sql("SELECT count(*) FROM foundry_analysis_features WHERE asset_id='" + groove.id + "'"), "0");
    }
}

} // namespace tarq::test
