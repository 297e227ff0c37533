// Edit-point snapping on sources with known zero crossings, transients and
// tempo grids; the sample values it is judged by come from Python's wave.

#include "RecipeTestSupport.h"
#include "tarq/EditRecipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace tarq::test {

namespace {

using tarq::RecipeSnapMode;
using tarq::snapEditFrame;

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

// Mono sample values of a 16-bit file as Python reads them.
std::vector<int> pythonSamples(const fs::path& path) {
    const std::string output = commandOutput(python() +
                                             " -c 'import wave,sys,array\n"
                                             "w = wave.open(sys.argv[1])\n"
                                             "a = array.array(\"h\", w.readframes(w.getnframes()))\n"
                                             "print(\" \".join(map(str, a)))' " +
                                             quoted(path.string()));
    std::istringstream in(output);
    std::vector<int> values;
    for (int v; in >> v;) values.push_back(v);
    return values;
}

struct SnapSources {
    TempDir dir{"tarq-snap"};
    fs::path sine = dir / "sine.wav";     // 100 Hz at 48 kHz: crossings every 240 frames
    fs::path clicks = dir / "clicks.wav"; // 44.1 kHz: clicks at 10000, 20000, 30000
    fs::path step = dir / "step.wav";     // one sign change, at 3000
    fs::path silence = dir / "silence.wav";
    SnapSources() {
        makeWav(sine, 48000, 1, 2, 20000, "sine");
        makeWav(clicks, 44100, 1, 2, 40000, "clicks");
        makeWav(step, 48000, 1, 2, 12000, "step");
        makeWav(silence, 48000, 2, 2, 20000, "silence");
    }
};

SnapSources& sources() {
    static SnapSources instance;
    return instance;
}

TEST(Snap, RangeIsCheckedFirstAndNoneReadsNothing) {
    EXPECT_EQ(errorOf([] { snapEditFrame("/nonexistent.wav", 7, 10, 5, 120, RecipeSnapMode::None); }),
              "invalid TARQ snap range");
    EXPECT_EQ(errorOf([] { snapEditFrame(sources().sine.string(), 7, 10, 5, 120, RecipeSnapMode::ZeroCrossing); }),
              "invalid TARQ snap range");
    EXPECT_EQ(snapEditFrame("/nonexistent.wav", 7, 10, 50, 0, RecipeSnapMode::None), 10u);
    EXPECT_EQ(snapEditFrame("/nonexistent.wav", 70, 10, 50, 0, RecipeSnapMode::None), 50u);
    EXPECT_EQ(snapEditFrame("/nonexistent.wav", top, 0, top, 0, RecipeSnapMode::None), top);
    EXPECT_EQ(errorOf([] { snapEditFrame("/nonexistent.wav", 7, 0, 50, 0, RecipeSnapMode::ZeroCrossing); }),
              "cannot open audio file: /nonexistent.wav");
}

TEST(Snap, ZeroCrossingFindsTheNearestCrossingOfASine) {
    const std::vector<int> samples = pythonSamples(sources().sine);
    for (std::uint64_t frame : {1000ULL, 1190ULL, 5000ULL, 7300ULL, 12345ULL}) {
        const std::uint64_t snapped =
            snapEditFrame(sources().sine.string(), frame, 0, 19999, 0, RecipeSnapMode::ZeroCrossing);
        ASSERT_GT(snapped, 0u);
        ASSERT_LT(snapped, samples.size());
        // A real sign change of the samples, at the crossing nearest the point.
        EXPECT_NE(samples[snapped] >= 0, samples[snapped - 1] >= 0) << frame;
        const double nearest = std::round(static_cast<double>(frame) / 240.0) * 240.0;
        EXPECT_LE(std::fabs(static_cast<double>(snapped) - nearest), 1.0) << frame << " -> " << snapped;
    }
}

TEST(Snap, TransientFindsTheClickWithinItsWindow) {
    const std::string clicks = sources().clicks.string();
    // 44.1 kHz: a window of 8,820 frames either side.
    EXPECT_EQ(snapEditFrame(clicks, 12000, 0, 39999, 0, RecipeSnapMode::Transient), 10000u);
    EXPECT_EQ(snapEditFrame(clicks, 9000, 0, 39999, 0, RecipeSnapMode::Transient), 10000u);
    EXPECT_EQ(snapEditFrame(clicks, 28000, 0, 39999, 0, RecipeSnapMode::Transient), 30000u);
    // Equally far from two clicks: the earlier wins.
    EXPECT_EQ(snapEditFrame(clicks, 15000, 0, 39999, 0, RecipeSnapMode::Transient), 10000u);
    // The nearer click wins, even when the farther lies inside the window.
    EXPECT_EQ(snapEditFrame(clicks, 18000, 0, 39999, 0, RecipeSnapMode::Transient), 20000u);
    EXPECT_EQ(snapEditFrame(clicks, 5000, 0, 39999, 0, RecipeSnapMode::Transient), 10000u);
    // A click beyond the window is not seen: in silence the point itself wins.
    EXPECT_EQ(snapEditFrame(clicks, 1000, 0, 39999, 0, RecipeSnapMode::Transient), 1000u);
    // The zero-crossing window of 2,048 frames does not reach the click.
    EXPECT_EQ(snapEditFrame(clicks, 5000, 0, 39999, 0, RecipeSnapMode::ZeroCrossing), 5000u);
}

TEST(Snap, BeatAndBarGridsAtSeveralTempi) {
    const std::string sine = sources().sine.string();     // 48 kHz
    const std::string clicks = sources().clicks.string(); // 44.1 kHz
    struct Case {
        std::string path;
        std::uint64_t frame, minFrame, maxFrame;
        double bpm;
        RecipeSnapMode mode;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {sine, 35999, 0, top, 120, RecipeSnapMode::Beat, 24000},
        {sine, 36000, 0, top, 120, RecipeSnapMode::Beat, 48000}, // halfway rounds up
        {sine, 150000, 0, top, 120, RecipeSnapMode::Bar, 192000},
        {sine, 150000, 0, 160000, 120, RecipeSnapMode::Bar, 160000},
        {sine, 200000, 0, top, 90, RecipeSnapMode::Bar, 256000},
        {sine, 10, 5, top, 90, RecipeSnapMode::Beat, 5},
        {clicks, 40000, 0, top, 100, RecipeSnapMode::Beat, 52920},
        {clicks, 13229, 0, top, 100, RecipeSnapMode::Beat, 0},
        {clicks, 13230, 0, top, 100, RecipeSnapMode::Beat, 26460},
        {clicks, 1000000, 0, top, 7, RecipeSnapMode::Beat, 1134000},
        // 48000 x 60 / 7 is not a whole number: the multiple is truncated.
        {sine, 1000000, 0, top, 7, RecipeSnapMode::Beat, 822857},
        // A step of 1.2e19 frames: the nearest grid point, 2.4e19, lies beyond
        // 64 bits and saturates instead of wrapping.
        {sine, top, 0, top, 2.4e-13, RecipeSnapMode::Beat, top},
        {sine, top, 0, top - 100, 9.6e-13, RecipeSnapMode::Bar, top - 100},
        {sine, 5000000000000000000ULL, 0, top, 2.4e-13, RecipeSnapMode::Beat, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snapEditFrame(c.path, c.frame, c.minFrame, c.maxFrame, c.bpm, c.mode), c.expected)
            << c.frame << " at " << c.bpm;
    }
    // Near the top of the range an ordinary grid stays within one step of it.
    for (std::uint64_t frame : {top, top - 5, top - 30000}) {
        EXPECT_GE(snapEditFrame(sine, frame, 0, top, 120, RecipeSnapMode::Beat), top - 48000) << frame;
    }
}

TEST(Snap, GridsWithoutAUsableTempoSearchLikeZeroCrossing) {
    const std::string sine = sources().sine.string();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t frame : {1000ULL, 7300ULL}) {
        const std::uint64_t zero = snapEditFrame(sine, frame, 0, 19999, 0, RecipeSnapMode::ZeroCrossing);
        for (double bpm : {0.0, -120.0, nan, -nan, inf, -inf, 1e300, 1e308}) {
            for (RecipeSnapMode mode : {RecipeSnapMode::Beat, RecipeSnapMode::Bar}) {
                EXPECT_EQ(snapEditFrame(sine, frame, 0, 19999, bpm, mode), zero) << bpm;
            }
        }
        // A mode beyond the named ones searches the same way.
        EXPECT_EQ(snapEditFrame(sine, frame, 0, 19999, 120, static_cast<RecipeSnapMode>(9)), zero);
    }
    // A tempo so slow that every point is nearest the grid's frame 0.
    EXPECT_EQ(snapEditFrame(sine, 7300, 0, 19999, 1e-300, RecipeSnapMode::Beat), 0u);
}

TEST(Snap, WindowEdgesAndClamping) {
    const std::string step = sources().step.string();
    const std::string silence = sources().silence.string();
    // The only sign change is at 3000. From 5000 the window starts at 2952,
    // below the allowed 4000, and the winner is returned as 4000.
    EXPECT_EQ(snapEditFrame(step, 5000, 4000, 11999, 0, RecipeSnapMode::ZeroCrossing), 4000u);
    EXPECT_EQ(snapEditFrame(step, 4000, 0, 11999, 0, RecipeSnapMode::ZeroCrossing), 3000u);
    // From 1000 the window starts at the allowed minimum. Frame 0, negative
    // after the start value of 0, counts as a sign change as loud as the one
    // at 3000, and is nearer.
    EXPECT_EQ(snapEditFrame(step, 1000, 0, 11999, 0, RecipeSnapMode::ZeroCrossing), 0u);
    // A window too short to search returns the point unread.
    EXPECT_EQ(snapEditFrame(step, 2, 0, 2, 0, RecipeSnapMode::ZeroCrossing), 2u);
    // Silence has no sign change: the point itself wins, or the frame
    // before it when the point is the window's exclusive end.
    EXPECT_EQ(snapEditFrame(silence, 5000, 0, 19999, 0, RecipeSnapMode::ZeroCrossing), 5000u);
    EXPECT_EQ(snapEditFrame(silence, 5000, 0, 5000, 0, RecipeSnapMode::ZeroCrossing), 4999u);
    EXPECT_EQ(snapEditFrame(silence, 19999, 0, 19999, 0, RecipeSnapMode::Transient), 19998u);
    EXPECT_EQ(snapEditFrame(silence, 0, 0, 19999, 0, RecipeSnapMode::Transient), 0u);
    // Points at the very top of the range search past the end of the file:
    // the audio read's own error, no overflow.
    EXPECT_EQ(errorOf([&] { snapEditFrame(silence, top, 0, top, 0, RecipeSnapMode::ZeroCrossing); }),
              "empty audio segment: " + silence);
    EXPECT_EQ(errorOf([&] { snapEditFrame(silence, top - 1, top - 4000, top, 0, RecipeSnapMode::Transient); }),
              "empty audio segment: " + silence);
}

TEST(Snap, AnUnsupportedSourceIsRefused) {
    TempDir dir;
    // A header that parses, with an empty data chunk before a trailing chunk:
    // no frames, so not a valid source.
    std::string bytes = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(4 + 24 + 8 + 12);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    bytes += "data";
    u32(0);
    bytes += "LIST";
    u32(4);
    bytes += "INFO";
    writeFile(dir / "empty.wav", bytes);
    const std::string error =
        errorOf([&] { snapEditFrame((dir / "empty.wav").string(), 10, 0, 100, 0, RecipeSnapMode::ZeroCrossing); });
    // The header reader refuses it already; its error passes through.
    EXPECT_EQ(error, "unsupported or incomplete WAV: " + (dir / "empty.wav").string());
}

} // namespace

} // namespace tarq::test
