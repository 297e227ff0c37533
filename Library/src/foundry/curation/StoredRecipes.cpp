// Stored edit recipes: reading a candidate's recipe and its generated
// boundary, and saving a reviewer's correction checked against the source.

#include "curation/StoredRecipes.h"

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include <cmath>

namespace tarq {
namespace foundry {

// Gives nullopt when the candidate has no recipe, or when its candidate or asset row is missing,
// since all three are joined. The source id is taken from the asset row and the candidate id from
// the argument; the other fields come from the recipe row, unchecked.
std::optional<EditRecipe> storedRecipe(sqlite3* db, const std::string& candidateId) {
    Statement query(db, "SELECT a.id,r.start_frame,r.end_frame,r.fade_in,r.fade_out,r.gain_db,r.source_bpm,"
                        "r.target_bpm,r.transpose,r.rate_mode,r.snap_mode,r.loop_enabled,r.repeat_count,r.version "
                        "FROM foundry_edit_recipes r JOIN foundry_candidates c ON c.id=r.candidate_id "
                        "JOIN foundry_assets a ON a.id=c.asset_id WHERE r.candidate_id=?1");
    bindText(query, 1, candidateId);
    if (!query.step()) return std::nullopt;
    EditRecipe recipe;
    recipe.sourceId = query.columnText(0);
    recipe.candidateId = candidateId;
    recipe.startFrame = static_cast<std::uint64_t>(query.columnInt64(1));
    recipe.endFrame = static_cast<std::uint64_t>(query.columnInt64(2));
    recipe.fadeInFrames = static_cast<std::uint64_t>(query.columnInt64(3));
    recipe.fadeOutFrames = static_cast<std::uint64_t>(query.columnInt64(4));
    recipe.gainDb = query.columnDouble(5);
    recipe.sourceBpm = query.columnDouble(6);
    recipe.targetBpm = query.columnDouble(7);
    recipe.transposeSemitones = query.columnDouble(8);
    recipe.rateMode = static_cast<std::uint32_t>(query.columnInt64(9));
    // As stored, so that the recipe's text still matches its digest; saving
    // it again refuses a mode outside the list.
    recipe.snapMode = columnAsStored<RecipeSnapMode>(query, 10);
    recipe.loopEnabled = query.columnInt64(11) != 0;
    recipe.repeatCount = static_cast<std::uint32_t>(query.columnInt64(12));
    recipe.version = static_cast<std::uint32_t>(query.columnInt64(13));
    return recipe;
}

} // namespace foundry

namespace {

// A first insert uses ?4 and ?5 twice, so the correction also becomes the generated boundary. The
// conflict clause leaves both generated columns out on purpose of keeping them: a recipe generated
// as 1000 to 5000 and corrected to 1200 to 4800 stores the new frames, and
// generatedRecipeForCandidate can still return 1000 to 5000. Adding them to the clause would lose
// that boundary.
constexpr const char* recipeUpsert =
    "INSERT INTO foundry_edit_recipes(candidate_id,recipe_text,recipe_digest,start_frame,end_frame,fade_in,"
    "fade_out,gain_db,source_bpm,target_bpm,transpose,rate_mode,snap_mode,loop_enabled,repeat_count,version,"
    "human_edited,updated,generated_start_frame,generated_end_frame) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,1,?17,?4,?5) "
    "ON CONFLICT(candidate_id) DO UPDATE SET recipe_text=excluded.recipe_text,recipe_digest=excluded.recipe_digest,"
    "start_frame=excluded.start_frame,end_frame=excluded.end_frame,fade_in=excluded.fade_in,"
    "fade_out=excluded.fade_out,gain_db=excluded.gain_db,source_bpm=excluded.source_bpm,"
    "target_bpm=excluded.target_bpm,transpose=excluded.transpose,rate_mode=excluded.rate_mode,"
    "snap_mode=excluded.snap_mode,loop_enabled=excluded.loop_enabled,repeat_count=excluded.repeat_count,"
    "version=excluded.version,human_edited=1,updated=excluded.updated";

// SQLite integers are signed, so unsigned frames are cast on the way in and cast back by
// storedRecipe. Start and end are already bounded by the source length; the fades are not checked
// in this file.
std::int64_t signedFrames(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Checks the correction against the source, snaps it and stores it; withdraws
// the verified mark of renders of any other recipe.
EditRecipe storeCorrection(sqlite3* db, const std::string& candidateId, const EditRecipe& recipe) {
    std::string assetId;
    std::string sourcePath;
    std::uint64_t frameCount = 0;
    {
        // The join to the analysis features supplies the source length, so a candidate whose asset
        // has no features row ends in the same error as an unknown id.
        foundry::Statement query(db, "SELECT a.id,a.source_path,f.frame_count FROM foundry_candidates c "
                                     "JOIN foundry_assets a ON a.id=c.asset_id "
                                     "JOIN foundry_analysis_features f ON f.asset_id=a.id WHERE c.id=?1");
        foundry::bindText(query, 1, candidateId);
        if (!query.step()) throw std::runtime_error("TARQ candidate was not found");
        assetId = query.columnText(0);
        sourcePath = query.columnText(1);
        const std::int64_t frames = query.columnInt64(2);
        // A negative count becomes 0 instead of wrapping to a huge length. Each recipe is then
        // refused below, because an end past its start is at least 1 and so exceeds 0.
        frameCount = frames < 0 ? 0 : static_cast<std::uint64_t>(frames);
    }
    EditRecipe saved = recipe;
    // These are set before the canonical text and digest are made, so the caller's own values for
    // them never reach the stored recipe.
    saved.version = 1;
    saved.sourceId = assetId;
    saved.candidateId = candidateId;
    // The bounds are the whole source, not the candidate as in previewRecipe, so a correction may
    // reach beyond the candidate's frames. With 48000 frames, 0 to 48000 passes and an end of
    // 48001 is refused.
    if (saved.endFrame <= saved.startFrame || saved.endFrame > frameCount || saved.rateMode > 2 ||
        !foundry::storedInRange<RecipeSnapMode>(foundry::storedValue(saved.snapMode)) || saved.repeatCount < 1 ||
        saved.repeatCount > 128) {
        throw std::runtime_error("TARQ recipe correction is outside the immutable source bounds");
    }
    // Out-of-range numbers are stored for the renderer to refuse; a NaN
    // has no stored form at all (SQLite binds it as NULL).
    if (std::isnan(saved.gainDb) || std::isnan(saved.sourceBpm) || std::isnan(saved.targetBpm) ||
        std::isnan(saved.transposeSemitones)) {
        throw std::runtime_error("TARQ EditRecipe contains an unsafe parameter");
    }
    if (saved.snapMode != RecipeSnapMode::None) {
        // The start may go no further than one frame before the end: an end of 4800 gives 4799,
        // and an end of 1 gives 0.
        const std::uint64_t startLimit = saved.endFrame < 2 ? 0 : saved.endFrame - 1;
        saved.startFrame = snapEditFrame(sourcePath, saved.startFrame, 0, startLimit, saved.sourceBpm, saved.snapMode);
        // The lower limit uses the start as just snapped, so this call must come second; with the
        // old start the limits could allow an end at or before the new one.
        saved.endFrame = snapEditFrame(sourcePath, saved.endFrame, saved.startFrame + 1, frameCount, saved.sourceBpm,
                                       saved.snapMode);
    }
    // Text and digest are taken after snapping so that they describe the frames stored in the same
    // row. Taken earlier, they would differ from the recipe that storedRecipe reads back and
    // renderCandidate renders.
    const std::string canonical = canonicalEditRecipe(saved);
    const std::string digest = editRecipeDigest(saved);

    // The recipe and the withdrawal of stale verified marks land
    // together: a stale render must never stay verified beside a new
    // recipe.
    foundry::Transaction transaction(db);
    {
        foundry::Statement upsert(db, recipeUpsert);
        foundry::bindText(upsert, 1, candidateId);
        foundry::bindText(upsert, 2, canonical);
        foundry::bindText(upsert, 3, digest);
        upsert.bind(4, signedFrames(saved.startFrame)).bind(5, signedFrames(saved.endFrame));
        upsert.bind(6, signedFrames(saved.fadeInFrames)).bind(7, signedFrames(saved.fadeOutFrames));
        upsert.bind(8, saved.gainDb).bind(9, saved.sourceBpm).bind(10, saved.targetBpm);
        upsert.bind(11, saved.transposeSemitones);
        upsert.bind(12, static_cast<std::int64_t>(saved.rateMode));
        foundry::bindStored(upsert, 13, saved.snapMode);
        upsert.bind(14, saved.loopEnabled ? 1 : 0).bind(15, static_cast<std::int64_t>(saved.repeatCount));
        upsert.bind(16, static_cast<std::int64_t>(saved.version)).bind(17, platform::unixSeconds());
        upsert.run();
    }
    {
        // Only the mark is cleared; rows and files stay. Renders with the new digest keep theirs,
        // so saving an unchanged recipe withdraws nothing, and rendering an earlier recipe again
        // sets its mark back through the upsert in renderCandidate.
        foundry::Statement stale(db, "UPDATE foundry_rendered_assets SET verified=0 WHERE candidate_id=?1 AND "
                                     "recipe_digest<>?2");
        foundry::bindText(stale, 1, candidateId);
        foundry::bindText(stale, 2, digest);
        stale.run();
    }
    transaction.commit();
    // The caller gets the recipe as stored, whose frames may differ from those passed in once
    // snapping has moved them.
    return saved;
}

} // namespace

// Turns the nullopt of storedRecipe into an error, so a caller never receives an empty recipe in
// place of a missing one.
EditRecipe SampleFoundry::recipeForCandidate(const std::string& candidateId) const {
    return foundry::recordingThrowing(impl_.get(), [&] {
        auto recipe = foundry::storedRecipe(impl_->db.get(), candidateId);
        if (!recipe) throw std::runtime_error("TARQ candidate recipe was not found");
        return *recipe;
    });
}

// Starts from the current recipe and replaces only the start and end with the generated ones.
// Fades, gain, tempo and the other settings remain as last saved, including a reviewer's changes
// to them. Nothing is written, so returning to the generated boundary takes a saveRecipe with the
// result.
EditRecipe SampleFoundry::generatedRecipeForCandidate(const std::string& candidateId) const {
    EditRecipe recipe = recipeForCandidate(candidateId);
    return foundry::recordingThrowing(impl_.get(), [&] {
        foundry::Statement query(impl_->db.get(), "SELECT generated_start_frame,generated_end_frame FROM "
                                                  "foundry_edit_recipes WHERE candidate_id=?1");
        foundry::bindText(query, 1, candidateId);
        if (!query.step()) throw std::runtime_error("TARQ generated candidate boundary was not found");
        recipe.startFrame = static_cast<std::uint64_t>(query.columnInt64(0));
        recipe.endFrame = static_cast<std::uint64_t>(query.columnInt64(1));
        return recipe;
    });
}

EditRecipe SampleFoundry::saveRecipe(const std::string& candidateId, const EditRecipe& recipe) {
    return foundry::recordingThrowing(impl_.get(),
                                      [&] { return storeCorrection(impl_->db.get(), candidateId, recipe); });
}

} // namespace tarq
