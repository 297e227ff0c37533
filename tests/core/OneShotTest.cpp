// Trimming, fades and gain of the one-shot proposal on synthetic clips whose
// expected frames follow from how they were built.

#include "AnalysisTestSupport.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarq::test {
namespace {

AudioClip monoClip(double rate, std::vector<float> samples) {
    AudioClip clip;
    clip.sampleRate = rate;
    clip.channels = 1;
    clip.samples = std::move(samples);
    return clip;
}

std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames, value); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string refusal(const AudioClip& clip, double target) {
    try {
        standardizeOneShot(clip, OneShotEnvelope::Percussive, target);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "accepted";
}

TEST(OneShot, RefusesInvalidClipsTargetsAndNearSilence) {
    const std::string invalid = "cannot standardize an invalid TARQ one-shot clip";
    const std::string range = "TARQ one-shot target peak is outside the supported range";
    const std::string silent = "cannot standardize a silent or near-silent TARQ one-shot clip";
    const AudioClip loud = monoClip(44100, constant(100, 0.5f));
    AudioClip noRate = loud;
    noRate.sampleRate = 0;
    AudioClip nanRate = loud;
    nanRate.sampleRate = std::nan("");
    AudioClip noChannels = loud;
    noChannels.channels = 0;
    AudioClip stereoOneFrame = loud;
    stereoOneFrame.channels = 2;
    stereoOneFrame.samples = {0.5f, 0.5f, 0.5f}; // one whole frame

    const struct {
        const char* name;
        AudioClip clip;
        double target;
        std::string expected;
    } cases[] = {
        {"one frame", monoClip(44100, {0.5f}), -1.0, invalid},
        {"stereo, one whole frame", stereoOneFrame, -1.0, invalid},
        {"zero rate", noRate, -1.0, invalid},
        {"NaN rate", nanRate, -1.0, invalid},
        {"no channels", noChannels, -1.0, invalid},
        {"target above 0", loud, 0.5, range},
        {"target below -24", loud, -25.0, range},
        {"target NaN", loud, std::nan(""), range},
        {"target infinite", loud, -std::numeric_limits<double>::infinity(), range},
        {"target -0.5", loud, -0.5, "accepted"},
        {"target 0", loud, 0.0, "accepted"},
        {"target -24", loud, -24.0, "accepted"},
        {"peak 0.0019", monoClip(44100, constant(100, 0.0019f)), -1.0, silent},
        {"peak -0.0019", monoClip(44100, constant(100, -0.0019f)), -1.0, silent},
        {"all zero", monoClip(44100, constant(100, 0.0f)), -1.0, silent},
        {"peak 0.002", monoClip(44100, constant(100, 0.002f)), -1.0, "accepted"},
        {"peak -0.002", monoClip(44100, constant(100, -0.002f)), -1.0, "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.clip, c.target), c.expected) << c.name;
}

// 10 ms of silence, a 40 ms decaying 1 kHz hit, 100 ms of silence.
TEST(OneShot, PercussiveHitIsTrimmedToItsAttackAndTail) {
    const double rate = 44100;
    std::vector<float> hit(1764);
    for (std::size_t n = 0; n < hit.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        hit[n] = static_cast<float>(0.8 * std::exp(-t / 0.006) * std::sin(2 * std::numbers::pi * 1000 * t + 0.3));
    }
    const AudioClip clip = monoClip(rate, concat({constant(441, 0.0f), hit, constant(4410, 0.0f)}));

    float peak = 0;
    for (float s : clip.samples) peak = std::max(peak, std::fabs(s));
    std::size_t firstEdge = 0, lastTail = 0;
    for (std::size_t n = 0; n < clip.samples.size(); ++n) {
        const double v = std::fabs(clip.samples[n]);
        if (firstEdge == 0 && v >= peak * 0.0158489319) firstEdge = n;
        if (v >= peak * 0.01) lastTail = n;
    }

    const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Percussive, -1.0);
    EXPECT_EQ(s.endFrame, lastTail + 1 + 529); // 12 ms pad
    EXPECT_LE(s.startFrame, firstEdge);
    EXPECT_GE(s.startFrame + 88, firstEdge); // at most 2 ms before
    EXPECT_EQ(s.startFrame, 440u);           // the last silent frame
    EXPECT_EQ(s.attackFrame, s.startFrame);
    EXPECT_EQ(s.fadeInFrames, 16u);
    EXPECT_EQ(s.fadeOutFrames, 128u);
    EXPECT_NEAR(s.sourcePeakDbfs, 20 * std::log10(static_cast<double>(peak)), 1e-9);
    EXPECT_NEAR(s.outputPeakDbfs, -1.0, 1e-9);
    EXPECT_FALSE(s.gestureStart);
    EXPECT_EQ(s.gestureConfidence, 0.0);
}

// A sound that never decays is cut 1.25 s after its start; at 22,050 Hz that
// is 27,562.5 frames, which rounds away from zero to 27,563.
TEST(OneShot, NeverDecayingSoundIsCappedAt1250Milliseconds) {
    for (const auto& [rate, cap] : {std::pair{22050.0, 27563u}, {44100.0, 55125u}, {48000.0, 60000u}}) {
        const auto lead = static_cast<std::size_t>(rate / 10);
        const AudioClip clip = monoClip(rate, concat({constant(lead, 0.0f), constant(3 * std::size_t(rate), 0.5f)}));
        const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Percussive, -1.0);
        EXPECT_EQ(s.startFrame, lead - 1) << rate;
        EXPECT_EQ(s.endFrame - s.startFrame, cap) << rate;
    }
}

// At 22,050 Hz the quiet run before the peak is nearest(220.5) = 221 frames:
// 220 silent frames are not enough and the start falls back to frame 0.
TEST(OneShot, QuietRunLengthRoundsHalvesAwayFromZero) {
    for (const auto& [silence, start] : {std::pair{220u, 0u}, {221u, 1000u + 220u}, {400u, 1000u + 399u}}) {
        const AudioClip clip = monoClip(
            22050, concat({constant(1000, 0.5f), constant(silence, 0.0f), constant(2000, 0.9f), constant(3000, 0.0f)}));
        const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Percussive, -1.0);
        EXPECT_EQ(s.startFrame, start) << silence;
    }
}

// The quiet run is only looked for within 1.25 s before the peak; without one
// the start is searched from frame 0 (here a short blip at frame 100).
TEST(OneShot, QuietRunOutsideLookBackIsIgnored) {
    const double rate = 44100;
    // With 1 s of loud sound the silent run lies within the look-back: the
    // start is the frame after the run, moved back to the last silent frame by
    // the pre-roll. With 1.5 s it does not, and the blip decides.
    for (const auto& [loudFrames, start] : {std::pair{44100u, 100u + 10u + 8820u - 1u}, {66150u, 99u}}) {
        const AudioClip clip =
            monoClip(rate, concat({constant(100, 0.0f), constant(10, 0.5f), constant(8820, 0.0f),
                                   constant(loudFrames, 0.5f), constant(2000, 0.9f), constant(100, 0.0f)}));
        const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Percussive, -1.0);
        EXPECT_EQ(s.startFrame, start) << loudFrames;
    }
}

TEST(OneShot, SustainedStartsAtItsOnsetAndKeepsTheTail) {
    const double rate = 44100;
    // 1000 silent frames, a 100 ms linear rise to 1.0, held to 1 s, silence.
    std::vector<float> ramp(4410);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k) / 4410.0f;
    const AudioClip clip = monoClip(
        rate, concat({constant(1000, 0.0f), ramp, constant(44100 - 1000 - 4410, 1.0f), constant(22050, 0.0f)}));
    const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Sustained, -1.0);
    // Onset (0.1) at ramp step 441; backed off to the last step below the
    // edge (k = 69, within 20 ms); the pre-roll then finds k = 4 <= 0.001.
    EXPECT_EQ(s.attackFrame, 1000u + 4u);
    EXPECT_EQ(s.startFrame, s.attackFrame);
    EXPECT_EQ(s.endFrame, 44100u + 882u); // last loud frame + 1 + 20 ms
    EXPECT_FALSE(s.gestureStart);

    // A quiet pad that never reaches the 0.003 onset starts at frame 0.
    const AudioClip pad = monoClip(rate, concat({constant(5000, 0.0f), constant(20000, 0.0025f)}));
    const OneShotStandard q = standardizeOneShot(pad, OneShotEnvelope::Sustained, -1.0);
    EXPECT_EQ(q.startFrame, 0u);
    EXPECT_EQ(q.attackFrame, 0u);
    EXPECT_EQ(q.endFrame, pad.frameCount());
}

TEST(OneShot, RegionIsAtLeastTwoFramesUnlessStartIsTheLastFrame) {
    // At 10 Hz the pad and gap round to 0 frames, so the tail rule alone
    // would leave a region of one frame.
    const AudioClip early = monoClip(10, {1.0f, 0, 0, 0, 0, 0, 0, 0});
    const OneShotStandard e = standardizeOneShot(early, OneShotEnvelope::Percussive, -1.0);
    EXPECT_EQ(e.startFrame, 0u);
    EXPECT_EQ(e.endFrame, 2u);

    const AudioClip late = monoClip(10, {0, 0, 0, 0, 0, 0, 0, 1.0f});
    const OneShotStandard l = standardizeOneShot(late, OneShotEnvelope::Sustained, -1.0);
    EXPECT_EQ(l.startFrame, 7u);
    EXPECT_EQ(l.endFrame, 8u);
    EXPECT_EQ(l.fadeInFrames, 0u);
    EXPECT_EQ(l.fadeOutFrames, 0u);
    EXPECT_NEAR(l.outputPeakDbfs, -1.0, 1e-9);
}

TEST(OneShot, FadesAndGain) {
    const double dbOf001 = 20 * std::log10(static_cast<double>(0.01f));
    const struct {
        const char* name;
        std::vector<float> samples;
        double target;
        std::uint64_t fadeIn, fadeOut;
        double source, gain, output;
    } cases[] = {
        {"60 frames", constant(60, 0.01f), -1.0, 15, 15, dbOf001, 18.0, dbOf001 + 18.0},
        {"1000 frames at full scale", constant(1000, 1.0f), -24.0, 16, 128, 0.0, -24.0, -24.0},
        {"half scale", constant(1000, -0.5f), -1.0, 16, 128, -6.0206, 5.0206, -1.0},
        // The loudest frame sits where the fade-in is 0: the faded peak is the body's.
        {"peak under the fade-in", concat({{1.0f}, constant(999, 0.1f)}), -6.0, 16, 128, 0.0, 14.0, -6.0},
        {"3 frames", constant(3, 0.5f), -1.0, 0, 0, -6.0206, 5.0206, -1.0},
    };
    for (const auto& c : cases) {
        const OneShotStandard s = standardizeOneShot(monoClip(44100, c.samples), OneShotEnvelope::Percussive, c.target);
        EXPECT_EQ(s.startFrame, 0u) << c.name;
        EXPECT_EQ(s.endFrame, c.samples.size()) << c.name;
        EXPECT_EQ(s.fadeInFrames, c.fadeIn) << c.name;
        EXPECT_EQ(s.fadeOutFrames, c.fadeOut) << c.name;
        EXPECT_NEAR(s.sourcePeakDbfs, c.source, 1e-4) << c.name;
        EXPECT_NEAR(s.gainDb, c.gain, 1e-4) << c.name;
        EXPECT_NEAR(s.outputPeakDbfs, c.output, 1e-4) << c.name;
        EXPECT_EQ(s.targetPeakDbfs, c.target) << c.name;
    }
}

// Rates no recording has turn every duration into a saturated frame count:
// the proposal stays inside the clip instead of overflowing.
TEST(OneShot, AbsurdRatesStayWithinTheClip) {
    const std::vector<float> samples = concat({constant(300, 0.0f), sine(50, 0.8, 1000, 3000)});
    for (const double rate : {std::numeric_limits<double>::infinity(), 1e300, 1e-300, 1.0}) {
        for (const auto envelope : {OneShotEnvelope::Percussive, OneShotEnvelope::Sustained}) {
            const OneShotStandard s = standardizeOneShot(monoClip(rate, samples), envelope, -1.0);
            EXPECT_LT(s.startFrame, samples.size()) << rate;
            EXPECT_LE(s.endFrame, samples.size()) << rate;
            EXPECT_LT(s.startFrame, s.endFrame) << rate;
            EXPECT_LE(s.attackFrame, s.startFrame) << rate;
            EXPECT_TRUE(std::isfinite(s.gainDb)) << rate;
        }
    }
}

TEST(OneShot, StereoUsesTheLouderChannelOfEachFrame) {
    AudioClip clip;
    clip.sampleRate = 44100;
    clip.channels = 2;
    for (int n = 0; n < 2000; ++n) {
        clip.samples.push_back(n < 1000 ? 0.0f : 0.1f);
        clip.samples.push_back(n < 1000 ? 0.0f : -0.6f);
    }
    const OneShotStandard s = standardizeOneShot(clip, OneShotEnvelope::Percussive, -1.0);
    EXPECT_EQ(s.startFrame, 999u);
    EXPECT_EQ(s.endFrame, 2000u);
    EXPECT_NEAR(s.sourcePeakDbfs, 20 * std::log10(0.6), 1e-5);
}

} // namespace
} // namespace tarq::test
