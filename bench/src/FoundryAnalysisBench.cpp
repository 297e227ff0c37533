// tarq_bench foundry-analysis-seed DATABASE ROOT TEMPO: registers ROOT as the
//   foundry's archive root and seeds one asset and job per WAV file below it,
//   as the archive import leaves them (size, SHA-256, the session tempo).
// tarq_bench foundry-analysis DATABASE: one unbounded analysis run; prints
//   its seconds, the peak resident set in KiB, and the run's counters.

#include "Bench.h"

#include "platform/store/Sqlite.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds the input for a later foundry-analysis run in two stages. SampleFoundry first creates the
// schema and the root row, then a raw SQLite connection inserts one asset and one job per WAV
// file. The WAV files are read for their size and digest but never changed.
int seed(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench foundry-analysis-seed DATABASE ROOT TEMPO\n");
        return 2;
    }
    // Declared outside the inner scope because each asset row needs the root id after the foundry
    // object is gone.
    std::string rootId;
    {
        // The scope ends this foundry before the second connection opens, so the inserts do not
        // compete with it for the database file.
        tarq::SampleFoundry foundry(args[0]);
        rootId = foundry
                     .registerSourceRoot("Archive", args[1], tarq::observedVolumeUuid(args[1]),
                                         tarq::SourceRootRole::ArchiveCorpus, true, "", {})
                     .id;
    }
    // Without the create flag SQLite opens only an existing file, which the foundry above has
    // already made.
    tarq::platform::Database db(args[0], SQLITE_OPEN_READWRITE);
    // One transaction holds all the inserts, which spares a commit to disk per row and keeps a
    // half-finished seed from being stored.
    db.exec("BEGIN");
    tarq::platform::Statement asset(
        db, "INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
            "project_path,project_name,project_tempo,session_context,priority,provenance,provenance_confidence,"
            "provenance_reason,rights_state,rights_confidence,rights_reason,status,created,updated) "
            "VALUES(?1,?2,?3,?4,?5,0,0,0,?6,'Bench',?7,'Bench.als',0,0,0.9,'bench',0,0.9,'bench',4,1,1)");
    tarq::platform::Statement job(db, "INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,updated) "
                                      "VALUES(?1,4,'seeded',0,1)");
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(args[1])) {
        // The extension test is case-sensitive: "take.wav" is seeded, "take.WAV" is passed over.
        // The file test comes first, so a directory named "x.wav" is passed over too.
        if (!entry.is_regular_file() || entry.path().extension() != ".wav") continue;
        // The counter is raised before use, so the first id is "asset-1" and the final value
        // equals the number of rows printed at the end.
        const std::string id = "asset-" + std::to_string(++count);
        // SQLite refuses new bindings on a statement that has been stepped, so each pass resets
        // before it binds. On the first pass the reset changes nothing.
        asset.reset();
        asset.bind(1, id).bind(2, rootId).bind(3, entry.path().string()).bind(4, tarq::sha256File(entry.path()));
        asset.bind(5, static_cast<std::int64_t>(entry.file_size())).bind(6, entry.path().parent_path().string());
        asset.bind(7, std::stod(args[2]));
        asset.run();
        // The job row names the asset by id, so it follows the asset insert.
        job.reset();
        job.bind(1, id);
        job.run();
    }
    db.exec("COMMIT");
    std::printf("%d\n", count);
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench foundry-analysis DATABASE\n");
        return 2;
    }
    tarq::SampleFoundry foundry(args[0]);
    // These limits are finite but far above a real archive: a million files, 2^50 bytes, and
    // 86,400 seconds for both time limits, the first of them given as 86,400,000 milliseconds.
    tarq::AnalysisLimits limits;
    limits.maximumFiles = 1000000;
    limits.maximumBytes = std::uint64_t{1} << 50;
    limits.maximumDurationMs = 24 * 3600 * 1000LL;
    limits.maximumAnalysisSeconds = 24 * 3600.0;
    // The foundry is already open here, so the seconds cover runAnalysis alone.
    const auto start = std::chrono::steady_clock::now();
    const tarq::AnalysisRunSummary summary = foundry.runAnalysis(limits);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The peak belongs to the whole process since it started, so it also includes opening the
    // foundry.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld analyzed=%llu candidates=%llu failed=%llu %s\n", elapsed.count(), usage.ru_maxrss,
                static_cast<unsigned long long>(summary.analyzed), static_cast<unsigned long long>(summary.candidates),
                static_cast<unsigned long long>(summary.failed), summary.error.c_str());
    // The measurements are printed before this test, so a run with failed files still shows its
    // figures but exits with 1.
    return summary.failed == 0 && summary.error.empty() ? 0 : 1;
}

const tarq::bench::Register seedRow("foundry-analysis-seed", seed);
const tarq::bench::Register runRow("foundry-analysis", run);

} // namespace

namespace {

// tarq_bench foundry-progress DATABASE: one analysisProgress call; prints its
//   seconds and the sessions-with-candidates counter.
int progress(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tarq_bench foundry-progress DATABASE\n");
        return 2;
    }
    const tarq::SampleFoundry foundry(args[0]);
    const auto start = std::chrono::steady_clock::now();
    // Only this call is timed; opening the database happens before the clock starts.
    const tarq::AnalysisProgress counters = foundry.analysisProgress();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %llu %llu\n", elapsed.count(), static_cast<unsigned long long>(counters.assets),
                static_cast<unsigned long long>(counters.sessionsWithCandidates));
    // The call returns only counters, so an error has to be read from lastError afterwards. The
    // line above is printed either way.
    return foundry.lastError().empty() ? 0 : 1;
}

const tarq::bench::Register progressRow("foundry-progress", progress);

} // namespace
