#include "platform/files/Paths.h"

namespace tarq::platform {

std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
    // A trailing separator is an empty last component.
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

std::string withoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::filesystem::path absoluteNormalPath(const std::filesystem::path& path) {
    return withoutTrailingSeparator(std::filesystem::weakly_canonical(std::filesystem::absolute(path)));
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

bool sameOrDescendantLexically(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    return sameOrDescendantPath(root.lexically_normal(), candidate.lexically_normal());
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
