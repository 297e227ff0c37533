// A read-only snapshot of the analysis work.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

namespace tarq {
namespace {

// Negative values become 0, since the cast alone would turn -1 into 18446744073709551615.
std::uint64_t counted(const foundry::Statement& row, int column) {
    const std::int64_t value = row.columnInt64(column);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Meant for aggregate queries without GROUP BY, which give one row even for an empty table; a step
// without a row is therefore an error.
void requireRow(foundry::Statement& statement, sqlite3* db) {
    if (!statement.step()) throw std::runtime_error(sqlite3_errmsg(db));
}

std::uint64_t countState(sqlite3* db, AnalysisJobState state) {
    foundry::Statement count(db, "SELECT count(*) FROM foundry_jobs WHERE state=?1");
    foundry::bindStored(count, 1, state);
    requireRow(count, db);
    return counted(count, 0);
}

// Assets, their bytes, the bytes of the jobs analysed, and candidates.
const std::string& assetTotals() {
    // A sum over no rows is NULL, which coalesce turns into 0. Candidates are counted in a
    // subquery of their own, because joining them would repeat an asset's bytes for each of its
    // candidates.
    static const std::string sql =
        foundry::composeSql("SELECT count(*),coalesce(sum(a.size_bytes),0),"
                            "coalesce(sum(CASE WHEN j.state IN(",
                            foundry::storedList(AnalysisJobState::CandidateReview, AnalysisJobState::Complete),
                            ") THEN a.size_bytes ELSE 0 END),0),"
                            "(SELECT count(*) FROM foundry_candidates) "
                            "FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id");
    return sql;
}

} // namespace

AnalysisProgress SampleFoundry::analysisProgress() const {
    return foundry::recordingQuiet(impl_.get(), AnalysisProgress{}, [&](AnalysisProgress& progress) {
        sqlite3* db = impl_->db.get();
        // A state's stored number is its index in jobsByState, so the build stops if the array and
        // the stored states differ in count.
        static_assert(std::tuple_size_v<decltype(progress.jobsByState)> == foundry::storedCount<AnalysisJobState>());
        for (std::size_t s = 0; s < progress.jobsByState.size(); ++s) {
            const auto state = foundry::storedEnum<AnalysisJobState>(static_cast<std::int64_t>(s));
            progress.jobsByState[s] = countState(db, state);
        }

        foundry::Statement assets(db, assetTotals());
        requireRow(assets, db);
        progress.assets = counted(assets, 0);
        progress.totalBytes = counted(assets, 1);
        // With a Complete job of 100 bytes and a Failed one of 50, totalBytes is 150 and
        // completedBytes is 100.
        progress.completedBytes = counted(assets, 2);
        progress.candidates = counted(assets, 3);

        // One uncorrelated subquery: the set of project paths with candidates
        // is built once, not once per session.
        foundry::Statement sessions(
            db, "SELECT count(*),coalesce(sum(CASE WHEN s.project_path IN(SELECT a.project_path FROM "
                "foundry_assets a JOIN foundry_candidates c ON c.asset_id=a.id) THEN 1 ELSE 0 END),0) "
                "FROM foundry_project_sessions s");
        requireRow(sessions, db);
        progress.projectSessions = counted(sessions, 0);
        // A session counts once here, however many candidates its project path has.
        progress.sessionsWithCandidates = counted(sessions, 1);
    });
}

} // namespace tarq
