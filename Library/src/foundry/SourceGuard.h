#pragma once
// The guard that keeps a folder the foundry writes to (an export, a plain
// render, a preview) apart from every active read-only source root.

#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace tarq::foundry {

// Throws "TARQ export cannot enter or contain an immutable source root" when
// the folder is such a root, lies beneath one or contains one. The folder is
// compared as given: callers pass its canonical form.
void requireExportOutsideSources(sqlite3* db, const std::filesystem::path& exportDirectory);

// The absolute, weakly canonical form of a folder the foundry is asked to
// write to, checked by requireExportOutsideSources before anything is
// created. An empty text stays empty (the writer refuses it itself).
std::string guardedOutputDirectory(sqlite3* db, const std::string& outputDirectory);

} // namespace tarq::foundry
