#include "Matches.h"

#include "PreflightStore.h"
#include "platform/Text.h"
#include "platform/Sqlite.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tarq::preflight {

using platform::lower;
namespace {

const char* const sameIdentityReason = "same filesystem device and inode; paths identify the same file object";
const char* const exactPathReason = "path is already present in the TARQ catalog or provenance inventory";
const char* const relativeSizeReason = "root-relative path and byte size match; content identity is not proven";
const char* const catalogBasenameReason = "basename and byte size match; review only, never deletion evidence";
const char* const scanBasenameReason =
    "basename and byte size match within this scan; content identity is not proven";

std::string sizedKey(std::string_view text, std::uint64_t size) {
    std::string key(text);
    key += '\0';
    key += std::to_string(size);
    return key;
}

class MatchRecorder {
public:
    MatchRecorder(sqlite3* connection, PreflightSummary& summary, const PreflightOptions& options)
        : insert_(connection,
                  "INSERT OR IGNORE INTO preflight_matches"
                  " (scan_id, candidate_path, catalog_path, match_kind, confidence, reason)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          summary_(summary), limit_(options.maximumMatchesPerKind) {}

    void emit(PreflightMatchKind kind, const std::string& candidate, const std::string& catalogPath,
              double confidence, const char* reason) {
        if (candidate.empty() || catalogPath.empty()) return;
        if (candidate == catalogPath && kind != PreflightMatchKind::ExactCatalogPath) return;
        const auto index = static_cast<std::size_t>(kind);
        std::string pair = candidate;
        pair += '\0';
        pair += catalogPath;
        if (!seen_[index].insert(std::move(pair)).second) return;
        ++counter(kind);
        if (stored_[index] >= limit_) return;
        insert_.reset();
        insert_.bind(1, summary_.scanId)
            .bind(2, candidate)
            .bind(3, catalogPath)
            .bind(4, static_cast<int>(kind))
            .bind(5, confidence)
            .bind(6, reason);
        insert_.run();
        ++stored_[index];
    }

private:
    std::uint64_t& counter(PreflightMatchKind kind) {
        switch (kind) {
        case PreflightMatchKind::SameFileIdentity: return summary_.sameIdentityMatches;
        case PreflightMatchKind::ExactCatalogPath: return summary_.exactPathMatches;
        case PreflightMatchKind::RelativePathAndSize: return summary_.relativeSizeMatches;
        case PreflightMatchKind::BasenameAndSize: break;
        }
        return summary_.basenameSizeMatches;
    }

    platform::Statement insert_;
    PreflightSummary& summary_;
    std::uint64_t limit_;
    std::array<std::unordered_set<std::string>, 4> seen_;
    std::array<std::uint64_t, 4> stored_{};
};

void appendRows(sqlite3* connection, const char* sql, std::vector<CatalogEntry>& entries,
                std::unordered_set<std::string>& taken) {
    platform::Statement statement(connection, sql);
    while (statement.step()) {
        std::string path = statement.columnText(0);
        if (path.empty() || taken.count(path)) continue;
        CatalogEntry entry;
        entry.rootPath = statement.columnText(1);
        const std::int64_t size = statement.columnInt64(2);
        entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
        const fs::path asPath(path);
        entry.foldedBasename = lower(asPath.filename().string());
        std::string relative = asPath.lexically_relative(entry.rootPath).generic_string();
        if (relative.empty()) relative = asPath.filename().generic_string();
        entry.foldedRelativePath = lower(relative);
        taken.insert(path);
        entry.path = std::move(path);
        entries.push_back(std::move(entry));
    }
}

// Every entry of a group sharing one key, but the group's smallest path,
// paired with that smallest path, in path order.
void emitGroups(MatchRecorder& recorder, sqlite3* connection, std::int64_t scanId, const char* sql,
                PreflightMatchKind kind, double confidence, const char* reason) {
    platform::Statement statement(connection, sql);
    statement.bind(1, scanId);
    while (statement.step()) {
        recorder.emit(kind, statement.columnText(0), statement.columnText(1), confidence, reason);
    }
}

} // namespace

std::vector<CatalogEntry> catalogEntries(sqlite3* connection) {
    std::vector<CatalogEntry> entries;
    std::unordered_set<std::string> taken;
    if (platform::tableExists(connection, "provenance_inventory")) {
        appendRows(connection, "SELECT path, root_path, size_bytes FROM provenance_inventory", entries, taken);
    }
    if (platform::tableExists(connection, "sources")) {
        appendRows(connection, "SELECT path, root_path, size_bytes FROM sources", entries, taken);
    }
    return entries;
}

void buildMatches(sqlite3* connection, PreflightSummary& summary, const PreflightOptions& options) {
    MatchRecorder recorder(connection, summary, options);

    emitGroups(recorder, connection, summary.scanId,
               "SELECT e.path, g.canonical FROM preflight_entries e"
               " JOIN (SELECT device, inode, min(path) AS canonical FROM preflight_entries"
               "       WHERE scan_id=?1 GROUP BY device, inode HAVING count(*) > 1) g"
               " ON e.device=g.device AND e.inode=g.inode"
               " WHERE e.scan_id=?1 AND e.path<>g.canonical ORDER BY e.path",
               PreflightMatchKind::SameFileIdentity, 1.0, sameIdentityReason);

    const std::vector<CatalogEntry> catalog = catalogEntries(connection);
    std::unordered_map<std::string, std::size_t> byPath;
    std::unordered_map<std::string, std::vector<std::size_t>> byRelative;
    std::unordered_map<std::string, std::vector<std::size_t>> byBasename;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        byPath.emplace(catalog[i].path, i);
        byRelative[sizedKey(catalog[i].foldedRelativePath, catalog[i].size)].push_back(i);
        byBasename[sizedKey(catalog[i].foldedBasename, catalog[i].size)].push_back(i);
    }

    if (!catalog.empty()) {
        platform::Statement pairs(connection,
                                  "SELECT e.path, e.folded_basename, e.logical_bytes, r.relative_path"
                                  " FROM preflight_entries e JOIN preflight_entry_roots r"
                                  " ON r.scan_id=e.scan_id AND r.path=e.path"
                                  " WHERE e.scan_id=?1 ORDER BY e.path, r.root_path");
        pairs.bind(1, summary.scanId);
        while (pairs.step()) {
            const std::string path = pairs.columnText(0);
            const std::string basename = pairs.columnText(1);
            const std::int64_t signedSize = pairs.columnInt64(2);
            const std::uint64_t size = signedSize > 0 ? static_cast<std::uint64_t>(signedSize) : 0;
            const std::string relative = pairs.columnText(3);
            if (const auto found = byPath.find(path); found != byPath.end()) {
                recorder.emit(PreflightMatchKind::ExactCatalogPath, path, catalog[found->second].path, 1.0,
                              exactPathReason);
            }
            if (const auto found = byRelative.find(sizedKey(lower(relative), size)); found != byRelative.end()) {
                for (std::size_t i : found->second) {
                    recorder.emit(PreflightMatchKind::RelativePathAndSize, path, catalog[i].path, 0.85,
                                  relativeSizeReason);
                }
            }
            if (const auto found = byBasename.find(sizedKey(basename, size)); found != byBasename.end()) {
                for (std::size_t i : found->second) {
                    recorder.emit(PreflightMatchKind::BasenameAndSize, path, catalog[i].path, 0.55,
                                  catalogBasenameReason);
                }
            }
        }
    }

    emitGroups(recorder, connection, summary.scanId,
               "SELECT e.path, g.canonical FROM preflight_entries e"
               " JOIN (SELECT folded_basename, logical_bytes, min(path) AS canonical FROM preflight_entries"
               "       WHERE scan_id=?1 AND kind IN (1, 2) AND logical_bytes>0"
               "       GROUP BY folded_basename, logical_bytes HAVING count(*) > 1) g"
               " ON e.folded_basename=g.folded_basename AND e.logical_bytes=g.logical_bytes"
               " WHERE e.scan_id=?1 AND e.kind IN (1, 2) AND e.path<>g.canonical ORDER BY e.path",
               PreflightMatchKind::BasenameAndSize, 0.55, scanBasenameReason);
}

} // namespace tarq::preflight
