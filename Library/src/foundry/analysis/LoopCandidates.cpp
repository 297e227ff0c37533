/*
 * Turns a known tempo into scored loop proposals. For each bar count, proposeLoops lays a grid of
 * start frames over the active region, has RegionScorer rate them, shifts the best slightly, ranks
 * again and appends the winners that lie far enough apart. The seam score decodes audio through
 * the descriptor, while the repeat and accent scores read only the onset envelope already held in
 * the analysis. Regions compete only within their own bar count.
 */
#include "analysis/CandidateProposals.h"

#include "store/FixedText.h"

#include "tarq/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarq::foundry {

namespace {

constexpr int kBarCounts[] = {1, 2, 4, 8, 16};
// Phases step through one bar in eighths, so this count has to agree with the division by 8 that
// gives phaseStep. With kStartsPerPhase it caps the scan at 64 starts for each bar count.
constexpr std::uint64_t kPhases = 8;
constexpr std::uint64_t kStartsPerPhase = 8;
constexpr std::size_t kRefinedRegions = 12;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Start already includes shift; shift is kept only so the rationale can report how far refinement
// moved the region.
struct RegionScore {
    std::uint64_t start = 0;
    std::int64_t shift = 0;
    double seam = 0.0;
    double repeat = 0.0;
    double accent = 0.0;
    double combined = 0.0;
};

// Holds references, so it must not outlive the analysis or path. Each call decodes two windows of
// audio, which is why the number of starts and refinements is capped.
struct RegionScorer {
    int fd;
    const std::string& sourcePath;
    const WavAnalysis& analysis;
    double barFrames;
    std::uint64_t loopFrames;
    int bars;

    RegionScore operator()(std::uint64_t start) const {
        RegionScore r;
        r.start = start;
        r.seam = segmentSeamScore(fd, sourcePath, start, loopFrames, analysis.metadata.channels);
        r.repeat = onsetRepeatScore(analysis, start, loopFrames, bars);
        r.accent = boundaryAccentScore(analysis, start, barFrames);
        // The weights add up to 1: seam 0.8, repeat 0.6 and accent 0.4 give 0.4 + 0.21 + 0.06 =
        // 0.67. One-bar loops have no repeat score and reach at most 0.65, which is harmless
        // because they are ranked only against each other.
        r.combined = 0.5 * r.seam + 0.35 * r.repeat + 0.15 * r.accent;
        return r;
    }
};

// Stable, so equal scores keep scan order and the earlier phase wins.
void rankByCombined(std::vector<RegionScore>& regions) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const RegionScore& a, const RegionScore& b) { return a.combined > b.combined; });
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

} // namespace

double segmentSeamScore(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t length,
                        std::uint32_t channels) {
    if (length < 64 || channels == 0) return 0.0;
    // A quarter of the length at most, so head and tail cannot overlap; a 64-frame loop compares
    // 16 frames.
    const std::uint64_t n = std::min<std::uint64_t>(1024, length / 4);
    const AudioClip head = readAudioSegmentDescriptor(fd, sourcePath, start, n);
    const AudioClip tail = readAudioSegmentDescriptor(fd, sourcePath, start + length - n, n);
    // A short decode (only possible past the analysed region) compares what
    // both windows hold.
    const std::size_t count =
        std::min({head.samples.size(), tail.samples.size(), static_cast<std::size_t>(n * channels)});
    double difference = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const float h = head.samples[i];
        const float t = tail.samples[i];
        difference += static_cast<double>(std::fabs(h - t));
        energy += std::fabs(static_cast<double>(h)) + std::fabs(static_cast<double>(t));
    }
    // Identical windows give 1 and opposite ones 0; samples of 0.5 against 0.3 give 1 - 0.2 / 0.8
    // = 0.75. Two silent windows also score 1, the floor on energy avoiding a division by zero.
    return std::clamp(1.0 - difference / std::max(1e-9, energy), 0.0, 1.0);
}

// Compares the first bar's onset pattern with each later bar by cosine similarity and averages the
// results, so loudness differences between bars do not matter.
double onsetRepeatScore(const WavAnalysis& analysis, std::uint64_t start, std::uint64_t length, int bars) {
    const std::vector<float>& env = analysis.onsetEnvelope;
    const std::uint64_t hop = analysis.onsetHopFrames;
    if (bars < 2 || hop == 0 || env.empty()) return 0.0;
    const std::uint64_t s = start / hop;
    const std::uint64_t barCount = static_cast<std::uint64_t>(bars);
    // Whole hops only: 352800 frames at a hop of 512 are 689 hops, or 172 for each of 4 bars.
    const std::uint64_t perBar = (length / hop) / barCount;
    if (perBar < 4 || s + perBar * barCount > env.size()) return 0.0;
    double sum = 0.0;
    std::uint64_t counted = 0;
    for (std::uint64_t b = 1; b < barCount; ++b) {
        double dot = 0.0, ex = 0.0, ey = 0.0;
        for (std::uint64_t k = 0; k < perBar; ++k) {
            const float x = env[static_cast<std::size_t>(s + k)];
            const float y = env[static_cast<std::size_t>(s + b * perBar + k)];
            dot += static_cast<double>(x * y);
            ex += static_cast<double>(x * x);
            ey += static_cast<double>(y * y);
        }
        // Bars without onsets are left out of the average instead of counting as zero. If the
        // first bar has none, nothing is counted and the score is 0.
        if (ex > 1e-8 && ey > 1e-8) {
            sum += std::max(0.0, dot / std::sqrt(ex * ey));
            ++counted;
        }
    }
    return counted > 0 ? clamp01(sum / static_cast<double>(counted)) : 0.0;
}

double boundaryAccentScore(const WavAnalysis& analysis, std::uint64_t start, double barFrames) {
    const std::vector<float>& env = analysis.onsetEnvelope;
    const std::uint64_t hop = analysis.onsetHopFrames;
    if (hop == 0 || env.empty() || !std::isfinite(barFrames) || !(barFrames > 0.0)) return 0.0;
    const std::uint64_t lastIndex = env.size() - 1;
    const auto accentAt = [&](std::uint64_t frame) {
        const std::uint64_t i = std::min(frame / hop, lastIndex);
        float largest = 0.0f;
        // Looks one hop to either side, so an onset that falls just across a hop border still
        // counts.
        for (std::uint64_t j = i > 0 ? i - 1 : 0; j <= std::min(lastIndex, i + 1); ++j)
            largest = std::max(largest, env[static_cast<std::size_t>(j)]);
        return static_cast<double>(largest);
    };
    const double a = accentAt(start);
    double m = 0.0;
    // Position 0 is the start itself, so m is never below a and the ratio stays within 1.
    for (int q = 0; q < 8; ++q) {
        const long long offset = std::llround(barFrames * q / 8.0);
        m = std::max(m, accentAt(start + static_cast<std::uint64_t>(std::max(0LL, offset))));
    }
    if (m < 0.05) return 0.0;
    // Mostly relative, partly absolute: a = 0.4 against m = 0.8 gives 0.375 + 0.1 = 0.475.
    return clamp01(0.75 * clamp01(a / m) + 0.25 * a);
}

// Expects a positive tempo and an activeEnd not before activeStart, as it divides by the one and
// subtracts the other unsigned. Existing proposals are kept.
bool proposeLoops(int fd, const std::string& sourcePath, const WavAnalysis& analysis, const LoopContext& context,
                  std::vector<CandidateProposal>& proposals) {
    const double rate = analysis.metadata.sampleRate;
    const std::uint64_t aS = context.activeStart;
    const std::uint64_t aE = context.activeEnd;
    const std::uint64_t len = aE - aS;
    // A bar is taken as four beats: 120 BPM at 44100 Hz gives 88200 frames.
    const double barFrames = 240.0 * rate / context.tempo;
    bool phraseFound = false;

    for (const int bars : kBarCounts) {
        // 1. Length.
        const long long rounded = std::llround(barFrames * bars);
        if (rounded < 64 || static_cast<std::uint64_t>(rounded) > len) continue;
        const auto loopFrames = static_cast<std::uint64_t>(rounded);

        // 2. Grid.
        const std::uint64_t barStep = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(barFrames));
        const std::uint64_t phaseStep = std::max<std::uint64_t>(1, barStep / 8);
        const RegionScorer score{fd, sourcePath, analysis, barFrames, loopFrames, bars};

        // 3. Scan.
        std::vector<RegionScore> regions;
        for (std::uint64_t p = 0; p < kPhases; ++p) {
            const std::uint64_t ps = aS + p * phaseStep;
            // Later phases start further on and cannot fit either. Leaving here also keeps the
            // unsigned subtraction below from wrapping.
            if (ps + loopFrames > aE) break;
            // In a ten-bar region a 4-bar loop gets 7 starts at phase 0 and 6 at phase 1.
            const std::uint64_t starts = std::min(kStartsPerPhase, (aE - ps - loopFrames) / barStep + 1);
            for (std::uint64_t k = 0; k < starts; ++k) regions.push_back(score(ps + k * barStep));
        }
        const std::size_t evaluated = regions.size();

        // 4-6. Rank, shift the best starts by a few milliseconds, rank again.
        rankByCombined(regions);
        // About 2.5 ms, or 110 frames at 44100 Hz. Signed arithmetic lets a shift below frame zero
        // be compared and rejected.
        const std::int64_t shiftStep = std::max<long long>(1, std::llround(0.0025 * rate));
        const auto lowest = static_cast<std::int64_t>(aS);
        const auto highest = static_cast<std::int64_t>(aE - loopFrames);
        for (std::size_t r = 0; r < std::min(kRefinedRegions, regions.size()); ++r) {
            RegionScore best = regions[r];
            const auto unshifted = static_cast<std::int64_t>(regions[r].start);
            for (int s = -2; s <= 2; ++s) {
                if (s == 0) continue; // rescoring the start itself gives the same score, which never wins
                // Measured from the grid start, not from the best so far, so a region moves two
                // steps at most.
                const std::int64_t c = unshifted + s * shiftStep;
                if (c < lowest || c > highest) continue;
                RegionScore shifted = score(static_cast<std::uint64_t>(c));
                if (shifted.combined > best.combined) {
                    shifted.shift = s * shiftStep;
                    best = shifted;
                }
            }
            regions[r] = best;
        }
        rankByCombined(regions);

        // 7. Select regions at least half a loop apart.
        const std::size_t keep = bars <= 4 ? 2 : 1;
        std::vector<RegionScore> taken;
        for (const RegionScore& region : regions) {
            if (taken.size() >= keep) break;
            // Greedy from the best down: a 4-bar loop accepts a second start two bars away, so the
            // two may overlap by half.
            const bool apart = std::all_of(taken.begin(), taken.end(), [&](const RegionScore& other) {
                return distance(region.start, other.start) >= loopFrames / 2;
            });
            if (apart) taken.push_back(region);
        }

        // 8. Propose.
        for (std::size_t j = 0; j < taken.size(); ++j) {
            const RegionScore& region = taken[j];
            // A one-bar loop has repeat 0, so with a melodic name it is always a phrase. Phrases
            // and stems are exempt from the seam minimum below.
            const bool phrase = context.melodicName && (region.repeat < 0.55 || region.seam < 0.6);
            if (!context.stemName && !phrase && region.seam < 0.6) continue;
            if (phrase) phraseFound = true;

            CandidateProposal p;
            p.candidateType = CandidateType::Loop;
            p.startFrame = region.start;
            p.endFrame = region.start + loopFrames;
            p.bars = bars;
            p.bpm = context.tempo;
            p.bpmConfidence = context.tempoConfidence;
            // The file-wide tempo confidence acts as a floor, so a region with no measurable
            // repeat still gets credit for a steady tempo.
            p.rhythmicStabilityScore = std::max(clamp01(analysis.tempoConfidence), region.repeat);
            p.downbeatScore = region.accent;
            p.completenessScore = bars >= 4 ? 0.9 : 0.78;
            p.seamScore = std::max(0.0, region.seam);
            p.transientTailScore = clamp01(8.0 * analysis.transientScore);
            p.isolationScore = context.isolation;
            p.qualityScore = context.quality;
            p.typeConfidence = context.drumName ? 0.94 : (context.melodicName ? 0.88 : 0.76);
            p.usefulnessScore =
                clamp01(0.22 * p.rhythmicStabilityScore + 0.20 * p.seamScore + 0.16 * p.completenessScore +
                        0.15 * p.isolationScore + 0.12 * p.qualityScore + 0.15 * p.typeConfidence);
            p.score = p.usefulnessScore;
            p.confidence = clamp01(0.25 * context.tempoConfidence + 0.3 * p.rhythmicStabilityScore + 0.3 * p.seamScore +
                                   0.15 * p.typeConfidence);
            const double peak = segmentPeakDbfs(fd, sourcePath, region.start, loopFrames);
            // A peak of -7 dBFS gets +6 dB. Near silence gets no gain, which would only raise
            // noise.
            p.gainDb = peak <= -119.0 ? 0.0 : std::clamp(-1.0 - peak, -24.0, 18.0);

            // Refers into p, so the text must be finished before p is moved into the list.
            std::string& text = p.rationale;
            text = std::to_string(bars) + "-bar " + (phrase ? "possible phrase" : "candidate");
            text += " at " + fixedText(context.tempo, 2);
            text += " BPM; rank " + std::to_string(j + 1) + " of " + std::to_string(taken.size());
            text += " from " + std::to_string(evaluated) + " phase-aligned regions; seam ";
            text += fixedText(p.seamScore * 100.0, 0) + "%; bar recurrence ";
            text += fixedText(region.repeat * 100.0, 0) + "%; boundary accent ";
            text += fixedText(region.accent * 100.0, 0) + "%; fine boundary shift ";
            text += fixedText(static_cast<double>(region.shift) * 1000.0 / rate, 2) + " ms";
            text += "; selected-region peak standardized to -1 dBFS";
            if (context.tempoSource == TempoSource::Session) text += "; tempo from DAW session metadata";
            else if (context.tempoSource == TempoSource::ProjectName)
                text += "; tempo from explicit leading project label";
            if (phrase) text += "; audition timing and loop point";
            proposals.push_back(std::move(p));
        }
    }
    return phraseFound;
}

} // namespace tarq::foundry
