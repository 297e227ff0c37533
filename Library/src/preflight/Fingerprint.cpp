/*
 * Reduces the stored metadata of one scan to a single digest. Each row is hashed together with the
 * digest before it, first the entries and then their root links, so a change in a row or in the
 * row order changes the result.
 */
#include "Fingerprint.h"

#include "PreflightStore.h"
#include "platform/store/Sqlite.h"
#include "tarq/FileDigest.h"

namespace tarq::preflight {
namespace {

// The NUL ends the number, so that 1 followed by 23 and 12 followed by 3 give different bytes.
void appendField(std::string& text, std::int64_t value) {
    text += std::to_string(value);
    text += '\0';
}

} // namespace

std::string metadataFingerprint(sqlite3* connection, std::int64_t scanId) {
    std::string chain = sha256Text(fingerprintSeed);
    std::string text;

    // The chain depends on order, so ORDER BY is what makes equal rows give an equal digest.
    platform::Statement entries(connection,
                                "SELECT path, device, inode, kind, logical_bytes, allocated_bytes, modified_ns,"
                                " package_path FROM preflight_entries WHERE scan_id=?1 ORDER BY path");
    entries.bind(1, scanId);
    while (entries.step()) {
        text = chain;
        text += entries.columnText(0);
        text += '\0';
        for (int column = 1; column <= 6; ++column) appendField(text, entries.columnInt64(column));
        text += entries.columnText(7);
        text += '\n';
        chain = sha256Text(text);
    }

    // Continues from the last entry's digest instead of starting a new chain.
    platform::Statement links(connection, "SELECT path, root_path, relative_path FROM preflight_entry_roots"
                                          " WHERE scan_id=?1 ORDER BY path, root_path");
    links.bind(1, scanId);
    while (links.step()) {
        text = chain;
        text += links.columnText(0);
        text += '\0';
        text += links.columnText(1);
        text += '\0';
        text += links.columnText(2);
        text += '\n';
        chain = sha256Text(text);
    }
    return chain;
}

} // namespace tarq::preflight
