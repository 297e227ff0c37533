// Nothing the foundry writes may land in, or swallow, a read-only source root.

#include "SourceGuard.h"

#include "FoundryImpl.h"

#include "platform/Paths.h"

#include <stdexcept>

namespace tarq::foundry {

void requireExportOutsideSources(sqlite3* db, const std::filesystem::path& exportDirectory) {
    Statement roots(db, "SELECT path FROM foundry_source_roots WHERE active=1 AND read_only=1");
    const std::string folder = exportDirectory.string();
    while (roots.step()) {
        const std::string root = roots.columnText(0);
        // Both directions are tested: with the root /a/b, the folder /a/b/c lies inside it and the
        // folder /a contains it, so both are refused.
        if (hasPathPrefix(folder, root) || hasPathPrefix(root, folder)) {
            throw std::runtime_error("TARQ export cannot enter or contain an immutable source root");
        }
    }
}

std::string guardedOutputDirectory(sqlite3* db, const std::string& outputDirectory) {
    if (outputDirectory.empty()) return outputDirectory;
    std::filesystem::path canonical;
    try {
        // A resolver that throws and one that gives an empty path end in the same message for the
        // caller.
        canonical = platform::absoluteNormalPath(outputDirectory);
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve TARQ render destination");
    }
    if (canonical.empty()) throw std::runtime_error("cannot resolve TARQ render destination");
    requireExportOutsideSources(db, canonical);
    // The resolved path is returned, not the text passed in, so the caller gets the very path that
    // was checked.
    return canonical.string();
}

} // namespace tarq::foundry
