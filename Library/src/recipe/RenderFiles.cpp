/*
 * Builds the names of a render's files, weighs free space, and reaches the output folder by
 * descriptor. openRenderDirectory splits the path with components and passes each part to
 * openOrCreateFolder, which works below the descriptor of the folder before it, so a rename higher
 * up cannot divert the walk. The whole path is then opened afresh and must lead to the same
 * folder. Failures leave as exceptions, and no state outlives a call.
 */
#include "RenderFiles.h"

#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace tarq::recipe {
namespace {

constexpr std::uint64_t gibibyte = 1073741824ULL;

[[noreturn]] void cannotCreate(int error) {
    throw std::runtime_error(std::string("cannot create TARQ render directory: ") + std::strerror(error));
}

// Stops at the largest value rather than wrapping, so an enormous volume is not mistaken for a
// nearly full one. Dividing first detects the overflow before it happens, and the test of a keeps
// that division from being by zero.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool keptByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ' ';
}

// "/a//b/./c/" gives a, b and c. A part ".." is kept and walked like a folder name.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash, find returns npos; capping it at the size makes this the last
        // part and ends the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// Passing through a folder needs search permission only: the walk holds
// O_PATH descriptors, which also serve as the folder of mkdirat and openat.
constexpr int walkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens one existing or new folder below parent, never through a link.
platform::FileDescriptor openOrCreateFolder(int parent, const std::string& name) {
    platform::FileDescriptor folder(::openat(parent, name.c_str(), walkFlags));
    if (folder) return folder;
    if (errno == ENOENT) {
        // EEXIST means another process made the entry since the open above; the second open
        // decides whether it is a folder.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) cannotCreate(errno);
        folder.reset(::openat(parent, name.c_str(), walkFlags));
        if (folder) return folder;
    }
    // Saved because fstatat overwrites errno; the status only picks a clearer error than this one.
    const int error = errno;
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link anywhere on the way could lead the render, and the folders
        // it creates, somewhere else entirely.
        if (S_ISLNK(status.st_mode)) platform::throwSystemError(ELOOP, "cannot pin TARQ render directory");
        if (!S_ISDIR(status.st_mode)) cannotCreate(ENOTDIR);
    }
    platform::throwSystemError(error, "cannot pin TARQ render directory");
}

} // namespace

std::string safeName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Slashes and dots go
    // too, so the name cannot leave its folder or start as a hidden file.
    for (const char raw : name) out.push_back(keptByte(static_cast<unsigned char>(raw)) ? raw : '_');
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "TARQ Sample";
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    // What remains is ASCII, so the cut splits no character. With the 27 bytes renderFileName
    // adds, a file name has at most 147 bytes.
    if (out.size() > 120) out.resize(120);
    return out;
}

std::string renderFileName(const std::string& displayName, const std::string& recipeDigest) {
    return safeName(displayName) + "__tarq_" + recipeDigest.substr(0, 16) + ".wav";
}

std::string renderPartialName(const std::string& recipeDigest, std::uint64_t processId) {
    return platform::partialName(renderPartialFamily, recipeDigest, {processId});
}

void requireRenderReserve(const struct statvfs& figures, std::uint64_t neededBytes) {
    const std::uint64_t available = saturatingProduct(figures.f_bavail, figures.f_frsize);
    const std::uint64_t volume = saturatingProduct(figures.f_blocks, figures.f_frsize);
    // A 10 GiB volume keeps 512 MiB free; from 20 GiB upwards the cap of 1 GiB applies.
    const std::uint64_t reserve = std::min(volume / 20, gibibyte);
    // The first test must come first: it keeps the unsigned subtraction from wrapping.
    if (neededBytes > available || available - neededBytes < reserve) {
        throw std::runtime_error("TARQ render would violate the destination free-space reserve");
    }
}

platform::FileDescriptor openRenderDirectory(const std::string& path) {
    if (path.empty()) cannotCreate(ENOENT);
    platform::FileDescriptor walked(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!walked) platform::throwSystemError(errno, "cannot pin TARQ render directory");
    // The parent's descriptor stays open during the call and is replaced only once the child is
    // open.
    for (const std::string& part : components(path)) walked = openOrCreateFolder(walked.get(), part);

    // An O_PATH descriptor cannot be synced, and the caller syncs this folder later, hence a
    // second open for reading.
    platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) platform::throwSystemError(errno, "cannot pin TARQ render directory");
    struct stat opened {};
    struct stat named {};
    struct stat created {};
    // Three views must agree: the folder just opened, what the path names now, and where the walk
    // ended. A folder swapped between the two opens shows up here.
    if (::fstat(folder.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        !platform::sameObject(opened, named) || ::fstat(walked.get(), &created) != 0 ||
        !platform::sameObject(opened, created)) {
        throw std::runtime_error("TARQ render directory changed while it was opened");
    }
    return folder;
}

} // namespace tarq::recipe
