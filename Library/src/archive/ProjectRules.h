#pragma once
// The path rules of project enrichment: priority labels, project names and
// the media folders that mark audio as belonging to a project.

#include <string>
#include <string_view>

namespace tarq::archive {

// The root-relative path folded to lower case, without the archive folder
// marker when it leads.
std::string strippedRelative(std::string_view relativePath);

// Owner or collaborator label from a root-relative path; '' when none.
std::string priorityLabel(std::string_view relativePath);

// A package's stem or a folder's name; the whole path when that is empty.
std::string projectName(const std::string& path, bool isPackage);

// Whether a path relative to its project folder passes through (or names) a
// recognised audio or media folder.
bool projectAudioMarker(const std::string& relativePath);

} // namespace tarq::archive
