#include "Fingerprint.h"

#include "PreflightStore.h"
#include "platform/Sqlite.h"
#include "tarq/FileDigest.h"

#include <algorithm>

namespace tarq::preflight {
namespace {

void appendField(std::string& text, std::int64_t value) {
    text += std::to_string(value);
    text += '\0';
}

void chainLink(std::string& chain, std::string& text, const std::string& path, const std::string& root,
               const std::string& relative) {
    text = chain;
    text += path;
    text += '\0';
    text += root;
    text += '\0';
    text += relative;
    text += '\n';
    chain = sha256Text(text);
}

} // namespace

void ScanRows::entry(const std::string& path, std::int64_t device, std::int64_t inode, int kind,
                     const std::string& foldedBasename, std::int64_t logicalBytes, std::int64_t allocatedBytes,
                     std::int64_t modifiedNs, const std::string& packagePath) {
    Entry added{path, std::string(1, '\0'), foldedBasename, logicalBytes};
    for (const std::int64_t value : {device, inode, static_cast<std::int64_t>(kind), logicalBytes, allocatedBytes,
                                     modifiedNs})
        appendField(added.fields, value);
    added.fields += packagePath;
    added.fields += '\n';
    entries_.push_back(std::move(added));
}

void ScanRows::link(const std::string& path, const std::string& rootPath, const std::string& relativePath) {
    links_.push_back({path, rootPath, relativePath});
}

void ScanRows::sort() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    std::sort(links_.begin(), links_.end(), [](const Link& a, const Link& b) {
        return std::tie(a.path, a.rootPath) < std::tie(b.path, b.rootPath);
    });
}

std::string ScanRows::fingerprint() const {
    std::string chain = sha256Text(fingerprintSeed);
    std::string text;
    for (const Entry& e : entries_) {
        text = chain;
        text += e.path;
        text += e.fields;
        chain = sha256Text(text);
    }
    for (const Link& l : links_) chainLink(chain, text, l.path, l.rootPath, l.relativePath);
    return chain;
}

std::string metadataFingerprint(sqlite3* connection, std::int64_t scanId) {
    std::string chain = sha256Text(fingerprintSeed);
    std::string text;

    platform::Statement entries(connection,
                                "SELECT path, device, inode, kind, logical_bytes, allocated_bytes, modified_ns,"
                                " package_path FROM preflight_entries WHERE scan_id=?1 ORDER BY path");
    entries.bind(1, scanId);
    while (entries.step()) {
        text = chain;
        text += textColumn(entries.get(), 0);
        text += '\0';
        for (int column = 1; column <= 6; ++column) appendField(text, entries.columnInt64(column));
        text += textColumn(entries.get(), 7);
        text += '\n';
        chain = sha256Text(text);
    }

    platform::Statement links(connection,
                              "SELECT path, root_path, relative_path FROM preflight_entry_roots"
                              " WHERE scan_id=?1 ORDER BY path, root_path");
    links.bind(1, scanId);
    while (links.step())
        chainLink(chain, text, textColumn(links.get(), 0), textColumn(links.get(), 1), textColumn(links.get(), 2));
    return chain;
}

} // namespace tarq::preflight
