// One approved candidate's durable render handed to a folder of the caller's
// choosing as a verified copy.

#include "store/FoundryImpl.h"
#include "store/SourceGuard.h"
#include "store/VerifiedCopy.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarq {
namespace {

namespace fs = std::filesystem;

constexpr const char* unresolvedExport = "cannot resolve TARQ export directory";

} // namespace

RenderedAsset SampleFoundry::exportCandidate(const std::string& candidateId, const std::string& exportDirectory) {
    // The render takes and releases the mutex itself, so it runs first.
    RenderedAsset render = renderCandidate(candidateId, "", true, false);
    return foundry::recordingThrowing(impl_.get(), [&] {
        // The folder is guarded before anything is created, so an export
        // aimed inside a read-only root leaves nothing there; and once more
        // as created, in case a link on the way led elsewhere.
        sqlite3* db = impl_->db.get();
        const fs::path requested = foundry::guardedDestination(db, exportDirectory, unresolvedExport);
        std::error_code error;
        fs::create_directories(requested, error);
        if (error) throw std::runtime_error("cannot create TARQ export directory: " + error.message());
        const fs::path folder = foundry::guardedDestination(db, requested.string(), unresolvedExport);

        const fs::path destination = folder / fs::path(render.path).filename();
        foundry::copyVerifiedFile(render.path, render.fileDigest, render.sizeBytes, destination);
        render.path = destination.string();
        return render;
    });
}

} // namespace tarq
