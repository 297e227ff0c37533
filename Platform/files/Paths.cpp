#include "platform/files/Paths.h"

namespace tarq::platform {

std::filesystem::path absoluteNormalPath(const std::filesystem::path& path) {
    std::filesystem::path result = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    // weakly_canonical keeps a trailing separator as an empty last component.
    if (!result.empty() && result.has_relative_path() && result.filename().empty()) {
        result = result.parent_path();
    }
    return result;
}

bool sameOrDescendantPath(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    while (r != root.end()) {
        if (r->empty()) { // trailing separator
            ++r;
            continue;
        }
        if (c == candidate.end() || *r != *c) return false;
        ++r;
        ++c;
    }
    return true;
}

std::string joinPath(const std::string& folder, std::string_view name) {
    std::string path;
    joinPath(path, folder, name);
    return path;
}

void joinPath(std::string& path, const std::string& folder, std::string_view name) {
    path.assign(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

} // namespace tarq::platform
