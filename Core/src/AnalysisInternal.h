#pragma once
// Pieces of the analysis pass that tests reach directly. Not part of the
// public interface.

#include "tarq/AudioAnalysis.h"

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace tarq::detail {

inline constexpr std::uint64_t kAnalysisBlockFrames = 8192;
inline constexpr std::uint64_t kOnsetHopFrames = 1024;

// Level of a linear peak or RMS; -120 at or below 0.000001.
double analysisDbfs(double linear);

// Frames the pass reads: the whole file for a limit that is 0 or less, NaN,
// infinite or beyond the file; otherwise ceil(seconds x rate).
std::uint64_t analysisFrameLimit(std::uint64_t frameCount, double sampleRate, double limitSeconds);

// Runs the pass on a stream whose header has already been parsed; path names
// the file in the errors of decodeFrames, which pass through.
WavAnalysis analyzeDecodedFile(std::istream& stream, const WavMetadata& metadata, const std::string& path,
                               std::uint64_t bins, double limitSeconds);

// Autocorrelation tempo of an RMS envelope with `hop` frames per value:
// (tempo in BPM folded into 80..160, confidence 0..1), or (0, 0).
std::pair<double, double> estimateTempo(const std::vector<double>& envelope, double sampleRate, std::uint64_t hop);

} // namespace tarq::detail
