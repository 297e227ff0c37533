#include "Bench.h"

#include "tarq/EditRecipe.h"

#include <cstdio>

namespace {

// render-recipe SOURCE OUTDIR GAIN_DB FADE_IN FADE_OUT: renders the whole
// source with a gain and linear fades (in frames) through the render job,
// source hash, install and verification included.
const tarq::bench::Register renderRecipeRow("render-recipe", [](const std::vector<std::string>& args) {
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: tarq_bench render-recipe SOURCE OUTDIR GAIN_DB FADE_IN FADE_OUT\n");
        return 2;
    }
    tarq::EditRecipe recipe;
    recipe.sourceId = args[0];
    recipe.endFrame = tarq::inspectAudioFile(args[0]).frameCount;
    recipe.gainDb = std::stod(args[2]);
    recipe.fadeInFrames = std::stoull(args[3]);
    recipe.fadeOutFrames = std::stoull(args[4]);
    const tarq::RecipeRender render = tarq::renderEditRecipe(args[0], "", recipe, args[1], "bench render");
    std::printf("%s %llu\n", render.path.c_str(), static_cast<unsigned long long>(render.frameCount));
    return 0;
});

} // namespace
