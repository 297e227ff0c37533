// Files written by sox, read by us, and files we write, read by sox: the
// headers must agree with soxi and the samples with what sox decodes.

#include "AudioBytes.h"
#include "tarq/AudioFile.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarq::test {

using namespace tarq;

namespace {

// Decodes a file with sox into interleaved 32-bit floats. The bytes are copied as they come, so
// the host has to be little-endian like the requested output. The path stands in single quotes and
// must not contain one.
std::vector<float> soxFloats(const std::string& path) {
    // -D: no dither, so sox's own conversion is what we compare with.
    const std::string raw = commandOutput("sox -D '" + path + "' -t f32 -L - 2>/dev/null");
    // Integer division drops an incomplete last value. With no output from sox the result is
    // empty, which the callers notice when they compare sizes.
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

// Asks soxi for one number, such as -r for the rate or -s for the samples per channel. stoull
// stops at the newline after the digits and throws if there is no number at all.
std::uint64_t soxi(const std::string& option, const std::string& path) {
    return std::stoull(commandOutput("soxi " + option + " '" + path + "' 2>/dev/null"));
}

struct SoxFile {
    const char* name;
    const char* options; // sox output options
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint16_t tag;
    std::uint16_t bits;
    bool bigEndian;
    float tolerance; // 0: bit-exact
};

} // namespace

TEST(AudioSoxOracle, ReadsWhatSoxWritesInEveryEncoding) {
    // Integers of up to 24 bits fit the significand of a float exactly, so those rows allow no
    // difference. 32-bit integers have to be rounded, and float files pass through the 32-bit
    // integer samples sox works with, so these rows get a small tolerance.
    const std::vector<SoxFile> files = {
        {"u8.wav", "-e unsigned -b 8", 8000, 1, 1, 8, false, 0},
        {"s16.wav", "-e signed -b 16", 44100, 2, 1, 16, false, 0},
        {"s16x3.wav", "-e signed -b 16", 22050, 3, 1, 16, false, 0}, // extensible
        {"s24.wav", "-e signed -b 24", 48000, 2, 1, 24, false, 0},   // extensible
        {"s32.wav", "-e signed -b 32", 96000, 1, 1, 32, false, 1e-7f},
        {"f32.wav", "-e floating-point -b 32", 44100, 2, 3, 32, false, 1e-6f},
        {"f64.wav", "-e floating-point -b 64", 32000, 1, 3, 64, false, 1e-6f},
        {"s8.aiff", "-e signed -b 8", 11025, 1, 1, 8, true, 0},
        {"s16.aiff", "-e signed -b 16", 44100, 2, 1, 16, true, 0},
        {"s24.aiff", "-e signed -b 24", 88200, 1, 1, 24, true, 0},
        {"s32.aiff", "-e signed -b 32", 48000, 2, 1, 32, true, 1e-7f},
        {"s16.aifc", "-e signed -b 16", 44100, 1, 1, 16, true, 0},
        {"f32.aifc", "-e floating-point -b 32", 48000, 2, 3, 32, true, 1e-6f},
        {"f64.aifc", "-e floating-point -b 64", 44100, 1, 3, 64, true, 1e-6f},
    };
    AudioDir dir;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.at(f.name);
        // The null input has synth make 0.37 seconds of sound. Channels get different waves, so
        // swapped channels would show, and the volume of 0.95 keeps the peaks below full scale.
        commandOutput("sox -D -n -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) + " " + f.options +
                      " '" + path + "' synth 0.37 sine 440 sine 1234 square 97 vol 0.95 2>/dev/null");

        const WavMetadata m = inspectAudioFile(path);
        EXPECT_EQ(m.sampleRate, double(soxi("-r", path)));
        EXPECT_EQ(m.channels, soxi("-c", path));
        EXPECT_EQ(m.frameCount, soxi("-s", path));
        EXPECT_EQ(m.bitsPerSample, soxi("-b", path));
        EXPECT_EQ(m.formatTag, f.tag);
        EXPECT_EQ(m.bigEndian, f.bigEndian);
        EXPECT_EQ(m.sampleRate, f.rate);
        if (std::string(f.name).ends_with(".wav")) {
            EXPECT_EQ(inspectWavFile(path).frameCount, m.frameCount);
        }

        const AudioClip clip = readAudioFile(path);
        const std::vector<float> expected = soxFloats(path);
        // Has to stop the test here, because the loop below indexes both vectors with one counter.
        ASSERT_EQ(clip.samples.size(), expected.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const bool same = f.tolerance == 0 ? clip.samples[i] == expected[i]
                                               : std::fabs(clip.samples[i] - expected[i]) <= f.tolerance;
            // The counter goes up for each wrong sample, but only the first three are printed, so
            // a broken decoder does not flood the log.
            if (!same && mismatches++ < 3) {
                ADD_FAILURE() << "sample " << i << ": " << clip.samples[i] << " vs sox " << expected[i];
            }
        }
        EXPECT_EQ(mismatches, 0u);

        // The descriptor form and a segment read see the same samples.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The shortest file has 8000 * 0.37 = 2960 frames, so frames 100 to 1099 exist in each of
        // them.
        const AudioClip viaFd = readAudioSegmentDescriptor(fd, f.name, 100, 1000);
        ::close(fd);
        ASSERT_EQ(viaFd.frameCount(), 1000u);
        // Samples are interleaved, so frame 100 starts at index 100 times the channel count, 300
        // for the three-channel file.
        EXPECT_TRUE(std::equal(viaFd.samples.begin(), viaFd.samples.end(), clip.samples.begin() + 100 * f.channels));
    }
}

TEST(AudioSoxOracle, SoxReadsWhatWeWrite) {
    AudioDir dir;
    AudioClip clip;
    // The header stores a whole number, and the fraction shows that the writer cuts it off: 48000,
    // not 48001.
    clip.sampleRate = 48000.9;
    clip.channels = 2;
    // Each round adds one frame, left then right. The channels differ in level and frequency, and
    // both stay below 1 so that sox does not clip them.
    for (int i = 0; i < 5000; ++i) {
        clip.samples.push_back(static_cast<float>(0.8 * std::sin(i * 0.03)));
        clip.samples.push_back(static_cast<float>(-0.5 * std::cos(i * 0.011)));
    }
    const std::string path = dir.at("ours.wav");
    writeFloatWavFile(path, clip);
    const std::string viaFd = dir.at("ours-fd.wav");
    const int fd = ::open(viaFd.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    writeFloatWavFileDescriptor(fd, clip);
    ::close(fd);
    // Writing by path and by descriptor must give files that sox reads alike.
    for (const std::string& file : {path, viaFd}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(soxi("-r", file), 48000u);
        EXPECT_EQ(soxi("-c", file), 2u);
        EXPECT_EQ(soxi("-s", file), 5000u);
        EXPECT_EQ(soxi("-b", file), 32u);
        EXPECT_EQ(commandOutput("soxi -e '" + file + "' 2>/dev/null"), "Floating Point PCM\n");
        const std::vector<float> decoded = soxFloats(file);
        ASSERT_EQ(decoded.size(), clip.samples.size());
        // Not compared for equality, since sox converts the floats to its 32-bit integer samples
        // and back.
        for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_NEAR(decoded[i], clip.samples[i], 1e-7) << i;
    }
}

} // namespace tarq::test
