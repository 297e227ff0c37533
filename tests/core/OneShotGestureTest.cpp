// The sustained-gesture search: frame-wise pitch and the moved start.

#include "AnalysisTestSupport.h"
#include "OneShotInternal.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tarq::test {
namespace {

constexpr double kRate = 44100;
constexpr std::uint64_t kAttack = 2205;          // 50 ms of silence before the first note
constexpr std::uint64_t kJump = kAttack + 13230; // the second note starts 300 ms later

// Silence, a first note held for 300 ms, a second note held for 600 ms
// (phase continuous at the jump), 200 ms of silence.
AudioClip twoNotes(double firstHz, double firstAmp, double secondHz, double secondAmp) {
    AudioClip clip;
    clip.sampleRate = kRate;
    clip.channels = 1;
    clip.samples.assign(kAttack, 0.0f);
    double phase = 0.0;
    for (std::uint64_t n = kAttack; n < kJump + 26460; ++n) {
        const bool first = n < kJump;
        clip.samples.push_back(static_cast<float>((first ? firstAmp : secondAmp) * std::sin(phase)));
        phase += 2.0 * std::numbers::pi * (first ? firstHz : secondHz) / kRate;
    }
    clip.samples.resize(clip.samples.size() + 8820, 0.0f);
    return clip;
}

double semitonesUp(double hz, double semitones) { return hz * std::pow(2.0, semitones / 12.0); }

TEST(OneShotGesture, PitchChangesFoldIntoOneOctave) {
    const struct {
        double from, to, folded;
    } cases[] = {
        {57, 68, 1}, {57, 69, 0}, {62, 57, 5}, {57, 64, 5}, {57, 82, 1}, {60, 60.5, 0.5}, {60, 66, 6},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(detail::foldedSemitones(c.from, c.to), c.folded, 1e-12) << c.from << " -> " << c.to;
}

TEST(OneShotGesture, PitchFrameFindsThePitchClassOfASine) {
    AudioClip clip;
    clip.sampleRate = kRate;
    clip.channels = 1;
    clip.samples = sine(220.0, 0.5, kRate, 20000);
    clip.samples.resize(30000, 0.0f);
    const std::vector<float>& mono = clip.samples;

    const detail::PitchFrame tone = detail::analyzePitchFrame(clip, mono, 10000, 2646);
    EXPECT_EQ(tone.centerFrame, 10000u);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.01);
    // Lag and position thinning allow octave errors; the pitch class holds.
    EXPECT_LT(detail::foldedSemitones(tone.midiPitch, 57.0), 0.3) << tone.midiPitch;
    EXPECT_GT(tone.confidence, 0.9);

    const detail::PitchFrame silent = detail::analyzePitchFrame(clip, mono, 25000, 2646);
    EXPECT_EQ(silent.rms, 0.0);
    EXPECT_EQ(silent.confidence, 0.0);
    EXPECT_EQ(silent.midiPitch, 0.0);

    // Too few frames left before the clip's end: nothing measured.
    const detail::PitchFrame edge = detail::analyzePitchFrame(clip, mono, 30000 + 1323 - 64, 2646);
    EXPECT_EQ(edge.rms, 0.0);
    EXPECT_EQ(edge.confidence, 0.0);
}

TEST(OneShotGesture, PitchJumpWithLevelRiseMovesTheStart) {
    const AudioClip clip = twoNotes(220.0, 0.25, semitonesUp(220.0, 5), 0.5);
    const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Sustained, -1.0);
    EXPECT_TRUE(s.gestureStart);
    EXPECT_GE(s.attackFrame + 88, kAttack);
    EXPECT_LE(s.attackFrame, kAttack);
    EXPECT_GT(s.startFrame, s.attackFrame);
    EXPECT_LE(s.startFrame, kJump);
    EXPECT_GE(s.startFrame + 6615, kJump); // within 150 ms before the jump
    EXPECT_GT(s.gestureConfidence, 0.0);
    EXPECT_LE(s.gestureConfidence, 1.0);
    EXPECT_GE(s.pitchChangeSemitones, 0.75);
    EXPECT_LE(s.pitchChangeSemitones, 6.0);
    // The level is measured over the moved region, which holds the louder note.
    EXPECT_NEAR(s.sourcePeakDbfs, 20 * std::log10(0.5), 0.01);
    EXPECT_EQ(s.endFrame, kJump + 26460 + 882); // tail kept: last loud frame + 20 ms
}

TEST(OneShotGesture, NoGestureWithoutALevelRiseOrForAPercussiveSound) {
    const struct {
        const char* name;
        AudioClip clip;
        OneShotEnvelope envelope;
    } cases[] = {
        {"same level", twoNotes(220.0, 0.5, semitonesUp(220.0, 5), 0.5), OneShotEnvelope::Sustained},
        {"octave jump", twoNotes(150.0, 0.125, 300.0, 0.5), OneShotEnvelope::Sustained},
        {"level rise only", twoNotes(200.0, 0.125, 200.0, 0.5), OneShotEnvelope::Sustained},
        // The first gated frame scores between 0.8 and 1.25, which ends the
        // search without a gesture although later frames would score higher.
        {"early end", twoNotes(150.0, 0.125, semitonesUp(150.0, 11), 0.5), OneShotEnvelope::Sustained},
        {"percussive", twoNotes(220.0, 0.25, semitonesUp(220.0, 5), 0.5), OneShotEnvelope::Percussive},
    };
    for (const auto& c : cases) {
        const OneShotStandard s = standardizeOneShot(c.clip, c.envelope, -1.0);
        EXPECT_FALSE(s.gestureStart) << c.name;
        EXPECT_EQ(s.startFrame, s.attackFrame) << c.name;
        EXPECT_EQ(s.gestureConfidence, 0.0) << c.name;
        EXPECT_EQ(s.pitchChangeSemitones, 0.0) << c.name;
    }
}

TEST(OneShotGesture, TooShortForASearch) {
    // 150 ms hold only 6 pitch frames (60 ms windows, 15 ms apart); 7 are needed.
    AudioClip clip;
    clip.sampleRate = kRate;
    clip.channels = 1;
    clip.samples = sine(220.0, 0.25, kRate, 4410);
    const auto louder = sine(293.66, 0.5, kRate, 2205);
    clip.samples.insert(clip.samples.end(), louder.begin(), louder.end());
    const detail::SustainedGesture g = detail::findSustainedGesture(clip, clip.samples, 0, clip.frameCount());
    EXPECT_EQ(g.startFrame, 0u);
    EXPECT_EQ(g.confidence, 0.0);
    // An end at or before the attack, or within 120 ms of it, returns at once.
    EXPECT_EQ(detail::findSustainedGesture(clip, clip.samples, 500, 400).startFrame, 500u);
    EXPECT_EQ(detail::findSustainedGesture(clip, clip.samples, 500, 500 + 5292).startFrame, 500u);
}

} // namespace
} // namespace tarq::test
