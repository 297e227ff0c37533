/*
 * Measures level, active range, waveform peaks, zero crossings, high-frequency share and onsets of
 * an audio stream in one forward pass. The public functions open a stream, parse its header and
 * hand both to analyzeDecodedFile, which decodes blocks of up to 8192 frames and feeds them to
 * PassState. There each block is cut into runs at hop and waveform-bin edges, with BinMapper
 * supplying the bin edges. Blocks must arrive in file order, because the previous mono value and
 * the unfinished hop carry over from one to the next. After the last block the sums become levels
 * and ratios, and the RMS envelope yields tempo and onsets.
 */
#include "tarq/AudioAnalysis.h"

#include "AnalysisInternal.h"
#include "AudioInternal.h"
#include "FrameMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarq {

namespace detail {

namespace {

// 20 x log10(0.000001) is exactly -120, so the floor in analysisDbfs joins the curve without a
// jump.
constexpr double kSilenceLevel = 0.000001;
constexpr double kActiveThreshold = 0.003;
constexpr double kCrossingHysteresis = 0.002;
// Floor for denominators: silence then gives 0 / 1e-12 = 0 instead of NaN.
constexpr double kRatioGuard = 1e-12;

// Maps file frames to waveform bins, floor(n x bins / frames), with one
// 128-bit division per bin instead of one per frame.
class BinMapper {
public:
    // A frame count of 0 becomes 1 to keep the division in locate() defined. The bin count must
    // already be at least 1, since bins_ - 1 would wrap and firstFrameOf() divides by it.
    BinMapper(std::uint64_t bins, std::uint64_t frames) : bins_(bins), frames_(std::max<std::uint64_t>(1, frames)) {}

    std::uint64_t bin(std::uint64_t frame) {
        // The cached range answers repeated calls within one bin; a frame on either side of it
        // triggers a new search, so calls may come in any order.
        if (frame < begin_ || frame >= end_) locate(frame);
        return bin_;
    }

    // The frame after the bin that the last call to bin() returned.
    std::uint64_t binEnd() const { return end_; }

private:
    // A GCC and Clang extension: marked so, a caller's -Wpedantic accepts it.
    __extension__ using Wide = unsigned __int128;

    // First frame n with n x bins >= k x frames.
    std::uint64_t firstFrameOf(std::uint64_t k) const {
        // The product of two 64-bit values needs up to 128 bits. Adding bins_ - 1 before dividing
        // rounds up.
        const Wide product = static_cast<Wide>(k) * frames_;
        const Wide first = (product + bins_ - 1) / bins_;
        return first > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(first);
    }

    // With 4 bins over 10 frames, frame 5 gives 20 / 10 = bin 2, which begins at ceil(20 / 4) = 5
    // and ends at ceil(30 / 4) = 8, so frames 5 to 7 share it.
    void locate(std::uint64_t frame) {
        const Wide exact = static_cast<Wide>(frame) * bins_ / frames_;
        // Frames at or past the frame count fall into the last bin, which keeps the index inside
        // the waveform.
        bin_ = exact >= bins_ - 1 ? bins_ - 1 : static_cast<std::uint64_t>(exact);
        begin_ = firstFrameOf(bin_);
        // The last bin has no upper edge, so it never cuts a run short.
        end_ = bin_ == bins_ - 1 ? std::numeric_limits<std::uint64_t>::max() : firstFrameOf(bin_ + 1);
    }

    std::uint64_t bins_;
    std::uint64_t frames_;
    std::uint64_t bin_ = 0;
    std::uint64_t begin_ = 1;
    std::uint64_t end_ = 0; // empty range: the first call locates
};

// Normalised positive rises of the RMS envelope; returns the transient score.
double fillOnsetEnvelope(const std::vector<double>& envelope, std::vector<float>& onset) {
    // For the envelope 0.1, 0.5, 0.3, 0.5 the rises are 0, 0.4, 0, 0.2: the onsets become 0, 1, 0,
    // 0.5 and the score is 0.6 / 1.4, about 0.43.
    onset.assign(envelope.size(), 0.0f);
    double envelopeSum = 0.0;
    double fluxSum = 0.0;
    double largest = 0.0;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        envelopeSum += envelope[i];
        // The first value has nothing to rise from, so a file that starts loud shows no onset
        // there. Falls count as 0.
        const double flux = i == 0 ? 0.0 : std::max(0.0, envelope[i] - envelope[i - 1]);
        fluxSum += flux;
        onset[i] = static_cast<float>(flux);
        largest = std::max(largest, flux);
    }
    // A silent, constant or falling envelope has no rise to divide by and stays all zero.
    if (largest > 0.0)
        for (float& value : onset) value = static_cast<float>(static_cast<double>(value) / largest);
    return fluxSum / std::max(kRatioGuard, envelopeSum);
}

// Running sums of the pass. The frames are taken in runs that share one
// envelope hop and one waveform bin, so the inner loop makes no calls and no
// data-dependent branches and its sums stay in registers.
struct PassState {
    double peak = 0.0;
    double sumSquares = 0.0;
    std::uint64_t sampleCount = 0;
    double monoEnergy = 0.0;
    double differenceEnergy = 0.0;
    std::uint64_t crossings = 0;
    // Mono value of the last frame seen, kept across runs and blocks so that differences and
    // crossings at their borders are counted.
    double previous = 0.0;
    bool havePrevious = false;
    // Mean square per frame, summed over the current hop, which may span several runs.
    double hopSum = 0.0;
    std::uint64_t hopCount = 0;
    // Found by taking minimums, so the caller must set it to the frame count before the first
    // block; left at 0 it could never move.
    std::uint64_t activeStart = 0;
    std::uint64_t activeEnd = 0;
    std::vector<double> rmsEnvelope;

    // Frames [first, first + count) of the file, interleaved. Fixed is the
    // channel count when known at compile time, 0 otherwise.
    template <std::uint64_t Fixed>
    void accumulate(const float* sample, std::uint64_t first, std::uint64_t count, std::uint64_t runtimeChannels,
                    BinMapper& binOf, std::vector<float>& waveform) {
        const std::uint64_t channels = Fixed != 0 ? Fixed : runtimeChannels;
        const double divisor = static_cast<double>(channels);
        if (count == 0) return;
        if (!havePrevious) {
            // The first frame has no predecessor: comparing it with itself
            // adds no difference energy and no crossing.
            double sum = 0.0;
            for (std::uint64_t c = 0; c < channels; ++c) sum += static_cast<double>(sample[c]);
            previous = sum / divisor;
            havePrevious = true;
        }
        const std::uint64_t stop = first + count;
        for (std::uint64_t n = first; n < stop;) {
            const std::uint64_t bin = binOf.bin(n);
            // The run stops at the nearest of block end, hop end and bin end. From frame 0 with
            // bins of 300 frames, the runs are 300, 300, 300 and 124 long, the last closing the
            // 1024-frame hop. hopCount is below the hop size here and binEnd() lies past n, so
            // each run advances by at least one frame.
            const std::uint64_t runEnd = std::min({stop, saturatingAdd(n, kOnsetHopFrames - hopCount), binOf.binEnd()});
            const std::uint64_t runFrames = runEnd - n;
            sample = run<Fixed>(sample, n, runEnd, channels, divisor);
            float& cell = waveform[static_cast<std::size_t>(bin)];
            // A bin can be spread over several runs and blocks, so its cell keeps the largest peak
            // so far.
            cell = std::max(cell, runPeak_);
            n = runEnd;
            hopCount += runFrames;
            if (hopCount == kOnsetHopFrames) {
                rmsEnvelope.push_back(std::sqrt(hopSum / static_cast<double>(kOnsetHopFrames)));
                hopSum = 0.0;
                hopCount = 0;
            }
        }
        sampleCount += count * channels;
    }

private:
    float runPeak_ = 0.0f;

    template <std::uint64_t Fixed>
    const float* run(const float* sample, std::uint64_t n, std::uint64_t runEnd, std::uint64_t channels,
                     double divisor) {
        // The sums are copied into locals for the loop and must all be stored back after it.
        double runPeak = 0.0, squares = sumSquares, energy = monoEnergy, difference = differenceEnergy;
        double last = previous, hop = hopSum;
        std::uint64_t crossed = crossings, start = activeStart, end = activeEnd;
        for (; n < runEnd; ++n) {
            double framePeak = 0.0;
            double frameSquares = 0.0;
            double frameSum = 0.0;
            for (std::uint64_t c = 0; c < channels; ++c) {
                const double x = static_cast<double>(sample[c]);
                framePeak = std::max(framePeak, std::fabs(x));
                frameSquares += x * x;
                frameSum += x;
            }
            sample += channels;
            runPeak = std::max(runPeak, framePeak);
            squares += frameSquares;

            const double mono = frameSum / divisor;
            energy += mono * mono;
            // Squared steps grow with fast movement: a constant signal adds nothing, one
            // alternating between +a and -a adds 4a² per step.
            const double step = mono - last;
            difference += step * step;
            // Reaching zero counts as the crossing and leaving it does not, so -0.1, 0, 0.1 counts
            // once. The operators are & and | because && and || would bring branches back.
            const bool signChange = ((last < 0.0) & (mono >= 0.0)) | ((last > 0.0) & (mono <= 0.0));
            // One of the two values must exceed the hysteresis, so noise wobbling between -0.001
            // and 0.001 adds no crossings.
            const bool loud = std::max(std::fabs(last), std::fabs(mono)) > kCrossingHysteresis;
            crossed += static_cast<std::uint64_t>(signChange & loud);
            last = mono;

            // Tested on the loudest channel rather than the mono mix, where channels of opposite
            // phase would cancel out.
            const bool active = framePeak >= kActiveThreshold;
            start = active ? std::min(start, n) : start;
            end = active ? n + 1 : end;

            // Dividing by the channel count keeps the hop RMS independent of how many channels
            // there are.
            hop += frameSquares / divisor;
        }
        peak = std::max(peak, runPeak);
        runPeak_ = static_cast<float>(runPeak);
        sumSquares = squares;
        monoEnergy = energy;
        differenceEnergy = difference;
        previous = last;
        hopSum = hop;
        crossings = crossed;
        activeStart = start;
        activeEnd = end;
        return sample;
    }
};

} // namespace

double analysisDbfs(double linear) { return linear > kSilenceLevel ? 20.0 * std::log10(linear) : -120.0; }

std::uint64_t analysisFrameLimit(std::uint64_t frameCount, double sampleRate, double limitSeconds) {
    // The negated test also catches NaN, which fails every comparison.
    if (!(limitSeconds > 0.0) || !std::isfinite(limitSeconds)) return frameCount;
    // Rounding up makes any positive limit read at least one frame: 0.00001 s at 48000 Hz is 0.48
    // frames and becomes 1.
    const double frames = std::ceil(limitSeconds * sampleRate);
    if (!(frames < static_cast<double>(frameCount))) return frameCount; // also NaN
    // A very large frame count can round up when converted to double, so the minimum is still
    // needed to stay within the file.
    return std::min(frameCount, saturatingU64(frames));
}

WavAnalysis analyzeDecodedFile(std::istream& stream, const WavMetadata& metadata, const std::string& path,
                               std::uint64_t bins, double limitSeconds) {
    WavAnalysis result;
    result.metadata = metadata;
    const std::uint64_t frameCount = metadata.frameCount;
    result.duration = metadata.sampleRate > 0.0 ? static_cast<double>(frameCount) / metadata.sampleRate : 0.0;

    const std::uint64_t binCount = std::max<std::uint64_t>(1, bins);
    result.waveform.assign(binCount, 0.0f);
    BinMapper binOf(binCount, frameCount);
    PassState pass;
    pass.activeStart = frameCount; // the search value
    pass.activeEnd = 0;

    const std::uint64_t limit = analysisFrameLimit(frameCount, metadata.sampleRate, limitSeconds);
    const std::uint64_t channels = metadata.channels;
    // The reservation is capped at 2^20 values, because the frame count comes from the header and
    // may be far larger than the file. A longer envelope simply grows.
    pass.rmsEnvelope.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(limit / kOnsetHopFrames + 1, std::uint64_t{1} << 20)));

    std::vector<float> block;
    for (std::uint64_t blockStart = 0; blockStart < limit && channels > 0;) {
        const std::uint64_t wanted = std::min(kAnalysisBlockFrames, limit - blockStart);
        decodeFrames(stream, metadata, path, blockStart, wanted, block);
        const std::uint64_t decoded = std::min<std::uint64_t>(wanted, block.size() / channels);
        if (decoded == 0) break; // the file ends early
        // Mono and stereo get their own instantiation with a constant channel count; 0 selects the
        // runtime count.
        switch (channels) {
        case 1:
            pass.accumulate<1>(block.data(), blockStart, decoded, channels, binOf, result.waveform);
            break;
        case 2:
            pass.accumulate<2>(block.data(), blockStart, decoded, channels, binOf, result.waveform);
            break;
        default:
            pass.accumulate<0>(block.data(), blockStart, decoded, channels, binOf, result.waveform);
            break;
        }
        // Comparing the remainder before advancing keeps blockStart from overflowing near the top
        // of the 64-bit range.
        if (limit - blockStart <= kAnalysisBlockFrames) break;
        blockStart += kAnalysisBlockFrames;
    }
    // The last, shorter hop is averaged over its own frames so it does not look quieter than it
    // is. This must precede the tempo and onset steps, which read the envelope.
    if (pass.hopCount > 0) pass.rmsEnvelope.push_back(std::sqrt(pass.hopSum / static_cast<double>(pass.hopCount)));

    if (pass.activeEnd <= pass.activeStart) { // nothing active: the whole file
        pass.activeStart = 0;
        pass.activeEnd = frameCount;
    }
    result.activeStart = pass.activeStart;
    result.activeEnd = pass.activeEnd;

    result.peakDbfs = analysisDbfs(pass.peak);
    const double rms = pass.sampleCount > 0 ? std::sqrt(pass.sumSquares / static_cast<double>(pass.sampleCount)) : 0.0;
    result.rmsDbfs = analysisDbfs(rms);
    result.analyzedFrames = channels > 0 ? pass.sampleCount / channels : 0;

    const auto [tempo, confidence] = estimateTempo(pass.rmsEnvelope, metadata.sampleRate, kOnsetHopFrames);
    result.tempo = tempo;
    result.tempoConfidence = confidence;

    // The divisor is the frame limit, not the frames actually read.
    result.zeroCrossing = limit > 1 ? static_cast<double>(pass.crossings) / static_cast<double>(limit - 1) : 0.0;
    // The factor 4 scales the ratio to about 1 for a signal that flips sign at every frame, and to
    // 0 for a constant one.
    result.highFrequency = pass.differenceEnergy / std::max(kRatioGuard, 4.0 * pass.monoEnergy);

    result.onsetHopFrames = kOnsetHopFrames;
    result.transientScore = fillOnsetEnvelope(pass.rmsEnvelope, result.onsetEnvelope);
    return result;
}

} // namespace detail

WavAnalysis analyzeWavFile(const std::string& path, std::uint64_t bins, double limitSeconds) {
    const auto stream = detail::openPathStream(path, "cannot open WAV: ");
    const WavMetadata metadata = detail::parseWavMetadata(*stream, path);
    // decodeFrames seeks to each block itself, so the position where header parsing left the
    // stream does not matter.
    return detail::analyzeDecodedFile(*stream, metadata, path, bins, limitSeconds);
}

WavAnalysis analyzeAudioFile(const std::string& path, std::uint64_t bins, double limitSeconds) {
    const auto stream = detail::openPathStream(path, "cannot open audio file: ");
    const WavMetadata metadata = detail::parseAudioMetadata(*stream, path);
    return detail::analyzeDecodedFile(*stream, metadata, path, bins, limitSeconds);
}

WavAnalysis analyzeAudioFileDescriptor(int descriptor, const std::string& displayPath, std::uint64_t bins,
                                       double limitSeconds) {
    const auto stream = detail::openDescriptorStream(descriptor, displayPath);
    const WavMetadata metadata = detail::parseAudioMetadata(*stream, displayPath);
    return detail::analyzeDecodedFile(*stream, metadata, displayPath, bins, limitSeconds);
}

} // namespace tarq
