#pragma once
// The sustained-gesture search behind standardizeOneShot, reachable by tests.
// Not part of the public interface.

#include "tarq/AudioAnalysis.h"

#include <cstdint>
#include <vector>

namespace tarq::detail {

struct SustainedGesture {
    std::uint64_t startFrame = 0;
    double confidence = 0.0;
    double pitchChangeSemitones = 0.0;
};

struct PitchFrame {
    std::uint64_t centerFrame = 0;
    double rms = 0.0;       // of the mean-removed window
    double midiPitch = 0.0; // 69 + 12 log2(f / 440)
    double confidence = 0.0;
};

// Level of a linear peak; -120 only for 0 (or less).
double oneShotDbfs(double linear);

// A pitch difference folded into one octave: 0 to 6 semitones.
double foldedSemitones(double fromPitch, double toPitch);

// Looks between attack and end for a pitch change backed by a level rise; the
// result's start stays at attack when none is found.
SustainedGesture findSustainedGesture(const AudioClip& clip, const std::vector<float>& envelope,
                                      std::uint64_t attackFrame, std::uint64_t endFrame);

// Autocorrelation pitch (40 to 600 Hz) of the window of `windowFrames` mono
// frames centred on centerFrame.
PitchFrame analyzePitchFrame(const AudioClip& clip, const std::vector<float>& mono, std::uint64_t centerFrame,
                             std::uint64_t windowFrames);

} // namespace tarq::detail
