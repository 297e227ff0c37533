#pragma once
// The walk of an index run: which entries under a library root are audio
// files, Live Sets and DAW project markers, without following links.

#include "PathInfo.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarq::catalogue {

// ".als", ".logicx", ".ptx", ".rpp", ".cpr", ".flp" (by lower-cased extension).
bool isSessionMarker(const std::filesystem::path& path);
// Folders whose contents are caches, analysis files or hidden (by the
// lower-cased last component).
bool shouldSkipDirectory(const std::filesystem::path& path);
// ".wav", ".wave", ".aif", ".aiff" (by lower-cased extension).
bool hasAudioExtension(const std::filesystem::path& path);

// Byte order of paths compared component by component ("a/b" before "a b").
bool pathComponentsLess(std::string_view a, std::string_view b);

// A folder the walk listed, with the identity of what it listed: a later
// open of one of its files goes through a descriptor of this same folder.
struct WalkedFolder {
    std::string path; // as the walk named it
    dev_t device = 0;
    ino_t inode = 0;
};

// An audio file the walk listed, and the folder that listed it.
struct WalkedFile {
    std::string path;       // as the walk found it: the folder's path, '/', the name
    std::size_t folder = 0; // into IndexWalk::folders
};

struct IndexWalk {
    std::vector<WalkedFile> audioFiles; // in path order
    std::vector<WalkedFolder> folders;  // every folder listed, in the order of their listing
    std::vector<std::string> liveSets;  // regular ".als" files, in path order, distinct
    ProjectFolderMap projectHints;      // normalized folder -> project name of its marker
    // Normalized folders the walk was not allowed to enter: what lies below
    // them was not seen, so it is not gone either.
    std::vector<std::string> unreadFolders;
    bool complete = true; // false after any walk error
    std::string error;    // system's message of the last walk error
};

// Walks the normalized root. Never follows a symbolic link: each subfolder is
// opened by name through the folder that listed it, and entered only while
// it is the folder the listing saw; each audio file names the folder it was
// listed in. Skips folders it may not enter (noting
// them in unreadFolders), but a root that cannot be opened, an entry whose
// type cannot be read, a failed read of a folder or a folder that changed
// between its listing and its open makes the walk incomplete.
IndexWalk walkLibraryRoot(const std::string& root);

// The normal form of a file the walk listed: the normal form of its folder,
// resolved once per folder, joined with the file name. The walk lists only
// regular files and enters no link, so this is the file's own normal form;
// a file swapped for a link since the walk keeps the path the walk found
// instead of taking the link's target.
class FolderNormalForms {
public:
    std::string normalizedFile(const std::string& walkPath);

private:
    std::unordered_map<std::string, std::string> folders_;
    const std::pair<const std::string, std::string>* last_ = nullptr;
};

// Whether path lies below one of the folders (component by component).
bool belowAnyFolder(const std::string& path, const std::vector<std::string>& folders);

} // namespace tarq::catalogue
