/*
 * Works out where a one-shot clip should begin and end, how long its edge fades are and how much
 * gain brings it to a target peak; the clip itself is left untouched. Decisions are read from a
 * per-frame peak envelope, with thresholds set relative to its loudest frame. Percussive clips
 * start after the quiet run before that peak and end when the tail stays quiet, while sustained
 * clips start at the onset, run to the last audible frame and may have their start moved later by
 * findSustainedGesture. The range has to be settled before the fades and the gain, because the
 * gain is measured on the faded envelope.
 */
#include "tarq/AudioAnalysis.h"

#include "FrameMath.h"
#include "OneShotInternal.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarq {

namespace {

using detail::flooredSub;
using detail::nearest;
using detail::saturatingAdd;

// About -54 dBFS. Refusing quieter peaks keeps the thresholds below, which have fixed minimums,
// under the peak or close to it.
constexpr double kSilenceFloor = 0.002;

// Largest absolute sample of each frame over its channels.
std::vector<float> frameEnvelope(const AudioClip& clip) {
    const std::uint64_t frames = clip.frameCount();
    const std::uint64_t channels = clip.channels;
    std::vector<float> envelope(static_cast<std::size_t>(frames), 0.0f);
    const float* sample = clip.samples.data();
    for (std::uint64_t f = 0; f < frames; ++f) {
        float largest = 0.0f;
        // The pointer walks interleaved samples, so the clip must hold frames times channels
        // values. A NaN sample fails the comparison in std::max and leaves largest unchanged.
        for (std::uint64_t c = 0; c < channels; ++c) largest = std::max(largest, std::fabs(*sample++));
        envelope[static_cast<std::size_t>(f)] = largest;
    }
    return envelope;
}

// Start after the last quiet run of `run` frames found walking down from the
// peak within the look-back, or 0 without one.
std::uint64_t percussiveStart(const std::vector<float>& env, std::uint64_t peakFrame, float edge, double rate) {
    const std::uint64_t run = nearest(0.01 * rate);
    const std::uint64_t lower = flooredSub(peakFrame, nearest(1.25 * rate));
    std::uint64_t quiet = 0;
    for (std::uint64_t i = peakFrame; i > lower; --i) {
        if (env[i - 1] < edge) {
            // The run is counted downwards, so i - 1 is its lowest frame. With run 441 and frames
            // 1000 to 1440 quiet, the result is 1441.
            if (++quiet >= run) return (i - 1) + run;
        } else {
            quiet = 0;
        }
    }
    return 0;
}

// Walking down from start within `span` frames, the first earlier frame that
// is quiet by the given test; start itself when there is none.
template <typename Quiet>
std::uint64_t backOff(const std::vector<float>& env, std::uint64_t start, std::uint64_t span, Quiet quiet) {
    const std::uint64_t lower = flooredSub(start, span);
    for (std::uint64_t i = start; i > lower; --i)
        if (quiet(env[i - 1])) return i - 1;
    return start;
}

// Remembers the last frame at or above tail and stops once more than 30 ms have passed since it
// and at least 50 ms since start. Without such a gap the whole clip is kept. At 44,100 Hz with
// start 0, pad 529 and a last loud frame of 5000, the scan stops at frame 6324 and returns 5530.
std::uint64_t percussiveEnd(const std::vector<float>& env, std::uint64_t start, float tail, std::uint64_t pad,
                            double rate) {
    const std::uint64_t frames = env.size();
    const std::uint64_t gap = nearest(0.03 * rate);
    const std::uint64_t minimum = saturatingAdd(start, nearest(0.05 * rate));
    std::uint64_t last = start;
    for (std::uint64_t i = start; i < frames; ++i) {
        if (env[i] >= tail) last = i;
        if (i >= minimum && i > saturatingAdd(last, gap)) return std::min(frames, saturatingAdd(last + 1, pad));
    }
    return frames;
}

} // namespace

OneShotStandard standardizeOneShot(const AudioClip& clip, OneShotEnvelope envelope, double targetPeakDbfs) {
    if (!clip.valid()) throw std::runtime_error("cannot standardize an invalid TARQ one-shot clip");
    // NaN would pass both range comparisons, hence the separate finiteness test.
    if (!std::isfinite(targetPeakDbfs) || targetPeakDbfs > 0.0 || targetPeakDbfs < -24.0)
        throw std::runtime_error("TARQ one-shot target peak is outside the supported range");

    const bool percussive = envelope != OneShotEnvelope::Sustained;
    const double rate = clip.sampleRate;
    const std::vector<float> env = frameEnvelope(clip);
    const std::uint64_t frames = env.size();
    const auto peakAt = std::max_element(env.begin(), env.end());
    // A valid clip holds two frames or more, so the envelope is never empty.
    const float peak = env.empty() ? 0.0f : *peakAt;
    const auto peakFrame = static_cast<std::uint64_t>(peakAt - env.begin());
    if (!(static_cast<double>(peak) >= kSilenceFloor))
        throw std::runtime_error("cannot standardize a silent or near-silent TARQ one-shot clip");

    // 36 dB below the peak, but at least 0.001: a peak of 0.5 gives about 0.0079.
    const float edge = std::max(0.001f, static_cast<float>(static_cast<double>(peak) * 0.0158489319));
    std::uint64_t start = percussive ? percussiveStart(env, peakFrame, edge, rate) : 0;
    while (start < peakFrame && env[start] < edge) ++start;

    if (!percussive) {
        const float onset = std::max(0.003f, static_cast<float>(static_cast<double>(peak) * 0.1));
        while (start < frames && env[start] < onset) ++start;
        // A peak between 0.002 and 0.003 passes the silence floor but lies below the smallest
        // onset level, so the walk can run off the end.
        if (start == frames) start = 0; // nothing reaches the onset level
        start = backOff(env, start, nearest(0.02 * rate), [edge](float v) { return v < edge; });
    }

    const float near = std::min(0.001f, edge * 0.25f);
    // Moves back at most 2 ms more, to a frame close to zero, so that the cut does not begin on an
    // audible step.
    start = backOff(env, start, nearest(0.002 * rate), [near](float v) { return v <= near; });
    const std::uint64_t attack = start;

    // 40 dB below the peak for percussive clips and 50 dB for sustained ones, whose slower decay
    // is kept longer.
    const float tail =
        std::max(0.001f, static_cast<float>(static_cast<double>(peak) * (percussive ? 0.01 : 0.00316227766)));
    const std::uint64_t pad = nearest(rate * (percussive ? 0.012 : 0.02));
    std::uint64_t end = frames;
    detail::SustainedGesture gesture;
    if (percussive) {
        end = percussiveEnd(env, start, tail, pad, rate);
        end = std::min(end, saturatingAdd(start, nearest(1.25 * rate)));
    } else {
        std::uint64_t last = start;
        // Searching from the clip's end lets a quiet passage in the middle stay inside the range.
        for (std::uint64_t i = frames - 1; i > start; --i) {
            if (env[i] >= tail) {
                last = i;
                break;
            }
        }
        end = std::min(frames, saturatingAdd(last + 1, pad));
        gesture = detail::findSustainedGesture(clip, env, attack, end);
        if (gesture.startFrame > start) start = gesture.startFrame;
    }
    if (end <= start + 1) end = std::min(frames, start + 2);

    const std::uint64_t length = end - start;
    // A quarter of the length at most for each fade keeps them from overlapping: 40 frames give 10
    // and 10.
    const std::uint64_t fadeIn = std::min<std::uint64_t>(16, length / 4);
    const std::uint64_t fadeOut = std::min<std::uint64_t>(128, length / 4);
    double sourcePeak = 0.0;
    double fadedPeak = 0.0;
    for (std::uint64_t i = start; i < end; ++i) {
        const std::uint64_t k = i - start;
        const double value = static_cast<double>(env[i]);
        sourcePeak = std::max(sourcePeak, value);
        double g = 1.0;
        if (fadeIn > 0 && k < fadeIn) g = std::min(g, static_cast<double>(k) / static_cast<double>(fadeIn));
        if (fadeOut > 0 && k >= length - fadeOut)
            g = std::min(g, static_cast<double>(length - 1 - k) / static_cast<double>(fadeOut));
        // The same fade factor applies to every channel of a frame, so scaling the envelope gives
        // the exact peak after fading.
        fadedPeak = std::max(fadedPeak, value * g);
    }

    OneShotStandard result;
    result.startFrame = start;
    result.endFrame = end;
    result.attackFrame = attack;
    result.fadeInFrames = fadeIn;
    result.fadeOutFrames = fadeOut;
    result.sourcePeakDbfs = detail::oneShotDbfs(sourcePeak);
    result.targetPeakDbfs = targetPeakDbfs;
    const double fadedDbfs = detail::oneShotDbfs(fadedPeak);
    // The limits can leave the output short of the target: a faded peak of -30 dBFS with a target
    // of -1 gets 18 dB and ends at -12.
    result.gainDb = std::clamp(targetPeakDbfs - fadedDbfs, -24.0, 18.0);
    result.outputPeakDbfs = fadedDbfs + result.gainDb;
    if (!percussive && start > attack) { // the gesture moved the start
        result.gestureConfidence = gesture.confidence;
        result.pitchChangeSemitones = gesture.pitchChangeSemitones;
        result.gestureStart = gesture.startFrame == start;
    }
    return result;
}

} // namespace tarq
