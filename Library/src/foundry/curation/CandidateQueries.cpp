// The read side of curation (candidate listings, one candidate, project
// summaries) and the reviewer's state switch, which settles the job of the
// candidate's asset.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include <limits>

namespace tarq {
namespace {

constexpr const char* candidateColumns =
    "SELECT c.id,c.asset_id,a.root_id,a.source_path,a.source_digest,a.project_path,a.project_name,"
    "a.session_context,a.track_name,a.clip_name,c.candidate_type,c.state,a.rights_state,a.provenance,"
    "c.start_frame,c.end_frame,c.start_seconds,c.end_seconds,c.bars,c.bpm,c.bpm_confidence,c.musical_key,"
    "c.key_confidence,c.score,c.confidence,c.provenance_score,c.ownership_score,c.session_evidence_score,"
    "c.rhythmic_stability_score,c.downbeat_score,c.completeness_score,c.seam_score,c.transient_tail_score,"
    "c.isolation_score,c.quality_score,c.duplicate_penalty,c.type_confidence,c.usefulness_score,c.rationale,"
    "c.analyzer_version,c.context_start_frame,c.gesture_confidence,c.pitch_change_semitones ";

constexpr const char* candidateSource = "FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id ";

// Each listing walks an index in the order of the page and stops at its
// end; CROSS JOIN keeps the ordered table in the outer loop. Without a
// project the candidates' own order indexes serve; with one, the order rows
// keyed by the folded project name (which hold copies of the sort keys).
std::string listingSql(bool project, bool state) {
    std::string sql = candidateColumns;
    if (!project) {
        sql += "FROM foundry_candidates c CROSS JOIN foundry_assets a ON a.id=c.asset_id ";
        if (state) sql += "WHERE c.state=?2 ";
        return sql + "ORDER BY c.score DESC,c.candidate_type,c.start_frame,c.id LIMIT ?3 OFFSET ?4";
    }
    sql += "FROM foundry_candidate_order o CROSS JOIN foundry_candidates c ON c.id=o.candidate_id "
           "CROSS JOIN foundry_assets a ON a.id=c.asset_id WHERE o.project_key=lower(?1) ";
    if (state) sql += "AND o.state=?2 ";
    return sql + "ORDER BY o.score DESC,o.candidate_type,o.start_frame,o.candidate_id LIMIT ?3 OFFSET ?4";
}

// Every session project by its folded name, from the kept counts in the
// order of their index. The folded name of the smallest spelling is the key
// itself, so ordering by the key orders by lower(name), and no two rows tie.
constexpr const char* summarySelect =
    "SELECT name,active,review,approved,rejected FROM foundry_project_counts "
    "WHERE sessions>0 AND project_key<>'' ORDER BY active DESC,project_key LIMIT ?1 OFFSET ?2";

// Unsigned paging arguments beyond SQLite's signed range mean "no bound".
std::int64_t capped(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value < largest ? value : largest);
}

std::uint64_t unsignedColumn(const foundry::Statement& statement, int column) {
    const std::int64_t value = statement.columnInt64(column);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int32_t int32Column(const foundry::Statement& statement, int column) {
    return static_cast<std::int32_t>(statement.columnInt64(column));
}

FoundryCandidate readCandidate(const foundry::Statement& s) {
    FoundryCandidate c;
    c.id = s.columnText(0);
    c.assetId = s.columnText(1);
    c.rootId = s.columnText(2);
    c.sourcePath = s.columnText(3);
    c.sourceDigest = s.columnText(4);
    c.projectPath = s.columnText(5);
    c.projectName = s.columnText(6);
    c.sessionContext = s.columnText(7);
    c.trackName = s.columnText(8);
    c.clipName = s.columnText(9);
    // As stored: a row of an earlier build may hold any integer here.
    c.candidateType = foundry::columnAsStored<CandidateType>(s, 10);
    c.state = foundry::columnAsStored<CandidateState>(s, 11);
    c.rightsState = foundry::columnAsStored<RightsState>(s, 12);
    c.provenance = foundry::columnAsStored<AudioProvenance>(s, 13);
    c.startFrame = static_cast<std::uint64_t>(s.columnInt64(14));
    c.endFrame = static_cast<std::uint64_t>(s.columnInt64(15));
    c.contextStartFrame = static_cast<std::uint64_t>(s.columnInt64(40));
    c.startSeconds = s.columnDouble(16);
    c.endSeconds = s.columnDouble(17);
    c.bars = int32Column(s, 18);
    c.bpm = s.columnDouble(19);
    c.bpmConfidence = s.columnDouble(20);
    c.musicalKey = s.columnText(21);
    c.keyConfidence = s.columnDouble(22);
    c.score = s.columnDouble(23);
    c.confidence = s.columnDouble(24);
    c.provenanceScore = s.columnDouble(25);
    c.ownershipScore = s.columnDouble(26);
    c.sessionEvidenceScore = s.columnDouble(27);
    c.rhythmicStabilityScore = s.columnDouble(28);
    c.downbeatScore = s.columnDouble(29);
    c.completenessScore = s.columnDouble(30);
    c.seamScore = s.columnDouble(31);
    c.transientTailScore = s.columnDouble(32);
    c.isolationScore = s.columnDouble(33);
    c.qualityScore = s.columnDouble(34);
    c.duplicatePenalty = s.columnDouble(35);
    c.typeConfidence = s.columnDouble(36);
    c.usefulnessScore = s.columnDouble(37);
    c.gestureConfidence = s.columnDouble(41);
    c.pitchChangeSemitones = s.columnDouble(42);
    c.rationale = s.columnText(38);
    c.analyzerVersion = int32Column(s, 39);
    return c;
}

// The job of a candidate's asset waits in CandidateReview while any of the
// asset's candidates is open and is Complete once none is.
const std::string& jobSettlement() {
    using Job = AnalysisJobState;
    static const std::string sql = [] {
        const std::string open = foundry::storedList(CandidateState::Proposed, CandidateState::Review);
        return foundry::composeSql(
            "UPDATE foundry_jobs SET "
            "state=CASE WHEN EXISTS(SELECT 1 FROM foundry_candidates o WHERE o.asset_id=foundry_jobs.asset_id "
            "AND o.state IN (",
            open, ")) THEN ", Job::CandidateReview, " ELSE ", Job::Complete,
            " END,"
            "checkpoint=CASE WHEN EXISTS(SELECT 1 FROM foundry_candidates o WHERE "
            "o.asset_id=foundry_jobs.asset_id AND o.state IN (",
            open,
            ")) THEN 'candidate-review' ELSE 'complete' END,"
            "updated=?2 WHERE asset_id=(SELECT asset_id FROM foundry_candidates WHERE id=?1) "
            "AND state IN (",
            foundry::storedList(Job::CandidateReview, Job::Complete), ")");
    }();
    return sql;
}

} // namespace

std::vector<FoundryCandidate> SampleFoundry::candidates(const std::string& project, std::optional<CandidateState> state,
                                                        std::uint64_t limit, std::uint64_t offset) const {
    if (limit == 0) return {};
    return foundry::recordingQuiet(impl_.get(), std::vector<FoundryCandidate>{}, [&](auto& rows) {
        foundry::Statement query(impl_->db.get(), listingSql(!project.empty(), state.has_value()));
        if (project.empty()) {
            query.bindNull(1);
        } else {
            foundry::bindText(query, 1, project);
        }
        if (state) {
            query.bind(2, foundry::storedValue(*state)); // any integer: rows hold what was stored
        } else {
            query.bindNull(2);
        }
        query.bind(3, capped(limit)).bind(4, capped(offset));
        while (query.step()) rows.push_back(readCandidate(query));
    });
}

std::optional<FoundryCandidate> SampleFoundry::candidate(const std::string& id) const {
    return foundry::recordingQuiet(impl_.get(), std::optional<FoundryCandidate>{}, [&](auto& found) {
        foundry::Statement query(impl_->db.get(), std::string(candidateColumns) + candidateSource + "WHERE c.id=?1");
        foundry::bindText(query, 1, id);
        // A failed step reports SQLite's own message, not a missing row.
        if (!query.step()) throw std::runtime_error("TARQ candidate was not found");
        found = readCandidate(query);
    });
}

std::vector<FoundryProjectSummary> SampleFoundry::projectSummaries(std::uint64_t limit, std::uint64_t offset) const {
    if (limit == 0) return {};
    return foundry::recordingQuiet(impl_.get(), std::vector<FoundryProjectSummary>{}, [&](auto& rows) {
        foundry::Statement query(impl_->db.get(), summarySelect);
        query.bind(1, capped(limit)).bind(2, capped(offset));
        while (query.step()) {
            FoundryProjectSummary summary;
            summary.projectName = query.columnText(0);
            summary.activeCandidates = unsignedColumn(query, 1);
            summary.reviewCandidates = unsignedColumn(query, 2);
            summary.approvedCandidates = unsignedColumn(query, 3);
            summary.rejectedCandidates = unsignedColumn(query, 4);
            rows.push_back(std::move(summary));
        }
    });
}

bool SampleFoundry::setCandidateState(const std::string& id, CandidateState state) {
    return foundry::recordingQuiet(impl_.get(), false, [&](bool& stored) {
        sqlite3* db = impl_->db.get();
        const std::int64_t now = platform::unixSeconds();
        foundry::Statement update(db, "UPDATE foundry_candidates SET state=?2,updated=?3 WHERE id=?1");
        foundry::bindText(update, 1, id);
        foundry::bindStored(update, 2, state).bind(3, now);
        update.run();
        if (sqlite3_changes(db) != 1) throw std::runtime_error("TARQ candidate was not found");
        if (state == CandidateState::Approved || state == CandidateState::Rejected) {
            // The job waits in CandidateReview while any candidate of its
            // asset is still open, and is Complete once none is. A job in
            // any other state (queued again for a newer analyzer, being
            // analysed, failed, offline) is the analysis run's to move.
            foundry::Statement settle(db, jobSettlement());
            foundry::bindText(settle, 1, id);
            settle.bind(2, now);
            settle.run();
        }
        stored = true;
    });
}

} // namespace tarq
