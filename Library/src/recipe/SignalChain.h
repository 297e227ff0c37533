#pragma once
// The signal chain of a render: gain and linear fades on the decoded region,
// varispeed by linear interpolation, then repetition; all in 32-bit float at
// the source's own rate. Each step works a block at a time, so that a render
// streams from the source to its file; the whole-clip forms run the same
// steps on one block.

#include "tarq/AudioFile.h"
#include "tarq/EditRecipe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarq::recipe {

// Where a step hands its output: count interleaved samples at a time, in order.
using SampleSink = std::function<void(const float* samples, std::size_t count)>;

// Output frames per source frame: the rate mode's factor, the tempo change and
// the transposition as one varispeed. The plan and the chain both use it.
double recipeRateRatio(const EditRecipe& recipe);

// Gain and the fades (each at most half the clip), in place; every sample ends
// in [-1, 1], NaN as 0.
void applyGainAndFades(AudioClip& clip, const EditRecipe& recipe);
// The same on frames [first, first + frames) of a region of regionFrames
// frames, interleaved in samples.
void applyGainAndFades(float* samples, std::uint64_t first, std::uint64_t frames, std::uint64_t regionFrames,
                       std::size_t channels, const EditRecipe& recipe);

// round(frames x ratio), the length of a resampled region; throws "TARQ
// EditRecipe output duration is outside safe limits" below two frames or
// beyond what can be counted.
std::uint64_t resampledFrames(std::uint64_t frames, std::size_t channels, double ratio);

// Linear interpolation of a region of inputFrames frames, fed in order a
// block at a time: output frame i lies at input position i / ratio.
class LinearResampler {
public:
    // Throws as resampledFrames does.
    LinearResampler(std::uint64_t inputFrames, std::size_t channels, double ratio);

    std::uint64_t outputFrames() const { return outputFrames_; }
    // Takes the next frames of the input and hands sink every output frame
    // they complete, in blocks of a bounded size; the last input frame
    // completes them all.
    void feed(const float* samples, std::uint64_t frames, const SampleSink& sink);

private:
    std::uint64_t inputFrames_;
    std::size_t channels_;
    double ratio_;
    std::uint64_t outputFrames_;
    std::uint64_t fed_ = 0;    // input frames taken so far
    std::uint64_t next_ = 0;   // the next output frame
    std::vector<float> carry_; // the last input frame of the block before
    std::vector<float> out_;
};

// A new clip of round(frames x ratio) frames by linear interpolation.
AudioClip resampleLinear(const AudioClip& clip, double ratio);

// The clip count times in a row (an unchanged copy for a count below 2).
AudioClip repeatClip(const AudioClip& clip, std::uint32_t count);

// The whole chain on a decoded region, then the check against the planned
// frame count of checkedRenderedFrames.
AudioClip renderRecipeClip(AudioClip region, const EditRecipe& recipe, std::uint64_t plannedFrames);

// The chain on a region read block by block, once for every repeat. The
// construction makes every check renderRecipeClip makes on a region of that
// many frames, with the same errors, before a sample is read.
class StreamedChain {
public:
    StreamedChain(const EditRecipe& recipe, std::uint64_t regionFrames, std::uint32_t channels,
                  std::uint64_t plannedFrames);

    // Frames of the whole output, every repeat included.
    std::uint64_t outputFrames() const;
    // Reads the region (from its start) for every repeat and hands the output
    // to sink in order, in blocks.
    void render(AudioSegmentReader& region, const SampleSink& sink) const;

private:
    void pass(AudioSegmentReader& region, const SampleSink& sink) const;

    const EditRecipe& recipe_;
    std::uint64_t regionFrames_;
    std::size_t channels_;
    double ratio_;
    bool resampled_;
    std::uint64_t passFrames_;
};

} // namespace tarq::recipe
