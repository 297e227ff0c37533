// Validation, the render plan and its limits, and the signal chain's
// arithmetic on small hand-made clips.

#include "SignalChain.h"
#include "support/TestSupport.h"
#include "tarq/EditRecipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tarq::test {

namespace {

using tarq::EditRecipe;

// Covers recipe validation, the planned output length and the steps that turn a decoded clip into
// the rendered one. Validation and planning run from tables: each case edits a fresh recipe and
// names the error text or frame count it must give, an empty text meaning success. The chain tests
// call gain and fades, resampling and repeats one by one on clips small enough to work out by
// hand. The last test runs renderRecipeClip, which holds its result against a planned length.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const std::string unsafe = "TARQ EditRecipe contains an unsafe parameter";
const std::string bounds = "TARQ EditRecipe has invalid source frame bounds";
const std::string limit = "TARQ EditRecipe output exceeds the 30-minute/1-GiB safety limit";

// The end is exclusive: region(0, 1000) is 1000 frames. The other fields keep their defaults,
// including fades of 64 frames.
EditRecipe region(std::uint64_t start, std::uint64_t end) {
    EditRecipe recipe;
    recipe.startFrame = start;
    recipe.endFrame = end;
    return recipe;
}

// Planning works from these numbers alone, so a header can claim 2^40 frames without any audio
// behind it.
tarq::WavMetadata header(double rate, std::uint32_t channels, std::uint64_t frames) {
    tarq::WavMetadata metadata;
    metadata.sampleRate = rate;
    metadata.channels = channels;
    metadata.frameCount = frames;
    return metadata;
}

TEST(RecipeValidation, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(EditRecipe&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"defaults over a range", [](auto&) {}, ""},
        {"version 2", [](auto& r) { r.version = 2; }, "unsupported TARQ EditRecipe version"},
        {"version first",
         [](auto& r) {
             // Three errors at once; the version is the one reported. Together with the later case
             // of bad bounds and a bad gain this fixes the order: version, bounds, parameters.
             r.version = 0;
             r.endFrame = 0;
             r.gainDb = nan;
         },
         "unsupported TARQ EditRecipe version"},
        {"empty range", [](auto& r) { r.endFrame = r.startFrame; }, bounds},
        {"reversed range", [](auto& r) { r.endFrame = r.startFrame - 1; }, bounds},
        {"past the end", [](auto& r) { r.endFrame = 1001; }, bounds},
        {"bounds before parameters",
         [](auto& r) {
             r.endFrame = 1001;
             r.gainDb = nan;
         },
         bounds},
        {"up to the end", [](auto& r) { r.endFrame = 1000; }, ""},
        {"gain -120", [](auto& r) { r.gainDb = -120; }, ""},
        {"gain 24", [](auto& r) { r.gainDb = 24; }, ""},
        {"gain -120.5", [](auto& r) { r.gainDb = -120.5; }, unsafe},
        {"gain 24.5", [](auto& r) { r.gainDb = 24.5; }, unsafe},
        {"gain NaN", [](auto& r) { r.gainDb = nan; }, unsafe},
        {"gain infinite", [](auto& r) { r.gainDb = inf; }, unsafe},
        {"source tempo NaN", [](auto& r) { r.sourceBpm = nan; }, unsafe},
        {"target tempo infinite", [](auto& r) { r.targetBpm = -inf; }, unsafe},
        {"negative tempo", [](auto& r) { r.sourceBpm = -120; }, ""},
        {"transpose 36", [](auto& r) { r.transposeSemitones = -36; }, ""},
        {"transpose 36.5", [](auto& r) { r.transposeSemitones = 36.5; }, unsafe},
        {"transpose NaN", [](auto& r) { r.transposeSemitones = nan; }, unsafe},
        {"repeat 0", [](auto& r) { r.repeatCount = 0; }, unsafe},
        {"repeat 128", [](auto& r) { r.repeatCount = 128; }, ""},
        {"repeat 129", [](auto& r) { r.repeatCount = 129; }, unsafe},
        {"unchecked fields",
         [](auto& r) {
             // Validation lets these through. An oversized fade is cut to the clip when it is
             // applied, and an unknown rate mode plans as normal speed, as "rate mode 5" shows
             // below.
             r.rateMode = 99;
             r.snapMode = static_cast<tarq::RecipeSnapMode>(-3);
             r.fadeInFrames = ~0ULL;
             r.loopEnabled = true;
         },
         ""},
    };
    for (const Case& c : cases) {
        EditRecipe recipe = region(10, 500);
        c.edit(recipe);
        // The source has 1000 frames. As the end is exclusive, 1000 is still valid and 1001 is
        // not.
        EXPECT_EQ(errorOf([&] { tarq::validateRecipe(recipe, 1000); }), c.error) << c.name;
    }
}

// Two limits meet here. At 48 kHz, 30 minutes of stereo is 86,400,000 frames, or 691,200,000 bytes
// of float samples, so time runs out first. With eight channels a frame takes 32 bytes, and
// 33,554,432 frames make exactly 1 GiB after under 12 minutes, so size runs out first.
TEST(RecipePlan, LengthsAndLimits) {
    struct Case {
        const char* name;
        std::function<void(EditRecipe&)> edit;
        tarq::WavMetadata metadata;
        std::uint64_t planned; // 0: refused
    };
    const auto cd = header(44100, 2, 1ULL << 40);
    // The planned length is the region divided by the speed, times source over target tempo, times
    // 2^(-semitones/12), rounded, times the repeats. An octave up gives 1000 * 0.5 = 500.
    const std::vector<Case> cases = {
        {"normal", [](auto&) {}, cd, 1000},
        {"half speed", [](auto& r) { r.rateMode = 0; }, cd, 2000},
        {"double speed", [](auto& r) { r.rateMode = 2; }, cd, 500},
        {"rate mode 5", [](auto& r) { r.rateMode = 5; }, cd, 1000},
        {"120 to 60 bpm",
         [](auto& r) {
             r.sourceBpm = 120;
             r.targetBpm = 60;
         },
         cd, 2000},
        {"no target tempo", [](auto& r) { r.sourceBpm = 120; }, cd, 1000},
        {"negative target tempo",
         [](auto& r) {
             // The tempo pair counts only when the target is positive: 0 and -60 both leave 1000
             // frames.
             r.sourceBpm = 120;
             r.targetBpm = -60;
         },
         cd, 1000},
        {"octave up", [](auto& r) { r.transposeSemitones = 12; }, cd, 500},
        {"octave down", [](auto& r) { r.transposeSemitones = -12; }, cd, 2000},
        {"repeats", [](auto& r) { r.repeatCount = 128; }, cd, 128000},
        {"half a frame rounds away from zero",
         [](auto& r) {
             // 3 * 0.5 = 1.5 frames, planned as 2.
             r.endFrame = 3;
             r.rateMode = 2;
         },
         cd, 2},
        {"one frame at a quarter",
         [](auto& r) {
             // 1 * 0.5 * 0.5 = 0.25 rounds to no frames at all, which is refused like an output
             // that is too long.
             r.endFrame = 1;
             r.rateMode = 2;
             r.transposeSemitones = 12;
         },
         cd, 0},
        {"30 minutes of stereo at 48 kHz", [](auto& r) { r.endFrame = 86400000; }, header(48000, 2, 1ULL << 40),
         86400000},
        {"one frame more", [](auto& r) { r.endFrame = 86400001; }, header(48000, 2, 1ULL << 40), 0},
        {"1 GiB of eight channels", [](auto& r) { r.endFrame = 33554432; }, header(48000, 8, 1ULL << 40), 33554432},
        {"one frame more of eight", [](auto& r) { r.endFrame = 33554433; }, header(48000, 8, 1ULL << 40), 0},
        {"a decoded region beyond 1 GiB",
         [](auto& r) {
             // The output would be 33,554,432 frames, well inside both limits. The refusal comes
             // from the input: 134,217,729 stereo frames of 8 bytes are 8 bytes over 1 GiB.
             r.endFrame = 134217729;
             r.rateMode = 2;
             r.transposeSemitones = 12;
         },
         header(48000, 2, 1ULL << 40), 0},
        {"a decoded region of exactly 1 GiB",
         [](auto& r) {
             r.endFrame = 134217728;
             r.rateMode = 2;
             r.transposeSemitones = 12;
         },
         header(48000, 2, 1ULL << 40), 33554432},
        {"repeats past 30 minutes",
         [](auto& r) {
             // 15 seconds 121 times is 30 minutes and 15 seconds; 120 times would just fit.
             r.endFrame = 48000 * 15;
             r.repeatCount = 121;
         },
         header(48000, 1, 1ULL << 40), 0},
        {"no channels counts as one", [](auto& r) { r.endFrame = 2000; }, header(48000, 0, 1ULL << 40), 2000},
        {"a source rate of 0", [](auto&) {}, header(0, 2, 1000), 0},
        {"an empty range", [](auto& r) { r.endFrame = 0; }, cd, 0},
    };
    for (const Case& c : cases) {
        EditRecipe recipe = region(0, 1000);
        c.edit(recipe);
        std::uint64_t planned = 0;
        const std::string error = errorOf([&] { planned = tarq::checkedRenderedFrames(recipe, c.metadata); });
        // Each refusal in the table carries the limit text, even for a source rate of 0 or an
        // empty range. The bounds error belongs to validateRecipe, which this call does not stand
        // in for.
        if (c.planned == 0) {
            EXPECT_EQ(error, limit) << c.name;
        } else {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(planned, c.planned) << c.name;
        }
    }
}

// Samples are interleaved, so six values on two channels are three frames.
tarq::AudioClip clipOf(std::uint32_t channels, std::vector<float> samples) {
    tarq::AudioClip clip;
    clip.sampleRate = 48000;
    clip.channels = channels;
    clip.samples = std::move(samples);
    clip.sourcePath = "clip";
    return clip;
}

TEST(RecipeChain, GainAndFades) {
    EditRecipe recipe;
    // A fade-in of 64 on 100 frames is cut to 50.
    tarq::AudioClip clip = clipOf(1, std::vector<float>(100, 1.0f));
    recipe.fadeOutFrames = 0;
    tarq::recipe::applyGainAndFades(clip, recipe);
    // The factor at frame i is i / 50: 0 at the first frame, 0.5 at 25, 0.98 at 49, and full level
    // from 50 on.
    EXPECT_EQ(clip.samples[0], 0.0f);
    EXPECT_EQ(clip.samples[25], 0.5f);
    EXPECT_EQ(clip.samples[49], 49.0f / 50.0f);
    EXPECT_EQ(clip.samples[50], 1.0f);
    EXPECT_EQ(clip.samples[99], 1.0f);

    // On three frames each fade is one frame: only the ends are silenced.
    clip = clipOf(2, {0.5f, -0.5f, 0.25f, -0.25f, 0.75f, 0.1f});
    recipe = EditRecipe();
    tarq::recipe::applyGainAndFades(clip, recipe);
    // 0.0f and -0.0f compare equal, so the sign of a silenced sample is not checked.
    EXPECT_EQ(clip.samples, (std::vector<float>{0.0f, -0.0f, 0.25f, -0.25f, 0.0f, 0.0f}));

    // +24 dB of 0.5 clamps to full scale; a gain of -6.0206 dB halves.
    recipe.fadeInFrames = recipe.fadeOutFrames = 0;
    recipe.gainDb = 24;
    clip = clipOf(1, {0.5f, -0.5f, 0.01f, 0.0f});
    tarq::recipe::applyGainAndFades(clip, recipe);
    EXPECT_EQ(clip.samples[0], 1.0f);
    EXPECT_EQ(clip.samples[1], -1.0f);
    // 24 dB is a factor of 10^(24/20), about 15.85. This sample ends near 0.158, below the clamp,
    // and so shows the gain itself.
    EXPECT_NEAR(clip.samples[2], 0.01f * std::pow(10.0f, 1.2f), 1e-6);

    // What reaches the output is finite: NaN becomes 0, infinities full
    // scale, and an infinity under a zero fade (NaN) 0.
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const float finf = std::numeric_limits<float>::infinity();
    recipe.gainDb = 0;
    // Six frames cut the fade-in to three, with factors 0, 1/3 and 2/3; the fade-out is still 0
    // from above. The first infinity times 0 is NaN and becomes 0, while the third sample stays
    // infinite and clamps to 1.
    recipe.fadeInFrames = 64;
    clip = clipOf(1, {finf, fnan, finf, -finf, -finf, 0.5f});
    tarq::recipe::applyGainAndFades(clip, recipe);
    EXPECT_EQ(clip.samples, (std::vector<float>{0.0f, 0.0f, 1.0f, -1.0f, -1.0f, 0.5f}));
}

TEST(RecipeChain, ResamplingAndRepeats) {
    tarq::AudioClip clip = clipOf(2, {0.0f, 1.0f, 0.5f, -1.0f, 1.0f, 0.0f});
    // Output frame i reads source position i / 2 and blends the two frames around it. Frame 1 lies
    // midway between (0, 1) and (0.5, -1), giving (0.25, 0). Frame 5, at 2.5, has no next frame
    // and holds the last one.
    const tarq::AudioClip doubled = tarq::recipe::resampleLinear(clip, 2.0);
    ASSERT_EQ(doubled.frameCount(), 6u);
    EXPECT_EQ(doubled.samples,
              (std::vector<float>{0.0f, 1.0f, 0.25f, 0.0f, 0.5f, -1.0f, 0.75f, -0.5f, 1.0f, 0.0f, 1.0f, 0.0f}));
    // The rate stays as it was; the change of speed lies in the number of frames alone.
    EXPECT_EQ(doubled.sampleRate, 48000);
    EXPECT_EQ(doubled.sourcePath, "clip");
    // 7 * 0.5 = 3.5 gives four frames, read at positions 0, 2, 4 and 6.
    const tarq::AudioClip halved = tarq::recipe::resampleLinear(clipOf(1, {0, 1, 2, 3, 4, 5, 6}), 0.5);
    EXPECT_EQ(halved.samples, (std::vector<float>{0, 2, 4, 6}));

    const std::string outside = "TARQ EditRecipe output duration is outside safe limits";
    const std::string invalid = "cannot render an invalid TARQ resampling request";
    EXPECT_EQ(errorOf([&] { tarq::recipe::resampleLinear(clipOf(1, {1, 2, 3}), 0.5); }), outside);
    // About 3e300 frames fit no integer type, so the length has to be refused before it is
    // converted.
    EXPECT_EQ(errorOf([&] { tarq::recipe::resampleLinear(clip, 1e300); }), outside);
    for (double ratio : {0.0, -1.0, nan, inf}) {
        EXPECT_EQ(errorOf([&] { tarq::recipe::resampleLinear(clip, ratio); }), invalid) << ratio;
    }
    // A single frame has no neighbour to blend with, and no channels means no frames to count;
    // both count as a bad request, not a bad length.
    EXPECT_EQ(errorOf([&] { tarq::recipe::resampleLinear(clipOf(1, {1}), 2.0); }), invalid);
    EXPECT_EQ(errorOf([&] { tarq::recipe::resampleLinear(clipOf(0, {1, 2}), 2.0); }), invalid);

    // A count of 0 acts like 1 and does not empty the clip.
    EXPECT_EQ(tarq::recipe::repeatClip(clip, 0).samples, clip.samples);
    EXPECT_EQ(tarq::recipe::repeatClip(clip, 1).samples, clip.samples);
    const tarq::AudioClip thrice = tarq::recipe::repeatClip(clip, 3);
    ASSERT_EQ(thrice.frameCount(), 9u);
    for (std::size_t i = 0; i < thrice.samples.size(); ++i) EXPECT_EQ(thrice.samples[i], clip.samples[i % 6]);
}

TEST(RecipeChain, OutputMustMatchThePlan) {
    EditRecipe recipe = region(0, 4);
    // With fades off and a gain of 0 dB the samples must come through unchanged.
    recipe.fadeInFrames = recipe.fadeOutFrames = 0;
    const tarq::AudioClip clip = clipOf(1, {0.1f, 0.2f, 0.3f, 0.4f});
    EXPECT_EQ(tarq::recipe::renderRecipeClip(clip, recipe, 4).samples, clip.samples);
    // The plan may be one frame off in either direction: 4 frames pass against 3 and 5, but not
    // against 6.
    EXPECT_EQ(tarq::recipe::renderRecipeClip(clip, recipe, 5).frameCount(), 4u);
    EXPECT_EQ(tarq::recipe::renderRecipeClip(clip, recipe, 3).frameCount(), 4u);
    // A decoded region shorter than the header promised.
    EXPECT_EQ(errorOf([&] { tarq::recipe::renderRecipeClip(clip, recipe, 6); }),
              "TARQ EditRecipe output did not match its bounded render plan");
    recipe.repeatCount = 3;
    recipe.rateMode = 0;
    // Four frames at half speed are 8, and three repeats make 24.
    EXPECT_EQ(tarq::recipe::renderRecipeClip(clip, recipe, 24).frameCount(), 24u);
}

} // namespace

} // namespace tarq::test
