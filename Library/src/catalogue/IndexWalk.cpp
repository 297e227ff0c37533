#include "IndexWalk.h"

#include "Ids.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FolderListing.h"
#include "platform/files/Paths.h"
#include "platform/os/Env.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq::catalogue {

using platform::joinPath;
using platform::lower;
namespace {

namespace fs = std::filesystem;

constexpr std::string_view sessionMarkerExtensions[] = {".als", ".logicx", ".ptx", ".rpp", ".cpr", ".flp"};
constexpr std::string_view prunedFolderNames[] = {
    "analysis files", "ableton project info", "cache", "caches", "peak files", "wavecache", "__macosx"};
constexpr std::string_view audioExtensions[] = {".wav", ".wave", ".aif", ".aiff"};

template <std::size_t N>
bool oneOf(const std::string& value, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::string lowerExtension(const fs::path& path) { return lower(path.extension().string()); }

class Walker {
public:
    explicit Walker(IndexWalk& walk) : walk_(walk) {}

    void fail(const std::string& path, int error) { fail(path, std::system_category().message(error)); }

    void fail(const std::string& path, const std::string& message) {
        walk_.complete = false;
        walk_.error = path + ": " + message;
    }

    // Takes ownership of fd, a folder opened without following links, whose
    // fstat is status.
    void walkFolder(int fd, const std::string& path, const struct stat& status) {
        const platform::FileDescriptor folder(fd);
        walk_.folders.push_back({path, status.st_dev, status.st_ino});
        const std::size_t walked = walk_.folders.size() - 1;
        std::vector<ListedFolder> folders;
        std::string normalizedFolder; // computed once, only when a marker needs it
        const platform::FolderListing listed = platform::listFolder(
            folder.get(), platform::ListedThrough::Duplicate, [&](const platform::FolderEntry& entry) {
                sortEntry(folder.get(), path, walked, entry, normalizedFolder, folders);
                return true;
            });
        switch (listed.failure) {
        case platform::FolderListing::Failure::None:
        case platform::FolderListing::Failure::Close: // after every name was read
            break;
        case platform::FolderListing::Failure::Read:
            // What was listed before the failure is still walked.
            fail(path, listed.error);
            break;
        case platform::FolderListing::Failure::Open:
        case platform::FolderListing::Failure::Stream:
            fail(path, listed.error);
            return;
        }

        // Each subfolder is opened by name through this folder without
        // following a link, and entered only while it is the folder listed:
        // one swapped for a link or another folder since is never entered.
        for (const ListedFolder& listedFolder : folders) {
            const std::string child = joinPath(path, listedFolder.name);
            platform::FileDescriptor childFd;
            if (listedFolder.statError != 0) {
                errno = listedFolder.statError;
            } else {
                childFd.reset(platform::env().openFolder(folder.get(), listedFolder.name.c_str(), O_RDONLY));
            }
            if (!childFd) {
                // A folder the user may not enter is left out; the walk stays
                // complete, but nothing below it counts as gone.
                if (errno != EACCES && errno != EPERM) {
                    fail(child, errno);
                } else {
                    walk_.unreadFolders.push_back(normalizedPath(child));
                }
                continue;
            }
            struct stat opened {};
            if (::fstat(childFd.get(), &opened) != 0) {
                fail(child, errno);
                continue;
            }
            if (opened.st_dev != listedFolder.device || opened.st_ino != listedFolder.inode) {
                fail(child, "folder changed during the walk");
                continue;
            }
            walkFolder(childFd.release(), child, opened);
        }
    }

private:
    // A subfolder as the listing's lstat saw it.
    struct ListedFolder {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        int statError = 0; // the lstat's errno when it failed
    };

    // One listed entry of the folder open at fd: a subfolder to walk, or a
    // file for the lists. The listed type saves a stat where the file system
    // gives it.
    void sortEntry(int fd, const std::string& path, std::size_t walked, const platform::FolderEntry& entry,
                   std::string& normalizedFolder, std::vector<ListedFolder>& folders) {
        const std::string name = entry.name;
        const std::string child = joinPath(path, name);

        unsigned char type = entry.type;
        struct stat status {};
        bool statted = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(child, errno);
                return;
            }
            statted = true;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }

        if (type == DT_DIR) {
            if (isSessionMarker(name)) {
                addHint(path, normalizedFolder, name);
            } else if (!shouldSkipDirectory(name)) {
                // One lstat per folder to walk (never per file): the identity
                // its open is checked against.
                if (!statted && ::fstatat(fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    // A folder that may be listed but not searched: its
                    // open answers the same, and is judged there.
                    folders.push_back({name, 0, 0, errno});
                    return;
                }
                if (!S_ISDIR(status.st_mode)) {
                    // Listed as a folder, now something else: what was below
                    // it is not seen, so nothing below it may count as gone.
                    fail(child, "folder changed during the walk");
                    return;
                }
                folders.push_back({name, status.st_dev, status.st_ino, 0});
            }
        } else if (type == DT_REG) {
            if (isSessionMarker(name)) {
                addHint(path, normalizedFolder, name);
                if (lowerExtension(name) == ".als") walk_.liveSets.push_back(child);
            }
            if (hasAudioExtension(name)) walk_.audioFiles.push_back({child, walked});
        }
        // Links, devices, pipes and sockets are never followed or counted.
    }

    void addHint(const std::string& folder, std::string& normalizedFolder, const std::string& markerName) {
        if (normalizedFolder.empty()) normalizedFolder = normalizedPath(folder);
        std::string project = cleanProjectName(fs::path(markerName).stem().string());
        auto [slot, inserted] = walk_.projectHints.try_emplace(normalizedFolder, project);
        if (inserted) return;
        // Several markers in one folder: the shortest name, then the smaller.
        const std::string& current = slot->second;
        if (project.size() < current.size() || (project.size() == current.size() && project < current))
            slot->second = std::move(project);
    }

    IndexWalk& walk_;
};

} // namespace

bool isSessionMarker(const fs::path& path) { return oneOf(lowerExtension(path), sessionMarkerExtensions); }

bool shouldSkipDirectory(const fs::path& path) {
    const std::string name = lower(path.filename().string());
    if (!name.empty() && name.front() == '.') return true;
    return oneOf(name, prunedFolderNames);
}

bool hasAudioExtension(const fs::path& path) { return oneOf(lowerExtension(path), audioExtensions); }

bool pathComponentsLess(std::string_view a, std::string_view b) {
    // The separator sorts before every other byte, which orders whole
    // components the way a component-wise comparison does.
    const auto rank = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    }
    return a.size() < b.size();
}

bool belowAnyFolder(const std::string& path, const std::vector<std::string>& folders) {
    const fs::path candidate(path);
    for (const std::string& folder : folders) {
        if (platform::sameOrDescendantPath(folder, candidate)) return true;
    }
    return false;
}

std::string FolderNormalForms::normalizedFile(const std::string& walkPath) {
    const std::size_t slash = walkPath.rfind('/');
    if (slash == std::string::npos) return normalizedPath(walkPath);
    const std::string_view folder = slash == 0 ? std::string_view("/") : std::string_view(walkPath).substr(0, slash);
    // Files of one folder mostly come one after another.
    if (last_ == nullptr || last_->first != folder) {
        std::string key(folder);
        auto found = folders_.find(key);
        if (found == folders_.end()) found = folders_.emplace(key, normalizedPath(key)).first;
        last_ = &*found;
    }
    const std::string& normalFolder = last_->second;
    const bool separator = normalFolder.empty() || normalFolder.back() != '/';
    std::string path;
    path.reserve(normalFolder.size() + separator + (walkPath.size() - slash - 1));
    path = normalFolder;
    if (separator) path += '/';
    path.append(walkPath, slash + 1);
    return path;
}

IndexWalk walkLibraryRoot(const std::string& root) {
    IndexWalk walk;
    // The root is opened without skipping on a permission error: a root that
    // cannot be read must make the walk incomplete, never look empty.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        walk.complete = false;
        walk.error = root + ": " + std::system_category().message(errno);
        return walk;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        walk.complete = false;
        walk.error = root + ": " + std::system_category().message(error);
        return walk;
    }
    Walker(walk).walkFolder(fd, root, opened);

    std::sort(walk.audioFiles.begin(), walk.audioFiles.end(),
              [](const WalkedFile& a, const WalkedFile& b) { return pathComponentsLess(a.path, b.path); });
    std::sort(walk.liveSets.begin(), walk.liveSets.end(),
              [](const std::string& a, const std::string& b) { return pathComponentsLess(a, b); });
    walk.liveSets.erase(std::unique(walk.liveSets.begin(), walk.liveSets.end()), walk.liveSets.end());
    return walk;
}

} // namespace tarq::catalogue
