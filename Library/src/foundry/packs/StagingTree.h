#pragma once
// The pieces a sealed pack export builds its folder with: a staging folder
// that disappears unless it was published, pack documents written through an
// exclusive partial and proved by SHA-256, and the proof that a folder holds
// exactly an expected set of regular files and nothing else.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tarq::foundry {

// Removes the folder with everything in it when destroyed, unless released
// (the folder was published). Removal errors are ignored; never throws.
struct TemporaryTree {
    std::filesystem::path path;
    bool active = true;

    explicit TemporaryTree(std::filesystem::path folder) : path(std::move(folder)) {}
    ~TemporaryTree();
    TemporaryTree(const TemporaryTree&) = delete;
    TemporaryTree& operator=(const TemporaryTree&) = delete;

    void release() { active = false; }
};

// Installs contents as target through the document's incoming partial
// beside it (IncomingDocument: created exclusively, mode 0600, synced),
// moved on by a rename that never replaces, the folder synced, and proves the
// installed bytes by their SHA-256. Throws on any failure; no partial is left
// behind.
void writeTextFileVerified(const std::filesystem::path& target, const std::string& contents);

// Proves that the tree under root holds exactly the expected files (relative
// path in "/" form to SHA-256): no link or special entry anywhere, every
// regular file hashed in full, folders otherwise ignored. Throws otherwise.
void verifyExactTree(const std::filesystem::path& root, const std::map<std::string, std::string>& expected);

// Removes, from the pinned destination folder, the staging folders that
// earlier exports of this pack left behind when they were killed: only a
// folder with a staging name of the pack (stagingNameTime) whose time is a
// day or more before now, owned by this user, whose name and every entry
// were last changed a day or more before now, and which holds nothing but
// what a staging tree holds (the pack's category folders with item files and
// their incoming partials, "Documentation" with the six documents and
// theirs). Anything else is left alone; never throws.
void removeStaleStagingTrees(int destination, const std::string& packId, std::int64_t now);

} // namespace tarq::foundry
