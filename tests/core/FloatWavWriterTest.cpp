/*
 * Checks the float WAV writers by comparing what lands on disk, byte for byte, with a file
 * assembled here from the clip's own values. Clips go out by path, through an open descriptor, or
 * block by block, and are then read back from disk. Refusal tests look at both the message and the
 * target, since a rejected whole clip must leave no new file and no changed content. Failure tests
 * provoke operating system errors with missing folders, permissions, a read-only descriptor and a
 * file size limit, and the last test sends a clip through the reader.
 */
#include "AudioBytes.h"
#include "tarq/AudioFile.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {

using namespace tarq;

namespace {

// Nothing is validated here, so the refusal tests can build clips with zero channels or a NaN
// rate.
AudioClip makeClip(double rate, std::uint32_t channels, std::vector<float> samples) {
    AudioClip clip;
    clip.sampleRate = rate;
    clip.channels = channels;
    clip.samples = std::move(samples);
    return clip;
}

// The expected file, field by field.
std::string floatWav(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    // The header takes 44 bytes. The RIFF size leaves out its own first 8, hence data bytes plus
    // 36: three mono samples give 12 data bytes, a RIFF size of 48 and a file of 56 bytes.
    Bytes out;
    out.text("RIFF").u32(samples.size() * 4 + 36).text("WAVE").text("fmt ").u32(16).u16(3).u16(channels).u32(rate);
    out.u32(std::uint64_t(rate) * channels * 4).u16(channels * 4u).u16(32).text("data").u32(samples.size() * 4);
    for (float sample : samples) out.f32(sample);
    return out.str();
}

std::string writeThroughDescriptor(const std::string& path, const AudioClip& clip) {
    // Opened without O_TRUNC, so content already in the file survives the open. The tests that
    // expect "earlier content" after a refusal depend on this.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    writeFloatWavFileDescriptor(fd, clip);
    ::close(fd);
    return readFile(path);
}

// Runs body in a child with the file size limit set to limit bytes; returns
// the child's exit status.
template <typename F>
int inChildWithFileSizeLimit(rlim_t limit, F&& body) {
    // A lowered hard limit applies to the whole process and an ordinary process cannot raise it
    // again, so it is set in a child to keep it away from the other tests.
    return inChild([&] {
        // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit
        // fails with EFBIG instead, which the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        return body();
    });
}

} // namespace

TEST(FloatWavWriter, WritesTheExactFileByPathAndDescriptor) {
    AudioDir dir;
    const AudioClip mono = makeClip(44100, 1, {0.5f, -1.0f, 0.25f});
    writeFloatWavFile(dir.at("mono.wav"), mono);
    const std::string bytes = readFile(dir.at("mono.wav"));
    EXPECT_EQ(bytes.size(), 56u);
    EXPECT_EQ(bytes, floatWav(44100, 1, mono.samples));
    // The two size fields are also checked against literal numbers, so a mistake in floatWav's own
    // arithmetic could not hide a wrong header.
    EXPECT_EQ(bytes.substr(4, 4), Bytes().u32(48).str());
    EXPECT_EQ(bytes.substr(40, 4), Bytes().u32(12).str());
    EXPECT_EQ(writeThroughDescriptor(dir.at("mono-fd.wav"), mono), bytes);

    // The rate's fraction is cut off, never rounded.
    const AudioClip stereo = makeClip(44100.7, 2, {0.1f, -0.1f, 1e-30f, 3.5f, -0.0f, 1.0f});
    writeFloatWavFile(dir.at("stereo.wav"), stereo);
    // Comparing bytes also proves that 3.5 is not clipped and that -0.0 keeps its sign, which a
    // comparison of float values would miss.
    EXPECT_EQ(readFile(dir.at("stereo.wav")), floatWav(44100, 2, stereo.samples));
    EXPECT_EQ(writeThroughDescriptor(dir.at("stereo-fd.wav"), stereo), floatWav(44100, 2, stereo.samples));
}

TEST(FloatWavWriter, RefusesClipsAHeaderFieldCannotHold) {
    const std::string refused = "invalid or oversized clip for RIFF WAV output";
    struct RefusedCase {
        const char* name;
        AudioClip clip;
    };
    // Apart from the first two, each clip has two samples per channel or no channels at all, so
    // the frame count is not what gets it refused. 16384 channels need 65536 bytes per frame, one
    // more than 16 bits hold. With 16383 channels a frame is 65532 bytes, and 65541 Hz gives
    // 4295032812 bytes per second, above 4294967295; 65540 Hz would give 4294967280 and fit.
    const std::vector<RefusedCase> cases = {
        {"empty", AudioClip{}},
        {"one frame", makeClip(44100, 2, {0.0f, 0.0f})},
        {"no channels", makeClip(44100, 0, {0.0f, 0.0f})},
        {"zero rate", makeClip(0, 1, {0.0f, 0.0f})},
        {"negative rate", makeClip(-44100, 1, {0.0f, 0.0f})},
        {"NaN rate", makeClip(std::nan(""), 1, {0.0f, 0.0f})},
        {"rate beyond 32 bits", makeClip(4294967296.0, 1, {0.0f, 0.0f})},
        {"16384 channels", makeClip(8000, 16384, std::vector<float>(16384 * 2))},
        {"byte rate beyond 32 bits", makeClip(65541, 16383, std::vector<float>(16383 * 2))},
    };
    AudioDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("x.wav"), c.clip); }), refused) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.at("x.wav"))) << c.name << ": nothing may be created";
        EXPECT_EQ(errorOf([&] { writeThroughDescriptor(dir.at("y.wav"), c.clip); }), refused) << c.name;
        // The helper's own open creates this file, so the check is for zero length and not for
        // absence.
        EXPECT_EQ(std::filesystem::file_size(dir.at("y.wav")), 0u) << c.name << ": the descriptor is left alone";
    }
    // The largest fields that still fit are written.
    const AudioClip edge = makeClip(4294967295.0 / (16383 * 4), 16383, std::vector<float>(16383 * 2));
    EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("edge.wav"), edge); }), "");
    const AudioClip fastest = makeClip(4294967295.0, 1, {0.0f, 0.0f});
    EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("fast.wav"), fastest); }), refused) << "its byte rate overflows";
    // Cut to 1073741823 Hz, the rate gives 4294967292 bytes per second, which fits. Rounded up to
    // 1073741824 it would give exactly 2^32 and be refused.
    const AudioClip fastMono = makeClip(1073741823.9, 1, {0.0f, 0.0f});
    EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("fast.wav"), fastMono); }), "");
    // A negative descriptor is refused even with a valid clip.
    EXPECT_EQ(errorOf([&] { writeFloatWavFileDescriptor(-1, makeClip(8000, 1, {0.0f, 0.0f})); }), refused);
}

// The rate field keeps whole hertz: a rate below 1 Hz (an AIFF may declare
// one) would be written as 0, so no form writes it; 1 Hz is written.
TEST(FloatWavWriter, RefusesARateBelowOneHertz) {
    const std::string refused = "sample rate below 1 Hz refused for RIFF WAV output";
    AudioDir dir;
    // 0.999999 would pass if the rate were rounded to 1 before the check, and the smallest
    // positive double shows that being above zero is not enough. Zero itself gets the other
    // message, as the test above expects.
    for (const double rate : {0.5, 0.999999, std::numeric_limits<double>::denorm_min()}) {
        const AudioClip clip = makeClip(rate, 1, {0.5f, -0.5f});
        EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("x.wav"), clip); }), refused) << rate;
        EXPECT_FALSE(std::filesystem::exists(dir.at("x.wav"))) << rate << ": nothing may be created";
        // Written afresh for each rate, so a truncation before the refusal would show as lost
        // text.
        const std::string held = dir.file("y.wav", "earlier content");
        EXPECT_EQ(errorOf([&] { writeThroughDescriptor(held, clip); }), refused) << rate;
        EXPECT_EQ(readFile(held), "earlier content") << rate << ": the descriptor is left alone";
        const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The block writer has to refuse in its constructor, before any append, because the rate
        // is already known there.
        EXPECT_EQ(errorOf([&] { FloatWavDescriptorWriter(fd, rate, 1, 2); }), refused) << rate;
        ::close(fd);
        EXPECT_EQ(readFile(held), "earlier content") << rate;
    }
    const AudioClip slowest = makeClip(1.5, 1, {0.5f, -0.5f});
    writeFloatWavFile(dir.at("slow.wav"), slowest);
    EXPECT_EQ(readFile(dir.at("slow.wav")), floatWav(1, 1, slowest.samples));
}

// The last guard: no reader of ours decodes a non-finite sample, and no
// writer form writes one. The whole-clip forms leave their target as it was;
// the block form writes nothing of the refused block.
TEST(FloatWavWriter, RefusesNonFiniteSamples) {
    const std::string refused = "non-finite sample refused for RIFF WAV output";
    const float inf = std::numeric_limits<float>::infinity();
    AudioDir dir;
    for (const float bad : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::nanf("")}) {
        // The bad value is the fourth of six samples, so a writer that checked samples while
        // writing them would already have touched the target.
        const AudioClip clip = makeClip(8000, 2, {0.5f, 0.25f, -0.25f, bad, 0.0f, 1.0f});
        EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("x.wav"), clip); }), refused) << bad;
        EXPECT_FALSE(std::filesystem::exists(dir.at("x.wav"))) << bad << ": nothing may be created";
        const std::string held = dir.file("y.wav", "earlier content");
        EXPECT_EQ(errorOf([&] { writeThroughDescriptor(held, clip); }), refused) << bad;
        EXPECT_EQ(readFile(held), "earlier content") << bad << ": the descriptor is left alone";

        const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The last argument counts samples, not frames: 6 for three stereo frames. The lengths
        // passed to append count samples too.
        FloatWavDescriptorWriter writer(fd, 8000, 2, 6);
        writer.append(clip.samples.data(), 2);
        EXPECT_EQ(errorOf([&] { writer.append(clip.samples.data() + 2, 2); }), refused) << bad;
        ::close(fd);
        // The file holds the 44 header bytes and the first block's two samples. The valid -0.25
        // ahead of the bad value is missing too, as a block is refused whole, while the header
        // already states the size for all six samples.
        EXPECT_EQ(readFile(held), floatWav(8000, 2, clip.samples).substr(0, 44 + 8)) << bad;
    }
    // The largest floats and the smallest subnormals are finite samples.
    const float largest = std::numeric_limits<float>::max();
    const AudioClip edge = makeClip(8000, 1, {largest, -largest, 0x1p-149f, -0.0f});
    writeFloatWavFile(dir.at("edge.wav"), edge);
    EXPECT_EQ(readFile(dir.at("edge.wav")), floatWav(8000, 1, edge.samples));
}

TEST(FloatWavWriterSlow, RefusesMoreSamplesThanTheRiffSizeHolds) {
    AudioDir dir;
    AudioClip clip = makeClip(8000, 1, {});
    // 1073741815 samples make 4294967260 data bytes, which fit in 32 bits, but adding 36 gives
    // exactly 2^32. One sample fewer would fit. The clip needs about 4 GiB of memory.
    clip.samples.resize(1073741815);
    EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("big.wav"), clip); }),
              "invalid or oversized clip for RIFF WAV output");
    EXPECT_FALSE(std::filesystem::exists(dir.at("big.wav")));
}

TEST(FloatWavWriter, DescriptorWriteReplacesTheWholeContent) {
    AudioDir dir;
    // The new file is only 60 bytes long, so any old content that was not cut off would show up in
    // the final comparison.
    const std::string path = dir.file("long.wav", std::string(100000, 'z'));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A starting offset other than 0 exposes a writer that writes from the current position.
    ASSERT_EQ(::lseek(fd, 777, SEEK_SET), 777);
    const AudioClip clip = makeClip(48000, 2, {0.5f, 0.5f, -0.5f, -0.5f});
    writeFloatWavFileDescriptor(fd, clip);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 777) << "the offset is neither used nor moved";
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor stays open";
    ::close(fd);
    EXPECT_EQ(readFile(path), floatWav(48000, 2, clip.samples));
}

TEST(FloatWavWriter, ReportsFailedWrites) {
    AudioDir dir;
    // The complete file would be 16428 bytes, well past the 1000-byte limit used below.
    const AudioClip clip = makeClip(8000, 1, std::vector<float>(4096, 0.25f));

    EXPECT_EQ(errorOf([&] { writeFloatWavFile(dir.at("no/such/dir.wav"), clip); }),
              "cannot create WAV: " + dir.at("no/such/dir.wav"));

    // A folder its user may not write to.
    const std::string locked = dir.at("locked");
    std::filesystem::create_directory(locked);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0); // reachable, not writable
    // Giving a file to another user normally takes root rights, so the test stops here without
    // them. Root also ignores permission bits, which is why the write below runs as another user.
    ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const std::string lockedTarget = locked + "/x.wav";
    EXPECT_EQ(asNobody([&] {
                  return errorOf([&] { writeFloatWavFile(lockedTarget, clip); }) == "cannot create WAV: " + lockedTarget
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(lockedTarget));

    // A descriptor that cannot be cut to length.
    const std::string readOnly = dir.file("ro.wav", "old");
    const int ro = ::open(readOnly.c_str(), O_RDONLY | O_CLOEXEC);
    // Caught by hand because the error code matters as well as the text. The system's own wording
    // follows the prefix in what(), so only the start is compared.
    try {
        writeFloatWavFileDescriptor(ro, clip);
        ADD_FAILURE() << "a read-only descriptor cannot be written";
    } catch (const std::system_error& error) {
        EXPECT_NE(error.code().value(), 0);
        EXPECT_TRUE(std::string(error.what()).starts_with("cannot truncate WAV descriptor")) << error.what();
    }
    ::close(ro);
    // The old content shows that the failed truncation came before any write.
    EXPECT_EQ(readFile(readOnly), "old");

    // The file system refuses bytes past a size limit: both writers must say so.
    const std::string limitedPath = dir.at("limited.wav");
    EXPECT_EQ(inChildWithFileSizeLimit(1000,
                                       [&] {
                                           return errorOf([&] { writeFloatWavFile(limitedPath, clip); }) ==
                                                          "failed writing WAV: " + limitedPath
                                                      ? 0
                                                      : 1;
                                       }),
              0);
    const std::string limitedFd = dir.at("limited-fd.wav");
    EXPECT_EQ(inChildWithFileSizeLimit(
                  1000,
                  [&] {
                      const int fd = ::open(limitedFd.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                      try {
                          writeFloatWavFileDescriptor(fd, clip);
                      } catch (const std::system_error& error) {
                          // A write that crosses the limit is cut short at byte 1000, and the next
                          // one fails with EFBIG. Each other outcome has its own exit status, so
                          // the parent's failure message tells them apart: 2 for a different
                          // system error, 3 for another exception, 4 for none.
                          return error.code().value() == EFBIG &&
                                         std::string(error.what()).starts_with("cannot write WAV descriptor")
                                     ? 0
                                     : 2;
                      } catch (...) {
                          return 3;
                      }
                      return 4;
                  }),
              0);
    // What fitted under the limit stays; callers write into partial files they remove.
    EXPECT_EQ(std::filesystem::file_size(limitedFd), 1000u);
}

TEST(FloatWavWriter, WhatIsWrittenReadsBackUnchanged) {
    AudioDir dir;
    std::vector<float> samples;
    // Every seventh sample swings up to 3.0, beyond full scale, so clipping on either the writing
    // or the reading side would be noticed. As 7 and 3 share no factor, these samples fall in all
    // three channels.
    for (int i = 0; i < 3000; ++i) samples.push_back(static_cast<float>(std::sin(i * 0.01) * (i % 7 == 0 ? 3.0 : 0.9)));
    const AudioClip clip = makeClip(96000, 3, samples);
    writeFloatWavFile(dir.at("r.wav"), clip);
    const AudioClip back = readWavFile(dir.at("r.wav"));
    EXPECT_EQ(back.samples, samples);
    EXPECT_EQ(back.channels, 3u);
    EXPECT_EQ(back.sampleRate, 96000.0);
    const WavMetadata m = inspectWavFile(dir.at("r.wav"));
    EXPECT_EQ(m.formatTag, 3);
    // 3000 samples over 3 channels.
    EXPECT_EQ(m.frameCount, 1000u);
}

} // namespace tarq::test
