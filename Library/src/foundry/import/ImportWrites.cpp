/*
 * Writes one decided audio row to SQLite through five prepared statements: an upsert of the asset,
 * three clean-up steps for its candidates and an upsert of its job. The SQL texts that embed
 * stored state names are composed on first use and kept for the process, while the statements
 * belong to one ImportWriter and are rebound for each row. All of them are keyed by the asset id
 * except the asset upsert, which resolves conflicts by source path and leaves the stored id alone.
 * For a path already stored, AssetWrite::id must therefore be the stored id, or the job would be
 * filed under another one.
 */
#include "import/ImportWrites.h"
#include "store/FoundryTables.h"

namespace tarq::foundry {
namespace {

// A candidate nobody depends on: not approved or rejected, no reviewer's
// recipe, in no pack and no curation decision.
std::string staleCandidate(const std::string& alias) {
    // The alias stands before each column because the same condition serves a subselect's c and
    // the bare table name of a DELETE; ?1 is the asset id in both. A recipe protects its candidate
    // only when human_edited is 1, whereas a pack item or curation decision does so by merely
    // existing.
    return composeSql(
        alias, ".asset_id=?1 AND ", alias, ".state IN (", storedList(CandidateState::Proposed, CandidateState::Review),
        ")", " AND NOT EXISTS(SELECT 1 FROM foundry_edit_recipes r WHERE r.candidate_id=", alias, ".id AND",
        " r.human_edited=1)", " AND NOT EXISTS(SELECT 1 FROM foundry_pack_items i WHERE i.candidate_id=", alias, ".id)",
        " AND NOT EXISTS(SELECT 1 FROM foundry_pack_curation_decisions d WHERE d.candidate_id=", alias, ".id)");
}

// The 23 columns take 22 parameters, since ?22 fills both created and updated on insert. The
// update list omits created, so a re-import moves only updated. It does include
// canonical_asset_id, so a row that is no longer a duplicate loses its old link.
constexpr const char* assetSql =
    "INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
    "project_path,project_name,project_tempo,session_context,priority,provenance,provenance_confidence,"
    "provenance_reason,rights_state,rights_confidence,rights_reason,canonical_asset_id,status,created,updated)"
    " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?22)"
    " ON CONFLICT(source_path) DO UPDATE SET source_digest=excluded.source_digest,size_bytes=excluded.size_bytes,"
    "modified_ns=excluded.modified_ns,device=excluded.device,inode=excluded.inode,"
    "project_path=excluded.project_path,project_name=excluded.project_name,project_tempo=excluded.project_tempo,"
    "session_context=excluded.session_context,priority=excluded.priority,provenance=excluded.provenance,"
    "provenance_confidence=excluded.provenance_confidence,provenance_reason=excluded.provenance_reason,"
    "rights_state=excluded.rights_state,rights_confidence=excluded.rights_confidence,"
    "rights_reason=excluded.rights_reason,canonical_asset_id=excluded.canonical_asset_id,status=excluded.status,"
    "updated=excluded.updated";

// Handles Review candidates that a pack or decision still refers to and that therefore cannot be
// deleted. One with a human-edited recipe stays in Review, and approved or rejected ones are not
// matched.
const std::string& demoteSql() {
    static const std::string sql = composeSql(
        "UPDATE foundry_candidates SET state=", CandidateState::Proposed,
        " WHERE asset_id=?1 AND state=", CandidateState::Review,
        " AND NOT EXISTS(SELECT 1 FROM foundry_edit_recipes r WHERE r.candidate_id=foundry_candidates.id AND"
        " r.human_edited=1)"
        " AND (EXISTS(SELECT 1 FROM foundry_pack_items i WHERE i.candidate_id=foundry_candidates.id)"
        " OR EXISTS(SELECT 1 FROM foundry_pack_curation_decisions d WHERE d.candidate_id=foundry_candidates.id))");
    return sql;
}

// Finds the rendered rows through their candidates, so it has to run while those candidates still
// exist.
const std::string& staleRendersSql() {
    static const std::string sql = composeSql(
        "DELETE FROM foundry_rendered_assets WHERE candidate_id IN (SELECT c.id FROM foundry_candidates c WHERE ",
        staleCandidate("c"), ")");
    return sql;
}

const std::string& staleCandidatesSql() {
    static const std::string sql =
        composeSql("DELETE FROM foundry_candidates WHERE ", staleCandidate("foundry_candidates"));
    return sql;
}

// ?6 is the change flag. Jobs in Candidate Review or Complete keep their
// place on a plain re-import; a change sends every job back to the start of
// its lane with its progress cleared.
const std::string& jobSql() {
    // SQLite evaluates the right-hand sides against the row as it was before the update, so the
    // checkpoint test still sees the old state although state is assigned first. With ?6=0 a
    // Complete job takes only the new priority and time; a job in neither settled state also takes
    // the new state and checkpoint but keeps its attempts, bytes and last error.
    static const std::string sql = [] {
        const std::string settled = storedList(AnalysisJobState::CandidateReview, AnalysisJobState::Complete);
        return composeSql("INSERT INTO foundry_jobs(asset_id,state,checkpoint,priority,analyzer_version,updated)"
                          " VALUES(?1,?2,?3,?4,",
                          kNotAnalyzed,
                          ",?5) ON CONFLICT(asset_id) DO UPDATE SET"
                          " state=CASE WHEN ?6=1 OR foundry_jobs.state NOT IN (",
                          settled,
                          ") THEN excluded.state ELSE foundry_jobs.state END,"
                          " checkpoint=CASE WHEN ?6=1 OR foundry_jobs.state NOT IN (",
                          settled,
                          ") THEN excluded.checkpoint"
                          " ELSE foundry_jobs.checkpoint END,"
                          " attempts=CASE WHEN ?6=1 THEN 0 ELSE foundry_jobs.attempts END,"
                          " analyzer_version=CASE WHEN ?6=1 THEN ",
                          kNotAnalyzed,
                          " ELSE foundry_jobs.analyzer_version END,"
                          " bytes_completed=CASE WHEN ?6=1 THEN 0 ELSE foundry_jobs.bytes_completed END,"
                          " last_error=CASE WHEN ?6=1 THEN '' ELSE foundry_jobs.last_error END,"
                          " priority=excluded.priority,updated=excluded.updated");
    }();
    return sql;
}

// Fits only statements whose sole parameter is ?1. The reset comes first because SQLite refuses to
// bind to a statement that was stepped and not reset.
void runForAsset(Statement& statement, const std::string& assetId) {
    statement.reset();
    bindText(statement, 1, assetId);
    statement.run();
}

} // namespace

// The connection must outlive the writer, because prepared statements belong to it.
ImportWriter::ImportWriter(sqlite3* db)
    : asset_(db, assetSql), demote_(db, demoteSql()), staleRenders_(db, staleRendersSql()),
      staleCandidates_(db, staleCandidatesSql()), job_(db, jobSql()) {}

void ImportWriter::writeAsset(const AssetWrite& asset) {
    // The row pointer is null by default and is not tested here, so the caller must set it.
    const ArchiveAudioRow& row = *asset.row;
    asset_.reset();
    bindText(asset_, 1, asset.id);
    bindText(asset_, 2, asset.rootId);
    bindText(asset_, 3, row.path);
    bindText(asset_, 4, row.digest);
    asset_.bind(5, row.logicalBytes);
    asset_.bind(6, row.modifiedNs);
    asset_.bind(7, row.device);
    asset_.bind(8, row.inode);
    bindText(asset_, 9, asset.projectPath);
    bindText(asset_, 10, asset.projectName);
    asset_.bind(11, asset.projectTempo);
    bindText(asset_, 12, asset.sessionContext);
    asset_.bind(13, asset.priority);
    bindStored(asset_, 14, asset.provenance.provenance);
    asset_.bind(15, asset.provenance.confidence);
    bindText(asset_, 16, asset.provenance.reason);
    bindStored(asset_, 17, asset.lane.rightsState);
    asset_.bind(18, asset.lane.rightsConfidence);
    bindText(asset_, 19, asset.lane.rightsReason);
    bindText(asset_, 20, asset.canonicalAssetId);
    // The status is overwritten on each write, even when writeJob lets the job keep its own state.
    bindStored(asset_, 21, asset.lane.jobState);
    asset_.bind(22, asset.now);
    asset_.run();
}

void ImportWriter::removeStaleCandidates(const std::string& assetId) {
    runForAsset(demote_, assetId);
    // Renders go before candidates: in the other order the subselect would find no candidate and
    // leave their rendered rows behind. Candidates just demoted are still in a pack or decision,
    // which keeps them out of both deletes.
    runForAsset(staleRenders_, assetId);
    runForAsset(staleCandidates_, assetId);
}

void ImportWriter::writeJob(const AssetWrite& asset, bool contextChanged) {
    job_.reset();
    bindText(job_, 1, asset.id);
    bindStored(job_, 2, asset.lane.jobState);
    bindText(job_, 3, asset.lane.checkpoint);
    job_.bind(4, asset.priority);
    job_.bind(5, asset.now);
    // The flag matters only on conflict; a first insert ignores it.
    job_.bind(6, contextChanged ? 1 : 0);
    job_.run();
}

} // namespace tarq::foundry
