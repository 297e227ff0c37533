// The read-only, bounded metadata walk of one preflight scan.

#include "EntryKinds.h"
#include "Fingerprint.h"
#include "Matches.h"
#include "PreflightPaths.h"
#include "PreflightStore.h"
#include "PreflightTables.h"
#include "ScanRows.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FolderListing.h"
#include "platform/files/Paths.h"
#include "platform/os/Clock.h"
#include "platform/os/Env.h"
#include "platform/os/RunLimits.h"
#include "platform/store/Sqlite.h"
#include "platform/text/Text.h"
#include "tarq/AudioClassification.h"
#include "tarq/FileDigest.h"
#include "tarq/Preflight.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tarq {

using platform::joinPath;
using platform::lower;
namespace {

using namespace preflight;

// Counted in calls to countBatchRow, so rows the table ignored as duplicates also move a batch
// toward its commit.
constexpr std::uint64_t batchRows = 2000;
// Entry 0 passes the remainder test too, so the duration is checked at the very start, then at
// 256, 512 and so on.
constexpr std::uint64_t clockInterval = 256;

// The device and inode seen by validateRoots travel with the path, so that openPending can tell
// whether the root is still the same folder when its walk begins.
struct RootInfo {
    std::string path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::string volumeUuid;
};

// A folder the walk opens only once it is its turn: through the folder
// that listed it, by name and without following a link, and only while it is
// still the folder the listing's lstat saw, so that a folder swapped for a
// link (or for another folder) on the way is never entered. A parent stays
// open while a child of it waits: along one branch of the walk at most.
struct PendingDirectory {
    std::string path;
    // The innermost session package around this folder, or the folder itself when it is one; empty
    // outside a package.
    std::string packagePath;
    std::shared_ptr<const platform::FileDescriptor> parent; // none for a root
    std::string name;                                       // in parent; empty for a root
    dev_t device = 0;
    ino_t inode = 0;
};

// Held in memory during the walk and written by insertNotes afterwards, outside the walk's
// batches.
struct SampleNote {
    std::string category;
    std::string path;
    std::string detail;
};

// A negative size becomes 0, so the cast to unsigned in countFile cannot turn it into a huge
// total.
std::int64_t logicalSize(const struct stat& status) { return status.st_size < 0 ? 0 : status.st_size; }

// POSIX systems in common use count st_blocks in units of 512 bytes whatever the filesystem's own
// block size: 8 blocks give 4096 bytes. A sparse file can therefore come out smaller than its
// logical size.
std::int64_t allocatedSize(const struct stat& status) {
    return status.st_blocks < 0 ? 0 : static_cast<std::int64_t>(status.st_blocks) * 512;
}

// "/a/b.wav" gives "b.wav", and a text without a slash comes back whole. The result is a view into
// the argument and must not outlive it.
std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The entry's path below the root, "/"-separated. Every walked path starts
// with its root, so this is the lexical relative path.
std::string_view relativePath(std::string_view entry, const std::string& root) {
    // With root "/m", the entry "/m/a/b" skips 2 characters and then the slash, leaving "a/b".
    // With root "/", the entry "/a" skips 1 and finds no second slash, leaving "a".
    std::size_t skip = root.size();
    if (skip < entry.size() && entry[skip] == '/') ++skip;
    // The clamp keeps substr from throwing when the entry is shorter than the skip; an empty
    // remainder falls back to the entry's own name.
    const std::string_view relative = entry.substr(std::min(skip, entry.size()));
    return relative.empty() ? fileName(entry) : relative;
}

// Walks the roots one after another and stores what it finds, in the order start, walkRoot per
// root, then finishWalk, or abandon after an exception. Overlapping roots can reach one path
// twice: the entry row is stored and counted once, while each root gets its own link row. Options
// and summary are held by reference and must outlive the walk.
class ScanWalk {
public:
    // Both inserts ignore a row whose key is already there instead of failing, and the callers
    // learn which happened from sqlite3_changes. The scan id is read from the summary at each
    // bind, so it must be set before the first row.
    ScanWalk(sqlite3* connection, const PreflightOptions& options, PreflightSummary& summary)
        : connection_(connection), options_(options), summary_(summary),
          entryInsert_(connection,
                       "INSERT OR IGNORE INTO preflight_entries (scan_id, path, device, inode, kind, extension,"
                       " folded_basename, logical_bytes, allocated_bytes, modified_ns, package_path, provenance,"
                       " provenance_confidence, provenance_reason)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"),
          rootLinkInsert_(connection,
                          "INSERT OR IGNORE INTO preflight_entry_roots (scan_id, path, root_path, relative_path)"
                          " VALUES (?1, ?2, ?3, ?4)"),
          limits_(options.maximumEntries, 0, options.maximumDurationMs,
                  {"maximum entry limit reached", "", "maximum scan duration reached"}) {}

    // The walk writes in batches, each its own transaction.
    void start() { batch_.emplace(connection_); }

    // Depth first with an explicit stack instead of recursion, so deep trees do not use up the
    // call stack. A folder is listed to its end before one of its children is opened.
    void walkRoot(const RootInfo& root) {
        std::string packagePath;
        // A root is never met as an entry of a listing, so a root that is itself a package has to
        // be stored here.
        if (isSessionPackage(foldedExtension(fileName(root.path)))) {
            // RootInfo carries no sizes or times, so the row needs a fresh lstat. Failure here
            // throws and ends the whole scan, unlike a stat error on an entry, which is only
            // counted.
            struct stat status {};
            if (::lstat(root.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                throw std::runtime_error("cannot pin selected DAW session package root: " + root.path);
            }
            packagePath = root.path;
            // The row may exist already, when an earlier root contained this one; the package is
            // then linked to this root but not counted again.
            if (insertPackage(root.path, status)) countPackage(status);
            insertRootLink(root.path, root.path, ".");
        }
        // No parent and no name: openPending takes this as a root and opens it by its path.
        stack_.push_back(
            {root.path, packagePath, nullptr, {}, static_cast<dev_t>(root.device), static_cast<ino_t>(root.inode)});
        while (!stack_.empty() && !stopped_) {
            // Moved out before listing, because listDirectory pushes children onto the same stack
            // and may reallocate it under a reference.
            PendingDirectory directory = std::move(stack_.back());
            stack_.pop_back();
            listDirectory(root, directory);
        }
    }

    // Commits the last, usually part-filled batch. The transaction object has to be gone before
    // preflightDirectories opens its own on the same connection.
    void finishWalk() {
        batch_->commit();
        batch_.reset();
    }

    // Rolls back the batch not yet committed.
    void abandon() noexcept { batch_.reset(); }

    // True only after a limit was reached; errors on single entries leave it false.
    bool stopped() const { return stopped_; }
    const std::vector<SampleNote>& notes() const { return notes_; }
    // The rows stored, in the order the fingerprint reads them.
    ScanRows& rows() { return rows_; }

private:
    // Notes past the maximum are dropped, while the callers' counters go on, so the counts stay
    // exact when the samples do not cover everything.
    void note(const char* category, const std::string& path, std::string detail) {
        if (notes_.size() < options_.maximumSampleNotes) notes_.push_back({category, path, std::move(detail)});
    }

    bool limitReached() {
        // The clock is read once every clockInterval entries.
        const char* reason = limits_.reached(summary_.entriesSeen, 0, 0, summary_.entriesSeen % clockInterval == 0);
        // No reason means the walk may go on. Otherwise the text becomes the stop reason that the
        // summary keeps to the end.
        if (!reason) return false;
        summary_.stopReason = reason;
        return true;
    }

    // The folder of directory, opened as PendingDirectory says; an invalid
    // descriptor once the failure is noted.
    platform::FileDescriptor openPending(const PendingDirectory& directory) {
        // A root is opened by its canonical path, its last component not
        // followed either.
        platform::FileDescriptor folder(
            directory.parent ? platform::env().openFolder(directory.parent->get(), directory.name.c_str(), O_RDONLY)
                             : platform::env().openFolder(AT_FDCWD, directory.path.c_str(), O_RDONLY));
        if (!folder) {
            directoryError(directory, errno);
            return folder;
        }
        // Asks the open descriptor, not the name, so the answer is about the folder that will
        // actually be listed.
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0) {
            directoryError(directory, errno);
            return {};
        }
        // Both numbers are needed, since an inode number is unique only within one filesystem.
        if (status.st_dev != directory.device || status.st_ino != directory.inode) {
            ++summary_.errors;
            note("directory_error", directory.path, "directory changed during the scan");
            return {};
        }
        return folder;
    }

    // A folder that cannot be opened still counts as seen. Its failure is noted, its subtree is
    // left out and the walk goes on with the next folder on the stack.
    void listDirectory(const RootInfo& root, const PendingDirectory& directory) {
        ++summary_.directoriesSeen;
        platform::FileDescriptor opened = openPending(directory);
        if (!opened) return;
        // Shared with each child pushed from this listing, so the descriptor stays open until the
        // last of them has been dealt with.
        const auto folder = std::make_shared<const platform::FileDescriptor>(std::move(opened));
        // Entries are looked up relative to the folder being listed.
        const platform::FolderListing listed = platform::listFolder(
            folder->get(), platform::ListedThrough::Duplicate, [&](const platform::FolderEntry& entry) {
                // Checked before the entry is counted or looked at. Returning false ends this
                // listing, and stopped_ ends the loop in walkRoot as well.
                if (limitReached()) {
                    stopped_ = true;
                    return false;
                }
                handleEntry(root, directory, folder, entry.name);
                return true;
            });
        // A failed close comes after every name was read.
        if (listed.ok() || listed.failure == platform::FolderListing::Failure::Close) return;
        // Entries handled before the listing failed stay stored; the counted error makes the scan
        // partial.
        directoryError(directory, listed.error);
    }

    void directoryError(const PendingDirectory& directory, int error) {
        ++summary_.errors;
        note("directory_error", directory.path, std::system_category().message(error));
    }

    // The tests run from general to specific: stat, link, filesystem, then type. An entry counts
    // in entriesSeen whatever becomes of it, so a folder holding one link and one regular file
    // adds 2 there and 1 to filesSeen.
    void handleEntry(const RootInfo& root, const PendingDirectory& directory,
                     const std::shared_ptr<const platform::FileDescriptor>& folder, const char* name) {
        const int directoryFd = folder->get();
        // The buffer is overwritten by the next entry, so whatever outlives this call, such as a
        // note or a pending folder, must hold its own copy of the path.
        joinPath(entryPath_, directory.path, name);
        const std::string& path = entryPath_;
        ++summary_.entriesSeen;
        // lstat of the entry, relative to the folder being listed: no second
        // lookup of the whole path.
        struct stat status {};
        if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Saved at once, as later calls may overwrite errno.
            const int error = errno;
            ++summary_.errors;
            note("stat_error", path, std::strerror(error));
            return;
        }
        // A skipped link is not an error: a scan that meets links can still be complete.
        if (S_ISLNK(status.st_mode)) {
            ++summary_.symlinksSkipped;
            note("symlink_skipped", path, "symbolic links are never followed");
            return;
        }
        // Stands before the folder test, so a mount point below the root is neither stored nor
        // entered.
        if (options_.stayOnFilesystem && platform::storedDevice(status) != root.device) {
            ++summary_.crossDeviceEntriesPruned;
            note("cross_device_pruned", path, "entry is on a different filesystem");
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            // Comes before the package test: a pruned folder gets no row even when its extension
            // is that of a session package.
            if (shouldPruneDirectory(name, options_.includeHidden)) {
                ++summary_.hiddenDirectoriesPruned;
                note("hidden_directory_pruned", path, "system/hidden directory excluded");
                return;
            }
            std::string childPackage = directory.packagePath;
            // The innermost package wins. With packages /m/A and /m/A/B, a file in B is stored
            // with package path /m/A/B, and one directly in A with /m/A. Folders that are no
            // package get no row of their own.
            if (isSessionPackage(foldedExtension(name))) {
                if (insertPackage(path, status)) countPackage(status);
                insertRootLink(path, root.path, relativePath(path, root.path));
                childPackage = path;
                countBatchRow();
            }
            // Only queued here. The device and inode just read are what openPending compares with
            // once the folder's turn comes.
            stack_.push_back({path, std::move(childPackage), folder, name, status.st_dev, status.st_ino});
            return;
        }
        if (S_ISREG(status.st_mode)) {
            // Excluded files are counted here too, so filesSeen can exceed the number of files
            // stored.
            ++summary_.filesSeen;
            if (shouldExcludeFile(name, options_.includeHidden)) {
                note("appledouble_file_excluded", path, "AppleDouble metadata files are excluded");
                return;
            }
            const std::string extension = foldedExtension(name);
            const PreflightEntryKind kind = fileKind(extension);
            const bool audio =
                kind == PreflightEntryKind::SupportedAudio || kind == PreflightEntryKind::UnsupportedAudio;
            // Stays unused for files that are not audio: they pass a null pointer on, which
            // insertEntry and countFile read as no provenance. The assessment is given the path
            // alone, not an open file.
            ProvenanceAssessment assessment;
            if (audio) assessment = assessAudioProvenance(path);
            const bool inserted = insertEntry(path, status, kind, extension, lower(name), logicalSize(status),
                                              directory.packagePath, audio ? &assessment : nullptr);
            insertRootLink(path, root.path, relativePath(path, root.path));
            // Only a new row is counted, so a file below two overlapping roots adds its bytes
            // once. Two hard links have different paths and count separately.
            if (inserted) countFile(status, kind, audio ? &assessment : nullptr);
            countBatchRow();
        }
        // Devices, sockets and pipes are left alone.
    }

    // Returns whether the row was new. The table and the copy in rows_ are fed from this one
    // place, and a row the table ignored does not reach rows_.
    bool insertEntry(const std::string& path, const struct stat& status, PreflightEntryKind kind,
                     const std::string& extension, const std::string& foldedBasename, std::int64_t logical,
                     const std::string& packagePath, const ProvenanceAssessment* assessment) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        entryInsert_.reset();
        entryInsert_.bind(1, summary_.scanId)
            .bind(2, path)
            .bind(3, platform::storedDevice(status))
            .bind(4, platform::storedInode(status))
            .bind(5, platform::storedNumber(kind))
            .bind(6, extension)
            .bind(7, foldedBasename)
            .bind(8, logical)
            .bind(9, allocatedSize(status))
            .bind(10, platform::modificationTimeNs(status))
            .bind(11, packagePath);
        if (assessment) {
            entryInsert_.bind(12, platform::storedNumber(assessment->provenance))
                .bind(13, assessment->confidence)
                .bind(14, assessment->reason);
        } else {
            entryInsert_.bind(12, tables::noProvenance).bind(13, 0.0).bind(14, ""); // a null view would bind NULL
        }
        entryInsert_.run();
        // Describes the most recent insert on the connection, so it must be read before any other
        // statement writes.
        if (sqlite3_changes(connection_) == 0) return false;
        // The same values as bound above, because the fingerprint is computed from these rows and
        // not from the table.
        rows_.entry(path, platform::storedDevice(status), platform::storedInode(status), kind, logical,
                    allocatedSize(status), platform::modificationTimeNs(status), packagePath);
        return true;
    }

    // A package is stored with logical size 0 and with itself as its package path; the files
    // inside carry their own sizes.
    bool insertPackage(const std::string& path, const struct stat& status) {
        const std::string_view name = fileName(path);
        return insertEntry(path, status, PreflightEntryKind::SessionPackage, foldedExtension(name), lower(name), 0,
                           path, nullptr);
    }

    // Call it right after the entry insert for the same path: ScanRows::link can then point into
    // the bytes of the entry just added instead of copying the path. A link the table already had
    // is not added to rows_.
    void insertRootLink(const std::string& path, const std::string& rootPath, std::string_view relative) {
        rootLinkInsert_.reset();
        rootLinkInsert_.bind(1, summary_.scanId).bind(2, path).bind(3, rootPath).bind(4, relative);
        rootLinkInsert_.run();
        if (sqlite3_changes(connection_) > 0) rows_.link(path, rootPath, relative);
    }

    // Adds only the folder's own allocated blocks; logicalBytes is left alone, in line with the 0
    // stored for a package.
    void countPackage(const struct stat& status) {
        ++summary_.recordedEntries;
        ++summary_.sessionPackages;
        summary_.allocatedBytes += static_cast<std::uint64_t>(allocatedSize(status));
    }

    // Call only for a newly stored row. A kind without a case below still counts in
    // recordedEntries and in both byte totals.
    void countFile(const struct stat& status, PreflightEntryKind kind, const ProvenanceAssessment* assessment) {
        const auto logical = static_cast<std::uint64_t>(logicalSize(status));
        ++summary_.recordedEntries;
        summary_.logicalBytes += logical;
        summary_.allocatedBytes += static_cast<std::uint64_t>(allocatedSize(status));
        switch (kind) {
        case PreflightEntryKind::SupportedAudio:
            ++summary_.supportedAudioFiles;
            break;
        case PreflightEntryKind::UnsupportedAudio:
            ++summary_.unsupportedAudioFiles;
            break;
        case PreflightEntryKind::Session:
            ++summary_.sessionFiles;
            break;
        case PreflightEntryKind::DawAsset:
            ++summary_.dawAssets;
            break;
        default:
            break;
        }
        // Present just for the two audio kinds, so audioFiles is the sum of supported and
        // unsupported, and audioBytes is a part of logicalBytes.
        if (assessment) {
            ++summary_.audioFiles;
            summary_.audioBytes += logical;
            switch (assessment->provenance) {
            case AudioProvenance::Original:
                ++summary_.originalCandidates;
                break;
            case AudioProvenance::Review:
                ++summary_.reviewCandidates;
                break;
            case AudioProvenance::Imported:
                ++summary_.importedCandidates;
                break;
            }
        }
    }

    // The 2000th call commits and starts afresh. Batches already committed survive a later
    // abandon, so a failed scan can leave rows behind.
    void countBatchRow() {
        if (++rowsInBatch_ < batchRows) return;
        batch_->commit();
        // emplace destroys the finished transaction before it builds the next, so the two never
        // overlap on the connection.
        batch_.emplace(connection_);
        rowsInBatch_ = 0;
    }

    sqlite3* connection_;
    const PreflightOptions& options_;
    PreflightSummary& summary_;
    platform::Statement entryInsert_;
    platform::Statement rootLinkInsert_;
    // Last in, first out, and empty between roots unless a limit stopped the walk.
    std::vector<PendingDirectory> stack_;
    // The path of the entry at hand; its room serves every entry.
    std::string entryPath_;
    std::vector<SampleNote> notes_;
    ScanRows rows_;
    // One set of limits for the whole scan: entries and time are not counted anew for each root.
    platform::RunLimits limits_;
    std::optional<platform::Transaction> batch_;
    std::uint64_t rowsInBatch_ = 0;
    bool stopped_ = false;
};

// Runs before the database is touched, and the first bad root throws. The order given is kept,
// which is the order of the walk.
std::vector<RootInfo> validateRoots(const std::vector<std::string>& roots) {
    std::vector<RootInfo> result;
    std::unordered_set<std::string> seen;
    for (const std::string& text : roots) {
        std::string normalized = normalizedExistingPath(text);
        // Two spellings that normalize to one path count as one root. A root inside another is a
        // different path and stays.
        if (!seen.insert(normalized).second) continue;
        struct stat status {};
        if (::lstat(normalized.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            throw std::runtime_error("preflight root is not a readable directory: " + normalized);
        }
        RootInfo root;
        root.device = platform::storedDevice(status);
        root.inode = static_cast<std::uint64_t>(status.st_ino);
        // Needs the path, so it has to come before the move into root.path.
        root.volumeUuid = observedVolumeUuid(normalized);
        root.path = std::move(normalized);
        result.push_back(std::move(root));
    }
    return result;
}

// Opens no transaction of its own; the caller's covers all the inserts.
void insertNotes(sqlite3* connection, std::int64_t scanId, const std::vector<SampleNote>& notes) {
    platform::Statement insert(connection, "INSERT OR IGNORE INTO preflight_samples (scan_id, category, path, detail)"
                                           " VALUES (?1, ?2, ?3, ?4)");
    for (const SampleNote& note : notes) {
        insert.reset();
        insert.bind(1, scanId).bind(2, note.category).bind(3, note.path).bind(4, note.detail);
        insert.run();
    }
}

} // namespace

// Checks its arguments and roots first, then records the scan and its roots, walks, matches, and
// writes the final summary. An exception during the walk marks the scan as failed and is passed
// on.
PreflightSummary preflightDirectories(const std::string& databasePath, const std::vector<std::string>& roots,
                                      const PreflightOptions& options) {
    if (roots.empty()) throw std::runtime_error("preflight requires at least one source root");
    if (options.followSymlinks) {
        throw std::runtime_error("following symlinks is intentionally unsupported by safe preflight");
    }
    const std::vector<RootInfo> rootInfos = validateRoots(roots);
    std::vector<std::string> rootTexts;
    for (const RootInfo& root : rootInfos) rootTexts.push_back(root.path);

    // Precedes the creation of folders, so a refused location leaves nothing new on disk.
    const fs::path database = requireDatabaseOutsideRoots(databasePath, rootTexts);
    if (const fs::path parent = database.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) throw std::system_error(error);
    }

    platform::Database connection(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  platform::storeLockWaits);
    sqlite3* db = connection.get();
    createSchema(db);
    // The page cache stays at SQLite's default size: the file's pages were
    // just written and are read back from the system's cache, while a larger
    // cache costs more in fresh memory than the reads it saves.

    PreflightSummary summary;
    summary.status = "running";
    {
        // Inserted before the walk opens its first batch, so rolling a batch back does not remove
        // the scan's own row, and the failure can still be recorded in it.
        platform::Statement insert(db, "INSERT INTO preflight_scans (status, started, maximum_entries,"
                                       " maximum_duration_ms, stay_on_filesystem) VALUES ('running', ?1, ?2, ?3, ?4)");
        insert.bind(1, platform::unixSeconds())
            .bind(2, clampedSigned(options.maximumEntries))
            .bind(3, clampedSigned(options.maximumDurationMs))
            .bind(4, options.stayOnFilesystem ? 1 : 0);
        insert.run();
        // Must be read before the root rows are inserted, as those would replace the last row id.
        summary.scanId = sqlite3_last_insert_rowid(db);
    }
    {
        platform::Statement insert(db, "INSERT INTO preflight_roots (scan_id, root_path, device, inode, volume_uuid)"
                                       " VALUES (?1, ?2, ?3, ?4, ?5)");
        for (const RootInfo& root : rootInfos) {
            insert.reset();
            insert.bind(1, summary.scanId)
                .bind(2, root.path)
                .bind(3, root.device)
                .bind(4, static_cast<std::int64_t>(root.inode))
                .bind(5, root.volumeUuid);
            insert.run();
        }
    }

    // Takes the summary by reference and fills in its counters as it goes; scanId is set by now.
    ScanWalk walk(db, options, summary);
    walk.start();
    try {
        for (const RootInfo& root : rootInfos) {
            walk.walkRoot(root);
            // A limit reached in one root leaves the remaining roots unwalked.
            if (walk.stopped()) break;
        }
        // Inside the try, so a failing last commit is handled like a failing insert.
        walk.finishWalk();
    } catch (...) {
        // Rolled back first: an update written while the batch was still open would be undone with
        // it.
        walk.abandon();
        summary.status = "failed";
        summary.stopReason = "preflight database write failed";
        summary.metadataFingerprint.clear();
        updateSummary(db, summary);
        throw;
    }

    // The fingerprint reads the sorted lists, which stay empty until this call, and sorting makes
    // it independent of the order in which folders were listed.
    walk.rows().sort();
    {
        // Notes and matches are committed together or not at all.
        platform::Transaction transaction(db);
        insertNotes(db, summary.scanId, walk.notes());
        buildMatches(db, summary, options, walk.rows());
        transaction.commit();
    }

    // Computed for a partial scan as well, where it covers just the rows that were stored.
    summary.metadataFingerprint = walk.rows().fingerprint();
    // One unreadable entry is enough for "partial". Skipped links and pruned folders do not count
    // against completeness.
    summary.complete = !walk.stopped() && summary.errors == 0;
    summary.status = summary.complete ? "complete" : "partial";
    // After a limit the reason set by limitReached stands, even if there were errors too.
    if (!walk.stopped() && summary.errors > 0) summary.stopReason = "scan completed with metadata errors";
    updateSummary(db, summary);
    return summary;
}

} // namespace tarq
