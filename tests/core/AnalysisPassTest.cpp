// The analysis pass on generated files whose levels, crossings, regions and
// envelopes follow from how they were built.

#include "AnalysisInternal.h"
#include "AnalysisTestSupport.h"
#include "OneShotInternal.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <unistd.h>

namespace tarq::test {
namespace {

// Writes short audio files from samples computed in memory, runs the analysis entry points on them
// and checks each returned figure against a value worked out from the same samples or from the
// layout of the bursts. The helpers generate a square wave, turn an exception into text and
// compare two results field by field. Tests that need files hold their own ScratchDir, so no state
// passes from one to another. Many checks use exact equality or tolerances near 1e-9, so expected
// values must start from the float samples the file holds, not from the double they were made
// from.
std::vector<float> square(double amplitude, std::size_t frames, std::size_t halfPeriod) {
    std::vector<float> out(frames);
    // The integer quotient numbers the half periods: with halfPeriod 50, frames 0 to 49 are
    // positive, 50 to 99 negative. A halfPeriod of 1 flips the sign at every frame; 0 would divide
    // by zero.
    for (std::size_t n = 0; n < frames; ++n)
        out[n] = static_cast<float>((n / halfPeriod) % 2 == 0 ? amplitude : -amplitude);
    return out;
}

// Returns the message of a std::exception, so that a test can compare the wording. A call that
// returns normally yields "no error", which fails such a comparison with a readable text.
// Exceptions of other types pass through to the test framework.
std::string thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Doubles are compared exactly: the same samples must give the same bits through every entry
// point. From the metadata only the frame count and rate are compared, so a WAV and an AIFF result
// can match. The checks are non-fatal, so one run lists all the fields that differ.
void expectSameAnalysis(const WavAnalysis& a, const WavAnalysis& b) {
    EXPECT_EQ(a.metadata.frameCount, b.metadata.frameCount);
    EXPECT_EQ(a.metadata.sampleRate, b.metadata.sampleRate);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.peakDbfs, b.peakDbfs);
    EXPECT_EQ(a.rmsDbfs, b.rmsDbfs);
    EXPECT_EQ(a.tempo, b.tempo);
    EXPECT_EQ(a.tempoConfidence, b.tempoConfidence);
    EXPECT_EQ(a.zeroCrossing, b.zeroCrossing);
    EXPECT_EQ(a.highFrequency, b.highFrequency);
    EXPECT_EQ(a.transientScore, b.transientScore);
    EXPECT_EQ(a.analyzedFrames, b.analyzedFrames);
    EXPECT_EQ(a.activeStart, b.activeStart);
    EXPECT_EQ(a.activeEnd, b.activeEnd);
    EXPECT_EQ(a.onsetEnvelope, b.onsetEnvelope);
    EXPECT_EQ(a.waveform, b.waveform);
}

// The analysis treats 0.000001 and below as silence; the one-shot rule only 0.
TEST(AnalysisPass, LevelFloors) {
    // 1e-7 tells the two rules apart: its true level is 20 log10(1e-7) = -140, which the analysis
    // raises to -120. At 0.000001 both give -120, one by its floor and the other by the formula,
    // and just above it the analysis continues without a jump. Negative input counts as silence in
    // both.
    const struct {
        double linear, analysis, oneShot;
    } cases[] = {
        {0.0, -120, -120},
        {-0.5, -120, -120},
        {1e-7, -120, -140},
        {0.000001, -120, -120},
        {0.0000010001, -119.99913, -119.99913},
        {0.5, -6.0206, -6.0206},
        {1.0, 0, 0},
        {2.0, 6.0206, 6.0206},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(detail::analysisDbfs(c.linear), c.analysis, 1e-4) << c.linear;
        EXPECT_NEAR(detail::oneShotDbfs(c.linear), c.oneShot, 1e-4) << c.linear;
    }
}

// Silence leaves the ratios with a zero denominator. They must come out as 0, since a NaN would
// fail the equality checks. With no frame above the activity threshold the active region is the
// whole file, not an empty range.
TEST(AnalysisPass, DigitalSilence) {
    ScratchDir dir;
    const std::string path = dir.file("silence.wav");
    writeTestWav(path, 44100, 2, std::vector<float>(2 * 44100, 0.0f), Encoding::Pcm16);
    const WavAnalysis a = analyzeAudioFile(path, 256, 0);
    EXPECT_EQ(a.metadata.channels, 2u);
    EXPECT_EQ(a.duration, 1.0);
    EXPECT_EQ(a.peakDbfs, -120.0);
    EXPECT_EQ(a.rmsDbfs, -120.0);
    EXPECT_EQ(a.tempo, 0.0);
    EXPECT_EQ(a.tempoConfidence, 0.0);
    EXPECT_EQ(a.transientScore, 0.0);
    EXPECT_EQ(a.zeroCrossing, 0.0);
    EXPECT_EQ(a.highFrequency, 0.0);
    EXPECT_EQ(a.analyzedFrames, 44100u);
    EXPECT_EQ(a.activeStart, 0u);
    EXPECT_EQ(a.activeEnd, 44100u);
    EXPECT_EQ(a.onsetHopFrames, 1024u);
    EXPECT_EQ(a.onsetEnvelope, std::vector<float>(44, 0.0f)); // 43 whole hops and a partial one
    EXPECT_EQ(a.waveform, std::vector<float>(256, 0.0f));
}

// A square wave of amplitude A with T sign changes over N frames: levels of
// 20 log10 A, T / (N - 1) crossings when A is above the hysteresis, and a
// first-difference energy of T (2A)^2 over 4 N A^2.
TEST(AnalysisPass, SquareWaveLevelsCrossingsAndHighFrequency) {
    ScratchDir dir;
    const std::size_t frames = 44100;
    for (const double amplitude : {1.0, 0.5, 0.001, 0.000001}) {
        const auto samples = square(amplitude, frames, 50);
        std::size_t changes = 0;
        // Adds 1 for each sign change. 44,100 frames in runs of 50 make 882 runs and so 881
        // changes.
        for (std::size_t n = 1; n < frames; ++n) changes += samples[n] != samples[n - 1];
        const std::string path = dir.file("square.wav");
        writeTestWav(path, 44100, 1, samples);
        const WavAnalysis a = analyzeWavFile(path, 16, 0);
        // The level is taken from the amplitude after rounding to float, as stored in the file.
        // For 0.001 that rounding shifts the level by about 4e-7 dB, far more than the 1e-9
        // allowed. The smallest amplitude falls under the silence floor and reads -120.
        const double level =
            amplitude > 0.000001 ? 20 * std::log10(static_cast<double>(static_cast<float>(amplitude))) : -120.0;
        EXPECT_NEAR(a.peakDbfs, level, 1e-9) << amplitude;
        EXPECT_NEAR(a.rmsDbfs, level, 1e-9) << amplitude;
        // An amplitude of 0.001 changes sign just as often but stays inside the hysteresis, so it
        // counts no crossings. The high-frequency figure below has no such threshold and remains
        // 881 / 44,100 at every amplitude.
        const double crossings = amplitude > 0.002 ? static_cast<double>(changes) : 0.0;
        EXPECT_NEAR(a.zeroCrossing, crossings / (frames - 1), 1e-12) << amplitude;
        EXPECT_NEAR(a.highFrequency, static_cast<double>(changes) / frames, 1e-9) << amplitude;
        // The whole file is active for two different reasons: the loud waves reach the threshold
        // at the first and last frame, while the quiet ones never reach it and get the fallback.
        EXPECT_EQ(a.activeStart, 0u) << amplitude;
        EXPECT_EQ(a.activeEnd, frames) << amplitude;
    }
}

TEST(AnalysisPass, StereoChannelsThatCancelHaveNoMonoSignal) {
    ScratchDir dir;
    const auto left = sine(440, 0.5, 44100, 44100);
    std::vector<float> interleaved;
    double peak = 0, squares = 0;
    // Each frame holds a sample and its negative, so the mono mix is exactly 0 and gives no
    // crossings or differences. Peak and RMS must come from the separate channels. Summing the
    // squares of one channel is enough, as both have the same energy and the mean over two
    // channels equals the mean over one.
    for (float l : left) {
        interleaved.push_back(l);
        interleaved.push_back(-l);
        peak = std::max(peak, std::fabs(static_cast<double>(l)));
        squares += static_cast<double>(l) * l;
    }
    const std::string path = dir.file("cancel.wav");
    writeTestWav(path, 44100, 2, interleaved);
    const WavAnalysis a = analyzeAudioFile(path, 8, 0);
    EXPECT_EQ(a.zeroCrossing, 0.0);
    EXPECT_EQ(a.highFrequency, 0.0);
    EXPECT_NEAR(a.peakDbfs, 20 * std::log10(peak), 1e-9);
    EXPECT_NEAR(a.rmsDbfs, 20 * std::log10(std::sqrt(squares / left.size())), 1e-9);
    // A sine of amplitude 0.5 has an RMS of about 0.354, or -9.03 dB.
    EXPECT_GT(a.rmsDbfs, -9.1); // one channel's RMS, not the silent mix
}

TEST(AnalysisPass, SecondsLimit) {
    ScratchDir dir;
    const std::string path = dir.file("ten-seconds.wav");
    writeTestWav(path, 48000, 1, sine(440, 0.5, 48000, 480000), Encoding::Pcm16);
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is seconds times 48,000, kept between 1 frame and the file's length. 9.99999 s is
    // 479,999.52 frames and gives 480,000, so the fraction isn't simply cut off; 0.00001 s is 0.48
    // frames and still gives 1. The huge and non-finite values have no valid conversion to an
    // integer and have to be caught before one.
    const struct {
        double seconds;
        std::uint64_t frames;
    } cases[] = {
        {1.0, 48000},
        {0.5, 24000},
        {0.00001, 1},
        {9.99999, 480000},
        // The whole file: no limit, a limit beyond the file, or no usable number.
        {0.0, 480000},
        {-1.0, 480000},
        {10.0, 480000},
        {20.0, 480000},
        {1e300, 480000},
        {inf, 480000},
        {-inf, 480000},
        {std::nan(""), 480000},
    };
    for (const auto& c : cases) {
        const WavAnalysis a = analyzeAudioFile(path, 100, c.seconds);
        EXPECT_EQ(a.analyzedFrames, c.frames) << c.seconds;
        // The duration describes the file, whatever the limit. The envelope follows the frames
        // analysed, with a partial hop counted as one: 48,000 frames give 47 values and a single
        // frame gives 1.
        EXPECT_EQ(a.duration, 10.0) << c.seconds;
        EXPECT_EQ(a.onsetEnvelope.size(), (c.frames + 1023) / 1024) << c.seconds;
        if (c.frames == 48000) {
            // The bins span the whole file: after the first tenth they stay 0.
            for (std::size_t bin = 0; bin < 100; ++bin) {
                // Each bin covers 4,800 frames, which is 44 cycles of the tone, so every bin
                // within the first second sees a peak close to 0.5.
                if (bin < 10) {
                    EXPECT_GT(a.waveform[bin], 0.45f) << bin;
                } else {
                    EXPECT_EQ(a.waveform[bin], 0.0f) << bin;
                }
            }
            // The divisor is the frame limit: about 880 crossings in 47,999 steps.
            EXPECT_NEAR(a.zeroCrossing * 47999, 880, 2);
        }
        // One frame has no step to a neighbour, so the divisor of frames minus one would be 0; the
        // result must be 0, not NaN.
        if (c.frames == 1) {
            EXPECT_EQ(a.zeroCrossing, 0.0);
        }
    }
}

TEST(AnalysisPass, WaveformBinsSpanTheFile) {
    ScratchDir dir;
    const std::size_t frames = 1000;
    std::vector<float> ramp(frames);
    // The ramp rises at every frame, so the peak of a bin is the value of its last frame, and a
    // frame put into the wrong bin at a boundary changes the result.
    for (std::size_t n = 0; n < frames; ++n) ramp[n] = static_cast<float>(n + 1) / frames;
    const std::string path = dir.file("ramp.wav");
    writeTestWav(path, 8000, 1, ramp);
    for (const std::uint64_t bins : {0u, 1u, 7u, 256u, 999u, 1000u, 3000u}) {
        // A request for 0 bins yields one. With 7 bins, frame 142 gives 994 / 1000 and falls in
        // bin 0, frame 143 gives 1001 / 1000 and opens bin 1. With 3,000 bins only every third one
        // receives a frame and the rest stay 0.
        const std::uint64_t size = std::max<std::uint64_t>(1, bins);
        std::vector<float> expected(size, 0.0f);
        for (std::uint64_t n = 0; n < frames; ++n) {
            const std::uint64_t bin = std::min(size - 1, n * size / frames);
            expected[bin] = std::max(expected[bin], ramp[n]);
        }
        EXPECT_EQ(analyzeWavFile(path, bins, 0).waveform, expected) << bins;
    }
}

TEST(AnalysisPass, ActiveRegion) {
    ScratchDir dir;
    // The start is the first frame whose magnitude reaches the threshold, and the end is one past
    // the last such frame. The sign is ignored and the threshold itself counts. Silence between
    // two bursts stays inside the region, hence 1000 to 30,010.
    const struct {
        const char* name;
        float level;
        bool secondBurst;
        std::uint64_t start, end;
    } cases[] = {
        {"loud burst", 0.5f, false, 1000, 2000},         {"negative burst", -0.5f, false, 1000, 2000},
        {"at the threshold", 0.003f, false, 1000, 2000}, {"below the threshold", 0.0029f, false, 0, 44100},
        {"two bursts", 0.5f, true, 1000, 30010},
    };
    for (const auto& c : cases) {
        std::vector<float> samples(44100, 0.0f);
        std::fill(samples.begin() + 1000, samples.begin() + 2000, c.level);
        if (c.secondBurst) std::fill(samples.begin() + 30000, samples.begin() + 30010, c.level);
        const std::string path = dir.file("burst.wav");
        writeTestWav(path, 44100, 1, samples);
        const WavAnalysis a = analyzeAudioFile(path, 4, 0);
        EXPECT_EQ(a.activeStart, c.start) << c.name;
        EXPECT_EQ(a.activeEnd, c.end) << c.name;
    }
}

// The transient score is the summed positive rises of the RMS envelope over
// its sum: a burst of exactly one hop scores 1, a flat burst of four hops 0.25
// and steady noise close to 0.
TEST(AnalysisPass, TransientScoreAndOnsetEnvelope) {
    ScratchDir dir;
    std::vector<float> oneHop(44100, 0.0f);
    const auto burst = noise(0.5, 1024);
    // The burst starts on a hop boundary and fills hop 10 alone. Shifted by a few frames it would
    // spread over two envelope values, and the exact score and envelope below would no longer
    // hold.
    std::copy(burst.begin(), burst.end(), oneHop.begin() + 10 * 1024);
    writeTestWav(dir.file("one-hop.wav"), 44100, 1, oneHop);
    const WavAnalysis a = analyzeAudioFile(dir.file("one-hop.wav"), 16, 0);
    EXPECT_NEAR(a.transientScore, 1.0, 1e-12);
    std::vector<float> onset(44, 0.0f);
    onset[10] = 1.0f;
    EXPECT_EQ(a.onsetEnvelope, onset);
    EXPECT_EQ(a.tempo, 0.0); // one rise has no period

    std::vector<float> fourHops(44100, 0.0f);
    // A sign flip at every frame keeps the magnitude constant, so all four hops have the same RMS
    // r: one rise of r over a sum of 4r. Noise would add small rises between the hops.
    const auto flat = square(0.5, 4 * 1024, 1);
    std::copy(flat.begin(), flat.end(), fourHops.begin() + 5 * 1024);
    writeTestWav(dir.file("four-hops.wav"), 44100, 1, fourHops);
    EXPECT_NEAR(analyzeAudioFile(dir.file("four-hops.wav"), 16, 0).transientScore, 0.25, 1e-12);

    writeTestWav(dir.file("steady.wav"), 44100, 1, noise(0.5, 441000));
    const WavAnalysis steady = analyzeAudioFile(dir.file("steady.wav"), 16, 0);
    EXPECT_LT(steady.transientScore, 0.05);
    // The RMS of noise varies a little from hop to hop, so some rises remain. The envelope is
    // scaled by its largest value, so even these small rises reach 1.
    EXPECT_GT(steady.transientScore, 0.0);
    EXPECT_EQ(*std::max_element(steady.onsetEnvelope.begin(), steady.onsetEnvelope.end()), 1.0f);
}

TEST(AnalysisPass, EntryPointsAgreeAndReportTheirSource) {
    ScratchDir dir;
    const std::string wav = dir.file("tone.wav");
    const std::string aiff = dir.file("tone.aiff");
    auto samples = sine(330, 0.4, 44100, 88200);
    const auto tail = noise(0.1, 20000);
    samples.insert(samples.end(), tail.begin(), tail.end());
    writeTestWav(wav, 44100, 1, samples, Encoding::Pcm16);
    // Needs the sox command to be installed.
    shell("sox " + quoted(wav) + " " + quoted(aiff));

    const WavAnalysis byPath = analyzeAudioFile(wav, 64, 0);
    expectSameAnalysis(analyzeWavFile(wav, 64, 0), byPath);
    expectSameAnalysis(analyzeAudioFile(aiff, 64, 0), byPath); // same 16-bit samples, big-endian

    // The descriptor form reads from offset 0 whatever the descriptor's
    // offset, and leaves the offset alone.
    const int fd = ::open(aiff.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    expectSameAnalysis(analyzeAudioFileDescriptor(fd, "shown.aiff", 64, 0), byPath);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);
    ::close(fd);

    const std::string missing = dir.file("missing.wav");
    EXPECT_EQ(thrown([&] { analyzeWavFile(missing, 8, 0); }), "cannot open WAV: " + missing);
    EXPECT_EQ(thrown([&] { analyzeAudioFile(missing, 8, 0); }), "cannot open audio file: " + missing);
    EXPECT_EQ(thrown([&] { analyzeAudioFileDescriptor(-1, "x", 8, 0); }), "invalid audio file descriptor");
    // The WAV entry point refuses an AIFF outright, though the general one accepts the same file.
    EXPECT_EQ(thrown([&] { analyzeWavFile(aiff, 8, 0); }), "not a RIFF/RF64 WAV: " + aiff);

    const std::string text = dir.file("notes.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before the file is opened again below.
    std::ofstream(text) << "these are not audio samples\n";
    const int textFd = ::open(text.c_str(), O_RDONLY);
    ASSERT_GE(textFd, 0);
    // The name passed with the descriptor is what the message shows, not the real path.
    EXPECT_EQ(thrown([&] { analyzeAudioFileDescriptor(textFd, "shown.txt", 8, 0); }),
              "unsupported audio container: shown.txt");
    ::close(textFd);

    // Decoding errors pass through from the first block.
    const std::string twelveBit = dir.file("twelve.wav");
    writeRawWav(twelveBit, 1, 44100, 1, 12, 2, std::string(2000, '\0'));
    EXPECT_EQ(thrown([&] { analyzeAudioFile(twelveBit, 8, 0); }), "unsupported audio PCM bit depth");
}

// An AIFF header can carry rates no recording has; the pass still ends with
// bounded figures instead of an overflowing lag or limit.
TEST(AnalysisPass, AbsurdAiffRates) {
    ScratchDir dir;
    const auto samples = noise(0.5, 100000);
    // With the limit of 5 seconds, 1e300 asks for more frames than an integer can hold, 1e-300 for
    // far less than one, and 3.0 for 15. The last two leave a single envelope value, too few for a
    // tempo.
    for (const double rate : {1e300, 1e-300, 3.0}) {
        const std::string path = dir.file("odd-rate.aiff");
        writeTestAiff(path, rate, 1, samples);
        const WavAnalysis a = analyzeAudioFile(path, 32, 5.0);
        // AIFF stores its rate as an 80-bit extended float, so the value makes a round trip
        // through another format.
        EXPECT_DOUBLE_EQ(a.metadata.sampleRate, rate);
        EXPECT_GE(a.analyzedFrames, 1u) << rate;
        EXPECT_LE(a.analyzedFrames, samples.size()) << rate;
        EXPECT_TRUE(a.tempo == 0.0 || (a.tempo >= 80.0 && a.tempo <= 160.0)) << rate << " " << a.tempo;
        EXPECT_GE(a.tempoConfidence, 0.0) << rate;
        EXPECT_LE(a.tempoConfidence, 1.0) << rate;
    }
}

// An AIFF whose sound data was cut short is analysed as far as it goes; the
// duration and the crossing divisor still follow the header.
TEST(AnalysisPass, TruncatedAiffIsAnalysedAsFarAsItGoes) {
    ScratchDir dir;
    const std::string wav = dir.file("tone.wav");
    const std::string aiff = dir.file("tone.aiff");
    writeTestWav(wav, 44100, 1, sine(441, 0.5, 44100, 44100), Encoding::Pcm16);
    shell("sox " + quoted(wav) + " " + quoted(aiff));
    std::string bytes;
    {
        std::ifstream in(aiff, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t ssnd = bytes.find("SSND");
    ASSERT_NE(ssnd, std::string::npos);
    // The sound chunk has 16 bytes before its samples: the id, the size, the offset and the block
    // size, 4 bytes each. Keeping 2 * 20,000 bytes after them leaves 20,000 mono 16-bit frames,
    // while the header still declares 44,100.
    std::filesystem::resize_file(aiff, ssnd + 16 + 2 * 20000);

    const WavAnalysis a = analyzeAudioFile(aiff, 10, 0);
    EXPECT_EQ(a.metadata.frameCount, 44100u);
    EXPECT_EQ(a.duration, 1.0);
    EXPECT_EQ(a.analyzedFrames, 20000u);
    EXPECT_EQ(a.onsetEnvelope.size(), 20u); // 19 whole hops and a partial one
    // 441 Hz crosses zero about twice every 100 frames.
    EXPECT_NEAR(a.zeroCrossing * 44099, 400, 2);
    // Bins are laid out over the declared 44,100 frames, 4,410 to each, so the last frame read,
    // 19,999, lands in bin 4 and the later bins receive nothing.
    EXPECT_GT(a.waveform[4], 0.45f); // frames 17,640 to 22,049 hold the last ones read
    for (std::size_t bin = 5; bin < 10; ++bin) EXPECT_EQ(a.waveform[bin], 0.0f) << bin;
}

} // namespace
} // namespace tarq::test
