#pragma once
// Edit recipes: a non-destructive edit of one region of one source recording,
// its canonical text and digest, edit-point snapping, the bounded render plan
// and signal chain, and the render job that installs a verified float WAV
// file without ever replacing an existing one.

#include "tarq/AudioFile.h"
#include "tarq/Export.h"

#include <cstdint>
#include <string>

namespace tarq {

// How edit points snap when a recipe is saved or previewed.
enum class RecipeSnapMode : std::int32_t {
    None = 0,
    ZeroCrossing = 1,
    Transient = 2,
    Beat = 3,
    Bar = 4,
};

// The named values of EditRecipe::rateMode; any other value renders as Normal.
enum class RecipeRateMode : std::uint32_t {
    HalfSpeed = 0, // twice as long
    Normal = 1,
    DoubleSpeed = 2, // half as long
};

// Plain data; construction checks nothing. Frames and fade lengths count
// frames at the source file's own rate, and the range is half-open.
struct EditRecipe {
    std::uint32_t version = 1;
    std::string sourceId;
    std::string candidateId;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint64_t fadeInFrames = 64;
    std::uint64_t fadeOutFrames = 64;
    double gainDb = 0.0;
    double sourceBpm = 0.0;
    double targetBpm = 0.0;
    double transposeSemitones = 0.0;
    std::uint32_t rateMode = static_cast<std::uint32_t>(RecipeRateMode::Normal);
    RecipeSnapMode snapMode = RecipeSnapMode::ZeroCrossing;
    bool loopEnabled = false;
    std::uint32_t repeatCount = 1;
};

// The fifteen key=value lines that identify a recipe, byte for byte the same
// whatever the process locale.
TARQ_EXPORT std::string canonicalEditRecipe(const EditRecipe& recipe);

// SHA-256 of the canonical text, 64 lower-case hexadecimal characters.
TARQ_EXPORT std::string editRecipeDigest(const EditRecipe& recipe);

// Throws std::runtime_error unless the recipe may be rendered from a source
// of sourceFrames frames: version 1, a non-empty range inside the source,
// finite gain in [-120, 24] dB, finite tempos, |transposition| <= 36 and a
// repeat count in [1, 128].
TARQ_EXPORT void validateRecipe(const EditRecipe& recipe, std::uint64_t sourceFrames);

// The planned output frame count of a render from a source with this header;
// throws "TARQ EditRecipe output exceeds the 30-minute/1-GiB safety limit"
// when the render would be empty, longer than 30 minutes at the source rate,
// or when the decoded region or the output would exceed 1 GiB of samples.
TARQ_EXPORT std::uint64_t checkedRenderedFrames(const EditRecipe& recipe, const WavMetadata& metadata);

// A frame in [minFrame, maxFrame] near frame that cuts cleanly under mode:
// the frame itself (None), the best zero crossing or strongest transient of a
// short window around it, or the nearest beat or bar of a grid at bpm
// anchored at frame 0. Reads only the header and the window's audio.
TARQ_EXPORT std::uint64_t snapEditFrame(const std::string& sourcePath, std::uint64_t frame, std::uint64_t minFrame,
                                        std::uint64_t maxFrame, double bpm, RecipeSnapMode mode);

// One installed render.
struct RecipeRender {
    std::string path;
    std::string fileDigest;
    std::string recipeDigest;
    std::string sourceDigest;
    std::uint64_t sizeBytes = 0;
    std::uint64_t frameCount = 0;
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
};

// Renders recipe from the source (pinned, and checked against
// expectedSourceDigest unless that is empty) into outputDirectory as
// safeName(displayName) + "__tarq_" + 16 digest characters + ".wav". An
// identical file already there is this render; a different one is a
// conflict and stays untouched. Throws on every failure and leaves no
// partial file behind.
TARQ_EXPORT RecipeRender renderEditRecipe(const std::string& sourcePath, const std::string& expectedSourceDigest,
                                          const EditRecipe& recipe, const std::string& outputDirectory,
                                          const std::string& displayName);

} // namespace tarq
