/*
 * Renders a recipe from a source file into a WAV file that appears under its final name only once
 * complete. The source is pinned and hashed, the recipe checked and the chain built before the
 * output folder is created or opened. Samples then flow from the segment reader through
 * StreamedChain into a partial file in that folder, which is measured, installed and read back.
 * The source is compared with its pinned status before the folder is touched and again after the
 * last sample, so a change in between stops the install.
 */
#include "tarq/EditRecipe.h"

#include "RenderFiles.h"
#include "SignalChain.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/Paths.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq {
namespace {

// The pinned source is still the file the path names, unchanged since it
// was pinned.
void requireUnchangedSource(int source, const std::string& sourcePath, const struct stat& pinned) {
    struct stat after {};
    if (!platform::pinnedFileUnchanged(sourcePath, source, pinned, after)) {
        throw std::runtime_error("TARQ recipe source changed during rendering");
    }
}

} // namespace

RecipeRender renderEditRecipe(const std::string& sourcePath, const std::string& expectedSourceDigest,
                              const EditRecipe& recipe, const std::string& outputDirectory,
                              const std::string& displayName) {
    // The source, pinned: a FIFO put at the path fails at once.
    platform::RegularFileOpen opened = platform::openPinnedRegularFile(sourcePath);
    if (opened.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        platform::throwSystemError(opened.error, "cannot open TARQ recipe source");
    }
    const platform::FileDescriptor source = std::move(opened.descriptor);
    const struct stat pinned = opened.status;
    if (!source || pinned.st_size < 0) {
        throw std::runtime_error("TARQ recipe source is not a stable regular file");
    }
    RecipeRender render;
    // Hashes through the pinned descriptor, the same one the decoder reads below, so digest and
    // samples come from one file even if the path is replaced.
    render.sourceDigest = sha256FileDescriptor(source.get(), static_cast<std::uint64_t>(pinned.st_size));
    // An empty expected digest skips the comparison; the computed one is still returned to the
    // caller.
    if (!expectedSourceDigest.empty() && expectedSourceDigest != render.sourceDigest) {
        throw std::runtime_error("TARQ recipe source digest no longer matches its catalog identity");
    }

    // Everything is decided, and the region's first block decoded, before
    // the destination is touched; the samples then stream from the source
    // through the chain into the partial file.
    const WavMetadata header = inspectAudioFileDescriptor(source.get(), sourcePath);
    // Has to precede the reader: it proves endFrame > startFrame, without which the subtraction
    // for the segment length would wrap.
    validateRecipe(recipe, header.frameCount);
    const std::uint64_t planned = checkedRenderedFrames(recipe, header);
    AudioSegmentReader region(source.get(), sourcePath, recipe.startFrame, recipe.endFrame - recipe.startFrame);
    const recipe::StreamedChain chain(recipe, region.frameCount(), region.channels(), planned);
    requireUnchangedSource(source.get(), sourcePath, pinned);

    const platform::FileDescriptor folder = recipe::openRenderDirectory(outputDirectory);
    struct statvfs figures {};
    if (platform::env().fstatvfs(folder.get(), &figures) != 0)
        platform::throwSystemError(errno, "cannot inspect TARQ render capacity");
    // Four bytes for each float sample plus 44: 48000 stereo frames need 384044 bytes. The plan's
    // limit of 1 GiB keeps the product far from overflowing.
    recipe::requireRenderReserve(figures, planned * header.channels * 4 + 44);

    render.recipeDigest = editRecipeDigest(recipe);
    // The name depends only on the display name and the recipe, so rendering the same recipe again
    // arrives at the same name, which the install below must cope with.
    const std::string finalName = recipe::renderFileName(displayName, render.recipeDigest);
    // Lies in the destination folder so that installing is a rename within one filesystem. The
    // process id keeps two processes rendering one recipe apart, and O_RDWR lets measure read back
    // what was written.
    platform::ExclusivePartial partial(
        folder.get(), recipe::renderPartialName(render.recipeDigest, static_cast<std::uint64_t>(::getpid())),
        recipe::renderPartialFamily, O_RDWR, "cannot create TARQ render partial");
    {
        // The writer gets the total sample count up front, counted over all channels and repeats.
        // Its scope closes before the partial is measured and installed.
        FloatWavDescriptorWriter writer(partial.fd(), region.sampleRate(), region.channels(),
                                        chain.outputFrames() * region.channels());
        chain.render(region, [&](const float* samples, std::size_t count) { writer.append(samples, count); });
        // Runs after the last read of the source and before the file is finished; a throw here
        // means the partial never gets the final name.
        requireUnchangedSource(source.get(), sourcePath, pinned);
        writer.finish();
    }
    // Records size and digest in render as a side effect. Both fileInFolderMatches calls below
    // compare against these values, so it has to run before them.
    const auto measure = [&](int fd) {
        struct stat written {};
        if (::fstat(fd, &written) != 0 || written.st_size < 0) {
            throw std::runtime_error("cannot inspect TARQ render partial");
        }
        render.sizeBytes = static_cast<std::uint64_t>(written.st_size);
        render.fileDigest = sha256FileDescriptor(fd, render.sizeBytes);
    };
    const platform::InstallMessages messages{.sync = "cannot sync TARQ render",
                                             .rename = "cannot install TARQ recipe render",
                                             .folderSync = "cannot sync TARQ render directory"};
    // False means the final name was already taken. The partial is then surplus, and the existing
    // file counts as the result if its size and digest match; otherwise the render fails and that
    // file is left as it was.
    if (!partial.install(finalName, measure, messages)) {
        if (partial.remove() != 0) throw std::runtime_error("cannot remove an unneeded TARQ render partial");
        if (!fileInFolderMatches(folder.get(), finalName, render.fileDigest, render.sizeBytes)) {
            throw std::runtime_error("TARQ render name already exists with different content");
        }
        platform::syncFolder(folder.get(), messages.folderSync);
    }
    render.path = platform::joinPath(platform::withoutTrailingSeparator(outputDirectory), finalName);
    // Looks the name up in the pinned folder again, whether the file was just installed or found
    // in place.
    if (!fileInFolderMatches(folder.get(), finalName, render.fileDigest, render.sizeBytes)) {
        throw std::runtime_error("installed TARQ render did not verify");
    }
    // Taken from the chain and not from planned, which may differ from it by one frame.
    render.frameCount = chain.outputFrames();
    render.sampleRate = region.sampleRate();
    render.channels = region.channels();
    return render;
}

} // namespace tarq
