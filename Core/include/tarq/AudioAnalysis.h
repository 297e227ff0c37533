#pragma once
// One streaming analysis pass over an audio file, and the one-shot trimming
// and levelling proposal.

#include "tarq/AudioFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

struct WavAnalysis {
    WavMetadata metadata;
    double duration = 0.0;
    double peakDbfs = -120.0;
    double rmsDbfs = -120.0;
    double tempo = 0.0;
    double tempoConfidence = 0.0;
    double zeroCrossing = 0.0;
    double highFrequency = 0.0;
    double transientScore = 0.0;
    std::uint64_t analyzedFrames = 0;
    std::uint64_t activeStart = 0;
    std::uint64_t activeEnd = 0;
    std::uint64_t onsetHopFrames = 0;
    std::vector<float> onsetEnvelope;
    std::vector<float> waveform;
};

WavAnalysis analyzeWavFile(const std::string& path, std::uint64_t bins, double limitSeconds);
WavAnalysis analyzeAudioFile(const std::string& path, std::uint64_t bins, double limitSeconds);
WavAnalysis analyzeAudioFileDescriptor(int descriptor, const std::string& displayPath, std::uint64_t bins,
                                       double limitSeconds);

enum class OneShotEnvelope : std::int32_t { Percussive = 0, Sustained = 1 };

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

OneShotStandard standardizeOneShot(const AudioClip& clip, OneShotEnvelope envelope, double targetPeakDbfs);

} // namespace tarq
