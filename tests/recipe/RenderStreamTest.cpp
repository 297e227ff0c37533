// Renders of long and odd regions through every step of the chain give the
// very bytes the former whole-clip render wrote: their digests were recorded
// from it in fixtures/render-stream-digests.txt (that of the source at the
// edge of the float range from the build before values beyond it were
// refused); a source beyond the float range, which that render clamped, is
// refused. And a render holds little memory however long its region and its
// output.

#include "RecipeTestSupport.h"
#include "platform/os/Env.h"
#include "support/SynthSources.h"
#include "tarq/EditRecipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sys/resource.h>

namespace tarq::test {
namespace {

// Renders WAV files through renderEditRecipe and holds the results against recorded digests, a
// memory bound and a failing read. The first test writes each source of this table, runs the cases
// on them by name and gathers digests or error texts into one string, which must equal the fixture
// file; the names and order of both tables are therefore part of the expected text. The second
// renders a long take in child processes to measure peak memory, and the third makes a read fail
// partway through.
const NamedSource sources[] = {
    {"music-24-stereo", {SynthEncoding::Pcm24, 2, 48000, 300001, "music"}},
    {"music-16-mono", {SynthEncoding::Pcm16, 1, 44100, 400003, "music"}},
    {"music-8-stereo", {SynthEncoding::Pcm8, 2, 22050, 150000, "music"}},
    {"hot-f32-stereo", {SynthEncoding::Float32, 2, 48000, 200000, "hot"}},
    {"huge-f64-mono", {SynthEncoding::Float64, 1, 44100, 150000, "huge"}},
    {"edge-f64-mono", {SynthEncoding::Float64, 1, 44100, 150000, "edge"}},
};

// source must match a name in sources: the lookup is a map's operator[], which answers an unknown
// name with an empty path. The end frame is exclusive, and edit runs after the range and ids are
// set.
struct RenderCase {
    const char* name;
    const char* source;
    std::uint64_t start;
    std::uint64_t end;
    std::function<void(tarq::EditRecipe&)> edit;
};

const RenderCase cases[] = {
    {"whole, unity", "music-24-stereo", 0, 300001, [](auto&) {}},
    {"gain and odd fades", "music-24-stereo", 12345, 299002,
     [](auto& r) {
         // The region has 286,657 frames. The fade-out of 70,003 is longer than a block of 65,536
         // frames, so it has to carry on across block edges.
         r.gainDb = -3.5;
         r.fadeInFrames = 4801;
         r.fadeOutFrames = 70003;
     }},
    {"fades longer than half", "music-16-mono", 1, 400000,
     [](auto& r) {
         // The region has 399,999 frames, so both fades are cut to 199,999 and a single frame
         // between them keeps full level.
         r.fadeInFrames = 300000;
         r.fadeOutFrames = 250001;
     }},
    {"half speed", "music-16-mono", 65535, 262147,
     [](auto& r) {
         r.rateMode = 0;
         r.fadeOutFrames = 999;
     }},
    {"double speed", "music-24-stereo", 3, 300000,
     [](auto& r) {
         // 299,997 frames at double speed come to 149,998.5, so the length depends on the
         // rounding.
         r.rateMode = 2;
         r.gainDb = 2;
     }},
    {"a fifth down", "music-16-mono", 100, 300100, [](auto& r) { r.transposeSemitones = -7; }},
    {"a fourth up", "music-24-stereo", 7, 250007,
     [](auto& r) {
         r.transposeSemitones = 5;
         r.fadeInFrames = 10;
     }},
    {"tempo 120 to 97", "music-8-stereo", 0, 150000,
     [](auto& r) {
         // 150,000 * 120 / 97 is about 185,567 frames, a ratio that does not line up with block
         // edges.
         r.sourceBpm = 120;
         r.targetBpm = 97;
         r.gainDb = -1;
     }},
    {"three repeats with fades", "music-24-stereo", 1000, 140001,
     [](auto& r) {
         r.repeatCount = 3;
         r.fadeInFrames = 500;
         r.fadeOutFrames = 4000;
         r.gainDb = 1.5;
     }},
    {"repeats of a resampled region", "music-16-mono", 17, 131090,
     [](auto& r) {
         // 131,073 frames are two blocks of 65,536 and one frame over, so the last block holds a
         // single frame.
         r.repeatCount = 2;
         r.transposeSemitones = 3.25;
     }},
    {"hot source clamps", "hot-f32-stereo", 0, 200000,
     [](auto& r) {
         // 6 dB about doubles the samples, and the fade-in is as long as one whole block.
         r.gainDb = 6;
         r.fadeInFrames = 65536;
     }},
    {"values beyond float and NaN", "huge-f64-mono", 0, 150000,
     [](auto& r) {
         r.fadeInFrames = 12;
         r.rateMode = 0;
     }},
    {"the largest floats, infinities and NaN", "edge-f64-mono", 0, 150000,
     [](auto& r) {
         // Half a decibel multiplies by about 1.06, enough to push the largest floats over the top
         // of their range.
         r.fadeInFrames = 12;
         r.rateMode = 0;
         r.gainDb = 0.5;
     }},
    {"two frames", "music-24-stereo", 5000, 5002, [](auto& r) { r.gainDb = 12; }},
    {"two frames, double speed", "music-16-mono", 5000, 5004,
     [](auto& r) {
         r.rateMode = 2;
         r.repeatCount = 5;
     }},
};

// An error text with the test's folder named "TMP", the same on every run.
std::string withoutFolder(std::string text, const fs::path& folder) {
    const std::string name = folder.string();
    // The folder name must not be empty: an empty string is found at any position, and the loop
    // would never end.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), "TMP");
    return text;
}

TEST(RecipeRenderStream, BytesEqualTheWholeClipRender) {
    TempDir dir;
    std::map<std::string, fs::path> paths;
    std::string digests;
    for (const NamedSource& named : sources) {
        const fs::path path = dir / "sources" / (std::string(named.name) + ".wav");
        writeSynthWav(path, named.source);
        paths[named.name] = path;
        // The digest of the source comes first, so a change in the generated audio shows as a
        // changed source line and is not mistaken for a change in rendering.
        digests += std::string("source ") + named.name + " " + sha256sum(path) + "\n";
    }
    for (const RenderCase& c : cases) {
        tarq::EditRecipe recipe;
        recipe.sourceId = c.source;
        recipe.candidateId = c.name;
        recipe.startFrame = c.start;
        recipe.endFrame = c.end;
        c.edit(recipe);
        std::string line;
        // If the render throws, line stays empty and the error text takes its place, which makes a
        // refusal a recorded result like any other.
        const std::string error = errorOf([&] {
            const tarq::RecipeRender render =
                tarq::renderEditRecipe(paths[c.source].string(), "", recipe, (dir / "out").string(), c.name);
            // Ties the reported digest to the bytes on disk, so the fixture vouches for the file
            // and not just for what the render says about it.
            EXPECT_EQ(render.fileDigest, sha256sum(render.path)) << c.name;
            EXPECT_EQ(render.sizeBytes, fs::file_size(render.path)) << c.name;
            line = render.fileDigest + " " + std::to_string(render.frameCount);
        });
        digests += std::string(c.name) + " " + (error.empty() ? line : withoutFolder(error, dir.path)) + "\n";
    }
    const std::string expected =
        readFile(fs::path(TARQ_SOURCE_DIR) / "tests" / "recipe" / "fixtures" / "render-stream-digests.txt");
    EXPECT_EQ(digests, expected);
    if (digests != expected) std::printf("digests of this build:\n%s", digests.c_str());
}

TEST(RecipeRenderStream, ResidentMemoryStaysSmallForALongRender) {
    TempDir dir;
    // 200 s of 48 kHz stereo: 77 MB of float samples if held whole, and
    // twice that at half speed.
    const SynthSource take{SynthEncoding::Pcm24, 2, 48000, 9600000, "music"};
    writeSparseSynthWav(dir / "long.wav", take, 48000, 1000000);
    struct Shape {
        const char* name;
        std::function<void(tarq::EditRecipe&)> edit;
        std::uint64_t frames;
    };
    // The last two shapes double the output to 19,200,000 frames from the same source, so memory
    // that grew with either length would show.
    const Shape shapes[] = {
        {"gain and fades",
         [](auto& r) {
             r.gainDb = -3;
             r.fadeInFrames = r.fadeOutFrames = 4800;
         },
         9600000},
        {"half speed", [](auto& r) { r.rateMode = 0; }, 19200000},
        {"two repeats", [](auto& r) { r.repeatCount = 2; }, 19200000},
    };
    for (const Shape& shape : shapes) {
        tarq::EditRecipe recipe;
        recipe.sourceId = "long";
        recipe.endFrame = take.frames;
        shape.edit(recipe);
        const fs::path out = dir / "out";
        // Peak resident memory is a high-water mark of the whole process. A child per shape keeps
        // earlier tests and shapes out of the measurement.
        const ChildOutcome child = runChild([&](int) {
            const tarq::RecipeRender render =
                tarq::renderEditRecipe((dir / "long.wav").string(), "", recipe, out.string(), "Long take");
            // A 44-byte header, then two channels of 4-byte samples: 19,200,000 frames make
            // 153,600,044 bytes.
            return render.frameCount == shape.frames && fs::file_size(render.path) == 44 + shape.frames * 2 * 4 ? 0 : 2;
        });
        // A child killed by a signal has no exit code to look at, so this is checked first.
        ASSERT_TRUE(child.exited()) << shape.name;
        EXPECT_EQ(child.exitCode(), 0) << shape.name;
        // The same bound holds for all three shapes; it does not grow with shape.frames.
        expectPeakResidentBelow(child, 32 * 1024, std::string("the ") + shape.name + " child");
        // Up to 153 MB a shape; removing it also lets the next one start without an output folder.
        fs::remove_all(out);
    }
}

// A read of the second block fails: by then the source has been hashed and
// the partial file is being written. The partial goes; nothing is installed.
TEST(RecipeRenderStream, AReadThatFailsWhileWritingLeavesNothing) {
    TempDir dir;
    writeSynthWav(dir / "take.wav", {SynthEncoding::Pcm16, 2, 44100, 300000, "music"});
    tarq::EditRecipe recipe;
    recipe.sourceId = "take";
    recipe.endFrame = 300000;
    // 65,536 frames of two 16-bit channels are 262,144 bytes, so the second block starts at
    // 262,188 in the file.
    const off_t secondBlock = 44 + 131072 * 2; // bytes of the first block of 65,536 stereo frames
    FakeEnv failing;
    failing.onPread = [=](tarq::platform::Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
        // Only a read that starts inside this window fails. One at the round offset 262,144 lies
        // 44 bytes before it and goes through to the system.
        if (offset >= secondBlock && offset < secondBlock + 4096) return static_cast<ssize_t>(FakeEnv::fail(EIO));
        return system.pread(fd, buffer, size, offset);
    };
    // Put in place after the source has been written, so the fake environment is in force for the
    // render and the checks after it.
    tarq::platform::ScopedEnv scoped(failing);
    const std::string error = errorOf(
        [&] { tarq::renderEditRecipe((dir / "take.wav").string(), "", recipe, (dir / "out").string(), "Take"); });
    // The system's own reason must reach the caller's error text.
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    // The folder itself stays; being empty rules out both a partial file and a finished one.
    EXPECT_TRUE(fs::is_directory(dir / "out"));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

} // namespace
} // namespace tarq::test
