/*
 * Applies gain and fades, then resampling, then repetition, either to a whole clip in memory or to
 * a region streamed block by block. Both ways share applyGainAndFades and LinearResampler, which
 * work with positions in the region rather than in the block, so block boundaries leave no trace
 * in the output. StreamedChain settles the output length when it is built; render then makes one
 * pass over the region for each repeat. The resampler carries state from block to block, so blocks
 * must arrive in order and each pass needs a new one.
 */
#include "SignalChain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarq::recipe {
namespace {

// Output is handed on in blocks of at most this many samples.
constexpr std::size_t kOutputBlockSamples = std::size_t{1} << 17;

// A sample near the float maximum under a gain overflows to an infinity, and
// an infinity under a zero fade is NaN: neither may reach the output.
float clampSample(float value) {
    // Tested first because std::clamp compares, and every comparison with NaN is false, so it
    // would pass NaN through.
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

[[noreturn]] void invalidResampling() { throw std::runtime_error("cannot render an invalid TARQ resampling request"); }

// A count of 0 or 1 plays the region once.
std::uint32_t passesOf(const EditRecipe& recipe) { return std::max<std::uint32_t>(1, recipe.repeatCount); }

// Dividing the limit by count finds an overflow without causing one.
void requireRepeatable(std::uint64_t samples, std::uint32_t count) {
    if (count >= 2 && samples > std::numeric_limits<std::size_t>::max() / count) {
        throw std::runtime_error("TARQ EditRecipe repeat output is too large");
    }
}

void requirePlanned(std::uint64_t frames, std::uint64_t plannedFrames) {
    // Converted before subtracting, since the unsigned difference would wrap when the plan is the
    // larger. One frame of difference is accepted.
    const double difference = static_cast<double>(frames) - static_cast<double>(plannedFrames);
    if (std::fabs(difference) > 1.0) {
        throw std::runtime_error("TARQ EditRecipe output did not match its bounded render plan");
    }
}

// The ratio comes from divisions and std::pow, so settings that cancel out may miss 1 by a
// rounding error; the tolerance spares them a needless interpolation.
bool resamples(double ratio) { return std::fabs(ratio - 1.0) > 1e-12; }

} // namespace

void applyGainAndFades(float* samples, std::uint64_t first, std::uint64_t frames, std::uint64_t regionFrames,
                       std::size_t channels, const EditRecipe& recipe) {
    // Decibels of amplitude: 20 dB multiplies samples by 10, and -20 dB by 0.1.
    const auto gain = static_cast<float>(std::pow(10.0, recipe.gainDb / 20.0));
    // Half the region at most for each fade, so the two never overlap and regionFrames - fadeOut
    // below cannot wrap.
    const std::uint64_t fadeIn = std::min(recipe.fadeInFrames, regionFrames / 2);
    const std::uint64_t fadeOut = std::min(recipe.fadeOutFrames, regionFrames / 2);
    float* sample = samples;
    // i counts from the start of the region, not of the block, so a fade runs on unbroken across
    // blocks. A fade-in of 4 frames scales by 0, 0.25, 0.5, 0.75; a fade-out of 4 ends with 0.75,
    // 0.5, 0.25, 0.
    for (std::uint64_t i = first; i < first + frames; ++i) {
        float envelope = 1.0f;
        if (fadeIn > 0 && i < fadeIn) {
            envelope = std::min(envelope, static_cast<float>(i) / static_cast<float>(fadeIn));
        }
        if (fadeOut > 0 && i >= regionFrames - fadeOut) {
            envelope = std::min(envelope, static_cast<float>(regionFrames - 1 - i) / static_cast<float>(fadeOut));
        }
        for (std::size_t c = 0; c < channels; ++c, ++sample) *sample = clampSample(*sample * gain * envelope);
    }
}

void applyGainAndFades(AudioClip& clip, const EditRecipe& recipe) {
    const std::uint64_t frames = clip.frameCount();
    applyGainAndFades(clip.samples.data(), 0, frames, frames, clip.channels, recipe);
}

std::uint64_t resampledFrames(std::uint64_t frames, std::size_t channels, double ratio) {
    const double exact = static_cast<double>(frames) * ratio;
    // Divided by the channels so that the sample count, frames times channels, stays countable as
    // well.
    const double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max()) /
                           static_cast<double>(std::max<std::size_t>(1, channels));
    // Tests the length before rounding: 3 frames at ratio 0.5 give 1.5 and are refused, although
    // they would round to 2.
    if (exact < 2.0 || exact > largest) {
        throw std::runtime_error("TARQ EditRecipe output duration is outside safe limits");
    }
    return static_cast<std::uint64_t>(std::round(exact));
}

LinearResampler::LinearResampler(std::uint64_t inputFrames, std::size_t channels, double ratio)
    : inputFrames_(inputFrames), channels_(channels), ratio_(ratio),
      outputFrames_(resampledFrames(inputFrames, channels, ratio)), carry_(channels, 0.0f) {}

void LinearResampler::feed(const float* samples, std::uint64_t frames, const SampleSink& sink) {
    if (frames == 0) return;
    const std::uint64_t blockStart = fed_;
    // Advanced before the loop, which uses fed_ as the end of the input at hand; blockStart keeps
    // the old value for finding frames within samples.
    fed_ += frames;
    // Output frames are made in order and their positions only grow, so each
    // one that is still to come needs at most the last frame of the block
    // before (carry_) and frames of this one.
    const auto frameAt = [&](std::uint64_t index) {
        return index < blockStart ? carry_.data() : samples + (index - blockStart) * channels_;
    };
    for (; next_ < outputFrames_; ++next_) {
        // At ratio 2, output frame 3 lies at 1.5, halfway between input frames 1 and 2. Computing
        // it from the index rather than adding steps keeps rounding errors from piling up.
        const double position = static_cast<double>(next_) / ratio_;
        // Both neighbours stop at the last input frame. With 4 input frames at ratio 2, output
        // frame 7 lies at 3.5 and simply repeats input frame 3.
        const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(position), inputFrames_ - 1);
        const std::uint64_t i1 = std::min(i0 + 1, inputFrames_ - 1);
        // The right-hand neighbour has not arrived yet. next_ stays put, so the next call resumes
        // with this same output frame.
        if (i1 >= fed_) break;
        const auto t = static_cast<float>(position - static_cast<double>(i0));
        const float* a = frameAt(i0);
        const float* b = frameAt(i1);
        for (std::size_t c = 0; c < channels_; ++c) out_.push_back(a[c] + (b[c] - a[c]) * t);
        if (out_.size() >= kOutputBlockSamples) {
            sink(out_.data(), out_.size());
            out_.clear();
        }
    }
    // Must follow the loop, which may still read the previous block's last frame from carry_.
    std::copy(samples + (frames - 1) * channels_, samples + frames * channels_, carry_.begin());
    // Until the input ends, a partly filled block stays in out_ for the next call; the last call
    // hands on the remainder.
    if (!out_.empty() && (next_ == outputFrames_ || fed_ >= inputFrames_)) {
        sink(out_.data(), out_.size());
        out_.clear();
    }
}

AudioClip resampleLinear(const AudioClip& clip, double ratio) {
    if (!clip.valid() || !std::isfinite(ratio) || ratio <= 0.0) invalidResampling();
    const std::uint64_t frames = clip.frameCount();
    LinearResampler resampler(frames, clip.channels, ratio);
    AudioClip out;
    out.sampleRate = clip.sampleRate;
    out.channels = clip.channels;
    out.sourcePath = clip.sourcePath;
    out.samples.reserve(static_cast<std::size_t>(resampler.outputFrames()) * clip.channels);
    // A single feed with all the frames completes the output, so no separate flush is needed.
    resampler.feed(clip.samples.data(), frames, [&](const float* samples, std::size_t count) {
        out.samples.insert(out.samples.end(), samples, samples + count);
    });
    return out;
}

AudioClip repeatClip(const AudioClip& clip, std::uint32_t count) {
    if (count < 2) return clip;
    requireRepeatable(clip.samples.size(), count);
    AudioClip out;
    out.sampleRate = clip.sampleRate;
    out.channels = clip.channels;
    out.sourcePath = clip.sourcePath;
    out.samples.reserve(clip.samples.size() * count);
    for (std::uint32_t i = 0; i < count; ++i)
        out.samples.insert(out.samples.end(), clip.samples.begin(), clip.samples.end());
    return out;
}

AudioClip renderRecipeClip(AudioClip region, const EditRecipe& recipe, std::uint64_t plannedFrames) {
    // Gain and fades come before the rate change and the repeats, so fade lengths count source
    // frames and every repeat fades anew.
    applyGainAndFades(region, recipe);
    const double ratio = recipeRateRatio(recipe);
    if (resamples(ratio)) region = resampleLinear(region, ratio);
    // A count of 1 needs no second copy of what may be a GiB of samples.
    AudioClip out = recipe.repeatCount < 2 ? std::move(region) : repeatClip(region, recipe.repeatCount);
    requirePlanned(out.frameCount(), plannedFrames);
    return out;
}

// Keeps a reference to the recipe, which must therefore outlive the chain and stay unchanged.
// ratio_ is declared before resampled_, so it is ready when resampled_ is computed from it.
StreamedChain::StreamedChain(const EditRecipe& recipe, std::uint64_t regionFrames, std::uint32_t channels,
                             std::uint64_t plannedFrames)
    : recipe_(recipe), regionFrames_(regionFrames), channels_(channels), ratio_(recipeRateRatio(recipe)),
      resampled_(resamples(ratio_)), passFrames_(regionFrames) {
    if (resampled_) {
        if (regionFrames < 2 || channels == 0 || !std::isfinite(ratio_) || ratio_ <= 0.0) invalidResampling();
        // The same function sizes LinearResampler, so the length promised here is the one each
        // pass produces.
        passFrames_ = resampledFrames(regionFrames, channels, ratio_);
    }
    requireRepeatable(passFrames_ * channels_, recipe.repeatCount);
    requirePlanned(outputFrames(), plannedFrames);
}

std::uint64_t StreamedChain::outputFrames() const { return passFrames_ * passesOf(recipe_); }

void StreamedChain::render(AudioSegmentReader& region, const SampleSink& sink) const {
    // Each repeat reads and works the region again rather than hold it.
    for (std::uint32_t i = 0; i < passesOf(recipe_); ++i) {
        // The first pass takes the reader where it stands, so the caller must hand it over at the
        // region's start.
        if (i > 0) region.rewind();
        pass(region, sink);
    }
}

void StreamedChain::pass(AudioSegmentReader& region, const SampleSink& sink) const {
    std::optional<LinearResampler> resampler;
    // A fresh resampler for each pass: its counters start at zero, and no interpolation reaches
    // across the seam between two repeats.
    if (resampled_) resampler.emplace(regionFrames_, channels_, ratio_);
    std::vector<float> block;
    std::uint64_t first = 0;
    while (region.read(block)) {
        const std::uint64_t frames = block.size() / channels_;
        applyGainAndFades(block.data(), first, frames, regionFrames_, channels_, recipe_);
        // Moves on only after the block is processed, giving the fades the region position of the
        // next one.
        first += frames;
        if (resampler) {
            resampler->feed(block.data(), frames, sink);
        } else {
            sink(block.data(), block.size());
        }
    }
}

} // namespace tarq::recipe
