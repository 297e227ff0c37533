/*
 * Finds likely duplicates for a scan, both among its own entries and against the catalog, and
 * stores them as match rows with a confidence and a reason. buildMatches runs three passes: shared
 * device and inode within the scan, then path, relative path and name against the catalog, then
 * equal audio names and sizes within the scan. All passes send their pairs through one
 * MatchRecorder, which drops repeats, counts every distinct pair in the summary and stores rows up
 * to a limit for each kind. The passes therefore compete for that limit in the order they run.
 */
#include "Matches.h"

#include "PreflightStore.h"
#include "platform/store/Sqlite.h"
#include "platform/store/StoredEnum.h"
#include "platform/text/Text.h"

#include <algorithm>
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
// This reason and the next belong to the same match kind; the text tells a catalog match from one
// within the scan.
const char* const catalogBasenameReason = "basename and byte size match; review only, never deletion evidence";
const char* const scanBasenameReason = "basename and byte size match within this scan; content identity is not proven";

// Joins text and size into one map key. Without the NUL, "a1" with size 2 and "a" with size 12
// would both become "a12".
std::string sizedKey(std::string_view text, std::uint64_t size) {
    std::string key(text);
    key += '\0';
    key += std::to_string(size);
    return key;
}

// Holds the state shared by all passes: one prepared insert, the pairs already seen and the number
// of rows stored for each kind. The summary belongs to the caller and must outlive the recorder.
class MatchRecorder {
public:
    MatchRecorder(sqlite3* connection, PreflightSummary& summary, const PreflightOptions& options)
        : insert_(connection, "INSERT OR IGNORE INTO preflight_matches"
                              " (scan_id, candidate_path, catalog_path, match_kind, confidence, reason)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          summary_(summary), limit_(options.maximumMatchesPerKind) {}

    void emit(PreflightMatchKind kind, const std::string& candidate, const std::string& catalogPath, double confidence,
              const char* reason) {
        if (candidate.empty() || catalogPath.empty()) return;
        // A path paired with itself says something only for an exact catalog match; for the other
        // kinds it would be the file matching itself.
        if (candidate == catalogPath && kind != PreflightMatchKind::ExactCatalogPath) return;
        const auto index = static_cast<std::size_t>(kind);
        std::string pair = candidate;
        pair += '\0';
        pair += catalogPath;
        if (!seen_[index].insert(std::move(pair)).second) return;
        // Counted before the limit is checked, so the summary gives the full number of distinct
        // pairs. With a limit of 2 and 5 pairs, the counter rises by 5 and 2 rows are written.
        ++counter(kind);
        if (stored_[index] >= limit_) return;
        insert_.reset();
        insert_.bind(1, summary_.scanId)
            .bind(2, candidate)
            .bind(3, catalogPath)
            .bind(4, platform::storedNumber(kind))
            .bind(5, confidence)
            .bind(6, reason);
        insert_.run();
        ++stored_[index];
    }

private:
    std::uint64_t& counter(PreflightMatchKind kind) {
        switch (kind) {
        case PreflightMatchKind::SameFileIdentity:
            return summary_.sameIdentityMatches;
        case PreflightMatchKind::ExactCatalogPath:
            return summary_.exactPathMatches;
        case PreflightMatchKind::RelativePathAndSize:
            return summary_.relativeSizeMatches;
        case PreflightMatchKind::BasenameAndSize:
            // Leaves the switch for the return below, which gives the function a result on every
            // path.
            break;
        }
        return summary_.basenameSizeMatches;
    }

    platform::Statement insert_;
    PreflightSummary& summary_;
    std::uint64_t limit_;
    // Both arrays are indexed by the numeric value of the kind, so those values must stay within 0
    // to 3; a new kind needs larger arrays.
    std::array<std::unordered_set<std::string>, 4> seen_;
    std::array<std::uint64_t, 4> stored_{};
};

// Adds the rows of one query to entries, skipping empty paths and those already in taken. The
// query must yield path, root path and size in that order. The first row for a path wins.
void appendRows(sqlite3* connection, const char* sql, std::vector<CatalogEntry>& entries,
                std::unordered_set<std::string>& taken) {
    platform::Statement statement(connection, sql);
    while (statement.step()) {
        std::string path = statement.columnText(0);
        if (path.empty() || taken.count(path)) continue;
        CatalogEntry entry;
        entry.rootPath = statement.columnText(1);
        const std::int64_t size = statement.columnInt64(2);
        // Negative sizes become 0, as buildMatches does for scanned entries, so both sides build
        // comparable keys.
        entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
        const fs::path asPath(path);
        entry.foldedBasename = lower(asPath.filename().string());
        // "/lib/Drums/Kick.wav" under "/lib" gives "Drums/Kick.wav", folded below. When no
        // relative form exists, as with an empty root and an absolute path, the result is empty
        // and the file name stands in.
        std::string relative = asPath.lexically_relative(entry.rootPath).generic_string();
        if (relative.empty()) relative = asPath.filename().generic_string();
        entry.foldedRelativePath = lower(relative);
        // Must come before the move on the next line, which gives the string away.
        taken.insert(path);
        entry.path = std::move(path);
        entries.push_back(std::move(entry));
    }
}

std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Every entry of a group of more than one, but the group's smallest path,
// paired with that smallest path, in path order. keys holds one key per entry
// that takes part, with the entry's place in path order; sorting them by key
// and then place brings each group together, its smallest path first.
template <typename Key>
void emitGroups(MatchRecorder& recorder, const ScanRows& rows, ScanRows::List<Key>& keys, PreflightMatchKind kind,
                double confidence, const char* reason) {
    std::sort(keys.begin(), keys.end());
    ScanRows::List<std::pair<std::uint32_t, std::uint32_t>> pairs; // (member, smallest), both places
    for (std::size_t first = 0; first < keys.size();) {
        // Starts one past first, so a key without a partner forms a group of one, adds no pair and
        // the loop still advances.
        std::size_t end = first + 1;
        while (end < keys.size() && keys[end].sameGroup(keys[first])) ++end;
        for (std::size_t member = first + 1; member < end; ++member)
            pairs.emplace_back(keys[member].place, keys[first].place);
        first = end;
    }
    // Groups come out in key order; this puts the pairs back in path order, which decides the rows
    // kept once the limit is reached. Places 2, 5 and 9 in one group and 3 and 4 in another give
    // (4,3), (5,2), (9,2).
    std::sort(pairs.begin(), pairs.end());
    const ScanRows::List<const ScanRows::Entry*>& entries = rows.entries();
    for (const auto& [member, smallest] : pairs) {
        recorder.emit(kind, std::string(entries[member]->path()), std::string(entries[smallest]->path()), confidence,
                      reason);
    }
}

// emitGroups finds a group as a run of neighbours, so operator< must compare the fields of
// sameGroup before place.
struct IdentityKey {
    std::int64_t device;
    std::int64_t inode;
    std::uint32_t place;
    bool sameGroup(const IdentityKey& other) const { return device == other.device && inode == other.inode; }
    bool operator<(const IdentityKey& other) const {
        if (device != other.device) return device < other.device;
        if (inode != other.inode) return inode < other.inode;
        return place < other.place;
    }
};

// Bytes compared as lower() folds them, without making the folded copies.
int compareFolded(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so UTF-8 bytes above 0x7F sort after ASCII whether or not char is
        // signed.
        const auto x = static_cast<unsigned char>(platform::lowerByte(a[i]));
        const auto y = static_cast<unsigned char>(platform::lowerByte(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // With an equal common part the shorter text comes first: "kick" before "Kick2".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The folded file name and the size of an audio entry.
struct BasenameKey {
    // A view, not a copy: the path text it points into must stay alive while the keys are in use.
    std::string_view name;
    std::int64_t size;
    std::uint32_t place;
    bool sameGroup(const BasenameKey& other) const {
        // The size test is cheap and spares most unequal keys the byte-by-byte comparison.
        return size == other.size && compareFolded(name, other.name) == 0;
    }
    bool operator<(const BasenameKey& other) const {
        if (const int order = compareFolded(name, other.name); order != 0) return order < 0;
        if (size != other.size) return size < other.size;
        return place < other.place;
    }
};

} // namespace

// Reads the provenance inventory before the sources, so its root and size are kept for a path
// found in both. A table that does not exist is passed over, and with neither the result is empty.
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

void buildMatches(sqlite3* connection, PreflightSummary& summary, const PreflightOptions& options,
                  const ScanRows& rows) {
    MatchRecorder recorder(connection, summary, options);
    const ScanRows::List<const ScanRows::Entry*>& entries = rows.entries();

    {
        // The block frees these keys before the catalog is loaded.
        ScanRows::List<IdentityKey> keys;
        keys.reserve(entries.size());
        for (std::size_t place = 0; place < entries.size(); ++place) {
            keys.push_back({entries[place]->device, entries[place]->inode, static_cast<std::uint32_t>(place)});
        }
        emitGroups(recorder, rows, keys, PreflightMatchKind::SameFileIdentity, 1.0, sameIdentityReason);
    }

    const std::vector<CatalogEntry> catalog = catalogEntries(connection);
    // The maps hold positions in catalog, which must not change while they are in use. Paths are
    // unique there, but several entries may share a relative path or name with the same size,
    // hence the lists.
    std::unordered_map<std::string, std::size_t> byPath;
    std::unordered_map<std::string, std::vector<std::size_t>> byRelative;
    std::unordered_map<std::string, std::vector<std::size_t>> byBasename;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        byPath.emplace(catalog[i].path, i);
        byRelative[sizedKey(catalog[i].foldedRelativePath, catalog[i].size)].push_back(i);
        byBasename[sizedKey(catalog[i].foldedBasename, catalog[i].size)].push_back(i);
    }

    if (!catalog.empty()) {
        // Goes by link because the relative path belongs to the link. If an entry has several
        // links, its exact and basename pairs come up again and the recorder drops them.
        for (const ScanRows::Link* link : rows.links()) {
            const std::string_view linkPath = link->path();
            const ScanRows::Entry& entry = rows.entryOf(*link);
            const std::string path(linkPath);
            const std::string basename = lower(lastComponent(linkPath));
            const std::uint64_t size = entry.logicalBytes > 0 ? static_cast<std::uint64_t>(entry.logicalBytes) : 0;
            const std::string_view relative = link->relativePath();
            // For a file the catalog holds under the same path, this is the only kind recorded
            // against that entry; the two weaker lookups find it too, but emit drops a path paired
            // with itself.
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

    // Runs after the catalog pass and shares its match kind. A pair already found there is not
    // recorded again and keeps the catalog reason, and the limit may already be partly used.
    ScanRows::List<BasenameKey> keys;
    keys.reserve(entries.size()); // in huge pages at once rather than grown through small blocks
    for (std::size_t place = 0; place < entries.size(); ++place) {
        const ScanRows::Entry& entry = *entries[place];
        const bool audio =
            entry.kind == PreflightEntryKind::SupportedAudio || entry.kind == PreflightEntryKind::UnsupportedAudio;
        // Size is half of the evidence here, and empty files would agree on it without sharing any
        // content.
        if (!audio || entry.logicalBytes <= 0) continue;
        keys.push_back({lastComponent(entry.path()), entry.logicalBytes, static_cast<std::uint32_t>(place)});
    }
    emitGroups(recorder, rows, keys, PreflightMatchKind::BasenameAndSize, 0.55, scanBasenameReason);
}

} // namespace tarq::preflight
