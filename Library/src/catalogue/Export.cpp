// SampleLibrary::exportRecord: proves the source is still the indexed file,
// decodes the record's range a block at a time, and installs the result under
// its content-addressed name through an exclusive partial file, never
// replacing anything already there.

#include "CatalogueImpl.h"
#include "ExportFiles.h"
#include "PinnedFile.h"
#include "PreflightTables.h"
#include "RecordQuery.h"
#include "SearchIntent.h"
#include "platform/files/ExclusivePartial.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/Paths.h"
#include "platform/os/SystemError.h"
#include "tarq/AudioFile.h"
#include "tarq/FileDigest.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq {
namespace {

using namespace catalogue;

std::atomic<std::uint64_t> exportNonce{0};

struct StoredSource {
    std::int64_t sizeBytes = 0;
    std::int64_t modified = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t changedNs = 0;
    std::string contentDigest;
};

LibraryRecord findRecord(sqlite3* db, const std::string& id) {
    Statement statement(db, std::string(recordQuery) + "WHERE r.id=?1");
    statement.bind(1, id);
    if (!statement.step()) throw std::runtime_error("sample record not found");
    return readRecord(statement);
}

StoredSource storedSource(sqlite3* db, const std::string& path) {
    Statement statement(db,
                        "SELECT size_bytes,modified,device,inode,changed_ns,content_digest FROM sources WHERE path=?1");
    statement.bind(1, path);
    if (!statement.step()) throw std::runtime_error("sample source identity is unavailable; reindex the source folder");
    StoredSource stored;
    stored.sizeBytes = statement.columnInt64(0);
    stored.modified = statement.columnInt64(1);
    stored.device = statement.columnInt64(2);
    stored.inode = statement.columnInt64(3);
    stored.changedNs = statement.columnInt64(4);
    stored.contentDigest = statement.columnText(5);
    return stored;
}

bool matchesStored(const struct stat& status, const StoredSource& stored) {
    return status.st_size >= 0 && static_cast<std::int64_t>(status.st_size) == stored.sizeBytes &&
           platform::storedDevice(status) == stored.device && platform::storedInode(status) == stored.inode &&
           modifiedNanoseconds(status) == stored.modified && changedNanoseconds(status) == stored.changedNs;
}

// The record's source, opened only once it has been proved to be the indexed
// file.
PinnedFile openVerifiedSource(const LibraryRecord& record, const StoredSource& stored) {
    if (stored.device == 0 || stored.inode == 0 || stored.contentDigest.size() != 64)
        throw std::runtime_error("sample source needs a safe identity refresh; reindex its source folder");
    PinnedFile source = openPinnedRegularFile(record.path);
    if (!matchesStored(source.metadata, stored))
        throw std::runtime_error("sample source changed since indexing; reindex before export");
    if (sha256FileDescriptor(source.descriptor.get(), static_cast<std::uint64_t>(stored.sizeBytes)) !=
        stored.contentDigest)
        throw std::runtime_error("sample source content no longer matches the indexed digest");
    return source;
}

// The decoded range and its gain, read block by block: a first pass over
// the range finds the gain, a second one writes the gained samples.
struct ExportAudio {
    const std::string& path;
    const PinnedFile& source;
    AudioSegmentReader& region;
    bool gained = false; // silence, or a raw export, is written as it is
    double gain = 1.0;
};

// The first pass: the gain of the whole range (none unless normalising, or
// for silence), the reader left at its start again.
std::optional<double> exportGainOf(AudioSegmentReader& region) {
    ExportGain level;
    std::vector<float> block;
    while (region.read(block)) level.add(block.data(), block.size());
    region.rewind();
    return level.gain();
}

void writeExportAudio(int descriptor, const ExportAudio& audio) {
    FloatWavDescriptorWriter writer(descriptor, audio.region.sampleRate(), audio.region.channels(),
                                    audio.region.frameCount() * audio.region.channels());
    std::vector<float> block;
    while (audio.region.read(block)) {
        if (audio.gained) applyExportGain(block.data(), block.size(), audio.gain);
        writer.append(block.data(), block.size());
    }
    // Read twice: the source must still be the file proved at the start.
    verifyPinnedRegularFile(audio.path, audio.source.descriptor.get(), audio.source.metadata);
    writer.finish();
}

// Nothing is written under a folder an archive scan reads: the destination
// may not be, or lie below, the root of any preflight scan in this database.
void requireOutsideScannedRoots(sqlite3* db, const std::string& directory) {
    if (!platform::tableExists(db, preflight::tables::roots)) return;
    std::vector<std::string> roots;
    {
        Statement statement(db, std::string("SELECT DISTINCT ") + preflight::tables::rootPath + " FROM " +
                                    preflight::tables::roots);
        while (statement.step()) roots.push_back(statement.columnText(0));
    }
    if (roots.empty()) return;
    const std::filesystem::path destination = platform::absoluteNormalPath(directory);
    for (const std::string& root : roots) {
        if (platform::sameOrDescendantPath(root, destination))
            throw std::runtime_error("TARQ export destination must lie outside every scanned archive root");
    }
    // By identity too: a root reached through a bind mount at a second path
    // is still the root.
    if (platform::sameOrBelowAnyFolder(destination, platform::folderIdentities(roots)))
        throw std::runtime_error("TARQ export destination must lie outside every scanned archive root");
}

// The destination folder, opened without following a link in its last
// component and checked to be the folder its path names.
FileDescriptor openExportFolder(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw std::runtime_error("cannot create export directory: " + error.message());
    const std::string path = platform::withoutTrailingSeparator(directory);
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) platform::throwSystemError(errno, "cannot safely open TARQ export directory");
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw std::runtime_error("TARQ export destination is not a directory");
    verifyPinnedDirectoryPath(path, folder.get());
    return folder;
}

// One exclusive partial file in the folder, under a name no other call
// uses (the process id, the nonce, the attempt), made once the family's
// abandoned partials are swept; removed again unless it is installed.
platform::PartialCreation exportPartialCreation(const std::string& id) {
    const auto freshName = [id](unsigned attempt) {
        return exportPartialName(id, exportNonce.fetch_add(1, std::memory_order_relaxed), attempt);
    };
    return platform::PartialCreation{.nameFor = freshName,
                                     .tries = 128,
                                     .failure = "cannot create exclusive TARQ export partial",
                                     .exhausted = "cannot reserve a unique TARQ export partial"};
}

// Writes, flushes and hashes the partial, installs it or adopts an identical
// file, and returns the final name.
std::string installExport(int folder, const std::string& directory, platform::ExclusivePartial& partial,
                          const LibraryRecord& record, const ExportAudio& audio, bool normalize) {
    writeExportAudio(partial.fd(), audio);
    if (::fchmod(partial.fd(), 0644) != 0) platform::throwSystemError(errno, exportInstallMessages.sync);
    partial.sync(exportInstallMessages.sync);

    struct stat first {};
    if (::fstat(partial.fd(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 0)
        throw std::runtime_error("cannot verify TARQ export partial");
    const auto size = static_cast<std::uint64_t>(first.st_size);
    const std::string digest = sha256FileDescriptor(partial.fd(), size);
    struct stat second {};
    struct stat third {};
    if (::fstat(partial.fd(), &second) != 0 ||
        ::fstatat(folder, partial.name().c_str(), &third, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFileMetadata(first, second) || !sameFileMetadata(second, third))
        throw std::runtime_error("TARQ export partial changed during verification");

    const std::string finalName = exportFileName(record, normalize, digest);
    std::string message;
    switch (verifyExistingExport(folder, finalName, size, digest, message)) {
    case ExistingExport::Identical:
        partial.removeAndSyncFolder(exportInstallMessages);
        verifyPinnedDirectoryPath(directory, folder);
        return finalName;
    case ExistingExport::Conflicting:
        throw std::runtime_error(message);
    case ExistingExport::Absent:
        break;
    }
    if (!partial.installAs(finalName, exportInstallMessages)) {
        // Another export installed the same name meanwhile.
        partial.removeAndSyncFolder(exportInstallMessages);
    }
    message.clear();
    if (verifyExistingExport(folder, finalName, size, digest, message) != ExistingExport::Identical)
        throw std::runtime_error(message.empty() ? "installed TARQ export failed final verification" : message);
    verifyPinnedDirectoryPath(directory, folder);
    return finalName;
}

} // namespace

std::string SampleLibrary::exportRecord(const std::string& id, const std::string& directory, bool normalize) const {
    if (!valid()) throw std::runtime_error("TARQ library is unavailable");
    std::lock_guard lock(impl_->mutex);

    const LibraryRecord record = findRecord(impl_->db.get(), id);
    if (!validRecordId(record.id))
        throw std::runtime_error("sample record has an invalid stable identity; rebuild the catalog");
    const PinnedFile source = openVerifiedSource(record, storedSource(impl_->db.get(), record.path));
    const std::uint64_t frames = record.endFrame > record.startFrame ? record.endFrame - record.startFrame : 0;
    AudioSegmentReader region(source.descriptor.get(), record.path, record.startFrame, frames);
    ExportAudio audio{record.path, source, region};
    if (const std::optional<double> gain = normalize ? exportGainOf(region) : std::nullopt) {
        audio.gained = true;
        audio.gain = *gain;
    }
    verifyPinnedRegularFile(record.path, source.descriptor.get(), source.metadata);

    requireOutsideScannedRoots(impl_->db.get(), directory);
    const FileDescriptor folder = openExportFolder(directory);
    const std::string folderPath = platform::withoutTrailingSeparator(directory);
    platform::ExclusivePartial partial(folder.get(), exportPartialFamily, exportPartialCreation(record.id));
    try {
        const std::string finalName = installExport(folder.get(), folderPath, partial, record, audio, normalize);
        return (std::filesystem::path(directory) / finalName).string();
    } catch (...) {
        try {
            partial.removeAndSyncFolder(exportInstallMessages);
        } catch (...) {
            // The first failure is the one reported.
        }
        throw;
    }
}

} // namespace tarq
