#pragma once
// Candidate proposal: one analysed source file, still open and pinned,
// becomes an ordered list of sample candidates (one-shots, drum slices,
// loops, stems, complete recordings). Nothing here writes.

#include "analysis/AnalysisTypes.h"

#include "tarq/AudioAnalysis.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarq::foundry {

struct TransientSlice {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // exclusive
    double strength = 0.0;
};

// The proposals, ordered by score, then type, then start frame. Decoding and
// standardisation failures propagate.
std::vector<CandidateProposal> proposeCandidates(int fd, const AssetWork& work, const WavAnalysis& analysis);

// A one-shot standardisation of [start, end) with a quarter second of context
// on each side; the frames of the result are source frames.
OneShotStandard standardizedRegion(int fd, const std::string& sourcePath, const WavAnalysis& analysis,
                                   std::uint64_t start, std::uint64_t end, OneShotEnvelope envelope);
double percussiveDecayScore(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t end,
                            double sampleRate, double peakDbfs);
// Peak of count frames from start, in dBFS (-120 for silence or no frames).
double segmentPeakDbfs(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t count);
std::vector<TransientSlice> isolatedTransientSlices(const WavAnalysis& analysis, std::uint64_t start,
                                                    std::uint64_t end);
std::uint64_t distinctOnsetCount(const WavAnalysis& analysis, std::uint64_t start, std::uint64_t end);
// A tempo written at the start of a project name ("128 Night Drive").
std::optional<double> leadingProjectTempo(const std::string& projectName);

// The loop stage's inputs, worked out once by proposeCandidates.
enum class TempoSource { Session, ProjectName, Analysis };
struct LoopContext {
    std::uint64_t activeStart = 0;
    std::uint64_t activeEnd = 0;
    double quality = 0.0;
    double isolation = 0.0;
    bool drumName = false;
    bool stemName = false;
    bool melodicName = false;
    double tempo = 0.0;
    double tempoConfidence = 0.0;
    TempoSource tempoSource = TempoSource::Analysis;
};

// Appends loop proposals of 1, 2, 4, 8 and 16 bars; true when one of them is
// a possible phrase.
bool proposeLoops(int fd, const std::string& sourcePath, const WavAnalysis& analysis, const LoopContext& context,
                  std::vector<CandidateProposal>& proposals);

double segmentSeamScore(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t length,
                        std::uint32_t channels);
double onsetRepeatScore(const WavAnalysis& analysis, std::uint64_t start, std::uint64_t length, int bars);
double boundaryAccentScore(const WavAnalysis& analysis, std::uint64_t start, double barFrames);

} // namespace tarq::foundry
