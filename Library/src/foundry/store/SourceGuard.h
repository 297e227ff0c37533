#pragma once
// Where the foundry may write. Every foundry write (durable and plain
// renders, previews, candidate exports, pack staging and publication) passes
// its resolved folder through requireWritableDestination before it creates
// anything, so that one function keeps every write out of the read-only
// source roots and out of sealed packs.

#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace tarq::foundry {

// The absolute, weakly canonical form of a folder the foundry is asked to
// write to. A text that is empty or cannot be resolved throws unresolvable +
// ": " + the reason ("no folder was given", or the system's text).
std::filesystem::path resolvedDestination(const std::string& requested, const std::string& unresolvable);

// The one guard of every foundry write, given the resolved folder:
// - a folder that is, lies beneath or contains an active read-only root or
//   an Archive Corpus root (as stored, or as its path resolves now, or by the
//   identity of a folder up either path) throws
//   "TARQ export cannot enter or contain an immutable source root";
// - a folder at or beneath the folder of any pack export the store knows, or
//   at or beneath a pack staging folder (see stagingFamilyName), throws
//   "TARQ destination cannot enter a sealed pack or its staging folder".
void requireWritableDestination(sqlite3* db, const std::filesystem::path& folder);

// The foundry's own store is never kept inside a root it may only read: it
// throws "TARQ foundry store must lie outside every read-only source root: "
// + the store's path + " lies inside " + the root, when the store's file (as
// SQLite names it, or as a link there resolves) lies at or below root, by text
// or by the identity of a folder up its path (a link or a bind mount of the
// root is the root).
void requireStoreOutsideRoot(sqlite3* db, const std::string& root);
// The same for every active read-only or Archive Corpus root the store holds.
void requireStoreOutsideReadOnlyRoots(sqlite3* db);

// resolvedDestination, then requireWritableDestination: the resolved folder.
std::filesystem::path guardedDestination(sqlite3* db, const std::string& requested, const std::string& unresolvable);

// A registered Derived Output root that may be written to now.
struct WritableRoot {
    std::string path;
    std::string volumeUuid;
};

// The active, online, writable Derived Output roots, longest path first. A
// root whose registered folder no longer resolves to itself (it, or a
// folder above it, is now a symbolic link) counts as offline: it is left out.
std::vector<WritableRoot> writableDerivedOutputRoots(sqlite3* db);

} // namespace tarq::foundry
