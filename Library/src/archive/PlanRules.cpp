/*
 * Turns a group of identical files into one destination path and one fingerprint. The destination
 * root is brought to its normal form and compared with the scan's source roots before a relative
 * target is joined to it. For a group, contentLane picks the lane, betterPlanSource ranks the
 * copies by it, relativeDestination builds the path from the winner and planFingerprint ties the
 * result to that file's identity. Nothing is kept between calls: ranking and naming work on their
 * arguments alone, while the checks of the root also look at the disk.
 */
#include "PlanRules.h"

#include "ArchiveStore.h"
#include "platform/files/Paths.h"
#include "platform/text/Text.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarq::archive {

using platform::lower;
namespace {

// The slashes at both ends of the text make it match a whole folder name inside the path, and
// lowering the path makes the match ignore case.
bool underArchiveMarker(const std::string& path) {
    return lower(path).find("/archive__orvinhalden__2026-08-19/") != std::string::npos;
}

} // namespace

std::string normalizedDestinationRoot(const std::string& root) {
    // An empty text would name the working folder: never a library by accident.
    if (root.empty()) throw std::runtime_error("cannot resolve TARQ destination root: ");
    fs::path absolute;
    try {
        // Links are not resolved yet, so that the lstat below can see one at the root. The
        // trailing separator has to go first, because lstat on "/x/link/" follows the link and
        // would report its target.
        absolute = platform::withoutTrailingSeparator(fs::absolute(fs::path(root)).lexically_normal());
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve TARQ destination root: " + root);
    }
    struct stat status {};
    if (::lstat(absolute.c_str(), &status) != 0) {
        // A root that does not exist yet is fine; other errors leave open what is there and stop
        // the call.
        if (errno != ENOENT) throw std::runtime_error("cannot inspect TARQ destination root");
    } else if (S_ISLNK(status.st_mode)) {
        throw std::runtime_error("TARQ destination root cannot be a symlink");
    }
    try {
        // Resolving comes after the link test, since a resolved path no longer shows that the root
        // was a link.
        return platform::withoutTrailingSeparator(platform::absoluteNormalPath(absolute).lexically_normal()).string();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot resolve TARQ destination root: " + root);
    }
}

void requireDisjointDestination(const fs::path& destination, const std::vector<std::string>& sourceRoots) {
    // Destination and source roots get the same normal form, so the comparisons below see like
    // with like. The test runs both ways: with source /a the destination /a/lib is refused, and
    // with source /a/lib/x so is /a/lib.
    const fs::path d = platform::withoutTrailingSeparator(destination.lexically_normal());
    for (const std::string& root : sourceRoots) {
        fs::path r;
        try {
            r = platform::withoutTrailingSeparator(platform::absoluteNormalPath(fs::path(root)).lexically_normal());
        } catch (const std::exception&) {
            throw std::runtime_error("cannot resolve immutable source root");
        }
        // By identity too, so that a root reached through a link or a bind
        // mount at a second path is still the root.
        if (platform::sameOrDescendantPath(r, d) || platform::sameOrDescendantPath(d, r) ||
            platform::foldersOverlap(d, r)) {
            throw std::runtime_error("TARQ library destination and immutable source roots must be disjoint");
        }
    }
}

CheckedDestination checkedDestination(sqlite3* connection, std::int64_t scanId, const std::string& destinationRoot) {
    CheckedDestination checked;
    checked.root = normalizedDestinationRoot(destinationRoot);
    checked.sourceRoots = scanRoots(connection, scanId);
    requireDisjointDestination(checked.root, checked.sourceRoots);
    if (!scanRootsAvailable(connection, scanId)) throw std::runtime_error(rootUnavailableMessage);
    return checked;
}

fs::path validatedRelativeTarget(const fs::path& root, const std::string& relative,
                                 const std::vector<std::string>& sourceRoots) {
    const fs::path given(relative);
    // Joining an absolute path with operator/ would replace the library root altogether, so such
    // texts are refused before the join.
    if (relative.empty() || given.is_absolute() || given.has_root_name() || given.has_root_directory()) {
        throw std::runtime_error("copy plan contains a non-relative destination path");
    }
    // Split on the text itself: a path iterator folds "a//b" into two parts.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part =
            std::string_view(relative).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part comes from a leading, doubled or trailing slash, so "a/" fails as "a//b"
        // does. "a/../b" is refused although it would stay inside the root.
        if (part.empty() || part == "." || part == "..") {
            throw std::runtime_error("copy plan contains an unsafe destination path component");
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const fs::path base = platform::withoutTrailingSeparator(root.lexically_normal());
    const fs::path target = (base / given).lexically_normal();
    if (!platform::sameOrDescendantPath(base, target) || target == base) {
        throw std::runtime_error("copy plan destination escapes the TARQ library root");
    }
    for (const std::string& source : sourceRoots) {
        if (platform::sameOrDescendantPath(platform::withoutTrailingSeparator(fs::path(source).lexically_normal()),
                                           target)) {
            throw std::runtime_error("copy plan destination enters an immutable source root");
        }
    }
    return target;
}

// Each test decides only when the two copies differ in it; otherwise the next one is asked. A copy
// from the content's own lane therefore beats one with a priority label from another lane. Equal
// paths give false, so the current copy stays.
bool betterPlanSource(const PlanSource& a, const PlanSource& b, AudioProvenance content) {
    const bool aLane = a.provenance == content;
    const bool bLane = b.provenance == content;
    if (aLane != bLane) return aLane;
    if (a.priorityLabel.empty() != b.priorityLabel.empty()) return !a.priorityLabel.empty();
    if (a.projectName.empty() != b.projectName.empty()) return !a.projectName.empty();
    const bool aMarked = underArchiveMarker(a.path);
    const bool bMarked = underArchiveMarker(b.path);
    if (aMarked != bMarked) return !aMarked;
    // At this point /a/kick.wav with 11 bytes wins over /a/b/kick.wav with 13. The byte comparison
    // below settles equal lengths, so the choice does not hang on the order of the input.
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    // std::string compares through char_traits<char>, which is unsigned.
    return a.path.compare(b.path) < 0;
}

std::string sanitizeComponent(std::string_view text, std::size_t limit) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Where char is signed, the bytes of non-ASCII UTF-8 letters are negative and would pass
        // as control bytes without this cast.
        const auto byte = static_cast<unsigned char>(c);
        result += (byte < 0x20 || c == '/' || c == ':' || c == '\\') ? '_' : c;
    }
    // Replacing comes before trimming: " ..my:kick. " first becomes " ..my_kick. " and then
    // "my_kick".
    const auto trimmed = [](char c) { return c == ' ' || c == '.'; };
    std::size_t begin = 0;
    while (begin < result.size() && trimmed(result[begin])) ++begin;
    std::size_t end = result.size();
    while (end > begin && trimmed(result[end - 1])) --end;
    result = result.substr(begin, end - begin);
    if (result.empty()) return "Untitled";
    if (result.size() > limit) result.resize(limit);
    return result;
}

std::string safeFileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    std::string_view stem = name;
    std::string extension;
    // A dot in first place starts a hidden file's name and not an extension, so ".take" is all
    // stem.
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = sanitizeComponent(name.substr(dot), 20);
        // For "kick." the extension is a lone dot, which trims to nothing and comes back as
        // "Untitled"; clearing it leaves "kick".
        if (extension == "Untitled") extension.clear();
    }
    // At most 88 + 20 = 108 bytes. With a digest of 64 characters and two underscores in front,
    // the file name stays within 174 bytes.
    return sanitizeComponent(stem, 88) + extension;
}

const char* libraryLane(AudioProvenance provenance) {
    switch (provenance) {
    case AudioProvenance::Original:
        return "Originals";
    case AudioProvenance::Imported:
        return "Legacy Libraries";
    case AudioProvenance::Review:
        break;
    }
    return "Review";
}

AudioProvenance contentLane(const std::vector<PlanSource>& group) {
    bool original = false;
    for (const PlanSource& source : group) {
        // Imported outranks everything and can return at once, while Original is only remembered
        // because a later copy may still be Imported. An empty group gives Review.
        if (source.provenance == AudioProvenance::Imported) return AudioProvenance::Imported;
        if (source.provenance == AudioProvenance::Original) original = true;
    }
    return original ? AudioProvenance::Original : AudioProvenance::Review;
}

std::string relativeDestination(const PlanSource& chosen, AudioProvenance lane) {
    const std::string priority =
        chosen.priorityLabel.empty() ? std::string("Unprioritized") : sanitizeComponent(chosen.priorityLabel, 60);
    std::string project = chosen.projectName;
    if (project.empty()) {
        const fs::path parent = fs::path(chosen.path).parent_path();
        // Without a project the parent folder's name stands in: /music/Drums/kick.wav gives
        // "Drums". A file directly under "/" has no such folder and goes to "Loose Audio".
        project = parent.has_relative_path() ? parent.filename().string() : std::string();
    }
    project = project.empty() ? std::string("Loose Audio") : sanitizeComponent(project, 100);
    // The digest in the name keeps different contents apart when lane, priority, project and file
    // name agree.
    return std::string("Media/") + libraryLane(lane) + "/" + priority + "/" + project + "/" + chosen.digest + "__" +
           safeFileName(chosen.path);
}

std::string planFingerprint(const std::string& scanFingerprint, const std::string& destinationRoot,
                            const std::string& digest, std::uint64_t logicalBytes, const std::string& sourcePath,
                            const std::string& destinationRelative, std::int64_t device, std::int64_t inode,
                            std::int64_t modifiedNs, std::int64_t changedNs) {
    std::string text;
    text.reserve(scanFingerprint.size() + destinationRoot.size() + sourcePath.size() + destinationRelative.size() +
                 160);
    text += scanFingerprint;
    text += '\n';
    text += destinationRoot;
    text += '\n';
    text += digest;
    text += '\n';
    text += std::to_string(logicalBytes);
    text += '\n';
    text += sourcePath;
    text += '\n';
    text += destinationRelative;
    text += '\n';
    // Device and inode are hashed as unsigned numbers, so a stored -1 is written as
    // 18446744073709551615; the two times keep their sign. Changing either form would change the
    // fingerprints.
    text += std::to_string(static_cast<std::uint64_t>(device));
    text += '\n';
    text += std::to_string(static_cast<std::uint64_t>(inode));
    text += '\n';
    text += std::to_string(modifiedNs);
    text += '\n';
    text += std::to_string(changedNs);
    return sha256Text(text);
}

} // namespace tarq::archive
