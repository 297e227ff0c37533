/*
 * Moves an edit point to a better place near it. With a usable tempo the point goes to the nearest
 * line of a beat or bar grid counted from frame 0. Otherwise a window of audio around it is read
 * and each frame is scored, less a penalty for distance. The frame is clamped to the allowed range
 * first, and results are clamped again, so a snapped point can't leave it.
 */
#include "tarq/EditRecipe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarq {
namespace {

constexpr std::uint64_t maximumFrame = std::numeric_limits<std::uint64_t>::max();
// 2^64 and 2^63 as doubles, exactly.
constexpr double twoTo64 = 18446744073709551616.0;
constexpr double twoTo63 = 9223372036854775808.0;

// Compares by subtracting, because a + b could itself wrap before it was tested.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > maximumFrame - b ? maximumFrame : a + b; }

// A non-negative double as a frame, truncated, saturating at the top.
std::uint64_t framesFromDouble(double value) {
    // Written as a negation so that NaN gives 0 too; casting NaN to an integer is undefined.
    if (!(value > 0.0)) return 0;
    if (value >= twoTo64) return maximumFrame;
    return static_cast<std::uint64_t>(value);
}

std::uint64_t clampFrame(std::uint64_t frame, std::uint64_t minFrame, std::uint64_t maxFrame) {
    return std::clamp(frame, minFrame, maxFrame);
}

} // namespace

std::uint64_t snapEditFrame(const std::string& sourcePath, std::uint64_t frame, std::uint64_t minFrame,
                            std::uint64_t maxFrame, double bpm, RecipeSnapMode mode) {
    // std::clamp is undefined for a reversed range, so this check has to come first.
    if (minFrame > maxFrame) throw std::runtime_error("invalid TARQ snap range");
    const std::uint64_t f = clampFrame(frame, minFrame, maxFrame);
    if (mode == RecipeSnapMode::None) return f;

    const WavMetadata metadata = inspectAudioFile(sourcePath);
    if (!metadata.valid()) throw std::runtime_error("cannot snap an unsupported source");
    const double rate = metadata.sampleRate;

    if ((mode == RecipeSnapMode::Beat || mode == RecipeSnapMode::Bar) && bpm > 0.0) {
        // Frames per beat: at 44100 Hz and 120 bpm a beat is 22050 frames and a bar, taken as four
        // beats, 88200. Frame 30000 has beat index 1.36, which rounds to 1 and gives frame 22050.
        const double beat = 60.0 * rate / bpm;
        const double step = mode == RecipeSnapMode::Bar ? 4.0 * beat : beat;
        const double index = static_cast<double>(f) / step;
        // A grid too fine or too coarse to index in 64 bits (a tempo of
        // infinity or 1e300) is no grid: the point is searched instead.
        if (std::isfinite(step) && step > 0.0 && std::isfinite(index) && index < twoTo63) {
            const long long n = std::llround(index);
            return clampFrame(framesFromDouble(static_cast<double>(n) * step), minFrame, maxFrame);
        }
    }

    // At 44100 Hz a transient is sought within 8820 frames on either side. Beat and Bar without a
    // usable tempo also come here and take the shorter window.
    const std::uint64_t window = mode == RecipeSnapMode::Transient ? framesFromDouble(rate * 0.2) : 2048;
    const std::uint64_t lo = f > window ? f - window : minFrame;
    const std::uint64_t hi = std::min(maxFrame, saturatingAdd(f, window));
    if (hi <= saturatingAdd(lo, 2)) return f;

    const AudioClip clip = readAudioSegment(sourcePath, lo, hi - lo);
    const std::uint64_t frames = clip.frameCount();
    const std::size_t channels = clip.channels;
    const auto channelCount = static_cast<float>(channels);
    const double penaltyScale = std::max(1.0, static_cast<double>(window));
    std::uint64_t best = f;
    double bestScore = -std::numeric_limits<double>::infinity();
    float previous = 0.0f;
    const float* sample = clip.samples.data();
    for (std::uint64_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += *sample++;
        const float mono = sum / channelCount;
        const std::uint64_t at = lo + i;
        const double distance = static_cast<double>(at > f ? at - f : f - at);
        const double penalty = distance / penaltyScale;
        double score = 0.0;
        if (mode == RecipeSnapMode::Transient) {
            score = static_cast<double>(std::fabs(mono - previous)) - penalty;
        } else {
            const bool signChange = (mono >= 0.0f) != (previous >= 0.0f);
            // For samples within -1 to 1, loudness and distance cost at most 1 each, so a sign
            // change never scores below a frame without one.
            score = (signChange ? 2.0 : 0.0) - static_cast<double>(std::fabs(mono)) - penalty;
        }
        // Strictly greater, so the earliest of equal frames wins and a NaN score is passed over.
        if (score > bestScore) {
            bestScore = score;
            best = at;
        }
        previous = mono;
    }
    return clampFrame(best, minFrame, maxFrame);
}

} // namespace tarq
