#include "SignalChain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarq::recipe {
namespace {

// A decoded 64-bit float beyond the float range arrives as an infinity, and an
// infinity under a zero fade is NaN: neither may reach the output.
float clampSample(float value) {
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

} // namespace

void applyGainAndFades(AudioClip& clip, const EditRecipe& recipe) {
    const std::uint64_t frames = clip.frameCount();
    const std::size_t channels = clip.channels;
    const auto gain = static_cast<float>(std::pow(10.0, recipe.gainDb / 20.0));
    const std::uint64_t fadeIn = std::min(recipe.fadeInFrames, frames / 2);
    const std::uint64_t fadeOut = std::min(recipe.fadeOutFrames, frames / 2);
    float* sample = clip.samples.data();
    for (std::uint64_t i = 0; i < frames; ++i) {
        float envelope = 1.0f;
        if (fadeIn > 0 && i < fadeIn) {
            envelope = std::min(envelope, static_cast<float>(i) / static_cast<float>(fadeIn));
        }
        if (fadeOut > 0 && i >= frames - fadeOut) {
            envelope = std::min(envelope, static_cast<float>(frames - 1 - i) / static_cast<float>(fadeOut));
        }
        for (std::size_t c = 0; c < channels; ++c, ++sample) *sample = clampSample(*sample * gain * envelope);
    }
}

AudioClip resampleLinear(const AudioClip& clip, double ratio) {
    if (!clip.valid() || !std::isfinite(ratio) || ratio <= 0.0) {
        throw std::runtime_error("cannot render an invalid TARQ resampling request");
    }
    const std::uint64_t frames = clip.frameCount();
    const std::size_t channels = clip.channels;
    const double exact = static_cast<double>(frames) * ratio;
    const double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max()) /
                           static_cast<double>(std::max<std::size_t>(1, channels));
    if (exact < 2.0 || exact > largest) {
        throw std::runtime_error("TARQ EditRecipe output duration is outside safe limits");
    }
    const auto outFrames = static_cast<std::uint64_t>(std::round(exact));
    AudioClip out;
    out.sampleRate = clip.sampleRate;
    out.channels = clip.channels;
    out.sourcePath = clip.sourcePath;
    out.samples.resize(static_cast<std::size_t>(outFrames) * channels);
    const float* in = clip.samples.data();
    float* target = out.samples.data();
    for (std::uint64_t i = 0; i < outFrames; ++i) {
        const double position = static_cast<double>(i) / ratio;
        const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(position), frames - 1);
        const std::uint64_t i1 = std::min(i0 + 1, frames - 1);
        const auto t = static_cast<float>(position - static_cast<double>(i0));
        const float* a = in + i0 * channels;
        const float* b = in + i1 * channels;
        for (std::size_t c = 0; c < channels; ++c) *target++ = a[c] + (b[c] - a[c]) * t;
    }
    return out;
}

AudioClip repeatClip(const AudioClip& clip, std::uint32_t count) {
    if (count < 2) return clip;
    if (clip.samples.size() > std::numeric_limits<std::size_t>::max() / count) {
        throw std::runtime_error("TARQ EditRecipe repeat output is too large");
    }
    AudioClip out;
    out.sampleRate = clip.sampleRate;
    out.channels = clip.channels;
    out.sourcePath = clip.sourcePath;
    out.samples.reserve(clip.samples.size() * count);
    for (std::uint32_t i = 0; i < count; ++i) out.samples.insert(out.samples.end(), clip.samples.begin(), clip.samples.end());
    return out;
}

AudioClip renderRecipeClip(AudioClip region, const EditRecipe& recipe, std::uint64_t plannedFrames) {
    applyGainAndFades(region, recipe);
    const double ratio = recipeRateRatio(recipe);
    if (std::fabs(ratio - 1.0) > 1e-12) region = resampleLinear(region, ratio);
    // A count of 1 needs no second copy of what may be a GiB of samples.
    AudioClip out = recipe.repeatCount < 2 ? std::move(region) : repeatClip(region, recipe.repeatCount);
    const double difference = static_cast<double>(out.frameCount()) - static_cast<double>(plannedFrames);
    if (std::fabs(difference) > 1.0) {
        throw std::runtime_error("TARQ EditRecipe output did not match its bounded render plan");
    }
    return out;
}

} // namespace tarq::recipe
