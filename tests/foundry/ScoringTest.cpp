// The measures behind the proposals, on hand-made onset envelopes and on
// decoded windows of files with a known shape.
#include "ProposalTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarq::test {

namespace fs = std::filesystem;
namespace tf = tarq::foundry;

namespace {

tarq::WavAnalysis envelopeAnalysis(std::vector<float> envelope) {
    tarq::WavAnalysis a;
    a.metadata.sampleRate = kRate;
    a.metadata.channels = 1;
    a.metadata.frameCount = envelope.size() * 1024;
    a.onsetHopFrames = 1024;
    a.onsetEnvelope = std::move(envelope);
    return a;
}

struct OpenFile {
    tarq::platform::FileDescriptor fd;
    explicit OpenFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!fd) throw std::runtime_error("open");
    }
};

} // namespace

TEST(DistinctOnsets, CountsPeaksAtLeastTheGapApart) {
    // At 44.1 kHz and hop 1024 the gap is llround(3.45) = 3 steps.
    std::vector<float> env(40, 0.0f);
    env[5] = 1.0f;
    env[7] = 0.9f;   // 2 steps after a counted peak: skipped
    env[10] = 0.55f; // exactly the threshold counts
    env[14] = 0.54f; // below
    env[20] = 0.8f;
    env[21] = 0.8f; // a plateau: both are peaks, the second too close
    const auto a = envelopeAnalysis(env);
    EXPECT_EQ(tf::distinctOnsetCount(a, 0, 40 * 1024), 3u);
    // The end rounds up to the next hop: frame 5 x 1024 + 1 reaches index 5.
    EXPECT_EQ(tf::distinctOnsetCount(a, 0, 5 * 1024), 0u);
    EXPECT_EQ(tf::distinctOnsetCount(a, 0, 5 * 1024 + 1), 1u);
    EXPECT_EQ(tf::distinctOnsetCount(a, 6 * 1024, 40 * 1024), 3u); // 7, 10, 20
    EXPECT_EQ(tf::distinctOnsetCount(a, 40 * 1024, 40 * 1024), 0u);
    EXPECT_EQ(tf::distinctOnsetCount(envelopeAnalysis({1.0f, 1.0f}), 0, 2048), 0u);
}

TEST(TransientSlices, StrongerPeakReplacesACloseOneAndSlicesEndAtTheNext) {
    // Gap llround(7.75) = 8 steps.
    std::vector<float> env(200, 0.0f);
    env[10] = 0.6f;
    env[14] = 0.9f; // replaces 10
    env[16] = 0.7f; // weaker and close: dropped
    env[40] = 1.0f;
    env[41] = 0.0f;
    env[43] = 0.6f; // too close to 40, weaker
    env[100] = 0.8f;
    const auto a = envelopeAnalysis(env);
    const auto slices = tf::isolatedTransientSlices(a, 0, 200 * 1024);
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0].start, 14u * 1024);
    EXPECT_EQ(slices[0].end, 40u * 1024);
    EXPECT_FLOAT_EQ(slices[0].strength, 0.9f);
    EXPECT_EQ(slices[1].start, 40u * 1024);
    EXPECT_EQ(slices[1].end, 100u * 1024); // the next peak
    EXPECT_EQ(slices[2].start, 100u * 1024);
    EXPECT_EQ(slices[2].end, 100u * 1024 + 66150); // capped at 1.5 s

    // Never more than sixteen.
    std::vector<float> many(400, 0.0f);
    for (int i = 1; i < 399; i += 10) many[i] = 1.0f;
    EXPECT_EQ(tf::isolatedTransientSlices(envelopeAnalysis(many), 0, 400 * 1024).size(), 16u);
}

TEST(OnsetRepeat, ComparesEveryLaterBarWithTheFirst) {
    const std::vector<float> bar = {1.0f, 0.0f, 0.5f, 0.0f, 0.2f, 0.0f, 0.7f, 0.0f};
    std::vector<float> env;
    for (int b = 0; b < 4; ++b) env.insert(env.end(), bar.begin(), bar.end());
    auto a = envelopeAnalysis(env);
    EXPECT_NEAR(tf::onsetRepeatScore(a, 0, 32 * 1024, 4), 1.0, 1e-9);
    EXPECT_EQ(tf::onsetRepeatScore(a, 0, 32 * 1024, 1), 0.0);    // one bar repeats nothing
    EXPECT_EQ(tf::onsetRepeatScore(a, 0, 12 * 1024, 4), 0.0);    // 3 steps per bar
    EXPECT_EQ(tf::onsetRepeatScore(a, 1024, 32 * 1024, 4), 0.0); // runs past the envelope
    // Bar 2 is silent (not counted), bar 3 orthogonal to bar 1 (0), bar 1 equal (1).
    const std::vector<float> silent(8, 0.0f);
    const std::vector<float> offbeats = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    std::vector<float> mixed;
    for (const std::vector<float>* part : {&bar, &bar, &silent, &offbeats})
        mixed.insert(mixed.end(), part->begin(), part->end());
    EXPECT_NEAR(tf::onsetRepeatScore(envelopeAnalysis(mixed), 0, 32 * 1024, 4), 0.5, 1e-9);
}

TEST(BoundaryAccent, WeighsTheStartAgainstTheBarsLoudestEighth) {
    std::vector<float> env(64, 0.0f);
    env[16] = 0.8f;
    env[20] = 0.4f;
    env[10] = 0.2f;
    const auto a = envelopeAnalysis(env);
    const double bar = 16.0 * 1024; // eighths of 2 hops
    EXPECT_NEAR(tf::boundaryAccentScore(a, 16 * 1024, bar), 0.75 + 0.25 * 0.8, 1e-6);
    EXPECT_NEAR(tf::boundaryAccentScore(a, 10 * 1024, bar), 0.75 * 0.25 + 0.25 * 0.2, 1e-6);
    // Only the eighths from the start onwards count: 0.4 is the bar's loudest.
    EXPECT_NEAR(tf::boundaryAccentScore(a, 20 * 1024, bar), 0.75 + 0.25 * 0.4, 1e-6);
    // The neighbour hop counts as the accent at a frame.
    EXPECT_NEAR(tf::boundaryAccentScore(a, 15 * 1024, bar), 0.75 + 0.25 * 0.8, 1e-6);
    EXPECT_EQ(tf::boundaryAccentScore(a, 40 * 1024, bar), 0.0); // nothing above 0.05
    EXPECT_EQ(tf::boundaryAccentScore(a, 16 * 1024, 0.0), 0.0);
    EXPECT_EQ(tf::boundaryAccentScore(a, 16 * 1024, NAN), 0.0);
}

TEST(SeamAndPeak, DecodedWindowsOfAKnownTone) {
    TempDir dir;
    Signal tone = silence(3.0);
    for (std::uint64_t n = 0; n < tone.frames(); ++n)
        tone.samples[n] = static_cast<float>(0.5 * std::sin(2.0 * kPi * kLockedHz * static_cast<double>(n) / kRate));
    tone.samples[100000] = -0.75f;
    const fs::path path = dir / "tone.wav";
    writeWav(path, tone);
    OpenFile file(path);
    const int fd = file.fd.get();
    // A loop of whole 512-frame periods ends where it began; half a period
    // more, and the tail is the head inverted.
    EXPECT_NEAR(tf::segmentSeamScore(fd, path, 2000, 512 * 100, 1), 1.0, 1e-5);
    EXPECT_NEAR(tf::segmentSeamScore(fd, path, 2000, 512 * 100 + 256, 1), 0.0, 1e-5);
    EXPECT_EQ(tf::segmentSeamScore(fd, path, 2000, 63, 1), 0.0);
    EXPECT_EQ(tf::segmentSeamScore(fd, path, 2000, 4096, 0), 0.0);

    // The peak over pieces of 65536 frames, and over one frame.
    EXPECT_NEAR(tf::segmentPeakDbfs(fd, path, 0, 132000), 20.0 * std::log10(0.75), 1e-5);
    EXPECT_NEAR(tf::segmentPeakDbfs(fd, path, 100000, 1), 20.0 * std::log10(0.75), 1e-5);
    EXPECT_LT(tf::segmentPeakDbfs(fd, path, 100001, 200), 20.0 * std::log10(0.51));
    EXPECT_EQ(tf::segmentPeakDbfs(fd, path, 0, 0), -120.0);

    // Decay: the tail within 12 dB of the peak scores 0.
    EXPECT_EQ(tf::percussiveDecayScore(fd, path, 0, 8000, kRate, -6.0), 0.0);
    EXPECT_EQ(tf::percussiveDecayScore(fd, path, 8000, 8000, kRate, -6.0), 0.0);
    EXPECT_EQ(tf::percussiveDecayScore(fd, path, 0, 8000, kRate, -119.5), 0.0);
}

TEST(SeamAndPeak, StandardisedRegionRefusesABadRangeAndCountsSourceFrames) {
    TempDir dir;
    Signal hit = silence(2.0);
    addHit(hit, 44100, 0.9, 180.0, 0.05, 0.5);
    const fs::path path = dir / "hit.wav";
    writeWav(path, hit);
    OpenFile file(path);
    const tarq::WavAnalysis a = tarq::analyzeAudioFileDescriptor(file.fd.get(), path, 512, 0);
    EXPECT_EQ(
        errorOf([&] { tf::standardizedRegion(file.fd.get(), path, a, 100, 100, tarq::OneShotEnvelope::Percussive); }),
        "invalid TARQ one-shot standardization region");
    EXPECT_EQ(errorOf([&] {
                  tf::standardizedRegion(file.fd.get(), path, a, 0, a.metadata.frameCount + 1,
                                         tarq::OneShotEnvelope::Percussive);
              }),
              "invalid TARQ one-shot standardization region");
    const auto st = tf::standardizedRegion(file.fd.get(), path, a, 44100, 66150, tarq::OneShotEnvelope::Percussive);
    EXPECT_GE(st.startFrame, 44100u - 11025u);
    EXPECT_LE(st.startFrame, 44100u);
    EXPECT_GT(st.endFrame, 44100u);
    EXPECT_EQ(st.attackFrame, st.startFrame);
    // Silence cannot be standardised; the message passes through.
    EXPECT_EQ(
        errorOf([&] { tf::standardizedRegion(file.fd.get(), path, a, 0, 1000, tarq::OneShotEnvelope::Percussive); }),
        "cannot standardize a silent or near-silent TARQ one-shot clip");
}

} // namespace tarq::test
