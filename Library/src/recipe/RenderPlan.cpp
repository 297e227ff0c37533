/*
 * Decides whether a recipe may be rendered and how long the result will be, before any samples are
 * processed. validateRecipe checks the fields against the source length, recipeRateRatio folds
 * speed, tempo and transposition into one factor, and checkedRenderedFrames applies that factor
 * and the output limits. The signal chain uses the same ratio and later compares its own length
 * with this plan.
 */
#include "tarq/EditRecipe.h"

#include "SignalChain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarq {

void validateRecipe(const EditRecipe& recipe, std::uint64_t sourceFrames) {
    if (recipe.version != 1) throw std::runtime_error("unsupported TARQ EditRecipe version");
    if (recipe.endFrame <= recipe.startFrame || recipe.endFrame > sourceFrames) {
        throw std::runtime_error("TARQ EditRecipe has invalid source frame bounds");
    }
    // The tempos need only be finite: zero or negative ones pass here and make recipeRateRatio
    // leave the tempo out.
    const bool safe = std::isfinite(recipe.gainDb) && recipe.gainDb >= -120.0 && recipe.gainDb <= 24.0 &&
                      std::isfinite(recipe.sourceBpm) && std::isfinite(recipe.targetBpm) &&
                      std::isfinite(recipe.transposeSemitones) && std::fabs(recipe.transposeSemitones) <= 36.0 &&
                      recipe.repeatCount >= 1 && recipe.repeatCount <= 128;
    if (!safe) throw std::runtime_error("TARQ EditRecipe contains an unsafe parameter");
}

// Above 1 the output is longer and lower. Half speed from 120 to 60 BPM gives 2 x 2 = 4, and 12
// semitones up halve that to 2.
double recipe::recipeRateRatio(const EditRecipe& recipe) {
    double factor = 1.0;
    if (recipe.rateMode == static_cast<std::uint32_t>(RecipeRateMode::HalfSpeed)) factor = 2.0;
    if (recipe.rateMode == static_cast<std::uint32_t>(RecipeRateMode::DoubleSpeed)) factor = 0.5;
    if (recipe.sourceBpm > 0.0 && recipe.targetBpm > 0.0) factor *= recipe.sourceBpm / recipe.targetBpm;
    return factor / std::pow(2.0, recipe.transposeSemitones / 12.0);
}

std::uint64_t checkedRenderedFrames(const EditRecipe& recipe, const WavMetadata& metadata) {
    const double length =
        recipe.endFrame > recipe.startFrame ? static_cast<double>(recipe.endFrame - recipe.startFrame) : 0.0;
    const double ratio = recipe::recipeRateRatio(recipe);
    const double channels = static_cast<double>(std::max<std::uint32_t>(1, metadata.channels));
    const double gibibyte = 1073741824.0;
    // Rounded for each pass before multiplying, as the chain does: five passes of 10.4 frames make
    // 50, not 52.
    const double perPass = std::round(length * ratio);
    const double total = perPass * static_cast<double>(recipe.repeatCount);
    // Written so that a NaN anywhere fails the test rather than passing it.
    const bool withinLimits = std::isfinite(ratio) && ratio > 0.0 && total >= 1.0 &&
                              total <= metadata.sampleRate * 1800.0 && total <= gibibyte / (4.0 * channels) &&
                              length * channels * 4.0 <= gibibyte && total < 18446744073709551616.0;
    if (!withinLimits) throw std::runtime_error("TARQ EditRecipe output exceeds the 30-minute/1-GiB safety limit");
    return static_cast<std::uint64_t>(std::round(total));
}

} // namespace tarq
