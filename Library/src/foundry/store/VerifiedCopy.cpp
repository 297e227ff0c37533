// The verified copy of renders out of the foundry: the source proved against
// its registered size and digest, an exclusive partial synced and hashed,
// the no-replace install, then a second proof of source and copy.

#include "store/VerifiedCopy.h"

#include "platform/files/ExclusivePartial.h"
#include "platform/files/RegularFile.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"
#include "store/FoundryImpl.h"
#include "store/IncomingPartials.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq::foundry {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t copyBufferBytes = 1048576;

bool regularOfSize(const struct stat& status, std::uint64_t size) {
    return S_ISREG(status.st_mode) && status.st_size >= 0 && static_cast<std::uint64_t>(status.st_size) == size;
}

// The source opened and proved: the path still names the opened regular
// file of the registered size, and its bytes have the registered digest.
struct PinnedSource {
    Descriptor file;
    struct stat reference {};
};

PinnedSource pinSource(const std::string& sourcePath, const std::string& expectedDigest, std::uint64_t expectedSize) {
    PinnedSource source;
    // A FIFO at the path fails at once instead of hanging the open while the
    // handle's mutex is held.
    platform::RegularFileOpen opened = platform::openPinnedRegularFile(sourcePath);
    if (opened.outcome == platform::RegularFileOpen::Outcome::OpenFailed) {
        platform::throwSystemError(opened.error, "cannot open TARQ rendered asset");
    }
    source.file = std::move(opened.descriptor);
    source.reference = opened.status;
    if (!source.file || !regularOfSize(source.reference, expectedSize) ||
        sha256FileDescriptor(source.file.get(), expectedSize) != expectedDigest) {
        throw std::runtime_error("TARQ rendered asset no longer matches its registered identity");
    }
    return source;
}

void copyBytes(int source, int partial, std::uint64_t size) {
    const std::unique_ptr<char[]> buffer(new char[copyBufferBytes]);
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(copyBufferBytes, size - offset));
        ssize_t got;
        do {
            got = platform::env().pread(source, buffer.get(), chunk, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) throw std::runtime_error("TARQ rendered asset ended during pack copy");
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(partial, buffer.get() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 1) platform::throwSystemError(put == 0 ? EIO : errno, "cannot write TARQ pack audio");
            written += static_cast<std::size_t>(put);
        }
        // Start the write-back of this chunk now, so that the sync after
        // the copy waits for the last chunk only. A hint: the sync reports.
        ::sync_file_range(partial, static_cast<off_t>(offset), got, SYNC_FILE_RANGE_WRITE);
        offset += static_cast<std::uint64_t>(got);
    }
}

// The partial, reopened by name, holds exactly the expected bytes.
bool partialVerified(int parent, const std::string& name, const std::string& expectedDigest,
                     std::uint64_t expectedSize) {
    platform::RegularFileOpen opened = platform::openRegularFileAt(parent, name, platform::FinalLink::Refuse);
    const Descriptor file = std::move(opened.descriptor);
    return file && regularOfSize(opened.status, expectedSize) &&
           sha256FileDescriptor(file.get(), expectedSize) == expectedDigest;
}

} // namespace

void copyVerifiedFile(const std::string& sourcePath, const std::string& expectedDigest, std::uint64_t expectedSize,
                      const fs::path& destination) {
    const PinnedSource source = pinSource(sourcePath, expectedDigest, expectedSize);

    std::error_code error;
    const fs::path folder = destination.parent_path();
    fs::create_directories(folder, error);
    if (error) throw std::runtime_error("cannot create TARQ output directory: " + error.message());
    const Descriptor parent(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) platform::throwSystemError(errno, "cannot pin TARQ output directory");

    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::runtime_error("invalid TARQ output file name");
    }

    struct stat existing {};
    if (::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        bool identical = false;
        try {
            identical = fileInFolderMatches(parent.get(), name, expectedDigest, expectedSize);
        } catch (const std::exception&) {
            identical = false; // unreadable counts as different
        }
        if (!identical) throw std::runtime_error("TARQ output destination conflicts with a different or unsafe file");
        return;
    }
    if (errno != ENOENT) platform::throwSystemError(errno, "cannot inspect TARQ output target");

    platform::ExclusivePartial partial(parent.get(), incomingFileName(expectedDigest), incomingFileFamily, O_WRONLY,
                                       "cannot create TARQ pack audio partial");
    copyBytes(source.file.get(), partial.fd(), expectedSize);
    const platform::InstallMessages messages{.sync = "cannot sync TARQ pack audio",
                                             .rename = "cannot install TARQ output without replacement",
                                             .folderSync = "cannot sync TARQ output directory"};
    const auto verify = [&](int) {
        if (!partialVerified(parent.get(), partial.name(), expectedDigest, expectedSize)) {
            throw std::runtime_error("TARQ pack audio failed hash verification");
        }
    };
    if (!partial.install(name, verify, messages)) platform::throwSystemError(EEXIST, messages.rename);

    // Nothing moved: the source is still the file that was hashed, and the
    // name now holds a regular file of the registered size.
    struct stat sourceNow {};
    struct stat installed {};
    if (!platform::pinnedFileUnchanged(sourcePath, source.file.get(), source.reference, sourceNow) ||
        ::fstatat(parent.get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !regularOfSize(installed, expectedSize)) {
        throw std::runtime_error("TARQ pack copy or rendered source changed during verification");
    }
    platform::RegularFileOpen reopened = platform::openRegularFileAt(parent.get(), name, platform::FinalLink::Refuse);
    const Descriptor copy = std::move(reopened.descriptor);
    const struct stat opened = reopened.status;
    struct stat again {};
    if (!copy || !platform::sameFileMetadata(installed, opened) ||
        sha256FileDescriptor(copy.get(), expectedSize) != expectedDigest ||
        ::fstatat(parent.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        !platform::sameFileMetadata(opened, again)) {
        throw std::runtime_error("installed TARQ output did not remain hash verified");
    }
}

} // namespace tarq::foundry
