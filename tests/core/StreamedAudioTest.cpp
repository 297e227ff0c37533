// The block-by-block reader gives, block after block, the samples of a whole
// segment read, with its errors; the block-by-block writer gives the file of
// the whole-clip writer and refuses a count other than the one it announced.

#include "AudioBytes.h"
#include "support/SynthSources.h"
#include "tarq/AudioFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarq::test {
namespace {

// Owns one descriptor for a scope, so it is closed even when an assertion returns early or a call
// throws. The mode 0644 counts only when the flags hold O_CREAT. A failed open leaves fd at -1,
// which the destructor must not pass to close.
struct Descriptor {
    int fd;
    explicit Descriptor(const std::string& path, int flags = O_RDONLY)
        : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Every block the reader gives, joined; checks each block's size on the way.
std::vector<float> readAll(AudioSegmentReader& reader, std::size_t& blocks) {
    std::vector<float> all;
    std::vector<float> block;
    // Set to zero on entry, so the same variable can serve the pass before a rewind and the pass
    // after it.
    blocks = 0;
    while (reader.read(block)) {
        EXPECT_LE(block.size(), reader.blockFrames() * reader.channels());
        EXPECT_EQ(block.size() % reader.channels(), 0u);
        all.insert(all.end(), block.begin(), block.end());
        ++blocks;
    }
    EXPECT_TRUE(block.empty());
    return all;
}

TEST(AudioSegmentReader, BlocksJoinToTheWholeSegment) {
    AudioDir dir;
    struct Case {
        SynthSource source;
        std::uint64_t start;
        std::uint64_t count;
        // The frames really available divided by the frames of a block, rounded up. 200,001 stereo
        // frames over 65,536 give 4; 262,145 mono frames over 131,072 give two full blocks and one
        // sample, so 3; the Float64 case has 140,000 - 7 = 139,993 frames left, so 2.
        std::size_t blocks;
    };
    // Blocks hold 131,072 samples: 65,536 stereo frames, 131,072 mono ones.
    const Case cases[] = {
        {{SynthEncoding::Pcm16, 2, 44100, 200001, "music"}, 0, 200001, 4},
        {{SynthEncoding::Pcm24, 1, 48000, 400000, "music"}, 131071, 262145, 3},
        {{SynthEncoding::Float32, 2, 48000, 140000, "hot"}, 65536, 65536, 1},
        {{SynthEncoding::Float64, 1, 22050, 140000, "edge"}, 7, 1 << 30, 2}, // beyond the end: stops there
        {{SynthEncoding::Pcm8, 3, 8000, 50000, "music"}, 3, 2, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir.path / ("s" + std::to_string(n++) + ".wav")).string();
        writeSynthWav(path, c.source);
        Descriptor source(path);
        const AudioClip whole = readAudioSegmentDescriptor(source.fd, "s.wav", c.start, c.count);
        AudioSegmentReader reader(source.fd, "s.wav", c.start, c.count);
        EXPECT_EQ(reader.sampleRate(), c.source.rate) << path;
        EXPECT_EQ(reader.channels(), c.source.channels) << path;
        // Compared with the whole read and not with c.count, because a count that runs past the
        // end of the file is cut.
        EXPECT_EQ(reader.frameCount(), whole.frameCount()) << path;
        std::size_t blocks = 0;
        EXPECT_EQ(readAll(reader, blocks), whole.samples) << path;
        EXPECT_EQ(blocks, c.blocks) << path;
        // The reader stands at its end here. It must go back to the first frame of the segment,
        // which in most of the cases is not the first frame of the file.
        reader.rewind();
        EXPECT_EQ(readAll(reader, blocks), whole.samples) << path << " after a rewind";
    }
}

TEST(AudioSegmentReader, RefusesWhatAWholeReadRefuses) {
    AudioDir dir;
    Bytes data;
    for (int f = 0; f < 6; ++f) data.u16(static_cast<std::uint16_t>(f * 1000));
    const std::string pcm = dir.file("d.wav", wavPcm16(1, 22050, data));
    Bytes adpcm;
    // A complete RIFF header with format tag 2 where plain PCM has 1, so it is the encoding that
    // is refused. The RIFF size is the 36 header bytes after that field plus 8 data bytes.
    adpcm.text("RIFF").u32(36 + 8).text("WAVE").text("fmt ").u32(16).u16(2).u16(1).u32(8000).u32(8000).u16(2).u16(16);
    adpcm.text("data").u32(8).zeros(8);
    const std::string odd = dir.file("adpcm.wav", adpcm.str());
    const std::string text = dir.file("text.wav", "not audio at all, not at all");
    struct Case {
        std::string path;
        std::uint64_t start;
        std::uint64_t count;
    };
    // The PCM file has 6 frames. Start 5 leaves only one of the 3 asked for, start 6 leaves none,
    // and the next two cases ask for one frame and for none: each leaves fewer than two. The last
    // two cases fail on the format instead.
    const Case cases[] = {{pcm, 5, 3}, {pcm, 6, 3}, {pcm, 2, 1}, {pcm, 0, 0}, {odd, 0, 4}, {text, 0, 4}};
    for (const Case& c : cases) {
        Descriptor source(c.path);
        const std::string whole = errorOf([&] { readAudioSegmentDescriptor(source.fd, "x.wav", c.start, c.count); });
        // Needed before the comparison: if both calls succeeded, their equal results would pass
        // and prove nothing.
        ASSERT_NE(whole, "") << c.path << " " << c.start;
        EXPECT_EQ(errorOf([&] { AudioSegmentReader(source.fd, "x.wav", c.start, c.count); }), whole)
            << c.path << " " << c.start;
    }
    EXPECT_EQ(errorOf([&] { AudioSegmentReader(-1, "x.wav", 0, 4); }), "invalid audio file descriptor");
}

// A 64-bit float beyond the float range in the first block is refused at
// construction, as a whole read refuses it; in a later block, by the read
// that reaches it, after the blocks before it were handed out.
TEST(AudioSegmentReader, A64BitFloatBeyondTheFloatRangeIsRefusedWhereItIsRead) {
    AudioDir dir;
    const SynthSource source{SynthEncoding::Float64, 2, 44100, 200000, "music"};
    const std::string refused = "64-bit float sample beyond the 32-bit float range: take.wav";
    // A stereo block has 65,536 frames. Frame 7 lies in the first block; frame 150,000 lies in the
    // third, which starts at frame 131,072, so two reads succeed and the next one throws.
    for (const std::uint64_t frame : {std::uint64_t{7}, std::uint64_t{150000}}) {
        const std::string path = (dir.path / ("at" + std::to_string(frame) + ".wav")).string();
        writeSynthWav(path, source);
        plantSynthSample(path, source, frame, 1, -1e300);
        Descriptor fd(path);
        EXPECT_EQ(errorOf([&] { readAudioSegmentDescriptor(fd.fd, "take.wav", 0, 200000); }), refused) << frame;
        if (frame < 65536) {
            EXPECT_EQ(errorOf([&] { AudioSegmentReader(fd.fd, "take.wav", 0, 200000); }), refused);
            continue;
        }
        AudioSegmentReader reader(fd.fd, "take.wav", 0, 200000);
        std::vector<float> block;
        ASSERT_TRUE(reader.read(block));
        ASSERT_TRUE(reader.read(block));
        EXPECT_EQ(errorOf([&] { reader.read(block); }), refused);
    }
}

TEST(AudioSegmentReader, AFailedReadOfALaterBlockThrows) {
    AudioDir dir;
    const std::string path = (dir.path / "long.wav").string();
    writeSynthWav(path, {SynthEncoding::Pcm16, 1, 8000, 300000, "music"});
    Descriptor source(path);
    FakeEnv failing;
    failing.onPread = [](platform::Env& system, int fd, void* buffer, std::size_t size, off_t offset) -> ssize_t {
        // The first block is 131,072 samples of 2 bytes after a 44-byte header, so it ends at byte
        // 262,188. Reads that start there or later fail; the header and the first block still come
        // from the real file.
        if (offset >= 44 + 2 * 131072) return FakeEnv::fail(EIO);
        return system.pread(fd, buffer, size, offset);
    };
    // Declared after the fake it installs, so it is destroyed first and the fake outlives its use.
    platform::ScopedEnv scoped(failing);
    AudioSegmentReader reader(source.fd, "long.wav", 0, 300000);
    std::vector<float> block;
    ASSERT_TRUE(reader.read(block));
    try {
        // If a failed read were taken for the end of the segment, this loop would end quietly and
        // the line after it would record the failure.
        while (reader.read(block)) {
        }
        ADD_FAILURE() << "a failed read must throw";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EIO);
    }
}

TEST(FloatWavDescriptorWriter, BlocksMakeTheWholeClipFile) {
    AudioDir dir;
    AudioClip clip;
    clip.sampleRate = 44100;
    clip.channels = 2;
    // The 2,002 samples rise in steps of 1/3000 and so differ from each other: a block written
    // twice or in the wrong place changes the file.
    for (int i = 0; i < 2 * 1001; ++i) clip.samples.push_back(static_cast<float>(i) / 3000.0f - 0.3f);
    const std::string wholePath = (dir.path / "whole.wav").string();
    {
        Descriptor out(wholePath, O_RDWR | O_CREAT);
        writeFloatWavFileDescriptor(out.fd, clip);
    }
    const std::string blockPath = (dir.path / "blocks.wav").string();
    writeFile(blockPath, std::string(100000, 'x')); // longer than the result: truncated
    {
        Descriptor out(blockPath, O_RDWR);
        FloatWavDescriptorWriter writer(out.fd, clip.sampleRate, clip.channels, clip.samples.size());
        std::size_t done = 0;
        // Counts are samples, not frames: the first append stops in the middle of a stereo frame.
        // The three steps add up to 1,008, and the append after the loop brings the other 994.
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            writer.append(clip.samples.data() + done, step);
            done += step;
        }
        writer.append(clip.samples.data() + done, clip.samples.size() - done);
        writer.finish();
    }
    EXPECT_EQ(readFile(blockPath), readFile(wholePath));
    // Equality alone would also hold for two files wrong in the same way; the size, 44 + 2,002 * 4
    // = 8,052 bytes, is checked on its own.
    EXPECT_EQ(readFile(blockPath).size(), 44 + clip.samples.size() * 4);
}

TEST(FloatWavDescriptorWriter, RefusesAnotherCountThanAnnounced) {
    AudioDir dir;
    const std::string path = (dir.path / "out.wav").string();
    writeFile(path, "keep");
    Descriptor out(path, O_RDWR);
    const std::vector<float> samples(10, 0.25f);
    const std::string mismatch = "WAV output does not match its planned size";
    // A layout the whole-clip writer refuses is refused before anything is written.
    EXPECT_EQ(errorOf([&] { FloatWavDescriptorWriter(out.fd, 8000, 2, 3); }),
              "invalid or oversized clip for RIFF WAV output");
    // The case above has 3 samples, which do not fill whole stereo frames; this one has a sample
    // rate of zero.
    EXPECT_EQ(errorOf([&] { FloatWavDescriptorWriter(out.fd, 0, 1, 10); }),
              "invalid or oversized clip for RIFF WAV output");
    EXPECT_EQ(readFile(path), "keep");
    {
        FloatWavDescriptorWriter writer(out.fd, 8000, 1, 10);
        // Ten samples are planned. After 9, an append of 2 would make 11 and is refused as a
        // whole, and finish is refused at 9. Neither refusal changes the count, so one more sample
        // reaches 10 and finish succeeds.
        writer.append(samples.data(), 9);
        EXPECT_EQ(errorOf([&] { writer.append(samples.data(), 2); }), mismatch);
        EXPECT_EQ(errorOf([&] { writer.finish(); }), mismatch);
        writer.append(samples.data(), 1);
        EXPECT_NO_THROW(writer.finish());
    }
    EXPECT_EQ(readFile(path).size(), 44u + 40u);
}

} // namespace
} // namespace tarq::test
