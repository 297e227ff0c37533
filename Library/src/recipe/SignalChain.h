#pragma once
// The signal chain of a render: gain and linear fades on the decoded region,
// varispeed by linear interpolation, then repetition; all in 32-bit float at
// the source's own rate.

#include "tarq/AudioFile.h"
#include "tarq/EditRecipe.h"

#include <cstdint>

namespace tarq::recipe {

// Output frames per source frame: the rate mode's factor, the tempo change and
// the transposition as one varispeed. The plan and the chain both use it.
double recipeRateRatio(const EditRecipe& recipe);

// Gain and the fades (each at most half the clip), in place; every sample ends
// in [-1, 1], NaN as 0.
void applyGainAndFades(AudioClip& clip, const EditRecipe& recipe);

// A new clip of round(frames x ratio) frames by linear interpolation.
AudioClip resampleLinear(const AudioClip& clip, double ratio);

// The clip count times in a row (an unchanged copy for a count below 2).
AudioClip repeatClip(const AudioClip& clip, std::uint32_t count);

// The whole chain on a decoded region, then the check against the planned
// frame count of checkedRenderedFrames.
AudioClip renderRecipeClip(AudioClip region, const EditRecipe& recipe, std::uint64_t plannedFrames);

} // namespace tarq::recipe
