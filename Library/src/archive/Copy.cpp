// The verified copy of a stored library plan: every destination verified
// first, the free-space headroom kept, then each missing file copied through
// an exclusive partial, checked by SHA-256 and installed without replacing
// anything. Result rows are written one at a time outside any transaction,
// so every recorded outcome survives a later failure of the run.

#include "ArchiveStore.h"
#include "CopyHeadroom.h"
#include "PlanRules.h"
#include "SafeDestination.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Clock.h"
#include "platform/os/Env.h"
#include "platform/os/RunLimits.h"
#include "platform/os/SystemError.h"
#include "tarq/Archive.h"
#include "tarq/FileDigest.h"
#include "tarq/Preflight.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarq::archive {
namespace {

// One row of the plan with the file identity to hold its source to. target, the full destination
// path, is filled only after the row's fingerprint has been confirmed.
struct CopyCandidate {
    std::string digest;
    std::uint64_t logicalBytes = 0;
    std::string sourcePath;
    std::string destinationRelative;
    std::int64_t modifiedNs = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changedNs = 0;
    std::string planFingerprint;
    std::string target;
};

// The inner joins silently drop a plan row whose source has no scan entry or no matching 'ok'
// hash; checkedPlan notices the loss by comparing counts. Size, device, inode and modification
// time can thus be checked against the scan, while the change time comes from the hashing.
constexpr const char* planRowsSql =
    "SELECT c.digest, c.logical_bytes, c.source_path, c.destination_relative, c.scan_fingerprint,"
    " c.plan_fingerprint, e.modified_ns, e.device, e.inode, h.changed_ns"
    " FROM archive_copy_plan c"
    " JOIN preflight_entries e ON e.scan_id=c.scan_id AND e.path=c.source_path"
    " JOIN archive_hashes h ON h.scan_id=c.scan_id AND h.path=c.source_path AND h.status='ok'"
    " AND h.digest=c.digest AND h.logical_bytes=c.logical_bytes"
    " WHERE c.scan_id=?1 AND c.destination_root=?2 ORDER BY c.destination_relative";

// attempts counts writes of the row, not copies: a file copied in its first run is written as
// pending and then as verified, which leaves attempts at 2.
constexpr const char* resultSql =
    "INSERT INTO archive_copy_results (scan_id, destination_root, digest, status, destination_path, error_text,"
    " verified_at, attempts, plan_fingerprint, destination_relative, logical_bytes)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,1,?8,?9,?10)"
    " ON CONFLICT(scan_id, destination_root, digest) DO UPDATE SET status=excluded.status,"
    " destination_path=excluded.destination_path, error_text=excluded.error_text,"
    " verified_at=excluded.verified_at, attempts=archive_copy_results.attempts+1,"
    " plan_fingerprint=excluded.plan_fingerprint, destination_relative=excluded.destination_relative,"
    " logical_bytes=excluded.logical_bytes";

// A result counts only while it agrees with the present plan row in fingerprint, relative path and
// size, so a result kept from an older plan of the same digest does not pass as verified.
constexpr const char* verifiedCountSql =
    "SELECT COUNT(*) FROM archive_copy_plan c JOIN archive_copy_results r"
    " ON r.scan_id=c.scan_id AND r.destination_root=c.destination_root AND r.digest=c.digest"
    " WHERE c.scan_id=?1 AND c.destination_root=?2 AND r.status='verified'"
    " AND r.plan_fingerprint=c.plan_fingerprint AND r.destination_relative=c.destination_relative"
    " AND r.logical_bytes=c.logical_bytes";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// COUNT(*) of (scan, root) with the summary's own messages.
std::uint64_t countRows(sqlite3* connection, const char* sql, std::int64_t scanId, const std::string& root,
                        const std::string& what) {
    Statement statement(connection, sql);
    statement.bind(1, scanId).bind(2, root);
    if (!statement.step()) fail("archive " + what + " summary returned no row");
    const std::int64_t value = statement.columnInt64(0);
    if (statement.step()) fail("archive " + what + " summary returned multiple rows");
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// "Drums/Kicks/a.wav" gives "Drums/Kicks", and "a.wav" gives an empty text, which stands for the
// destination root. nameOf returns the other part, so the two together split a path for calls that
// take an open directory and a single name.
std::string folderOf(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string nameOf(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Serves to make partial names differ; a steady clock has no fixed starting date, so the value is
// no timestamp.
std::uint64_t steadyNanoseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// Keeps one prepared statement for the whole run. It must be destroyed before the connection
// closes, which the order of the locals in executeArchiveCopyPlan ensures.
class ResultWriter {
public:
    ResultWriter(sqlite3* connection, std::int64_t scanId, std::string root)
        : statement_(connection, resultSql), scanId_(scanId), root_(std::move(root)) {}

    void write(const CopyCandidate& row, const char* status, const std::string& errorText) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        statement_.reset();
        statement_.bind(1, scanId_)
            .bind(2, root_)
            .bind(3, row.digest)
            .bind(4, status)
            .bind(5, row.target)
            .bind(6, errorText)
            .bind(7, platform::unixSeconds())
            .bind(8, row.planFingerprint)
            .bind(9, row.destinationRelative)
            .bind(10, static_cast<std::int64_t>(row.logicalBytes));
        statement_.run();
    }

private:
    Statement statement_;
    std::int64_t scanId_;
    std::string root_;
};

struct Destination {
    FileDescriptor descriptor;
    std::int64_t device = 0;
};

// The root is examined by name, opened, and examined again through the descriptor. lstat and
// O_NOFOLLOW both refuse a root that is itself a symbolic link, and comparing the two results
// catches a directory exchanged between the calls.
Destination openDestinationRoot(const std::string& root) {
    struct stat named {};
    if (::lstat(root.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) {
        fail("TARQ copy destination is not an accessible directory");
    }
    Destination destination;
    destination.descriptor = FileDescriptor(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (!destination.descriptor || ::fstat(destination.descriptor.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) ||
        !platform::sameObject(opened, named)) {
        fail("TARQ copy destination cannot be opened without following links");
    }
    // Handed to openDirectoryTree along with the descriptor whenever a folder below the root is
    // opened.
    destination.device = platform::storedDevice(opened);
    return destination;
}

// Checks the whole plan before any result is written or file copied; a single bad row refuses the
// run.
std::vector<CopyCandidate> checkedPlan(sqlite3* connection, std::int64_t scanId, const std::string& root,
                                       const std::string& scanFingerprint, const std::vector<std::string>& roots,
                                       std::uint64_t planned) {
    std::vector<CopyCandidate> candidates;
    Statement rows(connection, planRowsSql);
    rows.bind(1, scanId).bind(2, root);
    while (rows.step()) {
        CopyCandidate row;
        row.digest = rows.columnText(0);
        row.logicalBytes = static_cast<std::uint64_t>(rows.columnInt64(1));
        row.sourcePath = rows.columnText(2);
        row.destinationRelative = rows.columnText(3);
        const std::string rowScanFingerprint = rows.columnText(4);
        row.planFingerprint = rows.columnText(5);
        row.modifiedNs = rows.columnInt64(6);
        row.device = rows.columnInt64(7);
        row.inode = rows.columnInt64(8);
        row.changedNs = rows.columnInt64(9);
        if (rowScanFingerprint != scanFingerprint || row.planFingerprint.size() != 64) {
            fail("copy plan does not match the completed preflight scan");
        }
        // Recomputed from the joined rows, so a change to the scan entry, the hash record or the
        // plan row since planning gives another fingerprint and is refused.
        const std::string expected =
            planFingerprint(scanFingerprint, root, row.digest, row.logicalBytes, row.sourcePath,
                            row.destinationRelative, row.device, row.inode, row.modifiedNs, row.changedNs);
        if (expected != row.planFingerprint) fail("copy plan row fingerprint is invalid or stale");
        row.target = validatedRelativeTarget(root, row.destinationRelative, roots).string();
        candidates.push_back(std::move(row));
    }
    // With 100 planned rows of which two lost their hash, the query returns 98; copying those
    // alone would pass over the two without a word.
    if (candidates.size() != planned) fail("copy plan references missing or stale source hashes");
    return candidates;
}

// The source must still be the file that was hashed.
FileDescriptor openPinnedSource(const CopyCandidate& row, bool stable, struct stat& before) {
    const StoredFileStamp stamp{.logicalBytes = row.logicalBytes,
                                .device = row.device,
                                .inode = row.inode,
                                .modifiedNs = row.modifiedNs,
                                .changedNs = row.changedNs};
    platform::RegularFileOpen opened = platform::openRegularFile(row.sourcePath, platform::FinalLink::Refuse);
    FileDescriptor source = std::move(opened.descriptor);
    // Given back to the caller, which compares it with the source's status after the copy.
    before = opened.status;
    // A failed open leaves source empty, and the status is then not looked at; both cases are
    // reported with the same text.
    const bool same = source && matchesStoredFile(before, stamp, stable);
    if (!same) fail("source identity no longer matches the immutable hash inventory");
    return source;
}

// copied means this run installed the file, adopted that a correct one was already there. Either
// counts as success only while errorText is empty.
struct RowOutcome {
    bool copied = false;
    bool adopted = false;
    std::string errorText;
};

// The row's partial: the first free name of the digest, the process and a
// clock value taken once, mode 0644 as the installed file keeps it. The
// copy sweeps leftovers once per folder itself, before it copies.
platform::PartialCreation rowPartial(const std::string& digest) {
    const std::uint64_t clock = steadyNanoseconds();
    const auto processId = static_cast<std::uint64_t>(::getpid());
    // digest is captured by reference, so the string must live until the partial has been created;
    // copyOneFile passes one owned by the candidate list. The clock value is captured by copy, so
    // successive tries differ in the attempt number alone.
    const auto nameFor = [&digest, clock, processId](unsigned attempt) {
        return partialName(digest, processId, clock, attempt);
    };
    return platform::PartialCreation{.permissions = 0644,
                                     .sweepFirst = false,
                                     .nameFor = nameFor,
                                     .tries = 128,
                                     .failure = "cannot create TARQ partial",
                                     .exhausted = "cannot allocate a unique TARQ partial"};
}

// Turns every std::exception into errorText, so that one bad file becomes an error row and the run
// goes on. The steps go from checking the target through copy, sync and digest to the install, and
// a failure at any step before the install leaves the final name untouched.
RowOutcome copyOneFile(const CopyCandidate& row, int rootFd, std::int64_t rootDevice, bool stable) {
    RowOutcome outcome;
    std::string& errorText = outcome.errorText;
    // Both live outside the try block so that the cleanup after it can reach them. partial is
    // declared second and therefore destroyed first, while its directory is still open.
    FileDescriptor directory;
    std::optional<platform::ExclusivePartial> partial;
    try {
        directory = openDirectoryTree(rootFd, rootDevice, folderOf(row.destinationRelative));
        const std::string name = nameOf(row.destinationRelative);
        // Checked again although pass 1 found it absent, since other files may have been copied
        // for a long time in between. An error state enters neither branch: its text is already in
        // errorText and nothing is copied.
        const TargetState state = verifyExistingTarget(directory.get(), name, row.logicalBytes, row.digest, errorText);
        if (state == TargetState::verified) {
            outcome.adopted = true;
        } else if (state == TargetState::absent) {
            struct stat sourceBefore {};
            // Opened before the partial is created, so a changed source costs no temporary file.
            const FileDescriptor source = openPinnedSource(row, stable, sourceBefore);
            partial.emplace(directory.get(), partialFamily, rowPartial(row.digest));
            const int written = partial->fd();

            copyDescriptorBytes(source.get(), written, row.logicalBytes);
            // The data is synced before the install, so that the final name is not given to
            // content still waiting to be written.
            partial->sync("cannot sync TARQ partial");
            struct stat sourceAfter {};
            // The size and times matched before the first read; this second look catches a source
            // modified while it was being read.
            if (::fstat(source.get(), &sourceAfter) != 0 || !platform::sameFileMetadata(sourceBefore, sourceAfter)) {
                fail("source identity changed during copy");
            }
            struct stat partialStat {};
            if (::fstat(written, &partialStat) != 0 || !S_ISREG(partialStat.st_mode) ||
                static_cast<std::uint64_t>(partialStat.st_size) != row.logicalBytes) {
                fail("TARQ partial has an unexpected identity or size");
            }
            // The digest is taken by reading the partial back, not from the bytes as they passed,
            // so it also covers the writing.
            if (sha256FileDescriptor(written, row.logicalBytes) != row.digest) {
                fail("copied content failed SHA-256 verification");
            }
            struct stat again {};
            struct stat named {};
            // Two things are confirmed: the partial did not change while it was hashed, and its
            // name in the directory still leads to the file behind the descriptor. The digest was
            // read through the descriptor and by itself says nothing about the name.
            if (::fstat(written, &again) != 0 ||
                ::fstatat(directory.get(), partial->name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                !platform::sameFileMetadata(partialStat, again) || !platform::sameFileMetadata(again, named)) {
                fail("TARQ partial path changed during verification");
            }

            if (installNoReplace(*partial, name)) {
                struct stat installed {};
                // Only the object's identity is compared here, not all its metadata, because
                // giving a file a new name may alter its change time.
                if (::fstatat(directory.get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(installed.st_mode) || !platform::sameObject(installed, partialStat)) {
                    fail("installed TARQ file changed before verification");
                }
                errorText.clear();
                // Reads the file once more, now through its final name, which is where later users
                // will find it.
                if (verifyExistingTarget(directory.get(), name, row.logicalBytes, row.digest, errorText) ==
                    TargetState::verified) {
                    outcome.copied = true;
                } else {
                    fail(errorText.empty() ? std::string("installed TARQ file failed final path verification")
                                           : errorText);
                }
            } else {
                // Another writer was faster: its file is adopted if it is right.
                removePartial(*partial);
                errorText.clear();
                // If the other writer's file has vanished again or gives no reason, the text below
                // keeps the row from ending without an explanation.
                if (verifyExistingTarget(directory.get(), name, row.logicalBytes, row.digest, errorText) ==
                    TargetState::verified) {
                    outcome.adopted = true;
                } else if (errorText.empty()) {
                    errorText = "destination appeared concurrently and could not be adopted";
                }
            }
        }
    } catch (const std::exception& error) {
        // A text already set by verifyExistingTarget is more exact than the exception that
        // followed it, so it is kept.
        if (errorText.empty()) errorText = error.what();
    }
    // Reached after success and failure alike; partial is empty when the target was settled
    // without a copy or the work failed earlier. A failed removal is appended to the error text,
    // and that alone turns a copied file into an error row for the caller.
    if (partial && directory) {
        try {
            removePartial(*partial);
        } catch (const std::exception& error) {
            errorText += errorText.empty() ? std::string(error.what()) : "; " + std::string(error.what());
        }
    }
    return outcome;
}

} // namespace
} // namespace tarq::archive

namespace tarq {

// Runs in a fixed order: guards, schema, destination, the check of the whole plan, then two passes
// over it. Up to the end of pass 1 a failure throws and ends the run, except that a target found
// wrong is recorded and passed over. In pass 2 a file's failure is recorded and the next file is
// tried.
ArchiveCopySummary executeArchiveCopyPlan(const std::string& databasePath, std::int64_t scanId,
                                          const std::string& destinationRoot, const ArchiveCopyOptions& options) {
    using namespace archive;
    // Comes before the database is opened for writing, so that a database inside a scanned source
    // root is refused first.
    requireDatabaseOutsideScanRoots(databasePath, scanId);
    Database database(databasePath, writerFlags, platform::storeLockWaits);
    sqlite3* connection = database.get();
    const std::string scanFingerprint = requireScan(connection, scanId);
    createArchiveSchema(connection);

    const CheckedDestination checked = checkedDestination(connection, scanId, destinationRoot);
    const std::string& root = checked.root;
    const std::vector<std::string>& roots = checked.sourceRoots;
    const bool stable = scanHasStableVolumeIdentity(connection, scanId);
    // Held open for the whole run: folders are opened relative to this descriptor, so they stay in
    // the directory that was checked even if its path is later given to another.
    const Destination destination = openDestinationRoot(root);
    const int rootFd = destination.descriptor.get();

    ArchiveCopySummary summary;
    summary.scanId = scanId;
    summary.status = "running";
    summary.planned =
        countRows(connection, "SELECT COUNT(*) FROM archive_copy_plan WHERE scan_id=?1 AND destination_root=?2", scanId,
                  root, "copy-plan");
    // Without this an empty plan would end as complete, with nothing remaining and no errors.
    if (summary.planned == 0) throw std::runtime_error("TARQ copy plan is empty");
    const std::vector<CopyCandidate> candidates =
        checkedPlan(connection, scanId, root, scanFingerprint, roots, summary.planned);

    ResultWriter results(connection, scanId, root);

    // Pass 1: what is already there, before a single byte is copied.
    std::vector<const CopyCandidate*> pending;
    std::uint64_t pendingBytes = 0;
    std::set<std::string> cleanedFolders;
    for (const CopyCandidate& row : candidates) {
        const std::string folder = folderOf(row.destinationRelative);
        const FileDescriptor directory = openDirectoryTree(rootFd, destination.device, folder);
        // insert reports true only at a folder's first visit, so each is swept once. All sweeping
        // ends before pass 2 creates its first partial, so this run's own partials are not
        // touched.
        if (cleanedFolders.insert(folder).second) cleanupStalePartials(directory.get());
        std::string errorText;
        switch (verifyExistingTarget(directory.get(), nameOf(row.destinationRelative), row.logicalBytes, row.digest,
                                     errorText)) {
        case TargetState::verified:
            results.write(row, "verified", "");
            ++summary.verifiedExisting;
            break;
        case TargetState::error:
            results.write(row, "error", errorText);
            ++summary.errors;
            break;
        case TargetState::absent:
            // Recorded before any copy starts, so a file that a limit or an interruption leaves
            // out still has a row saying why it is missing.
            results.write(row, "pending", "destination is absent and requires a verified copy");
            // Compares with the room left instead of adding first, since an unsigned sum would
            // wrap round to a small number and slip past the headroom check.
            if (row.logicalBytes > std::numeric_limits<std::uint64_t>::max() - pendingBytes) {
                throw std::runtime_error("TARQ copy-plan byte count overflow");
            }
            pendingBytes += row.logicalBytes;
            // The pointer stays valid because candidates is const and no longer grows.
            pending.push_back(&row);
            break;
        }
    }

    // With nothing to copy no space is asked for, so a finished library on a full volume can still
    // be verified.
    if (!pending.empty()) {
        struct statvfs figures {};
        // Asked through the root's descriptor, so the figures belong to the volume that will
        // receive the files.
        if (platform::env().fstatvfs(rootFd, &figures) != 0) {
            platform::throwSystemError(errno, "cannot read TARQ destination capacity");
        }
        requireCopyHeadroom(figures, pendingBytes);
    }

    // Pass 2: copy within the limits; the time limit counts from here.
    const platform::RunLimits limits(
        options.maximumFiles, options.maximumBytes, options.maximumDurationMs,
        {"maximum copy file count reached", "maximum copy byte count reached", "maximum copy duration reached"});
    for (const CopyCandidate* row : pending) {
        // The file count includes errors from pass 1: three of them start it at 3 before anything
        // is copied. Adopted files count towards neither files nor bytes. The next file's size is
        // passed along so that the byte limit can be judged before it is copied.
        if (const char* reason =
                limits.reached(summary.copied + summary.errors, summary.copiedBytes, row->logicalBytes)) {
            summary.stopReason = reason;
            break;
        }
        RowOutcome outcome = copyOneFile(*row, rootFd, destination.device, stable);
        // The flag alone is not enough, because a partial that could not be removed leaves a text
        // beside it.
        if ((outcome.copied || outcome.adopted) && outcome.errorText.empty()) {
            results.write(*row, "verified", "");
            if (outcome.copied) {
                ++summary.copied;
                summary.copiedBytes += row->logicalBytes;
            } else {
                ++summary.verifiedExisting;
            }
        } else {
            if (outcome.errorText.empty()) outcome.errorText = "copy did not produce a verified destination";
            results.write(*row, "error", outcome.errorText);
            ++summary.errors;
        }
    }

    // Counted from the stored rows and not from the counters above, so the summary reports what
    // the database can show.
    const std::uint64_t verified = countRows(connection, verifiedCountSql, scanId, root, "copy-result");
    // With 10 planned, 7 verified, 2 failed and 1 left out by a limit, remaining is 3 and the
    // status partial. The comparison keeps the unsigned subtraction from wrapping.
    summary.remaining = verified < summary.planned ? summary.planned - verified : 0;
    summary.complete = summary.remaining == 0 && summary.errors == 0;
    summary.status = summary.complete ? "complete" : "partial";
    // A limit's reason set in pass 2 is kept even if there were errors as well; they still show in
    // the error count.
    if (summary.stopReason.empty() && summary.remaining != 0) {
        summary.stopReason = summary.errors != 0 ? "copy errors require review" : "copy-plan files remain";
    }
    return summary;
}

} // namespace tarq
