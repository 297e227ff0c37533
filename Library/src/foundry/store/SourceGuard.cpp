// Nothing the foundry writes may land in, or swallow, a read-only source
// root, nor land inside a sealed pack.

#include "store/SourceGuard.h"

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include "packs/PackLayout.h"

#include "platform/files/Paths.h"

#include <optional>
#include <stdexcept>
#include <system_error>

namespace tarq::foundry {
namespace {

namespace fs = std::filesystem;

// The current form of a stored root path; the stored text itself when it
// cannot be resolved (that form is compared in any case).
std::string resolvedNow(const std::string& stored) {
    try {
        return platform::absoluteNormalPath(stored).string();
    } catch (const std::exception&) {
        return stored;
    }
}

// The first argument is the outer folder and the second the one that may lie in it. Both
// directions count: for a root /a/b, the folder /a/b/c would write into it, and the folder /a
// would swallow it.
bool overlaps(const std::string& folder, const std::string& root) {
    return platform::sameOrDescendantLexically(root, folder) || platform::sameOrDescendantLexically(folder, root);
}

// The store's own file as SQLite names it, and as it resolves now (a link
// followed to the file SQLite opened).
std::vector<fs::path> storeLocations(sqlite3* db) {
    // SQLite gives a null or empty name for an in-memory or temporary database. The list is then
    // empty, so a loop over it checks nothing and such a store passes.
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return {};
    std::vector<fs::path> locations{fs::path(name)};
    std::error_code error;
    // The error_code form keeps a failed lookup from throwing, and the list then holds just
    // SQLite's own name. The resolved path is added only where it differs, so a store reached
    // without links is checked once.
    const fs::path resolved = fs::canonical(name, error);
    if (!error && resolved != locations.front()) locations.push_back(resolved);
    return locations;
}

// Archive Corpus roots count whatever their flag says: the archive is never
// written to.
void requireOutsideSources(sqlite3* db, const std::string& folder) {
    Statement roots(db, composeSql("SELECT path FROM foundry_source_roots WHERE active=1 AND (read_only=1 OR role=",
                                   SourceRootRole::ArchiveCorpus, ")"));
    while (roots.step()) {
        const std::string root = roots.columnText(0);
        if (root.empty()) continue;
        // Each form catches what the one before it misses. If the stored root /mnt/a is now a link
        // to /data/a, the folder /data/a/x is outside the stored text but inside the resolved
        // root. The identity test comes last, for two paths that differ as text yet reach the same
        // folder.
        if (overlaps(folder, root) || overlaps(folder, resolvedNow(root)) || platform::foldersOverlap(folder, root)) {
            throw std::runtime_error("TARQ export cannot enter or contain an immutable source root");
        }
    }
}

[[noreturn]] void insideSealedPack() {
    throw std::runtime_error("TARQ destination cannot enter a sealed pack or its staging folder");
}

void requireOutsidePacks(sqlite3* db, const fs::path& folder) {
    for (const fs::path& component : folder) {
        // Staging folders are known by name alone, at any depth of the path, so this test needs no
        // row in the store.
        if (stagingFamilyName(component.string())) insideSealedPack();
    }
    Statement exports(db, "SELECT export_path FROM foundry_packs WHERE export_path<>''");
    while (exports.step()) {
        // One direction only, unlike the test for source roots: with an export at /out/p1, the
        // folder /out/p1/x is refused but /out is allowed, since new packs may stand beside old
        // ones.
        if (platform::sameOrDescendantLexically(exports.columnText(0), folder.string())) insideSealedPack();
    }
}

} // namespace

void requireStoreOutsideRoot(sqlite3* db, const std::string& root) {
    // Taken once for all locations of the store. Without an identity only the comparison by text
    // remains.
    const std::optional<platform::FolderIdentity> identity = platform::folderIdentity(root);
    for (const fs::path& store : storeLocations(db)) {
        if (platform::sameOrDescendantLexically(root, store.string()) ||
            (identity && platform::sameOrBelowAnyFolder(store, {*identity}))) {
            throw std::runtime_error("TARQ foundry store must lie outside every read-only source root: " +
                                     store.string() + " lies inside " + root);
        }
    }
}

void requireStoreOutsideReadOnlyRoots(sqlite3* db) {
    // The paths are gathered first, so the query's scope has ended before the file system is
    // examined.
    std::vector<std::string> roots;
    {
        Statement query(db, composeSql("SELECT path FROM foundry_source_roots WHERE active=1 AND (read_only=1 OR role=",
                                       SourceRootRole::ArchiveCorpus, ")"));
        while (query.step()) roots.push_back(query.columnText(0));
    }
    for (const std::string& root : roots) {
        if (!root.empty()) requireStoreOutsideRoot(db, root);
    }
}

fs::path resolvedDestination(const std::string& requested, const std::string& unresolvable) {
    if (requested.empty()) throw std::runtime_error(unresolvable + ": no folder was given");
    fs::path canonical;
    try {
        canonical = platform::absoluteNormalPath(requested);
    } catch (const fs::filesystem_error& error) {
        // The caller's text leads the message, so the same check can serve different kinds of
        // output. Only file system errors are reworded here; other exceptions pass through as they
        // are.
        throw std::runtime_error(unresolvable + ": " + error.code().message());
    }
    if (canonical.empty()) throw std::runtime_error(unresolvable + ": no folder was given");
    return canonical;
}

void requireWritableDestination(sqlite3* db, const fs::path& folder) {
    requireOutsideSources(db, folder.string());
    requireOutsidePacks(db, folder);
}

fs::path guardedDestination(sqlite3* db, const std::string& requested, const std::string& unresolvable) {
    fs::path canonical = resolvedDestination(requested, unresolvable);
    // The path that was checked is the path returned. Callers must write to this one, because the
    // requested text could lead through a link.
    requireWritableDestination(db, canonical);
    return canonical;
}

std::vector<WritableRoot> writableDerivedOutputRoots(sqlite3* db) {
    std::vector<WritableRoot> roots;
    // Longer paths come first, so a caller that takes the first root containing a file gets the
    // deepest one.
    Statement query(db, composeSql("SELECT path,volume_uuid FROM foundry_source_roots WHERE active=1 AND online=1 AND "
                                   "read_only=0 AND role=",
                                   SourceRootRole::DerivedOutput, " ORDER BY length(path) DESC"));
    while (query.step()) {
        WritableRoot root{query.columnText(0), query.columnText(1)};
        // Stored in canonical form: a link on the way now leads elsewhere.
        const std::string now = resolvedNow(root.path);
        // Two paths that each contain the other are the same folder by text. If /out/a now links
        // to /mnt/b, neither contains the other and the root is left out; if it resolves to /out,
        // only one test holds and it is left out too.
        if (root.path.empty() || !platform::sameOrDescendantLexically(root.path, now) ||
            !platform::sameOrDescendantLexically(now, root.path))
            continue;
        roots.push_back(std::move(root));
    }
    return roots;
}

} // namespace tarq::foundry
