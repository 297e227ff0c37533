#pragma once
// How the walk classes what it meets: entry kinds by extension, session
// packages, and what it prunes or leaves out.

#include "tarq/Preflight.h"

#include <string>
#include <string_view>

namespace tarq::preflight {

// The folded extension of a name with its dot: from the last dot when that
// dot is not the first character ("Take 1.WAV" -> ".wav", "a." -> ".",
// ".hidden" -> ""). The name holds no separator.
std::string foldedExtension(std::string_view name);

// Kind of a regular file by its folded extension.
PreflightEntryKind fileKind(std::string_view foldedExtension);

// A directory that is a DAW session package (.band, .dpdoc, .logic, .logicx).
bool isSessionPackage(std::string_view foldedExtension);

// Hidden and system folders, unless includeHidden.
bool shouldPruneDirectory(std::string_view name, bool includeHidden);

// AppleDouble files ("._" and more), unless includeHidden.
bool shouldExcludeFile(std::string_view name, bool includeHidden);

} // namespace tarq::preflight
