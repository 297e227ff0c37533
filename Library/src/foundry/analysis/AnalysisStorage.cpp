/*
 * Writes one asset's measurements and its proposed clips to SQLite. Each SQL text is composed
 * once, on first use, and kept for the life of the process. The feature write stands alone, while
 * the proposal write walks the list and handles each candidate in two steps: an upsert of the
 * candidate row, then an insert of its edit recipe under the same id. That id is derived from the
 * audio digest, type, bounds and analyzer version, which is how a repeated run finds its earlier
 * rows. Parameter numbers in the SQL and in the bind calls must stay in step.
 */
#include "analysis/AnalysisStorage.h"

#include "store/FixedText.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include "tarq/EditRecipe.h"

#include <filesystem>

namespace tarq::foundry {

namespace {

const std::string& featureUpsert() {
    // key_name and key_confidence are inserted as '' and 0 and are absent from the update list, so
    // a key already stored for the asset survives a new analysis. The other measured columns are
    // overwritten. The analyzer version is composed into the text rather than bound, which is why
    // the parameters run from ?15 past two literals to ?16.
    static const std::string sql = composeSql(
        "INSERT INTO foundry_analysis_features(asset_id,duration,sample_rate,channels,frame_count,active_start,"
        "active_end,peak_dbfs,rms_dbfs,dynamic_range,zero_crossing,high_frequency,transient_score,tempo,"
        "tempo_confidence,key_name,key_confidence,clipping_score,noise_score,isolation_score,feature_json,"
        "analyzer_version,updated) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,'',0,?16,?17,?18,?19,",
        kAnalyzerVersion,
        ",?20) "
        "ON CONFLICT(asset_id) DO UPDATE SET duration=excluded.duration,sample_rate=excluded.sample_rate,"
        "channels=excluded.channels,frame_count=excluded.frame_count,active_start=excluded.active_start,"
        "active_end=excluded.active_end,peak_dbfs=excluded.peak_dbfs,rms_dbfs=excluded.rms_dbfs,"
        "dynamic_range=excluded.dynamic_range,zero_crossing=excluded.zero_crossing,"
        "high_frequency=excluded.high_frequency,transient_score=excluded.transient_score,tempo=excluded.tempo,"
        "tempo_confidence=excluded.tempo_confidence,clipping_score=excluded.clipping_score,"
        "noise_score=excluded.noise_score,isolation_score=excluded.isolation_score,"
        "feature_json=excluded.feature_json,analyzer_version=excluded.analyzer_version,updated=excluded.updated");
    return sql;
}

// Reviewer-owned columns (state beyond Proposed, frames, created, asset) are
// never replaced by a re-analysis.
const std::string& candidateUpsert() {
    // On conflict a Proposed row moves to Review, and any other state stays as it is. Bars, bpm
    // and bpm_confidence are also missing from the update list, so they keep the values of the
    // first insert while scores, rationale and context frame are refreshed. ?26 fills both created
    // and updated; on conflict only updated takes the new time.
    static const std::string sql = composeSql(
        "INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,"
        "end_seconds,bars,bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,"
        "ownership_score,session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
        "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,type_confidence,"
        "usefulness_score,rationale,analyzer_version,created,updated,context_start_frame,gesture_confidence,"
        "pitch_change_semitones) "
        "VALUES(?1,?2,?3,",
        CandidateState::Review,
        ",?4,?5,?6,?7,?8,?9,?10,'',0,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,0,?23,?24,"
        "?25,",
        kAnalyzerVersion,
        ",?26,?26,?27,?28,?29) "
        "ON CONFLICT(id) DO UPDATE SET state=CASE WHEN foundry_candidates.state=",
        CandidateState::Proposed, " THEN ", CandidateState::Review,
        " ELSE foundry_candidates.state "
        "END,score=excluded.score,confidence=excluded.confidence,provenance_score=excluded.provenance_score,"
        "ownership_score=excluded.ownership_score,session_evidence_score=excluded.session_evidence_score,"
        "rhythmic_stability_score=excluded.rhythmic_stability_score,downbeat_score=excluded.downbeat_score,"
        "completeness_score=excluded.completeness_score,seam_score=excluded.seam_score,"
        "transient_tail_score=excluded.transient_tail_score,isolation_score=excluded.isolation_score,"
        "quality_score=excluded.quality_score,type_confidence=excluded.type_confidence,"
        "usefulness_score=excluded.usefulness_score,rationale=excluded.rationale,"
        "analyzer_version=excluded.analyzer_version,updated=excluded.updated,"
        "context_start_frame=excluded.context_start_frame,gesture_confidence=excluded.gesture_confidence,"
        "pitch_change_semitones=excluded.pitch_change_semitones");
    return sql;
}

// A generated recipe: plain rate, snapped to zero crossings, not edited.
const std::string& recipeInsert() {
    // DO NOTHING keeps an existing recipe whole, including one a person has edited. ?9 serves as
    // both source and target bpm, so a generated recipe asks for no tempo change, and ?4 and ?5
    // also fill the generated bounds, which start out equal to the current ones.
    static const std::string sql = composeSql(
        "INSERT INTO foundry_edit_recipes(candidate_id,recipe_text,recipe_digest,start_frame,end_frame,fade_in,"
        "fade_out,gain_db,source_bpm,target_bpm,transpose,rate_mode,snap_mode,loop_enabled,repeat_count,version,"
        "human_edited,updated,generated_start_frame,generated_end_frame) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,0,",
        static_cast<std::int64_t>(RecipeRateMode::Normal), ",", RecipeSnapMode::ZeroCrossing,
        ",?10,1,1,0,?11,?4,?5) ON CONFLICT(candidate_id) DO NOTHING");
    return sql;
}

// SQLite integers are signed 64-bit, so unsigned frame positions are converted here before
// binding. Positions must stay below 2^63 to keep their value.
std::int64_t frames(std::uint64_t value) { return static_cast<std::int64_t>(value); }

} // namespace

std::string featureJson(const WavAnalysis& analysis) {
    const double rate = analysis.metadata.sampleRate;
    // Both bounds become double before the subtraction, so an end below the start gives a negative
    // length instead of a huge wrapped one. For example, 4800 to 52800 at 48000 Hz gives 1.000000
    // active seconds.
    const double active = static_cast<double>(analysis.activeEnd) - static_cast<double>(analysis.activeStart);
    return "{\"active_seconds\":" + fixedText(active / rate, 6) +
           ",\"zero_crossing\":" + fixedText(analysis.zeroCrossing, 6) +
           ",\"high_frequency\":" + fixedText(analysis.highFrequency, 6) +
           ",\"transient\":" + fixedText(analysis.transientScore, 6) + ",\"tempo\":" + fixedText(analysis.tempo, 6) +
           ",\"tempo_confidence\":" + fixedText(analysis.tempoConfidence, 6) + "}";
}

void insertFeature(sqlite3* db, const AssetWork& work, const WavAnalysis& analysis) {
    // Only the lower-cased file name takes part in the isolation guess below; folder names have no
    // influence.
    const std::string name = platform::lower(std::filesystem::path(work.sourcePath).filename().string());
    const double peak = analysis.peakDbfs;
    const double rms = analysis.rmsDbfs;
    Statement upsert(db, featureUpsert());
    bindText(upsert, 1, work.id);
    upsert.bind(2, analysis.duration);
    upsert.bind(3, analysis.metadata.sampleRate);
    upsert.bind(4, static_cast<std::int64_t>(analysis.metadata.channels));
    upsert.bind(5, frames(analysis.metadata.frameCount));
    upsert.bind(6, frames(analysis.activeStart));
    upsert.bind(7, frames(analysis.activeEnd));
    upsert.bind(8, peak);
    upsert.bind(9, rms);
    // Peak minus RMS, held at zero or above: a peak of -3 and an RMS of -18 give 15.
    upsert.bind(10, std::max(0.0, peak - rms));
    upsert.bind(11, analysis.zeroCrossing);
    upsert.bind(12, analysis.highFrequency);
    upsert.bind(13, analysis.transientScore);
    upsert.bind(14, analysis.tempo);
    upsert.bind(15, analysis.tempoConfidence);
    // Strict comparisons put a limit value in the lower step: a peak of -0.3 scores 0.35, and
    // exactly -0.5 scores 0.
    upsert.bind(16, peak > -0.05 ? 1.0 : (peak > -0.5 ? 0.35 : 0.0));
    // A quieter signal gets a higher noise score: an RMS of -70 gives 0.85, -60 gives 0.45, and
    // -55 or louder gives 0.1.
    upsert.bind(17, rms < -65.0 ? 0.85 : (rms < -55.0 ? 0.45 : 0.1));
    upsert.bind(18, platform::containsAny(name, {"kick", "snare", "hat", "drum", "stem"}) ? 0.82 : 0.55);
    bindText(upsert, 19, featureJson(analysis));
    upsert.bind(20, platform::unixSeconds());
    upsert.run();
}

std::string candidateId(const std::string& sourceDigest, const CandidateProposal& proposal) {
    // The line breaks keep neighbouring numbers apart, so bounds 1 and 23 cannot produce the same
    // key as 12 and 3. Path and asset id play no part. Raising kAnalyzerVersion changes every key,
    // so a later run adds new rows beside the old ones instead of updating them.
    const std::string key = sourceDigest + "\n" + std::to_string(storedValue(proposal.candidateType)) + "\n" +
                            std::to_string(proposal.startFrame) + "\n" + std::to_string(proposal.endFrame) + "\n" +
                            std::to_string(kAnalyzerVersion);
    return stableId("foundry-candidate", key);
}

std::uint64_t insertProposals(sqlite3* db, const AssetWork& work, const WavAnalysis& analysis,
                              const std::vector<CandidateProposal>& proposals) {
    const double rate = analysis.metadata.sampleRate;
    // These three scores describe the asset, not the clip, so they are computed once and shared by
    // all its proposals. The stored provenance confidence counts only for Original; any other
    // provenance gets a flat 0.35, however confident it was.
    const double provenanceScore = work.provenance == AudioProvenance::Original ? work.provenanceConfidence : 0.35;
    const double ownershipScore = work.rightsState == RightsState::OwnedOriginal ? 1.0 : 0.62;
    const double sessionScore = work.sessionContext.empty() ? 0.35 : 0.9;
    Statement candidate(db, candidateUpsert());
    Statement recipe(db, recipeInsert());
    std::uint64_t changed = 0;
    for (const CandidateProposal& p : proposals) {
        const std::string id = candidateId(work.sourceDigest, p);
        const std::int64_t now = platform::unixSeconds();
        // The statement is prepared once and reused. SQLite rejects new bindings on a statement
        // that has been stepped and not reset, so the reset has to come before the binds.
        candidate.reset();
        bindText(candidate, 1, id);
        bindText(candidate, 2, work.id);
        bindStored(candidate, 3, p.candidateType);
        candidate.bind(4, frames(p.startFrame));
        candidate.bind(5, frames(p.endFrame));
        candidate.bind(6, static_cast<double>(p.startFrame) / rate);
        candidate.bind(7, static_cast<double>(p.endFrame) / rate);
        candidate.bind(8, p.bars);
        candidate.bind(9, p.bpm);
        candidate.bind(10, p.bpmConfidence);
        candidate.bind(11, p.score);
        candidate.bind(12, p.confidence);
        candidate.bind(13, provenanceScore);
        candidate.bind(14, ownershipScore);
        candidate.bind(15, sessionScore);
        candidate.bind(16, p.rhythmicStabilityScore);
        candidate.bind(17, p.downbeatScore);
        candidate.bind(18, p.completenessScore);
        candidate.bind(19, p.seamScore);
        candidate.bind(20, p.transientTailScore);
        candidate.bind(21, p.isolationScore);
        candidate.bind(22, p.qualityScore);
        candidate.bind(23, p.typeConfidence);
        candidate.bind(24, p.usefulnessScore);
        bindText(candidate, 25, p.rationale);
        candidate.bind(26, now);
        // For a one-shot this is the attack frame found by standardization. Other types store
        // their own start, because the stem and complete-recording proposals leave
        // contextStartFrame at 0.
        candidate.bind(27, frames(p.candidateType == CandidateType::OneShot ? p.contextStartFrame : p.startFrame));
        candidate.bind(28, p.gestureConfidence);
        candidate.bind(29, p.pitchChangeSemitones);
        candidate.run();
        // The count must be read before the recipe statement runs, since sqlite3_changes reports
        // on the latest completed write of the connection.
        if (sqlite3_changes(db) > 0) ++changed;

        // The recipe text and digest come from this object, while the row's columns are bound
        // separately from the proposal and from literals in recipeInsert. A change to one side
        // needs the matching change on the other, or text and columns will disagree.
        EditRecipe edit;
        edit.sourceId = work.id;
        edit.candidateId = id;
        edit.startFrame = p.startFrame;
        edit.endFrame = p.endFrame;
        edit.fadeInFrames = p.fadeInFrames;
        edit.fadeOutFrames = p.fadeOutFrames;
        edit.gainDb = p.gainDb;
        edit.sourceBpm = p.bpm;
        edit.targetBpm = p.bpm;
        edit.loopEnabled = p.candidateType == CandidateType::Loop;
        recipe.reset();
        bindText(recipe, 1, id);
        bindText(recipe, 2, canonicalEditRecipe(edit));
        bindText(recipe, 3, editRecipeDigest(edit));
        recipe.bind(4, frames(p.startFrame));
        recipe.bind(5, frames(p.endFrame));
        recipe.bind(6, frames(p.fadeInFrames));
        recipe.bind(7, frames(p.fadeOutFrames));
        recipe.bind(8, p.gainDb);
        recipe.bind(9, p.bpm);
        recipe.bind(10, edit.loopEnabled ? 1 : 0);
        recipe.bind(11, now);
        recipe.run();
    }
    return changed;
}

} // namespace tarq::foundry
