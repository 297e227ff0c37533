#pragma once
// What folder and file names say about a source: its project, musical key and
// tempo.

#include <filesystem>
#include <string>
#include <unordered_map>

namespace tarq {

// Normalized folder path (normalizedPath) -> name of the DAW project found in
// that folder.
using ProjectFolderMap = std::unordered_map<std::string, std::string>;

// Strips a trailing backup time stamp, then a project word or version mark,
// then a tempo; "Unlabeled project" when nothing is left. Never empty.
std::string cleanProjectName(std::string name);

// Project name of a source file under an index root: a known project folder,
// else the folder above generic folders, else the nearest named folder, else
// the root's own name. Never empty.
std::string inferProject(const std::filesystem::path& source, const std::filesystem::path& root,
                         const ProjectFolderMap& projectFolders);

// "C# minor", "Bb major", ... or empty when the text names no key.
std::string parseKey(const std::string& text);

// A tempo from 40 to 240 written in the path, or 0.
double parseBpm(const std::filesystem::path& path);

} // namespace tarq
