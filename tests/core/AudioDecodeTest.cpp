/*
 * Checks how audio files are turned into float samples, through the path, descriptor and stream
 * entry points. Most tests build a file image in memory, write it to a temporary folder, decode it
 * and compare the samples or the exact error text. The cases cover sample encodings, segment
 * bounds, headers that claim more than the file holds, and reads that fail midway. Read failures
 * are simulated by putting a fake system environment in place for a limited scope, so the order of
 * opening, installing and restoring matters in those tests.
 */
#include "AudioBytes.h"
#include "AudioInternal.h"
#include "platform/os/Env.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/AudioFile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {

using namespace tarq;
using namespace std::string_literals;

namespace {

// The rate is fixed at 8000, which the table test relies on when it checks sampleRate.
std::string wav(unsigned tag, unsigned channels, unsigned blockAlign, unsigned bits, const std::string& data) {
    return riff(chunk("fmt ", fmtBody(tag, channels, 8000, blockAlign, bits)) + chunk("data", data));
}

// COMM declares zero frames on purpose of brevity in the callers, yet they expect the samples
// back: the frame count has to come from the size of the sound chunk.
std::string aiff(unsigned channels, unsigned bits, const std::string& data) {
    return form("AIFF", chunkBE("COMM", commBody(channels, 0, bits)) + chunkBE("SSND", ssndBody(data)));
}

std::string aifc(unsigned channels, unsigned bits, const std::string& type, const std::string& data) {
    return form("AIFC", chunkBE("COMM", aifcCommBody(channels, 0, bits, type)) + chunkBE("SSND", ssndBody(data)));
}

const float kInf = std::numeric_limits<float>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDoubleInf = std::numeric_limits<double>::infinity();

} // namespace

// Decodes one small file per encoding and compares the samples exactly. Integer samples are
// divided by 2 to the power of bits minus 1, so 16-bit 0x4000 gives 16384 / 32768 = 0.5.
TEST(AudioDecode, DecodesEveryEncoding) {
    struct DecodeCase {
        const char* name;
        std::string bytes;
        std::vector<float> expected;
    };
    // 8-bit WAV is unsigned around 0x80, while 8-bit AIFF is signed. 32-bit 0x7FFFFFFF expects 1.0
    // because float cannot hold the value just below it. NaN and infinities become zero, but the
    // tiny 1e-40f must survive, and 0x1p-151 rounds to zero because it is under half the smallest
    // float. In the padded case, each 8-byte frame holds two 3-byte samples and two EE bytes that
    // must be skipped. In the RF64 case, the size 0xFFFFFFFF defers to ds64, which gives 6 bytes,
    // or 3 frames.
    const std::vector<DecodeCase> cases = {
        {"WAV 8-bit unsigned",
         wav(1, 1, 1, 8, Bytes().list({0x80, 0x00, 0xFF, 0x81})),
         {0.0f, -1.0f, 127.0f / 128, 1.0f / 128}},
        {"AIFF 8-bit signed",
         aiff(1, 8, Bytes().list({0x80, 0x00, 0x7F, 0xFF})),
         {-1.0f, 0.0f, 127.0f / 128, -1.0f / 128}},
        {"WAV 16-bit",
         wav(1, 2, 4, 16, Bytes().u16(0x7FFF).u16(0x8000).u16(1).u16(0xFFFF)),
         {32767.0f / 32768, -1.0f, 1.0f / 32768, -1.0f / 32768}},
        {"AIFF 16-bit", aiff(1, 16, Bytes().list({0x7F, 0xFF, 0x80, 0x00})), {32767.0f / 32768, -1.0f}},
        {"AIFC sowt 16-bit", aifc(1, 16, "sowt", Bytes().list({0xFF, 0x7F, 0x00, 0x80})), {32767.0f / 32768, -1.0f}},
        {"AIFC twos 16-bit", aifc(1, 16, "twos", Bytes().list({0x40, 0x00, 0xC0, 0x00})), {0.5f, -0.5f}},
        {"WAV 24-bit",
         wav(1, 1, 3, 24, Bytes().list({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})),
         {-1.0f, 8388607.0f / 8388608, -1.0f / 8388608}},
        {"AIFF 24-bit", aiff(1, 24, Bytes().list({0x80, 0x00, 0x00, 0x00, 0x00, 0x01})), {-1.0f, 1.0f / 8388608}},
        {"AIFC sowt 24-bit", aifc(1, 24, "sowt", Bytes().list({0x00, 0x00, 0x80, 0x00, 0x00, 0x40})), {-1.0f, 0.5f}},
        {"WAV 32-bit", wav(1, 1, 4, 32, Bytes().u32(0x80000000).u32(0x40000000).u32(0x7FFFFFFF)), {-1.0f, 0.5f, 1.0f}},
        {"AIFF 32-bit", aiff(1, 32, Bytes().u32be(0x80000000).u32be(0xC0000000)), {-1.0f, -0.5f}},
        {"WAV float 32",
         wav(3, 1, 4, 32, Bytes().f32(0.25f).f32(-1.5f).f32(std::nanf("")).f32(kInf).f32(-kInf).f32(1e-40f)),
         {0.25f, -1.5f, 0.0f, 0.0f, 0.0f, 1e-40f}},
        {"AIFC fl32", aifc(1, 32, "fl32", Bytes().f32be(0.75f).f32be(kInf)), {0.75f, 0.0f}},
        {"WAV float 64",
         wav(3, 1, 8, 64, Bytes().f64(0.1).f64(-2.0).f64(kNaN).f64(kDoubleInf).f64(-kDoubleInf)),
         {0.1f, -2.0f, 0.0f, 0.0f, 0.0f}},
        {"WAV float 64 at the edges of the float range",
         wav(3, 1, 8, 64, Bytes().f64(0x1.fffffep127).f64(-0x1.fffffep127).f64(0x1p-149).f64(0x1p-151)),
         {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0x1p-149f, 0.0f}},
        {"AIFC fl64", aifc(1, 64, "fl64", Bytes().f64be(-0.5).f64be(3.0)), {-0.5f, 3.0f}},
        {"extensible PCM 24 with a padded frame",
         riff(chunk("fmt ", extensibleBody(1, 2, 8000, 8, 24)) +
              chunk("data", Bytes().list({0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0xEE, 0xEE, 0x00, 0x00, 0x80, 0xFF, 0xFF,
                                          0x7F, 0xEE, 0xEE}))),
         {0.5f, -0.5f, -1.0f, 8388607.0f / 8388608}},
        {"extensible float",
         riff(chunk("fmt ", extensibleBody(3, 1, 8000, 4, 32)) + chunk("data", Bytes().f32(0.125f).f32(-0.125f))),
         {0.125f, -0.125f}},
        {"RF64 with ds64",
         riff(chunk("ds64", Bytes().u64(0).u64(6).u64(3).u32(0)) + chunk("fmt ", fmtBody(1, 1, 8000, 2, 16)) +
                  chunk("data", Bytes().u16(0x4000).u16(0xC000).u16(0x2000), false, 0xFFFFFFFF),
              "RF64"),
         {0.5f, -0.5f, 0.25f}},
    };
    AudioDir dir;
    for (const auto& c : cases) {
        // The file name has no extension, so the container has to be recognised from its bytes.
        const std::string path = dir.file("case", c.bytes);
        // Catching inside the loop reports a throwing case by name and lets the remaining cases
        // run.
        try {
            const AudioClip clip = readAudioFile(path);
            // Exact comparison is possible because each expected value is what correct rounding to
            // float gives.
            EXPECT_EQ(clip.samples, c.expected) << c.name;
            EXPECT_EQ(clip.sourcePath, path);
            // AIFF images take the default 44100 rate of commBody; the others are built with 8000.
            EXPECT_EQ(clip.sampleRate, c.bytes.compare(0, 4, "FORM") == 0 ? 44100.0 : 8000.0) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

// A request covers frames from start up to, but not including, start + count, and is cut where the
// data ends. What remains must be at least two frames, otherwise the segment is reported as empty.
TEST(AudioDecode, SegmentsAreHalfOpenRangesCutToTheData) {
    AudioDir dir;
    // Stereo, five frames: frame f holds (f, -f) in units of 1/32768.
    Bytes data;
    // The cast wraps a negative value to its two's complement pattern, so -1 is stored as 0xFFFF
    // and reads back as -1/32768.
    for (int f = 0; f < 5; ++f) data.u16(static_cast<std::uint16_t>(f)).u16(static_cast<std::uint16_t>(-f));
    const std::string path = dir.file("five.wav", wavPcm16(2, 8000, data));
    const auto frame = [](int f) { return std::vector<float>{f / 32768.0f, -f / 32768.0f}; };

    const AudioClip middle = readAudioSegment(path, 1, 2);
    ASSERT_EQ(middle.frameCount(), 2u);
    EXPECT_EQ(std::vector<float>(middle.samples.begin(), middle.samples.begin() + 2), frame(1));
    EXPECT_EQ(std::vector<float>(middle.samples.begin() + 2, middle.samples.end()), frame(2));
    EXPECT_EQ(middle.channels, 2u);

    // Frames 3 and 4 are all that is left from start 3, so the 1000 requested are cut to 2.
    const AudioClip tail = readWavSegment(path, 3, 1000);
    ASSERT_EQ(tail.frameCount(), 2u);
    EXPECT_EQ(std::vector<float>(tail.samples.begin() + 2, tail.samples.end()), frame(4));
    EXPECT_EQ(readAudioSegment(path, 0, ~0ull).frameCount(), 5u);

    // Start 5 is the end of the data, {4, 2} is cut to a single frame, and {0, 1} and {0, 0} ask
    // for too few. With {~0ull, ~0ull}, start + count would wrap around 64 bits, so the bounds
    // must hold without relying on that sum.
    for (const auto& range :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 2}, {4, 2}, {0, 1}, {0, 0}, {~0ull, ~0ull}}) {
        const std::uint64_t start = range.first;
        const std::uint64_t count = range.second;
        // The general reader and the WAV reader apply the same limits but word the error
        // differently, so both texts are fixed here.
        EXPECT_EQ(errorOf([&] { readAudioSegment(path, start, count); }), "empty audio segment: " + path)
            << start << "+" << count;
        EXPECT_EQ(errorOf([&] { readWavSegment(path, start, count); }), "empty WAV segment: " + path);
    }
}

// Inspecting a header accepts sample formats that cannot be decoded; the refusal comes only when
// samples are read. Callers can therefore still show metadata for such a file.
TEST(AudioDecode, EncodingFailuresComeFromTheFirstSample) {
    AudioDir dir;
    const std::string twelveBit = dir.file("12.wav", wav(1, 1, 2, 12, std::string(8, '\0')));
    // 8 data bytes at 2 bytes per frame give 4 frames, whatever the bit depth says.
    EXPECT_EQ(inspectWavFile(twelveBit).frameCount, 4u);
    EXPECT_EQ(errorOf([&] { readAudioFile(twelveBit); }), "unsupported audio PCM bit depth");
    // Format tag 3 means floating point, and 16 bits is not one of the float widths the decoder
    // takes.
    const std::string halfFloat = dir.file("f16.wav", wav(3, 1, 2, 16, std::string(8, '\0')));
    EXPECT_EQ(errorOf([&] { readWavFile(halfFloat); }), "unsupported WAV encoding");
    // The container has 5 bytes per sample, so 10 bytes are two whole frames. The refusal is thus
    // about the depth and not about a lack of data.
    const std::string fortyBit = dir.file("40.aiff", aiff(1, 40, std::string(10, '\0')));
    EXPECT_EQ(errorOf([&] { readAudioFile(fortyBit); }), "unsupported audio PCM bit depth");
    // A range with no frame in it never reaches a sample.
    EXPECT_EQ(errorOf([&] { readAudioSegment(halfFloat, 4, 2); }), "empty audio segment: " + halfFloat);
}

// No 32-bit float sample holds a finite 64-bit value beyond the float range:
// every reader refuses it with the file's name instead of decoding the float
// maximum or an infinity, in every container that stores 64-bit floats.
TEST(AudioDecode, A64BitFloatBeyondTheFloatRangeIsRefused) {
    // Both helpers put 0.5 in front, so the tested value, passed as b, lands at frame 2 of the
    // four.
    const auto f64le = [](double a, double b, double c) { return Bytes().f64(0.5).f64(a).f64(b).f64(c).str(); };
    const auto f64be = [](double a, double b, double c) { return Bytes().f64be(0.5).f64be(a).f64be(b).f64be(c).str(); };
    struct Container {
        const char* name;
        // Takes the value under test and returns a complete file image, so the same checks run
        // over each container.
        std::function<std::string(double)> bytes; // the value at frame 2 of 4
    };
    // The lambdas capture the two helpers by reference, so they must be called while those locals
    // are alive. The RF64 entry declares 32 bytes and 4 frames in ds64 to match the four doubles.
    const Container containers[] = {
        {"WAV", [&](double v) { return wav(3, 1, 8, 64, f64le(0.25, v, -0.25)); }},
        {"extensible WAV",
         [&](double v) {
             return riff(chunk("fmt ", extensibleBody(3, 1, 8000, 8, 64)) + chunk("data", f64le(0.25, v, -0.25)));
         }},
        {"RF64",
         [&](double v) {
             return riff(chunk("ds64", Bytes().u64(0).u64(32).u64(4).u32(0)) +
                             chunk("fmt ", fmtBody(3, 1, 8000, 8, 64)) +
                             chunk("data", f64le(0.25, v, -0.25), false, 0xFFFFFFFF),
                         "RF64");
         }},
        {"AIFC fl64", [&](double v) { return aifc(1, 64, "fl64", f64be(0.25, v, -0.25)); }},
        {"AIFC FL64", [&](double v) { return aifc(1, 64, "FL64", f64be(0.25, v, -0.25)); }},
    };
    // The smallest double above the float maximum. Converting it to float would round back to that
    // maximum, so looking for an infinity after conversion would miss it; the range has to be
    // judged on the double.
    const double justAbove = std::nextafter(double(std::numeric_limits<float>::max()), kDoubleInf);
    // 0x1.ffffffp127 lies halfway between the float maximum and 2^128, where rounding to nearest
    // even would give infinity. The list therefore holds values that would round down to the
    // maximum as well as values that would overflow.
    const double beyond[] = {1e300, -1e300, justAbove, -justAbove, 0x1.ffffffp127, std::numeric_limits<double>::max()};
    AudioDir dir;
    // Numbers the files, so each fixture gets a path of its own.
    int n = 0;
    for (const Container& c : containers) {
        // The largest float itself is a sample.
        const std::string edge = dir.file("edge" + std::to_string(n++), c.bytes(0x1.fffffep127));
        EXPECT_EQ(readAudioFile(edge).samples,
                  (std::vector<float>{0.5f, 0.25f, std::numeric_limits<float>::max(), -0.25f}))
            << c.name;
        for (const double value : beyond) {
            const std::string label = std::string(c.name) + " holding " + std::to_string(value);
            const std::string path = dir.file("beyond" + std::to_string(n++), c.bytes(value));
            const std::string refused = "64-bit float sample beyond the 32-bit float range: ";
            EXPECT_EQ(errorOf([&] { readAudioFile(path); }), refused + path) << label;
            // Frames 1 and 2 include the bad value at frame 2, so a partial read is refused as
            // well.
            EXPECT_EQ(errorOf([&] { readAudioSegment(path, 1, 2); }), refused + path) << label;
            EXPECT_EQ(errorOf([&] { analyzeAudioFile(path, 16, 0.0); }), refused + path) << label;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Errors on a descriptor carry the display name given by the caller, since the real
            // path is not passed in.
            EXPECT_EQ(errorOf([&] { readAudioSegmentDescriptor(fd, "take.wav", 0, 4); }), refused + "take.wav")
                << label;
            // Only the constructor runs here, so the reader must already meet and refuse the value
            // while it is being built.
            EXPECT_EQ(errorOf([&] { AudioSegmentReader(fd, "take.wav", 0, 4); }), refused + "take.wav") << label;
            EXPECT_EQ(errorOf([&] { analyzeAudioFileDescriptor(fd, "take.wav", 16, 0.0); }), refused + "take.wav")
                << label;
            ::close(fd);
            // Only the frames decoded count: a range that leaves the value out reads.
            EXPECT_EQ(readAudioSegment(path, 0, 2).samples, (std::vector<float>{0.5f, 0.25f})) << label;
        }
    }
    // A WAV read as WAV refuses it too.
    const std::string path = dir.file("plain.wav", wav(3, 1, 8, 64, f64le(0.25, 1e300, 0.0)));
    // The WAV-only entry points give the same wording as the general ones, unlike their
    // empty-segment errors.
    EXPECT_EQ(errorOf([&] { readWavFile(path); }), "64-bit float sample beyond the 32-bit float range: " + path);
    EXPECT_EQ(errorOf([&] { analyzeWavFile(path, 16, 0.0); }),
              "64-bit float sample beyond the 32-bit float range: " + path);
}

// The general readers pick the container from the content, while the WAV readers refuse an AIFF
// file by name. Missing and too-short files also get their own wording in each family.
TEST(AudioDecode, WholeFileReadsAndContainerChoice) {
    AudioDir dir;
    const std::string aiffPath = dir.file("a.aiff", aiff(1, 16, Bytes().u16be(0x4000).u16be(0x2000)));
    EXPECT_EQ(readAudioFile(aiffPath).samples, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(errorOf([&] { readWavFile(aiffPath); }), "not a RIFF/RF64 WAV: " + aiffPath);
    EXPECT_EQ(errorOf([&] { readWavSegment(aiffPath, 0, 2); }), "not a RIFF/RF64 WAV: " + aiffPath);
    // The path is only named, never written, so opening it fails.
    const std::string missing = dir.at("none.wav");
    EXPECT_EQ(errorOf([&] { readWavFile(missing); }), "cannot open WAV: " + missing);
    EXPECT_EQ(errorOf([&] { readAudioSegment(missing, 0, 2); }), "cannot open audio file: " + missing);
    // A whole-file read obeys the same minimum as a segment: one frame is reported as empty.
    const std::string oneFrame = dir.file("one.wav", wavPcm16(1, 8000, Bytes().u16(1)));
    EXPECT_EQ(errorOf([&] { readWavFile(oneFrame); }), "empty WAV segment: " + oneFrame);
    EXPECT_EQ(errorOf([&] { readAudioFile(oneFrame); }), "empty audio segment: " + oneFrame);
}

TEST(AudioDecode, TruncatedAiffYieldsTheFramesPresent) {
    AudioDir dir;
    // The sound chunk claims 100 frames; 3 whole frames and a half are there.
    const std::string bytes =
        form("AIFF", chunkBE("COMM", commBody(1, 100, 16))) +
        Bytes().text("SSND").u32be(8 + 200).u64(0).u16be(0x4000).u16be(0x2000).u16be(0x1000).u8(0x7F).str();
    const std::string path = dir.file("cut.aiff", bytes);
    // Inspection reports the claim: the chunk size 208 less the 8 bytes of offset and block size
    // is 200, or 100 frames of 2 bytes.
    EXPECT_EQ(inspectAudioFile(path).frameCount, 100u);
    const AudioClip clip = readAudioFile(path);
    // 7 sample bytes are present, so three frames decode and the lone 0x7F is dropped rather than
    // completed with invented data.
    EXPECT_EQ(clip.samples, (std::vector<float>{0.5f, 0.25f, 0.125f}));
    // Limits follow the 3 frames that are present and not the 100 claimed: start 1 leaves two,
    // start 2 leaves one, which is too few, and start 10 leaves none.
    EXPECT_EQ(readAudioSegment(path, 1, 50).frameCount(), 2u);
    EXPECT_EQ(errorOf([&] { readAudioSegment(path, 2, 50); }), "empty audio segment: " + path);
    EXPECT_EQ(errorOf([&] { readAudioSegment(path, 10, 50); }), "empty audio segment: " + path);
}

TEST(AudioDecode, HeaderClaimsDoNotDriveAllocation) {
    // A small file whose sound chunk claims almost 4 GiB must decode the few
    // frames present without reserving memory for the claim. The child runs
    // under an address-space limit the claim would exceed.
    AudioDir dir;
    // The 40 bytes present make 20 mono 16-bit frames, while the size field claims 0xFFFFFFF0
    // bytes.
    const std::string bytes = form("AIFF", chunkBE("COMM", commBody(1, 0, 16))) +
                              Bytes().text("SSND").u32be(0xFFFFFFF0).u64(0).raw(std::string(40, '\x10')).str();
    const std::string path = dir.file("claims.aiff", bytes);
    // The claim has to reach the metadata unchanged, or the decode below would not be tested
    // against it. The 8 is the sound chunk's two leading fields and the 2 is the bytes per frame.
    ASSERT_EQ(inspectAudioFile(path).frameCount, (0xFFFFFFF0ull - 8) / 2);
    // The limit applies to a whole process and cannot be raised again by an ordinary user, so it
    // is set in a child and not in the test runner.
    const ChildOutcome child = runChild([&](int) {
        // Sanitizers reserve vast address ranges, so only plain builds limit it.
        if (!TARQ_SANITIZED_ALLOCATOR) {
            // The limit is 1 GiB. About 2.1 billion claimed frames at 4 bytes per float would need
            // roughly 8 GiB, so reserving for the claim would fail here.
            const rlimit limit{1ull << 30, 1ull << 30};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        try {
            const AudioClip clip = readAudioSegment(path, 0, ~0ull);
            // The exit code separates the outcomes: 0 for the right count, 2 for a wrong count and
            // 3 for an exception, such as a failed allocation.
            return clip.frameCount() == 20 ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    ASSERT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 0);
}

// A caller keeps its descriptor after a read: it stays open and its file position does not move.
TEST(AudioDecode, DescriptorReadsKeepTheDescriptorAsItWas) {
    AudioDir dir;
    Bytes data;
    for (int f = 0; f < 6; ++f) data.u16(static_cast<std::uint16_t>(f * 1000));
    const std::string path = dir.file("d.wav", wavPcm16(1, 22050, data));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Position 9 is neither the start nor a boundary in the file, so a reader that used or reset
    // the current position would be noticed.
    ASSERT_EQ(::lseek(fd, 9, SEEK_SET), 9);
    const AudioClip clip = readAudioSegmentDescriptor(fd, "shown.wav", 2, 3);
    EXPECT_EQ(clip.sourcePath, "shown.wav");
    EXPECT_EQ(clip.sampleRate, 22050.0);
    // Frame f holds f * 1000, so start 2 and count 3 must give 2000, 3000 and 4000 over 32768.
    EXPECT_EQ(clip.samples, (std::vector<float>{2000 / 32768.0f, 3000 / 32768.0f, 4000 / 32768.0f}));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 9);
    // F_GETFD fails with -1 on a closed descriptor, so any other answer shows that it is still
    // open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errorOf([&] { readAudioSegmentDescriptor(fd, "shown.wav", 5, 3); }), "empty audio segment: shown.wav");
    ::close(fd);
    // A negative number is refused as invalid in itself. The call after it uses a number that is
    // well formed but already closed, which is a failure to open and has another message.
    EXPECT_EQ(errorOf([&] { readAudioSegmentDescriptor(-3, "shown.wav", 0, 3); }), "invalid audio file descriptor");
    EXPECT_EQ(errorOf([&] { readAudioSegmentDescriptor(fd, "shown.wav", 0, 3); }),
              "cannot open audio descriptor: shown.wav");
}

// The header reads correctly and the sample data then fails, which must surface as the system
// error and not as a clip that ends early.
TEST(AudioDecode, FailedDescriptorReadIsAnErrorNotAShortClip) {
    FakeEnv failing;
    // 44 is the length of the header wavPcm16 writes: 12 for RIFF, 24 for the fmt chunk and 8 for
    // the data header. Large reads starting below it are cut there, so the header succeeds and the
    // next read gets EIO.
    failing.onPread = [](platform::Env& system, int fd, void* buffer, std::size_t size, off_t offset) -> ssize_t {
        if (offset >= 44) return FakeEnv::fail(EIO);
        return system.pread(fd, buffer, size < 44 ? size : 44 - static_cast<std::size_t>(offset), offset);
    };
    AudioDir dir;
    const std::string path = dir.file("io.wav", wavPcm16(1, 8000, std::string(200000, '\x01')));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The fake stays installed until this block closes. The read after the block relies on
        // that to reach the real system again.
        platform::ScopedEnv scoped(failing);
        // The exception is caught by hand because both its error code and its message are checked.
        try {
            readAudioSegmentDescriptor(fd, "io.wav", 0, 1000);
            ADD_FAILURE() << "a failed read must throw";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EIO);
            EXPECT_TRUE(std::string(error.what()).starts_with("cannot read audio descriptor")) << error.what();
        }
    }
    // The same descriptor reads normally once the fake is gone, so the failure leaves nothing
    // behind on it.
    EXPECT_EQ(readAudioSegmentDescriptor(fd, "io.wav", 0, 1000).frameCount(), 1000u);
    ::close(fd);
}

// Every entry point, by path and by descriptor, for WAV and AIFF: a read that
// fails in the header or in the samples is that error, with the system's
// message, never a short or foreign file.
TEST(AudioDecode, AFailedReadIsNeverTheEndOfTheFile) {
    AudioDir dir;
    // 200000 bytes are 100000 mono 16-bit frames, the count the descriptor entry asks for.
    const std::string samples(200000, '\x01');
    const std::string wavPath = dir.file("io.wav", wavPcm16(1, 8000, samples));
    const std::string aiffPath = dir.file("io.aif", aiff(1, 16, samples));

    // Tells whether a call goes beyond the header. Calls that do not are left out of the failures
    // placed among the samples, which they would never meet.
    enum class Reads { HeaderOnly, Samples };
    // One function under test behind a common signature. The descriptor flag also selects the
    // expected message, because such calls report the name "shown" instead of the path.
    struct Entry {
        const char* name;
        Reads reads;
        bool descriptor;
        std::function<void(const std::string& path, int fd)> call;
    };
    const std::vector<Entry> entries = {
        {"inspectWavFile", Reads::HeaderOnly, false, [](const std::string& p, int) { inspectWavFile(p); }},
        {"inspectAudioFile", Reads::HeaderOnly, false, [](const std::string& p, int) { inspectAudioFile(p); }},
        {"inspectAudioFileDescriptor", Reads::HeaderOnly, true,
         [](const std::string&, int fd) { inspectAudioFileDescriptor(fd, "shown"); }},
        {"readWavFile", Reads::Samples, false, [](const std::string& p, int) { readWavFile(p); }},
        {"readAudioFile", Reads::Samples, false, [](const std::string& p, int) { readAudioFile(p); }},
        {"readAudioSegmentDescriptor", Reads::Samples, true,
         [](const std::string&, int fd) { readAudioSegmentDescriptor(fd, "shown", 0, 100000); }},
        {"analyzeWavFile", Reads::Samples, false, [](const std::string& p, int) { analyzeWavFile(p, 64, 0.0); }},
        {"analyzeAudioFile", Reads::Samples, false, [](const std::string& p, int) { analyzeAudioFile(p, 64, 0.0); }},
        {"analyzeAudioFileDescriptor", Reads::Samples, true,
         [](const std::string&, int fd) { analyzeAudioFileDescriptor(fd, "shown", 64, 30.0); }},
    };
    struct Failure {
        const char* where;
        int error;
        // Decides from the file offset of a read whether that read fails.
        std::function<bool(off_t offset)> fails;
        bool needsSamples;
    };
    // A failure at offset 0 hits the header. One at any later offset lets the first read through
    // and hits what follows. The second error number shows that the system's code is passed on and
    // not replaced by a fixed one.
    const std::vector<Failure> failures = {
        {"the first read", EIO, [](off_t offset) { return offset == 0; }, false},
        {"a read among the samples", EIO, [](off_t offset) { return offset > 0; }, true},
        {"a read among the samples, another error", ESTALE, [](off_t offset) { return offset > 0; }, true},
    };
    // One descriptor per file serves all its entries, so no call may close it or depend on where
    // an earlier one left it.
    for (const std::string& path : {wavPath, aiffPath}) {
        const bool isWav = path == wavPath;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const Entry& entry : entries) {
            // WAV-only entries are recognised by "Wav" in their name and skipped for the AIFF
            // file, which they would refuse for its type. A new entry has to follow that naming.
            if (!isWav && std::string(entry.name).find("Wav") != std::string::npos) continue;
            entry.call(path, fd); // the file itself is sound
            for (const Failure& failure : failures) {
                if (failure.needsSamples && entry.reads == Reads::HeaderOnly) continue;
                SCOPED_TRACE(std::string(entry.name) + " on " + path + ", " + failure.where);
                FakeEnv failing;
                // The lambda refers to the loop's current failure, and both the fake and its use
                // end within this iteration.
                failing.onPread = [&](platform::Env& system, int at, void* buffer, std::size_t size,
                                      off_t offset) -> ssize_t {
                    if (failure.fails(offset)) return FakeEnv::fail(failure.error);
                    return system.pread(at, buffer, size, offset);
                };
                // Installed after its hook is set and removed at the end of each iteration, so the
                // plain call for the next entry runs against the real system.
                platform::ScopedEnv scoped(failing);
                // std::system_error appends a colon and the system's message to the text it is
                // given, so the expectation is built in the same form.
                const std::string expected =
                    (entry.descriptor ? "cannot read audio descriptor: shown" : "cannot read audio file: " + path) +
                    ": " + std::strerror(failure.error);
                // The system_error handler must come first, since that type derives from
                // std::exception. The second handler catches errors such as a bad-format report,
                // which would mean the failed read was taken for the file's content or end.
                try {
                    entry.call(path, fd);
                    ADD_FAILURE() << "a failed read must throw";
                } catch (const std::system_error& error) {
                    EXPECT_EQ(error.code().value(), failure.error);
                    EXPECT_EQ(std::string(error.what()), expected);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "not the read error: " << error.what();
                }
            }
        }
        ::close(fd);
    }
}

// Works on the internal decoder directly, where the arguments after the name are the start frame
// and the frame count. Unlike the public readers, it accepts results of one frame or none.
TEST(AudioDecode, DecodeFramesOnAStream) {
    const std::string bytes = wavPcm16(1, 8000, Bytes().u16(0x4000).u16(0x2000).u16(0x1000));
    std::istringstream stream(bytes);
    const WavMetadata metadata = detail::parseAudioMetadata(stream, "s");
    // The old content shows that the output is replaced and not appended to.
    std::vector<float> out{9.0f};
    // Frame 2 is the last of three, so the five requested are cut to one: 0x1000 / 32768 = 0.125.
    detail::decodeFrames(stream, metadata, "s", 2, 5, out);
    EXPECT_EQ(out, std::vector<float>{0.125f});
    // Reads earlier frames from the same stream, so the previous call must have left it in a state
    // where it can seek back.
    detail::decodeFrames(stream, metadata, "s", 0, 2, out);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f}));
    // Start 3 equals the frame count, which gives an empty result and no exception.
    detail::decodeFrames(stream, metadata, "s", 3, 2, out);
    EXPECT_TRUE(out.empty());
    // A stream whose length cannot be found is read as far as it goes.
    struct NoEnd : std::stringbuf {
        using std::stringbuf::stringbuf;
        // Answers -1 for seeks relative to the end, the standard sign of failure, and passes other
        // seeks on, so positioning at a frame still works.
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
            if (dir == std::ios_base::end) return pos_type(off_type(-1));
            return std::stringbuf::seekoff(off, dir, which);
        }
    } noEnd(bytes);
    std::istream endless(&noEnd);
    // The metadata parsed from the first stream fits here because both hold the same bytes. Nine
    // frames are requested from start 1 and the two that exist come back.
    detail::decodeFrames(endless, metadata, "s", 1, 9, out);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.125f}));
}

// Frames are whole groups of samples, one per channel, and a valid clip needs a positive rate and
// at least two such frames.
TEST(AudioDecode, ClipFrameCountAndValidity) {
    AudioClip clip;
    EXPECT_EQ(clip.frameCount(), 0u);
    EXPECT_FALSE(clip.valid());
    // With samples but a channel count of zero, the frame count must be zero and not a division by
    // zero.
    clip.samples = {1, 2, 3, 4, 5};
    EXPECT_EQ(clip.frameCount(), 0u) << "no channels, no frames";
    clip.channels = 2;
    clip.sampleRate = 48000;
    EXPECT_EQ(clip.frameCount(), 2u) << "a trailing partial frame does not count";
    EXPECT_TRUE(clip.valid());
    // Three stereo samples make one whole frame, which is below the two needed.
    clip.samples.resize(3);
    EXPECT_FALSE(clip.valid());
    // Four samples restore two frames, so the zero rate alone is what makes the clip invalid in
    // the last check.
    clip.samples.resize(4);
    clip.sampleRate = 0;
    EXPECT_FALSE(clip.valid());
}

} // namespace tarq::test
