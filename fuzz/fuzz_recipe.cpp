// Random recipes, extreme doubles and frame numbers included, through the
// plan and the signal chain, the render job and snapping, on two small
// sources: 16-bit stereo noise at full scale, and 64-bit float samples far
// beyond the float range. Nothing may crash, and no rendered sample may be
// anything but a finite value in [-1, 1].

#include "SignalChain.h"
#include "tarq/EditRecipe.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// Aborts instead of throwing, so that a broken promise inside the try blocks below ends the run
// and their catch clauses cannot take it for a refusal.
void check(bool condition) {
    if (!condition) std::abort();
}

// The render job writes its output and the check reads it back whole: at
// the longest output a recipe may plan (half an hour) that takes tens of
// seconds under the sanitizers, past a fuzz run's time limit, for no path
// the shorter ones miss. The in-memory render above takes every length.
constexpr std::uint64_t kRenderJobFrames = 48000ull * 60;

// Low byte first, whatever the byte order of the host: 48000 is 0xBB80 and goes out as 80 BB 00
// 00.
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putU16(std::string& out, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The header takes 44 bytes, and its first size leaves out the eight bytes up to its own end,
// hence 36 plus the data. For 1,200 bytes of 16-bit stereo that is 1236, with 192,000 bytes a
// second and 4 bytes a frame.
std::string wavBytes(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, const std::string& data) {
    std::string out = "RIFF";
    putU32(out, static_cast<std::uint32_t>(36 + data.size()));
    out += "WAVEfmt ";
    putU32(out, 16);
    putU16(out, tag);
    putU16(out, channels);
    putU32(out, 48000);
    putU32(out, 48000u * channels * bits / 8);
    putU16(out, static_cast<std::uint16_t>(channels * bits / 8));
    putU16(out, bits);
    out += "data";
    putU32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

void writeAll(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

struct Scratch {
    std::string folder;
    std::string pcm;
    std::string huge;
    std::string out;
    Scratch() {
        char pattern[] = "/tmp/tarq-fuzz-recipe-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        pcm = folder + "/pcm.wav";
        huge = folder + "/huge.wav";
        out = folder + "/out";
        std::string data;
        std::uint32_t state = 1;
        // 300 frames of two channels. The sample is the upper half of the state, since the low
        // bits of such a generator repeat after short periods. Every seventh one is the lowest
        // 16-bit value instead; seven being odd, these fall on the two channels in turn.
        for (int i = 0; i < 300 * 2; ++i) {
            state = state * 1664525u + 1013904223u;
            putU16(data, static_cast<std::uint16_t>(i % 7 == 0 ? 0x8000 : state >> 16));
        }
        writeAll(pcm, wavBytes(1, 2, 16, data));
        // The buffer is used again: without this the float file's data would begin with the 1,200
        // bytes of the first source.
        data.clear();
        // The edges of the float range: beyond them a source is refused.
        const double values[] = {0x1.fffffep127, -0x1.fffffep127, 3.4e38, -HUGE_VAL, 0.5, 1e-300, -0.75, 2.0};
        // 64 mono frames, the eight values eight times over.
        for (int i = 0; i < 64; ++i) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &values[i % 8], sizeof bits);
            for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>(bits >> (8 * b)));
        }
        writeAll(huge, wavBytes(3, 1, 64, data));
    }
    ~Scratch() {
        // The overload with an error code, because an exception leaving a destructor would end the
        // process.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const Scratch& scratch() {
    // Built at the first input and shared by all later ones, so the sources are written once per
    // process and must stay unchanged between inputs.
    static const Scratch instance;
    return instance;
}

// Draws a value at a known edge, one of ordinary size, or any bit pattern at all, NaNs and
// infinities included. An exhausted input yields the lowest choice each time, so the result is
// then 0.0.
double extremeDouble(FuzzedDataProvider& input) {
    static const double table[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   12.0,
                                   -36.0,
                                   36.0,
                                   24.0,
                                   -120.0,
                                   120.0,
                                   1e-300,
                                   1e300,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN()};
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        return table[input.ConsumeIntegralInRange<std::size_t>(0, std::size(table) - 1)];
    case 1:
        return input.ConsumeFloatingPointInRange<double>(-40.0, 40.0);
    default: {
        const std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

// Up to 400 lies inside or just past the sources of 300 and 64 frames; the full 64-bit range tries
// sums and differences that could wrap.
std::uint64_t someFrame(FuzzedDataProvider& input) {
    return input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 400)
                               : input.ConsumeIntegral<std::uint64_t>();
}

void checkClip(const tarq::AudioClip& clip) {
    for (float sample : clip.samples) check(std::isfinite(sample) && sample >= -1.0f && sample <= 1.0f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Scratch& files = scratch();
    const std::string& source = input.ConsumeBool() ? files.pcm : files.huge;

    tarq::EditRecipe recipe;
    // One draw in sixteen takes any version; the others keep 1, so that most inputs vary the
    // remaining fields alone.
    recipe.version = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? input.ConsumeIntegral<std::uint32_t>() : 1;
    recipe.sourceId = input.ConsumeRandomLengthString(16);
    recipe.startFrame = someFrame(input);
    recipe.endFrame = someFrame(input);
    recipe.fadeInFrames = someFrame(input);
    recipe.fadeOutFrames = someFrame(input);
    recipe.gainDb = extremeDouble(input);
    recipe.sourceBpm = extremeDouble(input);
    recipe.targetBpm = extremeDouble(input);
    recipe.transposeSemitones = extremeDouble(input);
    recipe.rateMode = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    recipe.snapMode = static_cast<tarq::RecipeSnapMode>(input.ConsumeIntegralInRange<std::int32_t>(-1, 5));
    recipe.loopEnabled = input.ConsumeBool();
    recipe.repeatCount = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 130)
                                             : input.ConsumeIntegral<std::uint32_t>();
    // Drawn before anything can throw, so the bytes behind each later draw do not depend on how
    // the render ends. Changing the order or ranges of the draws gives saved inputs another
    // meaning.
    const bool renderJob = input.ConsumeIntegralInRange<int>(0, 7) == 0;

    // The text is framed by its first three and its last line whatever the
    // values; zero fades make it shorter than the default recipe's 210 bytes.
    const std::string text = tarq::canonicalEditRecipe(recipe);
    const std::string head = "version=" + std::to_string(recipe.version) + "\nsource_id=" + recipe.sourceId +
                             "\ncandidate_id=" + recipe.candidateId + "\n";
    const std::string tail = "\nrepeat_count=" + std::to_string(recipe.repeatCount) + "\n";
    // The size is tested first, which also keeps the subtraction from wrapping: the tail has at
    // most 25 bytes, with a ten-digit count.
    check(text.size() >= 208 && text.compare(0, head.size(), head) == 0 &&
          text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
    try {
        const tarq::WavMetadata header = tarq::inspectAudioFile(source);
        // Has to precede the read below, whose length endFrame - startFrame is unsigned and would
        // wrap for a reversed range.
        tarq::validateRecipe(recipe, header.frameCount);
        const std::uint64_t planned = tarq::checkedRenderedFrames(recipe, header);
        check(planned >= 1 && planned <= 48000ull * 1800);
        const tarq::AudioClip out = tarq::recipe::renderRecipeClip(
            tarq::readAudioSegment(source, recipe.startFrame, recipe.endFrame - recipe.startFrame), recipe, planned);
        check(out.channels == header.channels && out.sampleRate == header.sampleRate);
        // Compared as doubles because an unsigned difference would wrap when the clip is the
        // shorter one: for 100 planned frames, 99 to 101 pass.
        check(std::fabs(static_cast<double>(out.frameCount()) - static_cast<double>(planned)) <= 1.0);
        checkClip(out);
        if (renderJob && planned <= kRenderJobFrames) {
            // The job must agree with the in-memory clip on the exact frame count, without the
            // tolerance of one frame above.
            const tarq::RecipeRender render = tarq::renderEditRecipe(source, "", recipe, files.out, recipe.sourceId);
            check(render.frameCount == out.frameCount());
            checkClip(tarq::readAudioFile(render.path));
            // Keeps rendered files from piling up over a long run; one left by an exception goes
            // with the scratch folder.
            std::filesystem::remove(render.path);
        }
    } catch (const std::exception&) {
    }

    const std::uint64_t a = someFrame(input);
    const std::uint64_t b = someFrame(input);
    const std::uint64_t frame = someFrame(input);
    try {
        const std::uint64_t snapped = tarq::snapEditFrame(source, frame, a, b, extremeDouble(input), recipe.snapMode);
        // With a greater than b no result can pass, so snapEditFrame must throw for reversed
        // bounds.
        check(snapped >= a && snapped <= b);
    } catch (const std::exception&) {
    }
    return 0;
}
