#include "tarq/EditRecipe.h"

#include "tarq/FileDigest.h"

#include "platform/text/Text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarq {
namespace {

void appendUnsigned(std::string& out, const char* key, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out += key;
    out.append(digits, result.ptr);
    out += '\n';
}

// Like printf's %.17g in the C locale, but without any locale: to_chars never
// reads one. Every NaN is "nan" whatever its sign bit, so that the digest
// does not depend on how a NaN came about.
void appendDouble(std::string& out, const char* key, double value) {
    out += key;
    if (std::isnan(value)) {
        out += "nan";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        out += platform::generalNumber(value, 17);
    }
    out += '\n';
}

void appendText(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += value;
    out += '\n';
}

} // namespace

std::string canonicalEditRecipe(const EditRecipe& recipe) {
    std::string out;
    out.reserve(256 + recipe.sourceId.size() + recipe.candidateId.size());
    appendUnsigned(out, "version=", recipe.version);
    appendText(out, "source_id=", recipe.sourceId);
    appendText(out, "candidate_id=", recipe.candidateId);
    appendUnsigned(out, "start_frame=", recipe.startFrame);
    appendUnsigned(out, "end_frame=", recipe.endFrame);
    appendUnsigned(out, "fade_in_frames=", recipe.fadeInFrames);
    appendUnsigned(out, "fade_out_frames=", recipe.fadeOutFrames);
    appendDouble(out, "gain_db=", recipe.gainDb);
    appendDouble(out, "source_bpm=", recipe.sourceBpm);
    appendDouble(out, "target_bpm=", recipe.targetBpm);
    appendDouble(out, "transpose_semitones=", recipe.transposeSemitones);
    appendUnsigned(out, "rate_mode=", recipe.rateMode);
    // Written as the stored integer, unnormalised, like the rate mode.
    appendUnsigned(out, "snap_mode=", static_cast<std::uint32_t>(recipe.snapMode));
    appendUnsigned(out, "loop_enabled=", recipe.loopEnabled ? 1 : 0);
    appendUnsigned(out, "repeat_count=", recipe.repeatCount);
    return out;
}

std::string editRecipeDigest(const EditRecipe& recipe) { return sha256Text(canonicalEditRecipe(recipe)); }

} // namespace tarq
