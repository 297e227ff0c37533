// One approved candidate's durable render handed to a folder of the caller's
// choosing as a verified copy.

#include "FoundryImpl.h"
#include "SourceGuard.h"
#include "VerifiedCopy.h"

#include "platform/Paths.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarq {
namespace {

namespace fs = std::filesystem;

fs::path resolvedExportDirectory(const std::string& exportDirectory) {
    fs::path folder;
    try {
        if (!exportDirectory.empty()) folder = platform::absoluteNormalPath(exportDirectory);
    } catch (const std::exception&) {
        folder.clear();
    }
    if (folder.empty()) throw std::runtime_error("cannot resolve TARQ export directory");
    return folder;
}

} // namespace

RenderedAsset SampleFoundry::exportCandidate(const std::string& candidateId, const std::string& exportDirectory) {
    // The render takes and releases the mutex itself, so it runs first.
    RenderedAsset render = renderCandidate(candidateId, "", true, false);
    return foundry::recordingThrowing(impl_.get(), [&] {
        // The folder is checked against the read-only roots before anything
        // is created, so an export aimed inside one leaves nothing there;
        // and once more as created, in case a link on the way led elsewhere.
        const fs::path requested = resolvedExportDirectory(exportDirectory);
        foundry::requireExportOutsideSources(impl_->db.get(), requested);
        std::error_code error;
        fs::create_directories(requested, error);
        if (error) throw std::runtime_error("cannot create TARQ export directory: " + error.message());
        const fs::path folder = resolvedExportDirectory(requested.string());
        foundry::requireExportOutsideSources(impl_->db.get(), folder);

        const fs::path destination = folder / fs::path(render.path).filename();
        foundry::copyVerifiedFile(render.path, render.fileDigest, render.sizeBytes, destination);
        render.path = destination.string();
        return render;
    });
}

} // namespace tarq
