// SampleLibrary::indexDirectory: the walk, the Live Set inventory and source
// contexts, then each audio file in path order (provenance, policy, reuse or
// analysis and records), then the removal of rows whose files are gone.

#include "AssetRole.h"
#include "CatalogueImpl.h"
#include "Ids.h"
#include "IndexSources.h"
#include "IndexWalk.h"
#include "Instrument.h"
#include "PathInfo.h"
#include "PinnedFile.h"
#include "Provenance.h"
#include "Records.h"
#include "SessionInventory.h"
#include "SourceContext.h"
#include "platform/files/FileIdentity.h"
#include "platform/os/Env.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/FileDigest.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace catalogue;

constexpr std::uint64_t waveformBins = 256;

// One audio file of the run: the path the walk found and its normal form,
// computed once right after the walk. Normalizing again later would resolve
// a link swapped in meanwhile, and the quarantine would then hit the rows of
// an unrelated source.
struct AudioCandidate {
    std::string walkPath;
    std::string path;
    std::size_t folder; // the walk's folder that listed it
};

// A file whose folder is no longer the one the walk listed. What lies there
// now was not seen by the walk: the file is neither read nor quarantined, and
// its rows stay as the last run that saw it left them.
class FolderChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder of the files at hand, opened by its path once per run of
// consecutive files in it, and used only while it is the folder the walk
// listed: a folder swapped since for a link or another folder, anywhere up
// its path, is never read from. Each file is then opened by name through it.
class WalkedFolderDescriptor {
public:
    explicit WalkedFolderDescriptor(const std::vector<WalkedFolder>& folders) : folders_(folders) {}

    // The descriptor of folder index; throws FolderChanged when it is not
    // the walk's folder or cannot be opened (again for each of its files).
    int open(std::size_t index) {
        if (index != current_) reopen(index);
        if (!descriptor_) throw FolderChanged(failure_);
        return descriptor_.get();
    }
    void close() noexcept {
        descriptor_.reset();
        current_ = none;
    }

private:
    void reopen(std::size_t index) {
        descriptor_.reset();
        current_ = none;
        const WalkedFolder& walked = folders_.at(index);
        // O_PATH: only names are looked up in it.
        FileDescriptor opened(platform::env().openFolder(AT_FDCWD, walked.path.c_str(), O_PATH));
        struct stat status {};
        int error = 0;
        if (!opened || ::fstat(opened.get(), &status) != 0) error = errno;
        if (error == 0 && status.st_dev == walked.device && status.st_ino == walked.inode) {
            descriptor_ = std::move(opened);
        } else if (error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP) {
            // Gone, or something else than a folder at its name or up its path.
            failure_ = "audio source folder changed since the walk";
        } else {
            failure_ = "cannot open audio source folder: " + std::system_category().message(error);
        }
        current_ = index;
    }

    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    const std::vector<WalkedFolder>& folders_;
    std::size_t current_ = none;
    FileDescriptor descriptor_;
    std::string failure_;
};

StoredFileIdentity identityOf(const struct stat& status) {
    StoredFileIdentity identity;
    identity.sizeBytes = static_cast<std::int64_t>(status.st_size);
    identity.modified = platform::modificationTimeNs(status);
    identity.changedNs = platform::changeTimeNs(status);
    identity.device = platform::storedDevice(status);
    identity.inode = platform::storedInode(status);
    return identity;
}

// The walk joins every name to the normalized root and enters no link, so a
// file it found lies directly in the root exactly when its folder is the
// root's text: nothing needs resolving again (a folder swapped for a link
// since the walk keeps the place the walk found, like the file's normal form).
RootPlacement placementOf(const std::string& walkPath, const std::string& root) {
    const std::size_t slash = walkPath.rfind('/');
    const bool direct =
        slash != std::string::npos && std::string_view(walkPath).substr(0, slash == 0 ? 1 : slash) == root;
    return direct ? RootPlacement::DirectlyInRoot : RootPlacement::Elsewhere;
}

// A read transaction shared by the reuse tests of consecutive files, so that
// an unchanged file does not take and drop the catalogue's read lock for its
// one query. It ends before every write of the run.
class SharedReads {
public:
    explicit SharedReads(sqlite3* db) : db_(db) {}

    // true when this began a new transaction.
    bool begin() {
        if (reads_) return false;
        reads_.emplace(db_);
        return true;
    }
    void end() {
        if (!reads_) return;
        // Nothing was written: a failed commit only lets the snapshot go.
        try {
            reads_->commit();
        } catch (...) {
            reads_.reset();
            throw;
        }
        reads_.reset();
    }

private:
    sqlite3* db_;
    std::optional<platform::ReadTransaction> reads_;
};

// The descriptors of reused files, closed a few dozen at a time: they were
// opened one after another, so one close_range mostly covers them all.
class DeferredCloses {
public:
    DeferredCloses() { descriptors_.reserve(limit); }
    ~DeferredCloses() { flush(); }
    DeferredCloses(const DeferredCloses&) = delete;
    DeferredCloses& operator=(const DeferredCloses&) = delete;

    void add(FileDescriptor descriptor) noexcept {
        descriptors_.push_back(descriptor.release()); // reserved: cannot throw
        if (descriptors_.size() == limit) flush();
    }
    void flush() noexcept {
        if (descriptors_.empty()) return;
        std::sort(descriptors_.begin(), descriptors_.end());
        // Each run of consecutive numbers is closed at once: every
        // descriptor in it is one of these.
        for (std::size_t start = 0; start < descriptors_.size();) {
            std::size_t end = start + 1;
            while (end < descriptors_.size() && descriptors_[end] == descriptors_[end - 1] + 1) ++end;
            const auto first = static_cast<unsigned>(descriptors_[start]);
            const auto last = static_cast<unsigned>(descriptors_[end - 1]);
            if (end - start == 1 || ::close_range(first, last, 0) != 0) {
                for (std::size_t i = start; i < end; ++i) ::close(descriptors_[i]);
            }
            start = end;
        }
        descriptors_.clear();
    }

private:
    static constexpr std::size_t limit = 32;
    std::vector<int> descriptors_;
};

class IndexRun {
public:
    IndexRun(sqlite3* db, const IndexOptions& options, IndexSummary& summary)
        : db_(db), options_(options), summary_(summary) {}

    // Throws for a failure of the whole run; file and set failures are
    // counted in the summary.
    void run(const std::string& directory) {
        root_ = normalizedPath(directory);
        std::error_code error;
        if (!fs::is_directory(root_, error)) throw std::runtime_error("library root is not a directory: " + root_);
        const auto policy = static_cast<std::int32_t>(options_.policy);
        // Admitting nothing would remove every source under the root.
        if (policy < 0 || policy > 2) throw std::runtime_error("unsupported provenance policy");

        IndexWalk walk = walkLibraryRoot(root_);
        if (!walk.error.empty()) summary_.error = walk.error;
        summary_.found = walk.audioFiles.size();
        summary_.sessions = walk.liveSets.size();
        std::vector<AudioCandidate> audio;
        audio.reserve(walk.audioFiles.size());
        std::unordered_set<std::string> audioSet;
        audioSet.reserve(walk.audioFiles.size());
        FolderNormalForms normalForms;
        for (WalkedFile& walked : walk.audioFiles) {
            std::string path = normalForms.normalizedFile(walked.path);
            audioSet.insert(path);
            audio.push_back({std::move(walked.path), std::move(path), walked.folder});
        }

        inventorySessions(walk);
        if (walk.complete) removeStaleSessionLinks(db_, root_, seenSets_, walk.unreadFolders);
        summary_.sessionRefs = countSessionReferences(db_, root_);
        const SessionContextMap contexts = buildSessionContexts(db_, root_, audioSet);

        static const std::string noSignature;
        std::vector<const SessionContext*> contextOf;
        contextOf.reserve(audio.size());
        paths_.reserve(audio.size());
        signatures_.reserve(audio.size());
        for (const AudioCandidate& file : audio) {
            const auto found = contexts.find(file.path);
            contextOf.push_back(found == contexts.end() ? nullptr : &found->second);
            paths_.push_back(&file.path);
            signatures_.push_back(contextOf.back() ? &contextOf.back()->contextSignature : &noSignature);
        }

        IndexSourceStatements statements(db_);
        WalkedFolderDescriptor folders(walk.folders);
        for (std::size_t index = 0; index < audio.size(); ++index) {
            const AudioCandidate& file = audio[index];
            const SessionContext* context = contextOf[index];
            const ProvenanceClass provenance = classifyProvenance(file.path);
            switch (provenance.provenance) {
            case AudioProvenance::Original:
                ++summary_.original;
                break;
            case AudioProvenance::Review:
                ++summary_.review;
                break;
            case AudioProvenance::Imported:
                ++summary_.imported;
                break;
            }
            try {
                indexFile(statements, folders, index, file, context, provenance, walk.projectHints);
            } catch (const platform::DatabaseBusyError&) {
                // A lock held by another connection says nothing about the
                // file: the run stops, and the file's rows stay.
                throw;
            } catch (const FolderChanged& failure) {
                ++summary_.failed;
                summary_.error = file.walkPath + ": " + failure.what();
            } catch (const std::exception& failure) {
                reads_.end();
                quarantine(statements, file, failure.what());
            }
        }
        reads_.end();
        closes_.flush();
        folders.close();

        if (walk.complete) removeStaleSources(db_, root_, audioSet, walk.unreadFolders, summary_.removed);
    }

private:
    void inventorySessions(const IndexWalk& walk) {
        SessionInventoryCounts counts;
        const auto take = [&] {
            summary_.sessionsParsed += counts.sessionsParsed;
            summary_.sessionsCached += counts.sessionsCached;
            summary_.sessionsFailed += counts.sessionsFailed;
            if (!counts.error.empty()) summary_.error = counts.error;
        };
        try {
            seenSets_ = inventoryAbletonSessions(db_, root_, walk.liveSets, counts);
        } catch (...) {
            take();
            throw;
        }
        take();
    }

    void indexFile(IndexSourceStatements& statements, WalkedFolderDescriptor& folders, std::size_t index,
                   const AudioCandidate& file, const SessionContext* context, const ProvenanceClass& provenance,
                   const ProjectFolderMap& projectHints) {
        const int folder = folders.open(file.folder);
        struct stat named {};
        if (::lstat(file.walkPath.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
            throw std::runtime_error("audio candidate is not a regular non-symlink file");

        // The file is opened by its name in the folder the walk listed, never
        // through whatever its path leads to now. The lstat just taken serves
        // as the pinned open's look at the path when both name the file alike;
        // the path is checked again before anything comes of the file (reuse
        // or write).
        name_.assign(file.walkPath, file.walkPath.rfind('/') + 1);
        PinnedFile pinned =
            openPinnedRegularFileAt(folder, name_, file.path, file.walkPath == file.path ? &named : nullptr);
        if (pinned.metadata.st_size < 0) throw std::runtime_error("audio source reports a negative size");
        const StoredFileIdentity identity = identityOf(pinned.metadata);
        const int descriptor = pinned.descriptor.get();

        // The provenance write does not touch the sources table, so the
        // reuse test may run before it.
        const bool admitted = policyIncludes(options_.policy, provenance.provenance);
        const std::string& signature = *signatures_[index];
        IndexSourceStatements::Reuse reuse;
        if (admitted) {
            if (writable() && reads_.begin()) {
                // The rows of all files are read at the first snapshot and
                // kept for the later ones while nobody else writes.
                if (!readAheadTried_) {
                    readAheadTried_ = true;
                    statements.readAhead(root_, paths_, signatures_);
                } else {
                    statements.keepReadAheadIfUnchanged();
                }
            }
            reuse = statements.reuse(index, file.path, root_, provenance, identity, signature);
        }
        const bool reusable = reuse.reusable;
        if (reusable && reuse.provenanceCurrent && writable()) {
            // Both writes would leave the row as it is: an unchanged tree is
            // re-indexed without a write.
            verifyPinnedRegularFile(file.path, pinned);
            ++summary_.unchanged;
            closes_.add(std::move(pinned.descriptor));
            return;
        }
        reads_.end();

        statements.recordProvenance(file.path, root_, provenance, identity);
        if (!admitted) {
            summary_.removed += statements.deleteSource(file.path);
            return;
        }

        if (reusable) {
            verifyPinnedRegularFile(file.path, pinned);
            statements.setIndexed(file.path, true);
            ++summary_.unchanged;
            return;
        }

        SourceData source;
        source.id = hexId(file.path);
        source.rootPath = root_;
        source.path = file.path;
        source.name = fs::path(file.path).filename().string();
        source.project = inferProject(file.walkPath, root_, projectHints);
        if (context) {
            source.trackName = context->trackName;
            source.clipName = context->clipName;
            source.aliases = context->aliases;
            source.contextSignature = context->contextSignature;
        }
        source.musicalKey = parseKey(file.path);
        source.contentDigest = sha256FileDescriptor(descriptor, static_cast<std::uint64_t>(identity.sizeBytes));
        source.analysis =
            analyzeAudioFileDescriptor(descriptor, file.path, waveformBins, options_.maximumAnalysisSeconds);

        const AssetDecision asset = classifyAsset(file.walkPath, placementOf(file.walkPath, root_), source.project,
                                                  source.trackName, source.clipName, source.analysis);
        source.assetRole = asset.role;
        source.assetConfidence = asset.confidence;
        source.assetReason = asset.reason;
        const InstrumentDecision instrument = classifyInstrument(file.walkPath, root_, source.project, source.trackName,
                                                                 source.clipName, asset.role, source.analysis);
        source.instrumentClass = instrument.instrumentClass;
        source.instrumentConfidence = instrument.confidence;
        source.instrument = instrument.label;
        source.instrumentReason = instrument.reason;
        chooseTempo(source, file, context);

        source.sizeBytes = identity.sizeBytes;
        source.modified = identity.modified;
        source.device = identity.device;
        source.inode = static_cast<std::uint64_t>(identity.inode);
        source.changedNs = identity.changedNs;

        verifyPinnedRegularFile(file.path, descriptor, pinned.metadata);
        const std::vector<RecordData> records =
            makeRecords(source, RecordCutOptions{options_.loopBars, options_.maximumLoopsPerSource});
        verifyPinnedRegularFile(file.path, descriptor, pinned.metadata);

        statements.writeSource(source, records);
        ++summary_.indexed;
        summary_.records += records.size();
    }

    // Whether this connection can write, tried once per run with an empty
    // transaction before the first write could be skipped. A run that could not
    // write fails where it failed before (another writer's lock stops it, a
    // read-only file fails its files), so it writes as before instead.
    bool writable() {
        if (!writeTried_) {
            writeTried_ = true;
            try {
                Transaction(db_).commit();
                writable_ = true;
            } catch (const std::exception&) {
                // The guard has rolled back whatever began.
            }
        }
        return writable_;
    }

    // The path's own tempo, then the chosen set's, then a confident analysis.
    static void chooseTempo(SourceData& source, const AudioCandidate& file, const SessionContext* context) {
        if (const double fromPath = parseBpm(file.walkPath); fromPath > 0.0) {
            source.bpm = fromPath;
            source.bpmConfidence = 1.0;
        } else if (context && context->tempo > 0.0) {
            source.bpm = context->tempo;
            source.bpmConfidence = 0.98;
        } else if (source.analysis.tempo > 0.0 && source.analysis.tempoConfidence >= 0.06) {
            source.bpm = source.analysis.tempo;
            source.bpmConfidence = source.analysis.tempoConfidence;
        }
    }

    void quarantine(IndexSourceStatements& statements, const AudioCandidate& file, const std::string& message) {
        std::string quarantineError;
        try {
            summary_.removed += statements.quarantine(file.path);
        } catch (const platform::DatabaseBusyError&) {
            throw;
        } catch (const std::exception& failure) {
            quarantineError = failure.what();
        }
        ++summary_.failed;
        summary_.error = file.walkPath + ": " + message;
        if (!quarantineError.empty()) summary_.error += "; could not quarantine stale catalog rows: " + quarantineError;
    }

    sqlite3* db_;
    const IndexOptions& options_;
    IndexSummary& summary_;
    SharedReads reads_{db_};
    DeferredCloses closes_;
    std::string root_;
    std::unordered_set<std::string> seenSets_;
    std::string name_; // of the file at hand, kept to reuse its buffer
    bool writeTried_ = false;
    bool writable_ = false;
    // The run's files as the read-ahead of their rows takes them.
    std::vector<const std::string*> paths_;
    std::vector<const std::string*> signatures_;
    bool readAheadTried_ = false;
};

} // namespace

IndexSummary SampleLibrary::indexDirectory(const std::string& directory, const IndexOptions& options) {
    IndexSummary summary;
    if (!valid()) {
        summary.failed = 1;
        summary.error = lastError();
        return summary;
    }
    std::lock_guard lock(impl_->mutex);
    try {
        IndexRun(impl_->db.get(), options, summary).run(directory);
    } catch (const std::exception& failure) {
        ++summary.failed;
        summary.error = failure.what();
    } catch (...) {
        ++summary.failed;
        summary.error = "index run failed";
    }
    // The handle may outlive the run by far: what of the log no reader
    // still needs goes into the file now, not at the handle's close.
    impl_->db.checkpointPassively();
    try {
        impl_->lastError = summary.error;
    } catch (...) {
        // Out of memory for the copy: the summary still carries the text.
    }
    return summary;
}

} // namespace tarq
