/*
 * Condenses a scan's verified project audio and its session files into one chained SHA-256 value,
 * so a change in that input shows up as a different value. The scan's own fingerprint goes in
 * first, then one row per project and audio file from the database, then each session with an
 * identity line taken from the disk. All of it passes through a single Chain, which folds its
 * buffer into the running hash as it fills. Byte layout, query order and check points all shape
 * the result, so altering one of them changes the fingerprint of unchanged data.
 */
#include "ArchiveStore.h"
#include "PreflightTables.h"

#include "platform/files/FileIdentity.h"
#include "platform/files/FolderListing.h"
#include "platform/os/Env.h"
#include "platform/text/Text.h"
#include "tarq/Archive.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarq {

using platform::lower;
namespace {

using archive::Statement;

constexpr std::string_view chainSeed = "tarq-archive-import-chain-1";
constexpr std::string_view chainPrefix = "tarq-archive-import-chain-1\n";
constexpr std::string_view payloadHeader = "tarq-archive-import-1\n";
// Where folds happen is part of the result, so the threshold is fixed.
constexpr std::size_t foldThreshold = 1048576;
constexpr std::size_t maximumAlternatives = 32;

// Hashes a long text in blocks while holding little more than one block in memory. Callers append
// to buffer(), call checkPoint() after a complete record and flush() at the end; value() leaves
// out whatever is still in the buffer.
class Chain {
public:
    // The spare 4096 bytes are there because a record is appended whole before the size is tested:
    // a buffer of 1048575 bytes is not folded yet, and the next record takes it past the
    // threshold.
    Chain() : chain_(sha256Text(chainSeed)) { buffer_.reserve(foldThreshold + 4096); }

    std::string& buffer() { return buffer_; }

    void checkPoint() {
        if (buffer_.size() >= foldThreshold) flush();
    }

    // The new value is the hash of prefix, old value, line feed and buffer, so each block depends
    // on all blocks before it. An empty buffer leaves the value alone, so a flush right after a
    // fold adds nothing.
    void flush() {
        if (buffer_.empty()) return;
        std::string text;
        text.reserve(chainPrefix.size() + chain_.size() + 1 + buffer_.size());
        text.append(chainPrefix).append(chain_).append("\n").append(buffer_);
        chain_ = sha256Text(text);
        buffer_.clear();
    }

    const std::string& value() const { return chain_; }

private:
    std::string chain_;
    std::string buffer_;
};

// The identity line of path as status shows it.
void appendIdentityLine(Chain& chain, const std::string& path, const struct stat& status) {
    std::string& buffer = chain.buffer();
    // The NUL cannot occur inside a path, so it marks where the path ends and the numbers begin.
    buffer.append(path).push_back('\0');
    // Only regular files and folders pass. Since the status comes from a call that does not follow
    // links, a symbolic link is refused here too.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        throw std::runtime_error("verified DAW session identity became unsafe: " + path);
    }
    buffer.append(std::to_string(status.st_mode))
        .append(":")
        .append(std::to_string(status.st_size))
        .append(":")
        .append(std::to_string(platform::modificationTimeNs(status)))
        .append(":")
        .append(std::to_string(platform::changeTimeNs(status)))
        .append(":")
        .append(std::to_string(platform::storedInode(status)))
        .append("\n");
    chain.checkPoint();
}

// The identity line of path by its lstat; the status it was made of.
struct stat appendIdentityLine(Chain& chain, const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        throw std::system_error(errno, std::system_category(), "verified DAW session became unavailable: " + path);
    }
    // The status is returned so that the caller decides on the same snapshot that went into the
    // hash, without a second look at the path.
    appendIdentityLine(chain, path, status);
    return status;
}

// A kept MetaData.plist and its status as the lookup saw it.
struct AlternativePlist {
    std::string path;
    struct stat status;
};

// The MetaData.plist files of a Logic Pro bundle's alternatives, in path
// order, at most 32. A missing or unreadable Alternatives folder has none.
// Every step down is taken by name from the folder above, never through a
// link: the bundle (the folder its identity line saw), its Alternatives
// folder, each alternative, its plist; so an alternative swapped for a link
// to a folder outside is never looked into.
std::vector<AlternativePlist> alternativePlists(const std::string& bundle, const struct stat& seen) {
    const platform::FileDescriptor bundleFolder(platform::env().openFolder(AT_FDCWD, bundle.c_str(), O_PATH));
    struct stat status {};
    if (!bundleFolder || ::fstat(bundleFolder.get(), &status) != 0) return {};
    // Between the lstat and this open the path could have come to name another folder. Comparing
    // the opened folder with the earlier status ties the listing to the bundle already in the
    // hash.
    if (!platform::sameObjectAndType(status, seen)) {
        throw std::runtime_error("verified DAW session identity became unsafe: " + bundle);
    }
    const std::string folder = bundle + "/Alternatives";
    const platform::FileDescriptor listing(platform::env().openFolder(bundleFolder.get(), "Alternatives", O_RDONLY));
    if (!listing) return {};
    std::vector<AlternativePlist> plists;
    const platform::FolderListing listed = platform::listFolder(
        listing.get(), platform::ListedThrough::Duplicate, [&](const platform::FolderEntry& entry) {
            const platform::FileDescriptor alternative(platform::env().openFolder(listing.get(), entry.name, O_PATH));
            if (!alternative) return true; // not a folder (a link, a file) or gone
            struct stat plistStatus {};
            // The status is taken relative to the opened alternative and kept with the path, so
            // the identity line is later built from it and not from a new lookup by path.
            if (::fstatat(alternative.get(), "MetaData.plist", &plistStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(plistStatus.st_mode))
                plists.push_back({folder + "/" + entry.name + "/MetaData.plist", plistStatus});
            return true;
        });
    switch (listed.failure) {
    case platform::FolderListing::Failure::None:
    case platform::FolderListing::Failure::Close: // after every name was read
        break;
    case platform::FolderListing::Failure::Open:
    case platform::FolderListing::Failure::Stream:
        return {};
    // A listing that broke off halfway would give a fingerprint of only some alternatives, so this
    // case throws where a folder that cannot be opened counts as empty.
    case platform::FolderListing::Failure::Read:
        throw std::system_error(listed.error, std::system_category(), "cannot list Logic Pro alternatives: " + folder);
    }
    // Folder listings come in no fixed order. Sorting before the cut makes both the order and the
    // choice of entries repeatable: of 40 plists, the 32 with the lowest paths stay.
    std::sort(plists.begin(), plists.end(),
              [](const AlternativePlist& a, const AlternativePlist& b) { return a.path < b.path; });
    if (plists.size() > maximumAlternatives) plists.resize(maximumAlternatives);
    return plists;
}

// The closing NUL keeps neighbouring fields apart: "a" then "bc" and "ab" then "c" would otherwise
// both read "abc".
void appendField(std::string& buffer, const std::string& field) { buffer.append(field).push_back('\0'); }

} // namespace

std::string archiveImportFingerprint(const std::string& databasePath, std::int64_t scanId) {
    archive::Database database(databasePath, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, platform::storeLockWaits);
    sqlite3* connection = database.get();
    platform::execute(connection, "PRAGMA query_only=ON;", archive::storeFailure);

    Chain chain;
    const std::string fingerprint = archive::requireScan(connection, scanId);
    chain.buffer().append(payloadHeader).append(fingerprint).append("\n");

    // The LEFT JOIN keeps audio that has no hash row, which then shows as a NULL h.path and is
    // counted. The query further down uses an inner join and would drop such files silently, so
    // this check has to come first.
    const std::uint64_t unverified =
        archive::scalarUnsigned(connection,
                                "SELECT COUNT(DISTINCT a.audio_path) FROM archive_project_audio a"
                                " JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
                                " LEFT JOIN archive_hashes h ON h.scan_id=a.scan_id AND h.path=a.audio_path"
                                " WHERE a.scan_id=?1 AND " +
                                    preflight::tables::supportedAudioFileCondition("e") +
                                    " AND (h.path IS NULL OR h.status<>'ok' OR length(h.digest)<>64)",
                                scanId);
    if (unverified > 0)
        throw std::runtime_error("archive import fingerprint requires complete verified project-audio hashes");

    {
        // ORDER BY is part of the fingerprint: the same rows in another order would hash
        // differently.
        Statement audio(connection,
                        "SELECT a.project_path, p.project_name, p.priority_label, a.audio_path, h.digest,"
                        " e.logical_bytes, e.modified_ns, e.provenance, e.provenance_confidence, e.provenance_reason"
                        " FROM archive_project_audio a"
                        " JOIN archive_projects p ON p.scan_id=a.scan_id AND p.project_path=a.project_path"
                        " JOIN preflight_entries e ON e.scan_id=a.scan_id AND e.path=a.audio_path"
                        " JOIN archive_hashes h ON h.scan_id=a.scan_id AND h.path=a.audio_path"
                        " WHERE a.scan_id=?1 AND " +
                            preflight::tables::supportedAudioFileCondition("e") +
                            " AND h.status='ok' AND length(h.digest)=64"
                            " ORDER BY a.project_path, a.audio_path");
        audio.bind(1, scanId);
        bool any = false;
        while (audio.step()) {
            any = true;
            std::string& buffer = chain.buffer();
            for (int column = 0; column < 10; ++column) appendField(buffer, audio.columnText(column));
            buffer.push_back('\n');
            chain.checkPoint();
        }
        // A scan without project audio also passes the count above with zero, so the empty case
        // needs its own test.
        if (!any) throw std::runtime_error("archive import fingerprint has no verified project audio");
    }

    Statement sessions(connection, "SELECT project_path, session_path FROM archive_project_sessions WHERE scan_id=?1"
                                   " ORDER BY project_path, session_path");
    sessions.bind(1, scanId);
    while (sessions.step()) {
        const std::string projectPath = sessions.columnText(0);
        const std::string sessionPath = sessions.columnText(1);
        chain.buffer().append(projectPath).append(1, '\0').append(sessionPath).append("\n");
        const struct stat session = appendIdentityLine(chain, sessionPath);
        // Lowering the extension lets "Song.LOGICX" match as well. A regular file with this
        // extension has no folders to look into and adds only its own identity line.
        if (lower(std::filesystem::path(sessionPath).extension().string()) == ".logicx" && S_ISDIR(session.st_mode)) {
            for (const AlternativePlist& plist : alternativePlists(sessionPath, session))
                appendIdentityLine(chain, plist.path, plist.status);
        }
        chain.checkPoint();
    }

    // Whatever came after the last fold is still in the buffer, and for a small scan that is the
    // entire input; without this call value() would miss it.
    chain.flush();
    return chain.value();
}

} // namespace tarq
