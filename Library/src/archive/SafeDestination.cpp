/*
 * Supplies the steps of a verified copy into a library root: walk to the target folder, clear old
 * partials, check what already has the final name, fill a partial, then install it without
 * replacing anything. A folder descriptor from openDirectoryTree anchors the later steps, which
 * name files relative to it. File contents count as proven only when size, digest and metadata
 * agree before and after reading. Nothing is kept between calls; the caller owns the descriptors
 * and the order of the steps.
 */
#include "SafeDestination.h"

#include "ArchiveStore.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::archive {
namespace {

// O_NOFOLLOW guards only the last part of a path, which is enough here because the tree is opened
// one component at a time.
constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Marked noreturn so that the code after a call can rely on the checked condition.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The copy's texts for the install of a partial (its sync is the copy's own
// step).
const platform::InstallMessages installMessages{.rename = "cannot atomically install TARQ file",
                                                .folderSync = "cannot sync TARQ destination directory",
                                                .remove = "cannot remove TARQ partial"};

// Repeats a read that a signal interrupted. Gives 0 at the end of the file and a negative value
// with errno set on a real error. Reading by offset leaves the descriptor's own position alone.
ssize_t preadRetrying(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = platform::env().pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

} // namespace

platform::FileDescriptor openDirectoryTree(int base, std::int64_t device, const std::string& folder) {
    // A duplicate, so the caller can close the result without closing base.
    platform::FileDescriptor current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current) fail("cannot duplicate TARQ destination descriptor");
    if (folder.empty()) return current;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = folder.find('/', start);
        const std::string component =
            folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // For "a/b" the loop handles "a", then "b". A leading, trailing or doubled slash gives an
        // empty component and is refused, as is "..", which would climb out of base.
        if (component.empty() || component == "." || component == "..") {
            fail("copy plan contains an unsafe directory component");
        }
        // An existing entry is fine at this point; the open that follows decides whether it really
        // is a folder.
        if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
            platform::throwSystemError(errno, "cannot create TARQ destination directory");
        }
        platform::FileDescriptor next(::openat(current.get(), component.c_str(), directoryFlags));
        if (!next) fail("TARQ destination contains a symlink or non-directory");
        struct stat status {};
        // Checked on the opened descriptor, not on the name, so the folder tested is the one used
        // next. A mount point below base shows up as a different device.
        if (::fstat(next.get(), &status) != 0 || !S_ISDIR(status.st_mode) || platform::storedDevice(status) != device) {
            fail("TARQ destination directory crosses a filesystem boundary or is invalid");
        }
        // Moves one level down; the next component is looked up relative to this folder.
        current = std::move(next);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

std::string partialName(const std::string& digest, std::uint64_t processId, std::uint64_t clockNs, unsigned attempt) {
    // Three numbers, as partialFamily demands; with a different count, generatedPartialName and
    // the sweep would not recognise the names made here.
    return platform::partialName(partialFamily, digest, {processId, clockNs, attempt});
}

bool generatedPartialName(std::string_view name) { return platform::partialOfFamily(name, partialFamily); }

void cleanupStalePartials(int directory) {
    using Failure = platform::SweepOutcome::Failure;
    const platform::SweepOutcome swept = platform::removeAbandonedPartials(directory, partialFamily);
    // Each kind of failure gets its own text; those that carry an error number add the system's
    // reason.
    switch (swept.failure) {
    case Failure::None:
        break;
    case Failure::Open:
        fail("cannot inspect TARQ destination for stale partials");
    case Failure::Stream:
        fail("cannot open TARQ destination for stale-partial cleanup");
    case Failure::List:
        platform::throwSystemError(swept.error, "cannot enumerate TARQ stale partials");
    case Failure::Inspect:
        platform::throwSystemError(swept.error, "cannot inspect TARQ stale partial");
    case Failure::Remove:
        platform::throwSystemError(swept.error, "cannot remove TARQ stale partial");
    case Failure::Close:
        fail("cannot close TARQ destination directory stream");
    }
    // Makes the removals durable, and spares the sync when the folder was left as it was.
    if (swept.removed > 0) syncDirectory(directory);
}

TargetState verifyExistingTarget(int directory, const std::string& name, std::uint64_t size, const std::string& digest,
                                 std::string& errorText) {
    // Four looks at the target follow: s0 by name, s1 on the opened file, s2 after hashing and s3
    // by name again. Each must agree with the one before, which ties the digest to the file that
    // has this name at the end.
    struct stat s0 {};
    if (::fstatat(directory, name.c_str(), &s0, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name means absent; any other failure is an error, so that an unreadable
        // target is not taken for a free one.
        if (errno == ENOENT) return TargetState::absent;
        errorText = platform::systemError(errno, "cannot inspect TARQ destination").what();
        return TargetState::error;
    }
    if (!S_ISREG(s0.st_mode)) {
        errorText = "destination exists but is not a regular non-symlink file";
        return TargetState::error;
    }
    // A FIFO swapped in after the stat must not hang the open.
    platform::RegularFileOpen opened = platform::openRegularFileAt(directory, name, platform::FinalLink::Refuse);
    if (opened.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        errorText = "cannot open existing TARQ destination safely";
        return TargetState::error;
    }
    const platform::FileDescriptor file = std::move(opened.descriptor);
    const struct stat s1 = opened.status;
    // Shows that the file opened is the one first seen. A wrong size ends the check before any
    // content is read.
    if (!file || !platform::sameObject(s1, s0) || static_cast<std::uint64_t>(s1.st_size) != size) {
        errorText = "destination changed during verification or has a different size";
        return TargetState::error;
    }
    std::string actual;
    try {
        actual = sha256FileDescriptor(file.get(), size);
    } catch (const std::exception& error) {
        errorText = error.what();
        return TargetState::error;
    }
    struct stat s2 {};
    // A write during hashing would leave a digest of mixed old and new content.
    if (::fstat(file.get(), &s2) != 0 || !platform::sameFileMetadata(s1, s2)) {
        errorText = "destination changed while it was being verified";
        return TargetState::error;
    }
    // Compared only after the file proved unchanged, so a file in motion is reported as changed
    // and not as different.
    if (actual != digest) {
        errorText = "destination exists with different content";
        return TargetState::error;
    }
    struct stat s3 {};
    // The name may have been given to another file while this one was being read; the digest would
    // then say nothing about what now lies there.
    if (::fstatat(directory, name.c_str(), &s3, AT_SYMLINK_NOFOLLOW) != 0 || !platform::sameFileMetadata(s2, s3)) {
        errorText = "destination path changed while it was being verified";
        return TargetState::error;
    }
    return TargetState::verified;
}

void copyDescriptorBytes(int source, int destination, std::uint64_t count) {
    // Zero-filled per call: no bytes of an earlier copy can ever leak.
    const std::unique_ptr<char[]> buffer(new char[copyBufferBytes]());
    std::uint64_t offset = 0;
    while (offset < count) {
        // The offset is cast to off_t for pread, and a larger value would not fit.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            fail("source file is too large to copy on this platform");
        }
        // A count of 2500000 is read as 1048576, 1048576 and 402848 bytes.
        const std::uint64_t wanted = std::min<std::uint64_t>(copyBufferBytes, count - offset);
        const ssize_t got = preadRetrying(source, buffer.get(), static_cast<std::size_t>(wanted), offset);
        // Ending before count means that the source shrank after its size was taken.
        if (got == 0) fail("source ended during copy");
        if (got < 0) platform::throwSystemError(errno, "cannot read source during copy");
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            // A write may take fewer bytes than offered, so the loop goes on from the first
            // unwritten byte. One that takes none sets no errno, hence EIO below; looping on would
            // never end.
            const ssize_t put = ::write(destination, buffer.get() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) platform::throwSystemError(put == 0 ? EIO : errno, "cannot write TARQ partial");
            written += static_cast<std::size_t>(put);
        }
        offset += static_cast<std::uint64_t>(got);
    }
    // One byte past count must not exist. For a count of 0 this is the only read, and a source
    // that has content fails here.
    char probe = 0;
    const ssize_t more = preadRetrying(source, &probe, 1, offset);
    if (more < 0) fail("cannot finish reading source during copy");
    if (more > 0) fail("source grew during copy");
}

// The result must be looked at: false is no exception, and the partial still exists and is left to
// the caller.
bool installNoReplace(platform::ExclusivePartial& partial, const std::string& final) {
    return partial.installAs(final, installMessages);
}

void syncDirectory(int directory) { platform::syncFolder(directory, installMessages.folderSync); }

void removePartial(platform::ExclusivePartial& partial) { partial.removeAndSyncFolder(installMessages); }

std::uint64_t checkedFilesystemBytes(std::uint64_t count, std::uint64_t unit) {
    if (unit == 0) return 0;
    // Dividing first tests the product without forming it. With a unit of 4096 the largest count
    // allowed is 2^52 - 1; 2^52 would wrap to 0 and look like a full disk.
    if (count > std::numeric_limits<std::uint64_t>::max() / unit) {
        fail("TARQ destination capacity exceeds the supported range");
    }
    return count * unit;
}

} // namespace tarq::archive
