// Stored edit recipes: reading, the generated boundary, and saving with
// bounds, snapping, the canonical text and digest and the withdrawal of
// stale verified marks.

#include "CurationTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

namespace tarq::test {

namespace {

using tarq::EditRecipe;
using tarq::RecipeSnapMode;

// Four seconds at 44.1 kHz, so 176400 frames; an end of 176400 is accepted and one of 176401 is
// refused.
constexpr std::uint64_t kFrames = 4 * 44100;

// Adds one subject to the base fixture, made anew for each test once the base set-up has run; the
// helpers read and build recipes for its candidate.
struct Recipes : Curation {
    Subject s;
    void SetUp() override {
        Curation::SetUp();
        s = subject("Bass Take.wav", 1);
    }
    // The column text goes into the SELECT as it stands, so a caller can pass an expression that
    // joins several columns and compare them as one string. A NULL in such a chain would make the
    // whole result NULL.
    std::string recipeColumn(const std::string& column) const {
        return sql("SELECT " + column + " FROM foundry_edit_recipes WHERE candidate_id='" + s.candidateId + "'");
    }
    EditRecipe plain(std::uint64_t start, std::uint64_t end, RecipeSnapMode mode = RecipeSnapMode::None) const {
        EditRecipe recipe;
        recipe.startFrame = start;
        recipe.endFrame = end;
        recipe.snapMode = mode;
        return recipe;
    }
};

TEST_F(Recipes, SavedTextAndDigestMatchAnIndependentComputation) {
    EditRecipe recipe = plain(1000, 90000);
    // The version and both ids are wrong on purpose: the save must replace them with 1, the
    // asset's id and the candidate's id instead of storing what the caller sent.
    recipe.version = 7;
    recipe.sourceId = "someone else";
    recipe.candidateId = "another";
    recipe.fadeInFrames = 10;
    recipe.fadeOutFrames = 20;
    recipe.gainDb = 60.0; // stored; only the renderer refuses it
    recipe.sourceBpm = 120.0;
    recipe.targetBpm = 90.5;
    recipe.transposeSemitones = -3.5;
    recipe.rateMode = 2;
    recipe.loopEnabled = true;
    recipe.repeatCount = 4;
    const EditRecipe saved = foundry->saveRecipe(s.candidateId, recipe);
    EXPECT_EQ(saved.version, 1u);
    EXPECT_EQ(saved.sourceId, s.asset.id);
    EXPECT_EQ(saved.candidateId, s.candidateId);
    EXPECT_EQ(saved.startFrame, 1000u);
    EXPECT_EQ(saved.endFrame, 90000u);

    // Written out by hand rather than taken from canonicalEditRecipe, so a change of field order,
    // number format or final newline shows up here. Doubles carry no padding: 60, 90.5, -3.5.
    const std::string expected = "version=1\nsource_id=" + s.asset.id + "\ncandidate_id=" + s.candidateId +
                                 "\nstart_frame=1000\nend_frame=90000\nfade_in_frames=10\nfade_out_frames=20\n"
                                 "gain_db=60\nsource_bpm=120\ntarget_bpm=90.5\ntranspose_semitones=-3.5\n"
                                 "rate_mode=2\nsnap_mode=0\nloop_enabled=1\nrepeat_count=4\n";
    EXPECT_EQ(recipeColumn("recipe_text"), expected);
    writeFile(dir / "recipe.txt", expected);
    EXPECT_EQ(recipeColumn("recipe_digest"), sha256sum(dir / "recipe.txt"));
    // SQLite turns the REAL gain into 60.0 when it joins it as text, while the canonical text has
    // 60.
    EXPECT_EQ(recipeColumn("human_edited||'|'||version||'|'||gain_db||'|'||rate_mode||'|'||repeat_count"),
              "1|1|60.0|2|4");

    // Reading the row back and writing it out again must give the same text, so no field may be
    // lost or rounded on the way through the columns.
    const EditRecipe read = foundry->recipeForCandidate(s.candidateId);
    EXPECT_EQ(tarq::canonicalEditRecipe(read), expected);
    EXPECT_EQ(foundry->lastError(), "");
}

TEST_F(Recipes, EachSnapModeAgainstTheSource) {
    const std::string path = s.asset.path.string();
    struct Case {
        RecipeSnapMode mode;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {RecipeSnapMode::None, 1001, 90001},       {RecipeSnapMode::ZeroCrossing, 30001, kFrames},
        {RecipeSnapMode::Transient, 22550, 88700}, {RecipeSnapMode::Beat, 22100, 100000},
        {RecipeSnapMode::Bar, 50000, 170000},
    };
    for (const Case& c : cases) {
        EditRecipe recipe = plain(c.start, c.end, c.mode);
        recipe.sourceBpm = 120.0;
        const EditRecipe saved = foundry->saveRecipe(s.candidateId, recipe);
        // The start is snapped first, between 0 and end - 1, and the end then between the snapped
        // start + 1 and the file's length. The order matters: the lower limit for the end depends
        // on where the start landed, which keeps the range from becoming empty.
        const std::uint64_t start = tarq::snapEditFrame(path, c.start, 0, c.end - 1, 120.0, c.mode);
        const std::uint64_t end = tarq::snapEditFrame(path, c.end, start + 1, kFrames, 120.0, c.mode);
        EXPECT_EQ(saved.startFrame, start) << static_cast<int>(c.mode);
        EXPECT_EQ(saved.endFrame, end) << static_cast<int>(c.mode);
        EXPECT_EQ(recipeColumn("start_frame||'-'||end_frame"), std::to_string(start) + "-" + std::to_string(end));
    }
    // Independent expectations: None keeps the frames; a beat of 120 BPM at
    // 44.1 kHz is 22050 frames and a bar 88200; a zero-crossing end at the
    // file's end moves inside it.
    auto save = [&](RecipeSnapMode mode, std::uint64_t start, std::uint64_t end) {
        EditRecipe recipe = plain(start, end, mode);
        recipe.sourceBpm = 120.0;
        return foundry->saveRecipe(s.candidateId, recipe);
    };
    EXPECT_EQ(save(RecipeSnapMode::None, 1001, 90001).endFrame, 90001u);
    // The start is 50 frames from the beat at 22050. The end lies between beats at 88200 and
    // 110250, 11800 and 10250 frames away, so it goes up to the nearer one.
    const EditRecipe beat = save(RecipeSnapMode::Beat, 22100, 100000);
    EXPECT_EQ(beat.startFrame, 22050u);
    EXPECT_EQ(beat.endFrame, 110250u);
    // 50000 is 38200 frames from the bar at 88200 but 50000 from the one at 0, so the start moves
    // forward. The end moves to 176400, which is also the file's length and still a valid end.
    const EditRecipe bar = save(RecipeSnapMode::Bar, 50000, 170000);
    EXPECT_EQ(bar.startFrame, 88200u);
    EXPECT_EQ(bar.endFrame, 176400u);
    EXPECT_LT(save(RecipeSnapMode::ZeroCrossing, 30001, kFrames).endFrame, kFrames);
    // A transient snap lands near the hit that opens the second beat.
    const EditRecipe hit = save(RecipeSnapMode::Transient, 22550, 88700);
    // Together the two checks allow a start from 21026 to 22550: at most 1024 frames before the
    // beat at 22050, and no later than the frame asked for.
    EXPECT_LE(hit.startFrame, 22550u);
    EXPECT_GE(hit.startFrame + 1024, 22050u);
}

// Snapping reads the source by path: a source that has become a FIFO must
// fail the save and the preview at once, not wait for a writer with the
// handle's mutex held. Each call runs in a child that an alarm ends, so a
// call that blocks fails the test instead of hanging it.
TEST_F(Recipes, SnappingAgainstASourceTurnedIntoAFifoFailsAtOnce) {
    const fs::path path = s.asset.path;
    // Text and update time are joined, so one comparison at the end shows that neither was
    // written.
    const std::string before = recipeColumn("recipe_text||updated");
    // The name must be free first, because mkfifo fails on a path that exists.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string expected = "cannot open audio file: " + path.string();
    // None is not tried, as it keeps the frames it is given and has nothing to snap to.
    for (const RecipeSnapMode mode :
         {RecipeSnapMode::ZeroCrossing, RecipeSnapMode::Transient, RecipeSnapMode::Beat, RecipeSnapMode::Bar}) {
        EditRecipe recipe = plain(30001, 90001, mode);
        recipe.sourceBpm = 120.0;
        // The lastError check sits inside the body because what the child sets in its own memory
        // is not seen by the parent. The body gives 0 only when all three texts match.
        EXPECT_EQ(inChildWithin(
                      60,
                      [&] {
                          const std::string saved = errorOf([&] { foundry->saveRecipe(s.candidateId, recipe); });
                          const std::string previewed = errorOf(
                              [&] { foundry->previewRecipe(s.candidateId, recipe, (dir / "previews").string()); });
                          return saved == expected && previewed == expected && foundry->lastError() == expected ? 0 : 1;
                      }),
                  0)
            << static_cast<int>(mode);
    }
    EXPECT_EQ(recipeColumn("recipe_text||updated"), before);
    // The refusal has to come before the preview folder is created.
    EXPECT_FALSE(fs::exists(dir / "previews"));
}

TEST_F(Recipes, CorrectionsOutsideTheBoundsAreRefused) {
    const std::string textBefore = recipeColumn("recipe_text||updated");
    // The exception is caught to check its text and lastError, then thrown again so that
    // EXPECT_THROW still sees it. A save that throws nothing therefore fails the test too.
    auto refused = [&](EditRecipe recipe) {
        EXPECT_THROW(
            {
                try {
                    foundry->saveRecipe(s.candidateId, recipe);
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "TARQ recipe correction is outside the immutable source bounds");
                    EXPECT_EQ(foundry->lastError(), error.what());
                    throw;
                }
            },
            std::runtime_error);
    };
    // Each case breaks one limit of an otherwise valid recipe. The recipe is rebuilt when another
    // field is to be tested, since a bad value left over from the case before would cause the
    // refusal by itself.
    EditRecipe r = plain(0, 100);
    r.rateMode = 3;
    refused(r);
    r = plain(0, 100);
    r.snapMode = static_cast<RecipeSnapMode>(5);
    refused(r);
    r = plain(0, 100);
    r.repeatCount = 0;
    refused(r);
    r.repeatCount = 129;
    refused(r);
    refused(plain(100, 100));
    refused(plain(0, kFrames + 1));
    EXPECT_EQ(recipeColumn("recipe_text||updated"), textBefore);
    // The edges themselves pass.
    r = plain(0, kFrames);
    r.repeatCount = 128;
    EXPECT_EQ(foundry->saveRecipe(s.candidateId, r).endFrame, kFrames);
}

TEST_F(Recipes, ANotANumberIsRefusedWithTheRecipesOwnText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string textBefore = recipeColumn("recipe_text||updated");
    // The pointer to member lets one loop put the NaN into each listed field in turn while the
    // others stay valid.
    struct Case {
        const char* field;
        double EditRecipe::*member;
    };
    const Case cases[] = {{"gain", &EditRecipe::gainDb},
                          {"source tempo", &EditRecipe::sourceBpm},
                          {"target tempo", &EditRecipe::targetBpm},
                          {"transposition", &EditRecipe::transposeSemitones}};
    for (const Case& c : cases) {
        // Also with a snapping mode, which reads the source tempo.
        for (const RecipeSnapMode mode : {RecipeSnapMode::None, RecipeSnapMode::Bar}) {
            EditRecipe recipe = plain(1000, 90000, mode);
            // Set before the NaN, so the source tempo case overwrites it and the other cases keep
            // a usable tempo for the bar mode.
            recipe.sourceBpm = 120.0;
            recipe.*c.member = nan;
            // The text is the same for both modes, so a NaN tempo must be caught before snapping
            // can fail on it in other words.
            EXPECT_EQ(errorOf([&] { foundry->saveRecipe(s.candidateId, recipe); }),
                      "TARQ EditRecipe contains an unsafe parameter")
                << c.field;
            EXPECT_EQ(foundry->lastError(), "TARQ EditRecipe contains an unsafe parameter") << c.field;
        }
    }
    EXPECT_EQ(recipeColumn("recipe_text||updated"), textBefore);
    // An infinity has a stored form: it is kept, for the renderer to refuse.
    EditRecipe infinite = plain(1000, 90000);
    infinite.gainDb = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorOf([&] { foundry->saveRecipe(s.candidateId, infinite); }), "");
    // SQLite writes an infinite REAL as Inf when it converts it to text, whereas it stores a NaN
    // as NULL.
    EXPECT_EQ(recipeColumn("gain_db"), "Inf");
}

TEST_F(Recipes, ANewRecipeWithdrawsTheVerifiedMarkOfOlderRenders) {
    const EditRecipe first = foundry->saveRecipe(s.candidateId, plain(1000, 50000));
    const std::string oldDigest = tarq::editRecipeDigest(first);
    // The returned recipe and the one read back must have the same digest, otherwise the digest
    // given to the old render below would not be that of the stored recipe.
    const std::string newDigest = tarq::editRecipeDigest(foundry->recipeForCandidate(s.candidateId));
    ASSERT_EQ(oldDigest, newDigest);
    EditRecipe second = plain(2000, 60000);
    // The ids are part of the canonical text, so they must be filled in by hand for this digest to
    // equal the one the later save stores.
    second.sourceId = s.asset.id;
    second.candidateId = s.candidateId;
    const std::string secondDigest = tarq::editRecipeDigest(second);
    // Both renders start out verified: one carries the digest of the current recipe, the other
    // that of a recipe not saved yet.
    exec("INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,"
         "size_bytes,durable,verified,created) VALUES('old','" +
         s.candidateId + "','/r/old','','" + oldDigest + "','',1,1,1,1),('new','" + s.candidateId + "','/r/new','','" +
         secondDigest + "','',1,1,1,1)");

    // Saving the same recipe again keeps its digest and the mark of its render.
    exec("UPDATE foundry_edit_recipes SET updated=0");
    foundry->saveRecipe(s.candidateId, plain(1000, 50000));
    EXPECT_EQ(recipeColumn("recipe_digest"), oldDigest);
    // The time was set to 0 beforehand because two saves close together could store the same
    // value, which would hide the second write.
    EXPECT_NE(recipeColumn("updated"), "0");
    // Every render of another digest loses its mark, even one made ahead.
    EXPECT_EQ(sql("SELECT group_concat(id||':'||verified) FROM (SELECT * FROM foundry_rendered_assets ORDER BY id)"),
              "new:0,old:1");

    // The mark is put back by hand so that the next save has one to keep, on the render of its own
    // digest, and one to withdraw.
    exec("UPDATE foundry_rendered_assets SET verified=1 WHERE id='new'");
    foundry->saveRecipe(s.candidateId, plain(2000, 60000));
    EXPECT_EQ(recipeColumn("recipe_digest"), secondDigest);
    EXPECT_EQ(sql("SELECT group_concat(id||':'||verified) FROM (SELECT * FROM foundry_rendered_assets ORDER BY id)"),
              "new:1,old:0");
}

// The recipe and the withdrawal of older renders' marks land together: when
// the withdrawal fails, the old recipe stays and so do the marks.
TEST_F(Recipes, AFailedWithdrawalOfMarksKeepsTheOldRecipe) {
    const std::string oldDigest = tarq::editRecipeDigest(foundry->saveRecipe(s.candidateId, plain(1000, 50000)));
    exec("INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,"
         "size_bytes,durable,verified,created) VALUES('old','" +
         s.candidateId + "','/r/old','','" + oldDigest + "','',1,1,1,1)");
    {
        // The statement to fail is named by its SQL text, so this string has to agree with the
        // UPDATE that saveRecipe runs.
        InterruptedStatements interrupted("UPDATE foundry_rendered_assets SET verified=0");
        // A second store on the same database does the save. At the end of the block it is
        // destroyed before the interruption, and the checks below then read the file undisturbed.
        tarq::SampleFoundry saving(database.string());
        EXPECT_EQ(errorOf([&] { saving.saveRecipe(s.candidateId, plain(2000, 60000)); }), "interrupted");
    }
    EXPECT_EQ(recipeColumn("recipe_digest"), oldDigest);
    EXPECT_EQ(recipeColumn("start_frame"), "1000");
    EXPECT_EQ(sql("SELECT verified FROM foundry_rendered_assets WHERE id='old'"), "1");
}

TEST_F(Recipes, GeneratedBoundarySurvivesSaves) {
    // A recipe as analysis leaves it: not edited, its boundary generated.
    seedCandidate({"gen", s.asset.id, 0, 1, 0.5, 3000, 9000});
    exec("INSERT INTO foundry_edit_recipes(candidate_id,recipe_text,recipe_digest,start_frame,end_frame,fade_in,"
         "fade_out,gain_db,source_bpm,target_bpm,transpose,rate_mode,snap_mode,loop_enabled,repeat_count,version,"
         "human_edited,updated,generated_start_frame,generated_end_frame) VALUES('gen','','',3000,9000,64,64,0,"
         "120,120,0,1,1,0,1,1,0,1,3000,9000)");
    EditRecipe edit = plain(4000, 12000);
    edit.fadeInFrames = 5;
    edit.gainDb = -6.0;
    foundry->saveRecipe("gen", edit);
    edit.startFrame = 5000;
    foundry->saveRecipe("gen", edit);
    // The result is a mix: the frames come from the generated boundary, 3000 to 9000, while the
    // fade of 5 and the gain of -6 are those of the last save, not the seeded 64 and 0.
    const EditRecipe generated = foundry->generatedRecipeForCandidate("gen");
    EXPECT_EQ(generated.startFrame, 3000u);
    EXPECT_EQ(generated.endFrame, 9000u);
    EXPECT_EQ(generated.fadeInFrames, 5u);
    EXPECT_EQ(generated.gainDb, -6.0);
    EXPECT_EQ(generated.sourceId, s.asset.id);
    EXPECT_EQ(sql("SELECT start_frame||'|'||human_edited FROM foundry_edit_recipes WHERE candidate_id='gen'"),
              "5000|1");

    // Without a row: reading fails, the first save creates it with the
    // saved frames as its generated boundary.
    seedCandidate({"bare", s.asset.id, 0, 1, 0.5, 100, 900});
    EXPECT_THROW(foundry->recipeForCandidate("bare"), std::runtime_error);
    EXPECT_EQ(foundry->lastError(), "TARQ candidate recipe was not found");
    EXPECT_THROW(foundry->generatedRecipeForCandidate("bare"), std::runtime_error);
    EXPECT_EQ(foundry->lastError(), "TARQ candidate recipe was not found");
    // The candidate was seeded with 100 to 900, but the boundary recorded as generated is that of
    // this first save, 200 to 800.
    foundry->saveRecipe("bare", plain(200, 800));
    EXPECT_EQ(sql("SELECT generated_start_frame||'-'||generated_end_frame FROM foundry_edit_recipes WHERE "
                  "candidate_id='bare'"),
              "200-800");

    // A candidate whose asset has no features counts as missing.
    const auto other = seedBytes("other.wav");
    seedCandidate({"unanalysed", other.id});
    // The message names the candidate, not the recipe: a missing recipe row alone does not stop a
    // save, as the case above shows.
    EXPECT_THROW(foundry->saveRecipe("unanalysed", plain(0, 10)), std::runtime_error);
    EXPECT_EQ(foundry->lastError(), "TARQ candidate was not found");
}

} // namespace

} // namespace tarq::test
