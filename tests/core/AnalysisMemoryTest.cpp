// Memory stays flat however long the file: a 2 GiB WAV is analysed in a
// child process whose peak resident size is then read from wait4.

#include "AnalysisTestSupport.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {
namespace {

TEST(AnalysisSlow, TwoGigabyteFileKeepsMemoryFlat) {
    ScratchDir dir;
    const std::string path = dir.file("long.wav");
    const std::uint64_t dataBytes = 2147483648u; // 16-bit stereo: 536,870,912 frames
    writeRawWav(path, 1, 48000, 2, 16, 4, std::string());
    {
        // Fix the data size, then leave the file sparse but for a loud block
        // every 256 MiB, so the pass sees sound as well as silence.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string size;
        putLe(size, dataBytes, 4);
        ASSERT_EQ(::pwrite(fd, size.data(), 4, 40), 4);
        std::string riff;
        putLe(riff, dataBytes + 36, 4);
        ASSERT_EQ(::pwrite(fd, riff.data(), 4, 4), 4);
        std::string block;
        for (const float s : sine(440, 0.5, 48000, 2 * 65536)) {
            putLe(block, static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767)), 2);
        }
        for (std::uint64_t at = 0; at + block.size() <= dataBytes; at += 268435456u)
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(44 + at)),
                      static_cast<ssize_t>(block.size()));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(44 + dataBytes)), 0);
        ::close(fd);
    }

    const ChildOutcome child = runChild([&](int) {
        try {
            const WavAnalysis a = analyzeAudioFile(path, 512, 0);
            const bool ok = a.analyzedFrames == dataBytes / 4 && a.onsetEnvelope.size() == dataBytes / 4 / 1024 &&
                            a.peakDbfs > -6.1 && a.peakDbfs < -6.0 && a.waveform.size() == 512;
            return ok ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    ASSERT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 0);
    expectPeakResidentBelow(child, 100 * 1024, "the analysing child");
}

} // namespace
} // namespace tarq::test
