#include "PreflightPaths.h"

#include "platform/Paths.h"
#include "tarq/Preflight.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tarq::preflight {
namespace {

const char* const outsideRootsMessage = "preflight output must be outside every immutable source root: ";

// Follows a symbolic link in the last component, dangling or not, the way
// opening the file would. Gives up after as many hops as the kernel allows.
fs::path followFinalLinks(fs::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::is_symlink(status)) return path;
        const fs::path target = fs::read_symlink(path, error);
        if (error) return path;
        const fs::path next = target.is_absolute() ? target : path.parent_path() / target;
        path = normalizedOutputPath(next.string());
    }
    return path;
}

} // namespace

std::string normalizedExistingPath(const std::string& path) {
    try {
        if (path.empty()) throw std::runtime_error("empty path");
        return fs::canonical(fs::absolute(path)).lexically_normal().string();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve preflight path: " + path);
    }
}

fs::path normalizedOutputPath(const std::string& path) {
    fs::path parent;
    fs::path name;
    try {
        fs::path absolute = fs::absolute(fs::path(path));
        if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
        parent = absolute.parent_path();
        name = absolute.filename();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve output directory: " + fs::path(path).parent_path().string());
    }
    try {
        return (fs::weakly_canonical(parent) / name).lexically_normal();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve output directory: " + parent.string());
    }
}

bool sameOrDescendant(const fs::path& path, const fs::path& base) {
    return platform::sameOrDescendantPath(base, path);
}

void requireOutputOutsideRoots(const std::string& outputPath, const std::vector<std::string>& roots) {
    const fs::path output = normalizedOutputPath(outputPath);
    for (const std::string& root : roots) {
        if (sameOrDescendant(output, root)) throw std::runtime_error(outsideRootsMessage + output.string());
    }
}

fs::path requireDatabaseOutsideRoots(const std::string& databasePath, const std::vector<std::string>& roots) {
    const fs::path output = normalizedOutputPath(databasePath);
    const fs::path resolved = followFinalLinks(output);
    for (const std::string& root : roots) {
        if (sameOrDescendant(output, root)) throw std::runtime_error(outsideRootsMessage + output.string());
        if (sameOrDescendant(resolved, root)) throw std::runtime_error(outsideRootsMessage + resolved.string());
    }
    return output;
}

} // namespace tarq::preflight

namespace tarq {

void requirePreflightDatabaseOutsideRoots(const std::string& databasePath, const std::vector<std::string>& roots) {
    std::vector<std::string> normalized;
    normalized.reserve(roots.size());
    for (const std::string& root : roots) normalized.push_back(preflight::normalizedExistingPath(root));
    preflight::requireDatabaseOutsideRoots(databasePath, normalized);
}

} // namespace tarq
