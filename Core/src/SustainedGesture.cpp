/*
 * Searches a sustained clip for a moment after its attack where the pitch changes while the level
 * rises, and offers it as a later start. The clip is mixed to mono and cut into overlapping
 * windows, each given a level and an autocorrelation pitch. Windows on either side of a candidate
 * centre are then compared, and pitch change, level rise and envelope peak rise are joined in one
 * score weighted by pitch confidence. When nothing qualifies, the result keeps the attack as its
 * start and a confidence of 0.
 */
#include "FrameMath.h"
#include "OneShotInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarq::detail {

namespace {

// This floor and the next keep the decibel ratios finite when one side is silent.
constexpr double kLevelFloor = 0.0000001;
constexpr float kPeakFloor = 0.0000001f;
// The smallest count that gives the comparison loop a candidate: it starts at i = 4 and needs i +
// 2 < 7.
constexpr std::size_t kMinimumPitchFrames = 7;
constexpr double kMinimumPitchConfidence = 0.25;
constexpr double kGestureChange = 0.75;
constexpr double kEarlyEndScore = 0.8;
constexpr double kGestureScore = 1.25;

std::vector<float> monoMix(const AudioClip& clip) {
    const std::uint64_t frames = clip.frameCount();
    const std::uint64_t channels = clip.channels;
    std::vector<float> mono(static_cast<std::size_t>(frames));
    const float* sample = clip.samples.data();
    for (std::uint64_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (std::uint64_t c = 0; c < channels; ++c) sum += static_cast<double>(*sample++);
        // Averaging can cancel channels of opposite phase, unlike the envelope, which takes the
        // largest channel. The channel count must not be 0.
        mono[static_cast<std::size_t>(f)] = static_cast<float>(sum / static_cast<double>(channels));
    }
    return mono;
}

// Largest envelope value in [lo, hi), 0 for an empty range.
float largestIn(const std::vector<float>& envelope, std::uint64_t lo, std::uint64_t hi) {
    float largest = 0.0f;
    hi = std::min<std::uint64_t>(hi, envelope.size());
    for (std::uint64_t i = lo; i < hi; ++i) largest = std::max(largest, envelope[static_cast<std::size_t>(i)]);
    return largest;
}

} // namespace

double oneShotDbfs(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -120.0; }

// Whole octaves drop out, so a pitch detected an octave off counts as no change; differences of 11
// and 13 semitones both give 1.
double foldedSemitones(double fromPitch, double toPitch) {
    const double change = std::fmod(std::fabs(toPitch - fromPitch), 12.0);
    return std::min(change, 12.0 - change);
}

PitchFrame analyzePitchFrame(const AudioClip& clip, const std::vector<float>& mono, std::uint64_t centerFrame,
                             std::uint64_t windowFrames) {
    PitchFrame frame;
    frame.centerFrame = centerFrame;
    const std::uint64_t lo = flooredSub(centerFrame, windowFrames / 2);
    // Near the clip's start the window shifts right and keeps its length; near the end it is cut
    // short.
    const std::uint64_t hi = std::min<std::uint64_t>(mono.size(), saturatingAdd(lo, windowFrames));
    // This and the later early returns leave confidence at 0, which makes findSustainedGesture
    // skip the frame.
    if (hi <= saturatingAdd(lo, 64)) return frame;

    const double count = static_cast<double>(hi - lo);
    double sum = 0.0;
    for (std::uint64_t j = lo; j < hi; ++j) sum += static_cast<double>(mono[static_cast<std::size_t>(j)]);
    // Removing the mean keeps a constant offset from raising the level or making every lag look
    // correlated.
    const double mean = sum / count;
    double squares = 0.0;
    for (std::uint64_t j = lo; j < hi; ++j) {
        const double d = static_cast<double>(mono[static_cast<std::size_t>(j)]) - mean;
        squares += d * d;
    }
    frame.rms = std::sqrt(squares / count);
    if (frame.rms < 0.001) return frame;

    const double rate = clip.sampleRate;
    // Pitches from 40 to 600 Hz; lags and positions thinned to about 6,000 per second.
    const std::uint64_t shortest = std::max<std::uint64_t>(2, saturatingU64(std::floor(rate / 600.0)));
    // Half the window at most, so that even the longest lag still compares half of the frames.
    const std::uint64_t longest = std::min<std::uint64_t>((hi - lo) / 2, saturatingU64(std::ceil(rate / 40.0)));
    // At 44,100 Hz the step is 7 and the lags run 73, 80, 87 and so on up to 1102.
    const std::uint64_t step = std::max<std::uint64_t>(1, nearest(rate / 6000.0));

    bool found = false;
    double best = 0.0;
    std::uint64_t bestLag = 0;
    for (std::uint64_t lag = shortest; lag <= longest; lag = saturatingAdd(lag, step)) {
        double dot = 0.0;
        double ea = 0.0;
        double eb = 0.0;
        for (std::uint64_t j = lo; j + lag < hi; j += step) {
            const double a = static_cast<double>(mono[static_cast<std::size_t>(j)]) - mean;
            const double b = static_cast<double>(mono[static_cast<std::size_t>(j + lag)]) - mean;
            dot += a * b;
            ea += a * a;
            eb += b * b;
        }
        // Dividing by the energy of both sides keeps the correlation within -1 to 1, so lags with
        // fewer pairs compare fairly with the others.
        const double norm = std::sqrt(ea * eb);
        const double correlation = norm > 1e-12 ? dot / norm : 0.0;
        if (!found || correlation > best) { // the shortest lag wins ties
            found = true;
            best = correlation;
            bestLag = lag;
        }
        // saturatingAdd would return the same lag again from here, and the loop could not advance.
        if (lag == std::numeric_limits<std::uint64_t>::max()) break;
    }
    if (found && best >= 0.55) {
        const double frequency = rate / static_cast<double>(bestLag);
        // At 44,100 Hz a lag of 101 is about 436.6 Hz, or pitch 68.87.
        frame.midiPitch = 69.0 + 12.0 * std::log2(frequency / 440.0);
        // A correlation of 0.55 gives 0 and 0.95 gives 1, so kMinimumPitchConfidence asks for
        // 0.65.
        frame.confidence = std::clamp((best - 0.55) / 0.4, 0.0, 1.0);
    }
    return frame;
}

SustainedGesture findSustainedGesture(const AudioClip& clip, const std::vector<float>& envelope,
                                      std::uint64_t attackFrame, std::uint64_t endFrame) {
    SustainedGesture gesture;
    gesture.startFrame = attackFrame;
    const double rate = clip.sampleRate;
    if (endFrame <= attackFrame || !(rate > 0.0)) return gesture;
    const std::uint64_t minimumGap = nearest(0.12 * rate);
    // Centres within 120 ms of the attack are not considered, so the attack's own rise is not
    // taken for a gesture.
    const std::uint64_t earliest = saturatingAdd(attackFrame, minimumGap);
    if (endFrame <= earliest) return gesture;

    const std::vector<float> mono = monoMix(clip);
    // At 48,000 Hz the window is 2880 frames and the hop 720. The compared frames lie four hops
    // apart, which is one full window, so they share no samples.
    const std::uint64_t window = std::max<std::uint64_t>(256, nearest(0.06 * rate));
    const std::uint64_t hop = std::max<std::uint64_t>(64, nearest(0.015 * rate));
    const std::uint64_t halfWindow = window / 2;

    std::vector<PitchFrame> frames;
    for (std::uint64_t c = saturatingAdd(attackFrame, halfWindow); saturatingAdd(c, halfWindow) < endFrame;
         c = saturatingAdd(c, hop)) {
        frames.push_back(analyzePitchFrame(clip, mono, c, window));
    }
    if (frames.size() < kMinimumPitchFrames) return gesture;

    // Each frame i compares the frame three before it with the one after it.
    double bestScore = 0.0;
    std::size_t bestIndex = 0;
    double bestChange = 0.0;
    for (std::size_t i = 4; i + 2 < frames.size(); ++i) {
        const PitchFrame& before = frames[i - 3];
        const PitchFrame& after = frames[i + 1];
        const std::uint64_t centre = frames[i].centerFrame;
        if (centre < earliest || before.confidence < kMinimumPitchConfidence ||
            after.confidence < kMinimumPitchConfidence)
            continue;

        const double change = foldedSemitones(before.midiPitch, after.midiPitch);
        const double levelRise =
            20.0 * std::log10(std::max(kLevelFloor, after.rms) / std::max(kLevelFloor, before.rms));
        // One hop on each side of the centre places the rise more finely in time than the long
        // pitch windows can.
        const float peakBefore = largestIn(envelope, flooredSub(centre, hop), centre);
        const float peakAfter = largestIn(envelope, centre, saturatingAdd(centre, hop));
        const double peakRise =
            20.0 * static_cast<double>(std::log10(std::max(kPeakFloor, peakAfter) / std::max(kPeakFloor, peakBefore)));

        const double score =
            std::max(0.0, change - 0.35) * 0.65 + std::max(0.0, levelRise) * 0.08 + std::max(0.0, peakRise) * 0.05;
        // A change of 2 semitones with rises of 6 and 4 dB scores 1.7525; a lower confidence of
        // 0.5 scales that by 0.775 to about 1.36.
        const double weighted = score * (std::min(before.confidence, after.confidence) * 0.45 + 0.55);
        // A pitch change at steady level does not qualify, however large it is.
        const bool gated = levelRise >= 2.0 || peakRise >= 3.0;
        if (!gated) continue;
        // The first change this strong ends the search, even if a later frame would score higher.
        if (change >= kGestureChange && weighted >= kEarlyEndScore) {
            bestScore = weighted;
            bestIndex = i;
            bestChange = change;
            break;
        }
        if (weighted > bestScore) {
            bestScore = weighted;
            bestIndex = i;
            bestChange = change;
        }
    }

    // An early end on a weighted score between 0.8 and 1.25 yields no gesture.
    if (bestScore >= kGestureScore && bestChange >= kGestureChange) {
        // Starts 25 ms ahead of the centre to keep the beginning of the rise, but not before the
        // attack.
        gesture.startFrame = std::max(attackFrame, flooredSub(frames[bestIndex].centerFrame, nearest(0.025 * rate)));
        gesture.confidence = std::clamp(bestScore / 2.5, 0.0, 1.0);
        gesture.pitchChangeSemitones = bestChange;
    }
    return gesture;
}

} // namespace tarq::detail
