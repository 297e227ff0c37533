// Autocorrelation tempo: the estimator on hand-made envelopes, and click
// tracks whose tempo lands on the grid of whole-hop lags.

#include "AnalysisInternal.h"
#include "AnalysisTestSupport.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarq::test {
namespace {

using detail::estimateTempo;

// Equal spikes every `period` values from index 3 to the end, so that every
// multiple of the period correlates perfectly (score exactly 1).
std::vector<double> spikes(std::size_t count, std::size_t period) {
    std::vector<double> e(count, 0.0);
    for (std::size_t i = 3; i < count; i += period) e[i] = 0.25;
    return e;
}

TEST(AnalysisTempo, NeedsThirtyTwoValuesARiseAndARate) {
    EXPECT_EQ(estimateTempo(spikes(31, 12), 44100, 1024), std::make_pair(0.0, 0.0));
    EXPECT_GT(estimateTempo(spikes(32, 12), 44100, 1024).first, 0.0);

    // Rises below 0.00001 count as none.
    std::vector<double> creeping(200);
    for (std::size_t i = 0; i < creeping.size(); ++i) creeping[i] = 0.000009 * static_cast<double>(i % 7);
    EXPECT_EQ(estimateTempo(creeping, 44100, 1024), std::make_pair(0.0, 0.0));
    std::vector<double> falling(200);
    for (std::size_t i = 0; i < falling.size(); ++i) falling[i] = 1.0 - 0.004 * static_cast<double>(i);
    EXPECT_EQ(estimateTempo(falling, 44100, 1024), std::make_pair(0.0, 0.0));

    const double inf = std::numeric_limits<double>::infinity();
    for (const double rate : {0.0, -44100.0, std::nan(""), inf, 1e-320})
        EXPECT_EQ(estimateTempo(spikes(200, 12), rate, 1024), std::make_pair(0.0, 0.0)) << rate;
    EXPECT_EQ(estimateTempo(spikes(200, 12), 44100, 0), std::make_pair(0.0, 0.0));
}

TEST(AnalysisTempo, BestLagIsFoldedIntoEightyToOneSixty) {
    const struct {
        const char* name;
        double rate;
        std::size_t period;
        double tempo;
    } cases[] = {
        // 44,100 / 1024 values per second: lag 12 is 215.3 BPM, halved.
        {"215 BPM", 44100, 12, 44100.0 / 1024 * 60 / 12 / 2},
        // 43 values per second: lag 43 is exactly 60 BPM, doubled.
        {"60 BPM", 43 * 1024, 43, 120.0},
        {"in range", 44100, 20, 44100.0 / 1024 * 60 / 20},
        // Spikes 60 values apart lie beyond the longest lag (55 BPM, 47): no
        // lag in the range correlates at all.
        {"too slow", 44100, 60, 0.0},
    };
    for (const auto& c : cases) {
        const auto [tempo, confidence] = estimateTempo(spikes(400, c.period), c.rate, 1024);
        EXPECT_NEAR(tempo, c.tempo, 1e-9) << c.name;
        EXPECT_EQ(confidence, c.tempo > 0 ? 1.0 : 0.0) << c.name;
    }
}

// A click of 64 frames every beat. The lag grid is whole hops of 1024 frames:
// at 44,100 Hz two beats of 120 BPM are 43.07 hops, so lag 43 wins and folds
// to 120.19 BPM; at 48,000 Hz two beats are 46.88 hops, lag 47, 119.68 BPM.
TEST(AnalysisTempo, ClickTracksLandOnTheLagGrid) {
    ScratchDir dir;
    const struct {
        double rate, bpm;
        int lag, fold;
    } cases[] = {
        {44100, 120, 43, 2},
        {48000, 120, 47, 2},
        {44100, 90, 29, 1},
        {48000, 128, 22, 1},
    };
    for (const auto& c : cases) {
        const auto frames = static_cast<std::size_t>(c.rate * 20);
        std::vector<float> samples(frames, 0.0f);
        for (double t = c.rate * 0.25; t + 64 < static_cast<double>(frames); t += c.rate * 60 / c.bpm)
            std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(t), 64, 0.9f);
        const std::string path = dir.file("click.wav");
        writeTestWav(path, static_cast<std::uint32_t>(c.rate), 1, samples, Encoding::Pcm16);
        const WavAnalysis a = analyzeAudioFile(path, 8, 0);
        EXPECT_NEAR(a.tempo, c.rate / 1024 * 60 / c.lag * c.fold, 1e-9) << c.rate << " " << c.bpm;
        EXPECT_NEAR(a.tempo, c.bpm, c.bpm * 0.02) << c.rate << " " << c.bpm;
        EXPECT_GT(a.tempoConfidence, 0.5) << c.rate << " " << c.bpm;
        EXPECT_LE(a.tempoConfidence, 1.0) << c.rate << " " << c.bpm;
    }
}

} // namespace
} // namespace tarq::test
