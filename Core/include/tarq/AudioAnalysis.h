#pragma once
// One streaming analysis pass over an audio file, and the one-shot trimming
// and levelling proposal.
//
// The analysis opens and decodes like the readers in AudioFile.h and throws
// the same errors; it reads the file once, in blocks, and never holds the
// whole clip in memory.

#include "tarq/AudioFile.h"
#include "tarq/Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

struct WavAnalysis {
    WavMetadata metadata;
    double duration = 0.0;    // seconds of the whole file, whatever the limit
    double peakDbfs = -120.0; // -120 stands for silence
    double rmsDbfs = -120.0;
    double tempo = 0.0;
    double tempoConfidence = 0.0;
    double zeroCrossing = 0.0;
    double highFrequency = 0.0;
    double transientScore = 0.0;
    std::uint64_t analyzedFrames = 0; // frames read: at most the limit
    std::uint64_t activeStart = 0;    // [activeStart, activeEnd): the frames from
    std::uint64_t activeEnd = 0;      // the first to the last one peaking at or
                                      // above 0.003; the whole file when none does
    std::uint64_t onsetHopFrames = 0; // frames per onsetEnvelope value
    std::vector<float> onsetEnvelope;
    std::vector<float> waveform; // see bins below
};

// bins: how many waveform cells the whole file is spread over (0 counts as
// 1); each cell holds the largest sample magnitude of its frames, and cells
// past the limit stay 0. limitSeconds: only the first limitSeconds of audio
// are read and measured (rounded up to whole frames); 0, a negative or a
// non-finite value reads everything. The ...WavFile form accepts RIFF and
// RF64 WAV alone; the descriptor form reads like inspectAudioFileDescriptor.
TARQ_EXPORT WavAnalysis analyzeWavFile(const std::string& path, std::uint64_t bins, double limitSeconds);
TARQ_EXPORT WavAnalysis analyzeAudioFile(const std::string& path, std::uint64_t bins, double limitSeconds);
TARQ_EXPORT WavAnalysis analyzeAudioFileDescriptor(int descriptor, const std::string& displayPath, std::uint64_t bins,
                                                   double limitSeconds);

enum class OneShotEnvelope : std::int32_t { Percussive = 0, Sustained = 1 };

// Where a one-shot starts and ends, its fades and the gain that brings its
// peak to the target, as frames of the clip given.
struct OneShotStandard {
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint64_t attackFrame = 0;
    std::uint64_t fadeInFrames = 0;
    std::uint64_t fadeOutFrames = 0;
    double gainDb = 0.0;
    double sourcePeakDbfs = -120.0;
    double targetPeakDbfs = -1.0;
    double outputPeakDbfs = -120.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    bool gestureStart = false;
};

// A proposal only: the clip is not changed. Throws std::runtime_error for a
// clip that is not valid(), a target peak that is not finite or lies outside
// -24 to 0 dBFS, and a silent or near-silent clip.
TARQ_EXPORT OneShotStandard standardizeOneShot(const AudioClip& clip, OneShotEnvelope envelope, double targetPeakDbfs);

} // namespace tarq
