#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <tuple>
#include <vector>

namespace tarq::preflight {

// The seed of every scan's chain; a scan without entries has its digest.
inline constexpr const char* fingerprintSeed = "TARQ metadata preflight v1";

// SHA-256 chain over the scan's entries (path order) and entry-root links
// (path, then root order), NUL between fields and LF after each row. The
// provenance columns, extension and folded name stay out of it.
std::string metadataFingerprint(sqlite3* connection, std::int64_t scanId);

// The rows a scan writes, kept as it writes them, so that the fingerprint and
// the catalogue matches need not read them back.
class ScanRows {
public:
    // An entry the store took (its first insert of that path).
    void entry(const std::string& path, std::int64_t device, std::int64_t inode, int kind,
               const std::string& foldedBasename, std::int64_t logicalBytes, std::int64_t allocatedBytes,
               std::int64_t modifiedNs, const std::string& packagePath);
    // A root link the store took.
    void link(const std::string& path, const std::string& rootPath, const std::string& relativePath);

    // Puts the rows in the order the stored rows read: entries by path, links
    // by path then root, both by bytes as SQLite's BINARY collation compares.
    void sort();

    // metadataFingerprint of the rows; call after sort.
    std::string fingerprint() const;

    // Each link joined to its entry, in path then root order: path, folded
    // basename, logical bytes and relative path; call after sort.
    template <typename Visit>
    void forEachLink(Visit&& visit) const {
        std::size_t e = 0;
        for (const Link& l : links_) {
            while (e < entries_.size() && entries_[e].path < l.path) ++e;
            if (e == entries_.size()) return;
            if (entries_[e].path != l.path) continue;
            visit(l.path, entries_[e].foldedBasename, entries_[e].logicalBytes, l.relativePath);
        }
    }

private:
    struct Entry {
        std::string path;
        std::string fields; // the chain's bytes after the path
        std::string foldedBasename;
        std::int64_t logicalBytes = 0;
    };
    struct Link {
        std::string path;
        std::string rootPath;
        std::string relativePath;
    };
    std::vector<Entry> entries_;
    std::vector<Link> links_;
};

} // namespace tarq::preflight
