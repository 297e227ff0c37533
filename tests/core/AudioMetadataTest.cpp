/*
 * Builds small WAV, RF64, AIFF and AIFC files byte by byte, stores them through an AudioDir and
 * checks what the metadata readers report: field values for good files, exact message text for bad
 * ones. The same bytes go through up to two entry points, inspectAudioFile, which picks a parser
 * from the leading bytes, and inspectWavFile, which takes RIFF and RF64 only, and both have to
 * agree. Later tests call the stream parsers directly, or open files by path and by descriptor, to
 * pin down stream position, file type, permissions and descriptor offset. Cases in a table share
 * one file name, so each has to be written and inspected before the next.
 */
#include "AudioBytes.h"
#include "AudioInternal.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/AudioFile.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarq::test {

using namespace tarq;
using namespace std::string_literals;

namespace {

// What a parser must report for one file. The tables fill it by position, so a reordered or
// inserted field shifts the later numbers. In the rows below dataSize equals frames times
// blockAlign, because the expected size is the one left after cutting to whole frames, not the
// size stored in the chunk.
struct Expected {
    double rate;
    std::uint32_t channels;
    std::uint64_t frames;
    // 1 stands for integer PCM and 3 for float. An extensible WAV is expected to report the tag of
    // its sub-format, and AIFF and AIFC files report the same two numbers although they store no
    // such tag.
    std::uint16_t tag;
    std::uint16_t bits;
    std::uint16_t blockAlign;
    // Counted in bytes from the start of the file to the first sample, past chunk headers and any
    // AIFF sound offset.
    std::uint64_t dataOffset;
    std::uint64_t dataSize;
    bool bigEndian;
    // Follows the container and not the depth of the file: WAV rows expect true even at 16 or 24
    // bits, AIFF and AIFC rows expect false.
    bool unsignedEightBit;
};

// Uses EXPECT and not ASSERT, so one wrong field does not hide the others, and the trace puts the
// case name on each failure. The rate is compared exactly, which works because the expected rates
// are whole numbers that a double holds without rounding.
void expectMetadata(const WavMetadata& m, const Expected& e, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.sampleRate, e.rate);
    EXPECT_EQ(m.channels, e.channels);
    EXPECT_EQ(m.frameCount, e.frames);
    EXPECT_EQ(m.formatTag, e.tag);
    EXPECT_EQ(m.bitsPerSample, e.bits);
    EXPECT_EQ(m.blockAlign, e.blockAlign);
    EXPECT_EQ(m.dataOffset, e.dataOffset);
    EXPECT_EQ(m.dataSize, e.dataSize);
    EXPECT_EQ(m.bigEndian, e.bigEndian);
    EXPECT_EQ(m.unsignedEightBit, e.unsignedEightBit);
    EXPECT_TRUE(m.valid());
}

// A complete chunk: 8 bytes of header and a 16-byte body with tag 1, 2 channels, 48000 Hz, block
// align 4 and 16 bits. After the 12-byte container header it ends at byte 36, so the samples of a
// data chunk that follows start at 44.
const std::string kFmt16Stereo = chunk("fmt ", fmtBody(1, 2, 48000, 4, 16));

struct GoodCase {
    const char* name;
    std::string bytes;
    Expected expected;
};

} // namespace

// Offsets in the table are sums of chunk sizes. An odd chunk takes a pad byte: LIST with "abc"
// fills 8 + 3 + 1 = 12 bytes and moves the samples from 44 to 56. An empty data chunk is passed
// over, which adds its 8-byte header: 52. A second fmt chunk adds 24: 68. A 28-byte ds64 chunk
// adds 36: 80.
TEST(AudioMetadata, ParsesEveryAcceptedLayout) {
    // 32 bytes are eight frames of 4 bytes. A WAV data chunk is limited by the file and then cut
    // to whole frames: 1000 bytes claimed with 30 present gives 30 / 4 = 7 frames and 28 bytes.
    const std::string eightFrames(32, '\x11');
    // For AIFF the samples start at 12 + (8 + 18) + 8 + 8 = 54, the last 8 being the offset and
    // block size fields of SSND; the longer AIFC common chunk makes it 60. The frame count is the
    // smaller of the COMM count and what the sound chunk holds, with a count of 0 meaning no
    // limit: 99 against 10 bytes of 16-bit mono gives 5. Unlike WAV, the sound size is not limited
    // by the file, so 2000 claimed bytes give 1000 frames with 6 bytes present.
    const std::vector<GoodCase> cases = {
        {"plain RIFF", riff(kFmt16Stereo + chunk("data", eightFrames)), {48000, 2, 8, 1, 16, 4, 44, 32, false, true}},
        {"data before fmt",
         riff(chunk("data", eightFrames) + kFmt16Stereo),
         {48000, 2, 8, 1, 16, 4, 20, 32, false, true}},
        {"data claims more than the file, cut to whole frames",
         riff(kFmt16Stereo) + Bytes().text("data").u32(1000).raw(std::string(30, '\x01')).str(),
         {48000, 2, 7, 1, 16, 4, 44, 28, false, true}},
        {"trailing partial frame dropped",
         riff(kFmt16Stereo + chunk("data", std::string(33, '\x01'))),
         {48000, 2, 8, 1, 16, 4, 44, 32, false, true}},
        {"empty data chunk, then a real one",
         riff(kFmt16Stereo + chunk("data", "") + chunk("data", eightFrames)),
         {48000, 2, 8, 1, 16, 4, 52, 32, false, true}},
        {"odd chunk padded before fmt",
         riff(chunk("LIST", "abc") + kFmt16Stereo + chunk("data", eightFrames)),
         {48000, 2, 8, 1, 16, 4, 56, 32, false, true}},
        {"later fmt overwrites earlier",
         riff(chunk("fmt ", fmtBody(3, 1, 8000, 4, 32)) + kFmt16Stereo + chunk("data", eightFrames)),
         {48000, 2, 8, 1, 16, 4, 68, 32, false, true}},
        {"fmt with an 18-byte body",
         riff(chunk("fmt ", Bytes(fmtBody(1, 1, 22050, 2, 16)).u16(0)) + chunk("data", eightFrames)),
         {22050, 1, 16, 1, 16, 2, 46, 32, false, true}},
        {"extensible PCM",
         riff(chunk("fmt ", extensibleBody(1, 2, 96000, 6, 24)) + chunk("data", std::string(36, '\0'))),
         {96000, 2, 6, 1, 24, 6, 68, 36, false, true}},
        {"extensible float",
         riff(chunk("fmt ", extensibleBody(3, 1, 44100, 4, 32)) + chunk("data", std::string(8, '\0'))),
         {44100, 1, 2, 3, 32, 4, 68, 8, false, true}},
        {"block align wider than the samples",
         riff(chunk("fmt ", fmtBody(1, 1, 8000, 4, 16)) + chunk("data", std::string(12, '\0'))),
         {8000, 1, 3, 1, 16, 4, 44, 12, false, true}},
        {"RF64 with ds64 size",
         riff(chunk("ds64", Bytes().u64(0).u64(32).u64(8).u32(0)) + kFmt16Stereo +
                  chunk("data", eightFrames, false, 0xFFFFFFFF),
              "RF64"),
         {48000, 2, 8, 1, 16, 4, 80, 32, false, true}},
        {"RF64 with a plain data size",
         riff(chunk("ds64", Bytes().zeros(28)) + kFmt16Stereo + chunk("data", eightFrames), "RF64"),
         {48000, 2, 8, 1, 16, 4, 80, 32, false, true}},
        {"AIFF",
         form("AIFF", chunkBE("COMM", commBody(2, 4, 16)) + chunkBE("SSND", ssndBody(std::string(16, '\0')))),
         {44100, 2, 4, 1, 16, 4, 54, 16, true, false}},
        {"AIFF sound before common, with a sound offset",
         form("AIFF", chunkBE("SSND", ssndBody(std::string(6, '\0'), 3)) + chunkBE("COMM", commBody(1, 0, 8))),
         {44100, 1, 6, 1, 8, 1, 31, 6, true, false}},
        {"AIFF frame count 0 uses the sound size",
         form("AIFF", chunkBE("COMM", commBody(1, 0, 24)) + chunkBE("SSND", ssndBody(std::string(9, '\0')))),
         {44100, 1, 3, 1, 24, 3, 54, 9, true, false}},
        {"AIFF common count below the sound data wins",
         form("AIFF", chunkBE("COMM", commBody(1, 2, 16)) + chunkBE("SSND", ssndBody(std::string(10, '\0')))),
         {44100, 1, 2, 1, 16, 2, 54, 4, true, false}},
        {"AIFF common count above the sound data is cut",
         form("AIFF", chunkBE("COMM", commBody(1, 99, 16)) + chunkBE("SSND", ssndBody(std::string(10, '\0')))),
         {44100, 1, 5, 1, 16, 2, 54, 10, true, false}},
        {"AIFF sound size trusted past the end of the file",
         form("AIFF", chunkBE("COMM", commBody(1, 0, 16))) + Bytes().text("SSND").u32be(8 + 2000).u64(0).zeros(6).str(),
         {44100, 1, 1000, 1, 16, 2, 54, 2000, true, false}},
        {"AIFC NONE",
         form("AIFC", chunkBE("COMM", aifcCommBody(1, 0, 16, "NONE")) + chunkBE("SSND", ssndBody("abcd"))),
         {44100, 1, 2, 1, 16, 2, 60, 4, true, false}},
        {"AIFC twos",
         form("AIFC", chunkBE("COMM", aifcCommBody(1, 0, 16, "twos")) + chunkBE("SSND", ssndBody("abcd"))),
         {44100, 1, 2, 1, 16, 2, 60, 4, true, false}},
        {"AIFC sowt",
         form("AIFC",
              chunkBE("COMM", aifcCommBody(2, 0, 24, "sowt")) + chunkBE("SSND", ssndBody(std::string(12, '\0')))),
         {44100, 2, 2, 1, 24, 6, 60, 12, false, false}},
        {"AIFC fl32 ignores the stored depth",
         form("AIFC",
              chunkBE("COMM", aifcCommBody(1, 0, 16, "fl32")) + chunkBE("SSND", ssndBody(std::string(8, '\0')))),
         {44100, 1, 2, 3, 32, 4, 60, 8, true, false}},
        {"AIFC FL32",
         form("AIFC",
              chunkBE("COMM", aifcCommBody(1, 0, 32, "FL32")) + chunkBE("SSND", ssndBody(std::string(8, '\0')))),
         {44100, 1, 2, 3, 32, 4, 60, 8, true, false}},
        {"AIFC fl64",
         form("AIFC",
              chunkBE("COMM", aifcCommBody(1, 0, 0, "fl64")) + chunkBE("SSND", ssndBody(std::string(16, '\0')))),
         {44100, 1, 2, 3, 64, 8, 60, 16, true, false}},
        {"AIFC FL64",
         form("AIFC",
              chunkBE("COMM", aifcCommBody(1, 0, 64, "FL64")) + chunkBE("SSND", ssndBody(std::string(16, '\0')))),
         {44100, 1, 2, 3, 64, 8, 60, 16, true, false}},
    };
    AudioDir dir;
    for (const auto& c : cases) {
        // The name has no extension, so the format can be told from the content alone.
        const std::string path = dir.file("case", c.bytes);
        // The table holds RIFF, RF64 and FORM files, so whatever is not FORM must also pass the
        // WAV-only reader with the same result.
        const bool wav = c.bytes.compare(0, 4, "FORM") != 0;
        // Caught here so that a case that is refused counts as one failure and the remaining cases
        // still run.
        try {
            expectMetadata(inspectAudioFile(path), c.expected, c.name);
            if (wav) expectMetadata(inspectWavFile(path), c.expected, std::string(c.name) + " (WAV only)");
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

// AIFF stores the rate as an 80-bit extended float: a word with the sign and a 15-bit exponent
// biased by 16383, then a 64-bit mantissa whose top bit is the integer part. For 0x400E the
// exponent is 16398 - 16383 = 15, so 0xAC44 followed by zeros is scaled by 2^(15 - 63), which
// gives 0xAC44 = 44100.
TEST(AudioMetadata, ReadsEightyBitRates) {
    struct RateCase {
        std::uint16_t word;
        std::uint64_t mantissa;
        double rate;
    };
    // A double keeps 53 of the 64 mantissa bits, so one step is 0x800, worth 2^-37 at this
    // exponent. 0x400 is exactly half a step and goes to the even neighbour, 44100. 0x401 is past
    // the half and goes up one step. 0xC00 is one and a half steps, and the even neighbour is two
    // steps, 2^-36.
    const RateCase cases[] = {
        {0x400E, 0xAC44000000000000ull, 44100.0},
        {0x400E, 0xBB80000000000000ull, 48000.0},
        {0x400F, 0xBB80000000000000ull, 96000.0},
        {0x400B, 0xFA00000000000000ull, 8000.0},
        {0x3FFF, 0xC000000000000000ull, 1.5},
        // Bits below the double's precision round to the nearest double.
        {0x400E, 0xAC44000000000400ull, 44100.0},
        {0x400E, 0xAC44000000000401ull, 44100.0 + 0x1p-37},
        {0x400E, 0xAC44000000000C00ull, 44100.0 + 0x1p-36},
    };
    AudioDir dir;
    for (const auto& c : cases) {
        // Four bytes of 16-bit mono make two frames, so the rest of the file is valid and only the
        // rate can decide the outcome.
        const std::string path =
            dir.file("rate.aiff", form("AIFF", chunkBE("COMM", commBody(1, 0, 16, c.word, c.mantissa)) +
                                                   chunkBE("SSND", ssndBody("abcd"))));
        // Exact comparison is needed: a tolerance would hide the single-step differences in the
        // last rows.
        EXPECT_EQ(inspectAudioFile(path).sampleRate, c.rate) << std::hex << c.word << " " << c.mantissa;
    }
}

// The texts also fix which check comes first when a file breaks several rules. Literals with the s
// suffix keep their zero bytes, where a plain C string would end at the first one:
// "RIFF\x04\0\0\0WAV"s is 11 bytes, one short of a container header.
TEST(AudioMetadata, RefusesMalformedHeadersWithTheirMessages) {
    struct BadCase {
        const char* name;
        std::string bytes;
        std::string message;  // the path is appended when the text ends in ": "
        bool wavOnly = false; // through inspectWavFile instead of the sniffer
    };
    const std::string data8 = chunk("data", std::string(8, '\0'));
    // The 28-byte minimum: RIFF size, data size and sample count in 8 bytes each, then a 4-byte
    // table length. It would be accepted in an RF64 file, so the case that puts it in a RIFF file
    // fails because of the container.
    const std::string ds64Body = Bytes().u64(0).u64(8).u64(2).u32(0);
    const std::string comm = chunkBE("COMM", commBody(1, 0, 16));
    const std::string ssnd = chunkBE("SSND", ssndBody("abcd"));
    // Some rows sit right at a limit. A ds64 size of 2^64 - 1 wraps when added to a file position,
    // while 2^63 does not wrap but is more than a signed stream offset holds; both put data before
    // fmt, so the walk has to step past the chunk. 8192 channels of 8 bytes give a block align of
    // 65536, one more than 16 bits can hold. Exponent 0x7FFE is finite in 80 bits but far beyond a
    // double, and 0x7FFF marks infinity or NaN.
    const std::vector<BadCase> cases = {
        {"under 12 bytes", "RIFF\x04\0\0\0WAV"s, "truncated audio header: "},
        {"unknown container", Bytes().text("RIFF").u32(4).text("AVI "), "unsupported audio container: "},
        {"FORM of another type", Bytes().text("FORM").u32be(4).text("8SVX"), "unsupported audio container: "},
        {"empty file, WAV only", "", "not a RIFF/RF64 WAV: ", true},
        {"7-byte RIFF", "RIFF\x04\0\0"s, "truncated WAV header", true},
        {"RIFX", Bytes().text("RIFX").u32(4).text("WAVE"), "not a RIFF/RF64 WAV: ", true},
        {"AIFF through the WAV reader", form("AIFF", comm + ssnd), "not a RIFF/RF64 WAV: ", true},
        {"not WAVE", Bytes().text("RIFF").u32(4).text("WAVX"), "not a WAVE file: ", true},
        {"chunk size cut off", riff("fmt \x10\0"s), "truncated WAV header"},
        {"ds64 in RIFF", riff(chunk("ds64", ds64Body) + kFmt16Stereo + data8), "invalid RF64 ds64 chunk: "},
        {"short ds64", riff(chunk("ds64", Bytes().zeros(24)) + kFmt16Stereo + data8, "RF64"),
         "invalid RF64 ds64 chunk: "},
        {"ds64 cut off", riff(Bytes().text("ds64").u32(28).u64(0).u32(0), "RF64"), "truncated RF64 header"},
        {"short fmt", riff(chunk("fmt ", Bytes().zeros(14)) + data8), "invalid WAV format chunk: "},
        {"fmt cut off", riff(Bytes().text("fmt ").u32(16).u16(1).u16(1).u32(8000)), "truncated WAV header"},
        {"RIFF data size 0xFFFFFFFF", riff(kFmt16Stereo + chunk("data", std::string(8, '\0'), false, 0xFFFFFFFF)),
         "RF64 data chunk lacks a valid ds64 size: "},
        {"RF64 without ds64", riff(kFmt16Stereo + chunk("data", std::string(8, '\0'), false, 0xFFFFFFFF), "RF64"),
         "RF64 data chunk lacks a valid ds64 size: "},
        {"RF64 ds64 data size 0",
         riff(chunk("ds64", Bytes().zeros(28)) + kFmt16Stereo + chunk("data", std::string(8, '\0'), false, 0xFFFFFFFF),
              "RF64"),
         "RF64 data chunk lacks a valid ds64 size: "},
        {"data header ends the file", riff(kFmt16Stereo + Bytes().text("data").u32(8).str()),
         "WAV data chunk begins beyond the file: "},
        {"empty data header ends the file", riff(kFmt16Stereo + chunk("data", "")),
         "WAV data chunk begins beyond the file: "},
        {"chunk end beyond 64 bits",
         riff(chunk("ds64", Bytes().u64(0).u64(~0ull).u64(0).u32(0)) +
                  chunk("data", std::string(8, '\0'), false, 0xFFFFFFFF) + kFmt16Stereo,
              "RF64"),
         "WAV chunk size overflows its file offset: "},
        {"chunk end beyond the stream offsets",
         riff(chunk("ds64", Bytes().u64(0).u64(1ull << 63).u64(0).u32(0)) +
                  chunk("data", std::string(8, '\0'), false, 0xFFFFFFFF) + kFmt16Stereo,
              "RF64"),
         "WAV chunk exceeds platform stream limits: "},
        {"format tag 2", riff(chunk("fmt ", fmtBody(2, 1, 8000, 2, 16)) + data8), "unsupported or incomplete WAV: "},
        {"no channels", riff(chunk("fmt ", fmtBody(1, 0, 8000, 2, 16)) + data8), "unsupported or incomplete WAV: "},
        {"rate 0", riff(chunk("fmt ", fmtBody(1, 1, 0, 2, 16)) + data8), "unsupported or incomplete WAV: "},
        {"block align 0", riff(chunk("fmt ", fmtBody(1, 1, 8000, 0, 16)) + data8), "unsupported or incomplete WAV: "},
        {"no fmt", riff(data8), "unsupported or incomplete WAV: "},
        {"no data", riff(kFmt16Stereo), "unsupported or incomplete WAV: "},
        {"only an empty data chunk", riff(kFmt16Stereo + chunk("data", "") + chunk("LIST", "xx")),
         "unsupported or incomplete WAV: "},
        {"extensible with a 16-byte body", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 2, 16)) + data8),
         "unsupported or incomplete WAV: "},
        {"extensible with an 18-byte body", riff(chunk("fmt ", Bytes(fmtBody(0xFFFE, 1, 8000, 2, 16)).u16(0)) + data8),
         "unsupported or incomplete WAV: "},
        {"extensible sub-format cut off",
         riff(data8 + Bytes().text("fmt ").u32(40).raw(fmtBody(0xFFFE, 1, 8000, 2, 16)).u16(22).u16(16).u32(0).str()),
         "unsupported or incomplete WAV: "},
        {"4-bit samples", riff(chunk("fmt ", fmtBody(1, 1, 8000, 1, 4)) + data8), "invalid WAV sample layout: "},
        {"block align below a frame", riff(chunk("fmt ", fmtBody(1, 2, 8000, 2, 16)) + data8),
         "invalid WAV sample layout: "},
        {"no whole frame", riff(kFmt16Stereo + chunk("data", "abc")), "empty WAV: "},
        {"AIFF chunk size cut off", form("AIFF", "COMM\0\0"s), "truncated AIFF header"},
        {"short COMM", form("AIFF", chunkBE("COMM", Bytes().zeros(16)) + ssnd), "invalid AIFF common chunk: "},
        {"rate cut off",
         form("AIFF", Bytes().text("COMM").u32be(18).u16be(1).u32be(0).u16be(16).u16be(0x400E).u32be(0)),
         "truncated AIFF sample rate"},
        {"rate exponent cut off", form("AIFF", Bytes().text("COMM").u32be(18).u16be(1).u32be(0).u16be(16).u8(0x40)),
         "truncated AIFF header"},
        {"infinite rate", form("AIFF", chunkBE("COMM", commBody(1, 0, 16, 0x7FFF, 0)) + ssnd),
         "invalid AIFF sample rate"},
        {"NaN rate", form("AIFF", chunkBE("COMM", commBody(1, 0, 16, 0xFFFF, 0xC000000000000000ull)) + ssnd),
         "invalid AIFF sample rate"},
        {"rate beyond the double range",
         form("AIFF", chunkBE("COMM", commBody(1, 0, 16, 0x7FFE, 0x8000000000000000ull)) + ssnd),
         "invalid AIFF sample rate"},
        {"short AIFC COMM", form("AIFC", chunkBE("COMM", commBody(1, 0, 16)) + ssnd), "invalid AIFC common chunk: "},
        {"AIFC compression cut off", form("AIFC", Bytes().text("COMM").u32be(24).raw(commBody(1, 0, 16)).text("NO")),
         "truncated AIFC compression type: "},
        {"AIFC ulaw", form("AIFC", chunkBE("COMM", aifcCommBody(1, 0, 16, "ulaw")) + ssnd),
         "unsupported AIFC compression: "},
        {"AIFC lower-case sowt only", form("AIFC", chunkBE("COMM", aifcCommBody(1, 0, 16, "SOWT")) + ssnd),
         "unsupported AIFC compression: "},
        {"short SSND", form("AIFF", comm + chunkBE("SSND", "abcd")), "invalid AIFF sound chunk: "},
        {"sound offset beyond the chunk", form("AIFF", comm + chunkBE("SSND", Bytes().u32be(3).u32be(0).text("ab"))),
         "invalid AIFF sound offset: "},
        {"no COMM", form("AIFF", ssnd), "unsupported or incomplete AIFF: "},
        {"no SSND", form("AIFF", comm), "unsupported or incomplete AIFF: "},
        {"12-bit AIFF", form("AIFF", chunkBE("COMM", commBody(1, 0, 12)) + ssnd), "unsupported or incomplete AIFF: "},
        {"20-bit AIFF", form("AIFF", chunkBE("COMM", commBody(1, 0, 20)) + ssnd), "unsupported or incomplete AIFF: "},
        {"0-bit AIFF", form("AIFF", chunkBE("COMM", commBody(1, 0, 0)) + ssnd), "unsupported or incomplete AIFF: "},
        {"no channels AIFF", form("AIFF", chunkBE("COMM", commBody(0, 0, 16)) + ssnd),
         "unsupported or incomplete AIFF: "},
        {"zero rate", form("AIFF", chunkBE("COMM", commBody(1, 0, 16, 0, 0)) + ssnd),
         "unsupported or incomplete AIFF: "},
        {"negative rate", form("AIFF", chunkBE("COMM", commBody(1, 0, 16, 0xC00E, kRateMantissa44100)) + ssnd),
         "unsupported or incomplete AIFF: "},
        {"empty sound data", form("AIFF", comm + chunkBE("SSND", ssndBody(""))), "unsupported or incomplete AIFF: "},
        {"block align 65536", form("AIFF", chunkBE("COMM", commBody(8192, 0, 64)) + ssnd),
         "invalid AIFF sample layout: "},
        {"no whole AIFF frame", form("AIFF", chunkBE("COMM", commBody(2, 0, 16)) + chunkBE("SSND", ssndBody("abc"))),
         "empty AIFF: "},
    };
    AudioDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("bad", c.bytes);
        // Messages ending in ": " get the path, so "not a WAVE file: " is compared with the path
        // added and "truncated WAV header" as it stands. The size test comes first because size()
        // - 2 would wrap around for a shorter text.
        const std::string expected = c.message.size() > 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0
                                         ? c.message + path
                                         : c.message;
        // errorOf turns the exception into its text and gives an empty string when the call
        // succeeds, so a file accepted by mistake shows up as a mismatch and does not stop the
        // loop.
        const std::string got = errorOf([&] { c.wavOnly ? inspectWavFile(path) : inspectAudioFile(path); });
        EXPECT_EQ(got, expected) << c.name;
        // These two messages come from choosing the container, a step that inspectWavFile does not
        // share. It words the same bytes in its own way, so those rows are left out of the second
        // check.
        const bool sniffed =
            c.message.starts_with("truncated audio header") || c.message.starts_with("unsupported audio container");
        // For the remaining RIFF and RF64 files both entry points must give the same text, down to
        // the path.
        if (!c.wavOnly && !sniffed && c.bytes.compare(0, 4, "FORM") != 0) {
            EXPECT_EQ(errorOf([&] { inspectWavFile(path); }), expected) << c.name << " (WAV only)";
        }
    }
}

TEST(AudioMetadata, AiffWalkChecksItsOwnMagic) {
    // The sniffer never hands these over; the walk still refuses them itself.
    std::istringstream notForm(std::string("RIFF\0\0\0\x04WAVE", 12));
    EXPECT_EQ(errorOf([&] { detail::parseAiffMetadata(notForm, "x"); }), "not an AIFF file: x");
    // The literal is split because a hex escape takes in each hex digit that follows, so the 8 of
    // 8SVX would become part of \x04. The explicit length of 12 keeps the zero bytes in the
    // string.
    std::istringstream wrongType(std::string("FORM\0\0\0\x04"
                                             "8SVX",
                                             12));
    EXPECT_EQ(errorOf([&] { detail::parseAiffMetadata(wrongType, "x"); }), "not an AIFF/AIFC file: x");
    // Six bytes hold the full magic but only half of the size field, so the magic check passes and
    // the next read is the one that fails. That message carries no name.
    std::istringstream cut(std::string("FORM\0\0", 6));
    EXPECT_EQ(errorOf([&] { detail::parseAiffMetadata(cut, "x"); }), "truncated AIFF header");
}

TEST(AudioMetadata, ParsersWorkFromAnyStreamPosition) {
    const std::string bytes = riff(kFmt16Stereo + chunk("data", std::string(32, '\0')));
    std::istringstream stream(bytes);
    // Byte 17 lies inside the size field of the fmt chunk. The parser can find 8 frames (32 bytes
    // / 4) only if it goes back to the start of the stream.
    stream.seekg(17);
    // Set after the seek, because seekg clears this bit itself. The parser then has to cope with a
    // stream that already reports its end.
    stream.setstate(std::ios::eofbit);
    const WavMetadata m = detail::parseWavMetadata(stream, "s");
    EXPECT_EQ(m.frameCount, 8u);
}

// The two entry points open the file with different wording, and the text tells a caller which of
// them failed.
TEST(AudioMetadata, MissingFilesNameThePath) {
    AudioDir dir;
    const std::string missing = dir.at("missing.wav");
    EXPECT_EQ(errorOf([&] { inspectWavFile(missing); }), "cannot open WAV: " + missing);
    EXPECT_EQ(errorOf([&] { inspectAudioFile(missing); }), "cannot open audio file: " + missing);
}

// Every open by path takes only a regular file: a FIFO would block the open
// until a writer came, a device would read without end, a folder is no file.
// A link to a good file is still followed.
TEST(AudioMetadata, PathOpensRefuseAnythingButARegularFileWithoutBlocking) {
    AudioDir dir;
    // 64 bytes of 16-bit mono are 32 frames, the count checked through the link at the end and
    // enough for the segment and analysis calls below.
    const std::string good = dir.file("good.wav", wavPcm16(1, 8000, std::string(64, '\0')));
    const std::string fifo = dir.at("fifo.wav");
    // Each setup step is an ASSERT because a path that was not created gives the same "cannot
    // open" text as one that is refused, and the test would then pass without checking anything.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to the FIFO makes sure the file type is judged on the target and not on the link.
    const std::string fifoLink = dir.at("fifo-link.wav");
    ASSERT_EQ(::symlink(fifo.c_str(), fifoLink.c_str()), 0);
    const std::string goodLink = dir.at("good-link.wav");
    ASSERT_EQ(::symlink(good.c_str(), goodLink.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.at("folder.wav").c_str(), 0700), 0);

    // Wraps functions with different parameters into one shape that takes just a path. The message
    // depends on the function: WAV-only functions say "cannot open WAV: ", the others "cannot open
    // audio file: ".
    struct Call {
        const char* name;
        const char* message;
        std::function<void(const std::string&)> run;
    };
    const std::vector<Call> calls = {
        {"inspectWavFile", "cannot open WAV: ", [](const std::string& p) { inspectWavFile(p); }},
        {"inspectAudioFile", "cannot open audio file: ", [](const std::string& p) { inspectAudioFile(p); }},
        {"readWavFile", "cannot open WAV: ", [](const std::string& p) { readWavFile(p); }},
        {"readAudioFile", "cannot open audio file: ", [](const std::string& p) { readAudioFile(p); }},
        {"readAudioSegment", "cannot open audio file: ", [](const std::string& p) { readAudioSegment(p, 0, 4); }},
        {"analyzeWavFile", "cannot open WAV: ", [](const std::string& p) { analyzeWavFile(p, 8, 0); }},
        {"analyzeAudioFile", "cannot open audio file: ", [](const std::string& p) { analyzeAudioFile(p, 8, 0); }},
    };
    for (const Call& call : calls) {
        for (const std::string& path : {fifo, fifoLink, dir.at("folder.wav"), std::string("/dev/zero")}) {
            SCOPED_TRACE(std::string(call.name) + " " + path);
            // Runs in a child with a limit, since an open that blocks on the FIFO or a read of
            // /dev/zero that never ends would otherwise hang the whole test program. The child can
            // hand back only an exit code, so the trace above has to name the call and the path.
            EXPECT_EQ(
                inChildWithin(60, [&] { return errorOf([&] { call.run(path); }) == call.message + path ? 0 : 1; }), 0);
        }
        SCOPED_TRACE(call.name);
        // An empty text means that nothing was thrown, so a link to a regular file is read as
        // usual.
        EXPECT_EQ(errorOf([&] { call.run(goodLink); }), "");
    }
    EXPECT_EQ(inspectAudioFile(goodLink).frameCount, 32u);
}

TEST(AudioMetadata, UnreadableFilesNameThePath) {
    AudioDir dir;
    const std::string path = dir.file("locked.wav", wavPcm16(1, 8000, std::string(8, '\0')));
    // Giving files to another user needs root, so the test fails at this ASSERT when run without
    // it. The folder is handed over as well, so that the refusal comes from the file's mode and
    // not from the way to it.
    ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Root may open a file of mode 0, so the calls have to run under asNobody. Both messages are
    // folded into one result, 0 when they match.
    EXPECT_EQ(asNobody([&] {
                  const bool wav = errorOf([&] { inspectWavFile(path); }) == "cannot open WAV: " + path;
                  const bool any = errorOf([&] { readAudioFile(path); }) == "cannot open audio file: " + path;
                  return wav && any ? 0 : 1;
              }),
              0);
}

// Sets just the five fields that valid() depends on. The format tag, sample depth and data offset
// keep their defaults, so the first EXPECT_TRUE also shows that they are not required.
TEST(AudioMetadata, ValidNeedsEveryField) {
    WavMetadata m;
    EXPECT_FALSE(m.valid());
    m.sampleRate = 1;
    m.channels = 1;
    m.frameCount = 1;
    m.blockAlign = 1;
    m.dataSize = 1;
    EXPECT_TRUE(m.valid());
    // Each round clears one field in a fresh copy, so a condition missing from valid() is reported
    // by its number. A new required field needs its own line here and a higher limit.
    for (int field = 0; field < 5; ++field) {
        WavMetadata broken = m;
        if (field == 0) broken.sampleRate = 0;
        if (field == 1) broken.channels = 0;
        if (field == 2) broken.frameCount = 0;
        if (field == 3) broken.blockAlign = 0;
        if (field == 4) broken.dataSize = 0;
        EXPECT_FALSE(broken.valid()) << field;
    }
}

TEST(AudioMetadata, DescriptorFormIgnoresAndKeepsTheOffset) {
    AudioDir dir;
    const std::string path = dir.file(
        "d.aiff", form("AIFF", chunkBE("COMM", commBody(2, 0, 16)) + chunkBE("SSND", ssndBody(std::string(40, '\0')))));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const WavMetadata byPath = inspectAudioFile(path);
    // Covers the start, the middle of the header, the end of the 12-byte container header and a
    // point past the end of the file, which is 54 + 40 = 94 bytes long. lseek allows the last one.
    for (off_t offset : {0, 5, 12, 1000}) {
        ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
        const WavMetadata m = inspectAudioFileDescriptor(fd, "shown.aiff");
        EXPECT_EQ(m.frameCount, byPath.frameCount);
        EXPECT_EQ(m.dataOffset, byPath.dataOffset);
        // A seek by 0 from the current position only reports the offset. It has to be the value
        // set above, even though the header was read in between.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset) << "the offset must not move";
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor must stay open";
    ::close(fd);

    // Messages of the descriptor form name the display path.
    const std::string bad = dir.file("bad.wav", "RIFF\x04\0\0\0WAVX"s);
    const int badFd = ::open(bad.c_str(), O_RDONLY | O_CLOEXEC);
    // The container check covers the form type too, so WAVX is refused as unsupported here, where
    // inspectWavFile would say "not a WAVE file".
    EXPECT_EQ(errorOf([&] { inspectAudioFileDescriptor(badFd, "shown.wav"); }),
              "unsupported audio container: shown.wav");
    ::close(badFd);
}

TEST(AudioMetadata, DescriptorFormRefusesUnusableDescriptors) {
    AudioDir dir;
    const std::string path = dir.file("a.wav", wavPcm16(1, 8000, std::string(8, '\0')));
    // A negative number is refused before anything is opened, and this message leaves out the
    // display name.
    EXPECT_EQ(errorOf([&] { inspectAudioFileDescriptor(-1, "shown"); }), "invalid audio file descriptor");
    const int closed = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(closed);
    // The system hands out the lowest free number, so no other file may be opened between the
    // close and this call, or the number would be valid again.
    EXPECT_EQ(errorOf([&] { inspectAudioFileDescriptor(closed, "shown"); }), "cannot open audio descriptor: shown");
    // A write-only descriptor cannot be read through; say so instead of
    // reporting a truncated header.
    const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(errorOf([&] { inspectAudioFileDescriptor(writeOnly, "shown"); }), "cannot open audio descriptor: shown");
    ::close(writeOnly);
    const int readWrite = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(inspectAudioFileDescriptor(readWrite, "shown").frameCount, 4u);
    ::close(readWrite);
    EXPECT_EQ(detail::descriptorPath(7), "/dev/fd/7");
}

TEST(AudioMetadata, InspectsHugeSparseRf64FromItsHeader) {
    // 5 GiB of sample data that is never read: only the header is.
    AudioDir dir;
    // 5 GiB does not fit the 32-bit size field of a data chunk, so the size has to come from ds64.
    // At 4 bytes a frame this is 1342177280 frames.
    const std::uint64_t dataBytes = 5ull << 30;
    // The header is 12 + 36 + 24 + 8 = 80 bytes. The RIFF size leaves out its first 8 bytes, hence
    // the 72, and 0xFFFFFFFF in the data chunk sends the parser to the ds64 size.
    const std::string header =
        riff(chunk("ds64", Bytes().u64(dataBytes + 72).u64(dataBytes).u64(dataBytes / 4).u32(0)) +
                 chunk("fmt ", fmtBody(1, 2, 48000, 4, 16)) + Bytes().text("data").u32(0xFFFFFFFF).str(),
             "RF64");
    const std::string path = dir.file("big.wav", header);
    // Growing the file this way leaves a hole, so a file system with sparse files stores almost
    // nothing. The two extra bytes lie after the sample data and must not change its size.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + dataBytes + 2)), 0);
    const WavMetadata m = inspectWavFile(path);
    EXPECT_EQ(m.dataOffset, header.size());
    EXPECT_EQ(m.dataSize, dataBytes);
    EXPECT_EQ(m.frameCount, dataBytes / 4);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(inspectAudioFileDescriptor(fd, "big").frameCount, dataBytes / 4);
    // Decoding near the end reads only the requested range.
    const AudioClip tail = readAudioSegmentDescriptor(fd, "big", dataBytes / 4 - 3, 100);
    // The segment starts three frames before the end and asks for 100, so it is cut to what is
    // left.
    EXPECT_EQ(tail.frameCount(), 3u);
    ::close(fd);
}

} // namespace tarq::test
