// The sealed pack export: gates, verified copies into a private staging
// folder, the documents, the proof of the tree and its publication by one
// rename that never replaces anything.

#include "analysis/CandidateProposals.h"
#include "packs/PackDocuments.h"
#include "packs/PackLayout.h"
#include "packs/PackRecords.h"
#include "packs/StagingTree.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/SourceGuard.h"
#include "store/VerifiedCopy.h"

#include "platform/files/ExclusivePartial.h"
#include "platform/files/Paths.h"
#include "platform/os/Env.h"
#include "platform/os/SystemError.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/Errors.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarq {
namespace {

namespace fs = std::filesystem;
using foundry::Descriptor;
using foundry::ManifestItem;
using foundry::Statement;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A system error of one item: its text names the item, its code stays the
// failed call's.
class ItemSystemError : public std::system_error {
public:
    ItemSystemError(const std::system_error& error, const std::string& candidateId)
        : std::system_error(error.code()), text_(std::string(error.what()) + ": " + candidateId) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_; // copied without throwing, as an exception must be
};

// Runs one pack item's step. Whatever refuses the item or fails on it names
// the item: its text gains ": " and the candidate's id, so that a refusal in a
// pack of many items points at the one to mend. The failure keeps the type a
// caller tells failures apart by: a system error its code, a busy database
// its own type.
template <typename Step>
void forItem(const std::string& candidateId, Step&& step) {
    try {
        step();
    } catch (const std::system_error& error) {
        throw ItemSystemError(error, candidateId);
    } catch (const DatabaseBusyError& error) {
        throw DatabaseBusyError(std::string(error.what()) + ": " + candidateId);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) + ": " + candidateId);
    }
}

// The deepest registered, online, writable Derived Output root on the given
// volume that holds the destination, compared component by component (a
// stored path is never used as a pattern).
std::string derivedOutputRoot(sqlite3* db, const fs::path& destination, const std::string& volumeUuid) {
    for (const foundry::WritableRoot& root : foundry::writableDerivedOutputRoots(db)) {
        // Longest first: the first that holds the destination is the deepest.
        if (root.volumeUuid == volumeUuid && platform::sameOrDescendantLexically(root.path, destination.string()))
            return root.path;
    }
    fail("TARQ pack destination is not a registered writable Derived Output root");
}

// An existing entry at the pack folder's name is accepted only as a real
// folder holding exactly the tree this export would publish.
void requireIdenticalPublished(int destination, const std::string& name, const fs::path& folder,
                               const std::map<std::string, std::string>& expected) {
    struct stat status {};
    if (::fstatat(destination, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        platform::throwSystemError(errno, "cannot inspect TARQ pack publication target");
    }
    if (!S_ISDIR(status.st_mode)) fail("TARQ pack tree contains an unsafe entry");
    foundry::verifyExactTree(folder, expected);
}

// One pack item's row: its candidate, render, asset and recipe.
constexpr const char* itemQuery =
    "SELECT c.id,c.rationale,c.candidate_type,c.start_frame,c.end_frame,c.context_start_frame,c.bars,c.bpm,c.score,"
    "c.gesture_confidence,c.pitch_change_semitones,c.state,r.id,r.file_digest,r.recipe_digest,r.path,r.size_bytes,"
    "r.verified,r.durable,a.source_path,a.source_digest,a.rights_state,a.provenance,e.recipe_text "
    "FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id "
    "JOIN foundry_edit_recipes e ON e.candidate_id=c.id "
    "JOIN foundry_rendered_assets r ON r.id=?2 AND r.candidate_id=c.id AND r.source_digest=a.source_digest AND "
    "r.recipe_digest=e.recipe_digest WHERE c.id=?1";

// The columns of itemQuery, in its order.
enum ItemColumn : int {
    kCandidateId,
    kRationale,
    kCandidateType,
    kStartFrame,
    kEndFrame,
    kContextStartFrame,
    kBars,
    kBpm,
    kScore,
    kGestureConfidence,
    kPitchChange,
    kCandidateState,
    kRenderId,
    kFileDigest,
    kRecipeDigest,
    kRenderPath,
    kRenderSize,
    kVerified,
    kDurable,
    kSourcePath,
    kSourceDigest,
    kRightsState,
    kProvenance,
    kRecipeText,
};

// One row of itemQuery as it is stored; the gated values stay integers until
// the gates have passed.
struct ItemRow {
    std::string candidateId;
    std::string rationale;
    std::int64_t candidateType = 0;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint64_t contextStartFrame = 0;
    std::int32_t bars = 0;
    double bpm = 0.0;
    double score = 0.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    std::int64_t state = 0;
    std::string renderId;
    std::string fileDigest;
    std::string recipeDigest;
    std::string renderPath;
    std::uint64_t renderSize = 0;
    bool verified = false;
    bool durable = false;
    std::string sourcePath;
    std::string sourceDigest;
    std::int64_t rightsState = 0;
    std::int64_t provenance = 0;
    std::string recipeText;
};

ItemRow readItemRow(const Statement& row) {
    const auto frames = [&](ItemColumn column) { return static_cast<std::uint64_t>(row.columnInt64(column)); };
    ItemRow item;
    item.candidateId = row.columnText(kCandidateId);
    item.rationale = row.columnText(kRationale);
    item.candidateType = row.columnInt64(kCandidateType);
    item.startFrame = frames(kStartFrame);
    item.endFrame = frames(kEndFrame);
    item.contextStartFrame = frames(kContextStartFrame);
    item.bars = static_cast<std::int32_t>(row.columnInt64(kBars));
    item.bpm = row.columnDouble(kBpm);
    item.score = row.columnDouble(kScore);
    item.gestureConfidence = row.columnDouble(kGestureConfidence);
    item.pitchChangeSemitones = row.columnDouble(kPitchChange);
    item.state = row.columnInt64(kCandidateState);
    item.renderId = row.columnText(kRenderId);
    item.fileDigest = row.columnText(kFileDigest);
    item.recipeDigest = row.columnText(kRecipeDigest);
    item.renderPath = row.columnText(kRenderPath);
    item.renderSize = static_cast<std::uint64_t>(row.columnInt64(kRenderSize));
    item.verified = row.columnInt64(kVerified) != 0;
    item.durable = row.columnInt64(kDurable) != 0;
    item.sourcePath = row.columnText(kSourcePath);
    item.sourceDigest = row.columnText(kSourceDigest);
    item.rightsState = row.columnInt64(kRightsState);
    item.provenance = row.columnInt64(kProvenance);
    item.recipeText = row.columnText(kRecipeText);
    return item;
}

// The state and rights gates of one item: an Approved candidate (or one in
// Review for a private review) with a verified durable render; Owned
// Original rights (or ownership still under review for a private review).
void requireAdmitted(const std::optional<ItemRow>& row, bool privateReview) {
    const std::int64_t state = row ? row->state : -1;
    const bool stateAdmitted = state == foundry::storedValue(CandidateState::Approved) ||
                               (privateReview && state == foundry::storedValue(CandidateState::Review));
    if (!row || !stateAdmitted || !row->verified || !row->durable) {
        fail("TARQ pack item is not backed by an eligible verified durable render");
    }
    // Third-party, reference-only and unknown rights never leave.
    const bool rightsAdmitted =
        row->rightsState == foundry::storedValue(RightsState::OwnedOriginal) ||
        (privateReview && row->rightsState == foundry::storedValue(RightsState::OriginalOwnershipReview));
    if (!rightsAdmitted) {
        fail("TARQ pack rights gate rejected a pack item");
    }
}

ManifestItem manifestItem(const ItemRow& row) {
    ManifestItem item;
    item.candidateId = row.candidateId;
    item.rationale = row.rationale;
    item.candidateType = foundry::storedEnum<CandidateType>(row.candidateType);
    item.startFrame = row.startFrame;
    item.endFrame = row.endFrame;
    item.contextStartFrame = row.contextStartFrame;
    item.bars = row.bars;
    item.bpm = row.bpm;
    item.score = row.score;
    item.gestureConfidence = row.gestureConfidence;
    item.pitchChangeSemitones = row.pitchChangeSemitones;
    item.renderedAssetId = row.renderId;
    item.fileSha256 = row.fileDigest;
    item.recipeSha256 = row.recipeDigest;
    item.sourcePath = row.sourcePath;
    item.sourceSha256 = row.sourceDigest;
    item.rightsState = foundry::storedEnum<RightsState>(row.rightsState);
    item.provenance = foundry::storedEnum<AudioProvenance>(row.provenance);
    item.recipeText = row.recipeText;
    item.relativePath = foundry::itemRelativePath(item.candidateType, item.sourcePath, row.renderPath);
    return item;
}

constexpr const char* curationQuery =
    "SELECT d.candidate_id,d.selected,d.rank_score,c.candidate_type,c.score,c.confidence,c.quality_score,"
    "c.seam_score,c.rhythmic_stability_score,c.transient_tail_score,c.isolation_score,a.source_path,d.reason "
    "FROM foundry_pack_curation_decisions d JOIN foundry_candidates c ON c.id=d.candidate_id "
    "JOIN foundry_assets a ON a.id=c.asset_id WHERE d.pack_id=?1 "
    "ORDER BY d.selected DESC,d.rank_score DESC,d.candidate_id ASC";

// The pack's items as the store holds them: their document fields and, at
// the same positions, the renders to copy.
struct RenderFile {
    std::string path;
    std::uint64_t sizeBytes = 0;
};
struct StoredItems {
    std::vector<ManifestItem> items;
    std::vector<RenderFile> renders;
};

// Every item read and gated before anything is created. Each row is reset as
// soon as it is read: a statement left on its row keeps a read snapshot open,
// and one kept through the copies makes the closing pack update fail as
// "database is locked" once another connection has committed.
StoredItems readItems(sqlite3* db, const SamplePack& pack, bool privateReview) {
    StoredItems stored;
    std::set<std::string> paths;
    Statement row(db, itemQuery);
    for (const PackItem& packItem : pack.items) {
        foundry::bindText(row, 1, packItem.candidateId);
        foundry::bindText(row, 2, packItem.renderedAssetId);
        std::optional<ItemRow> read;
        if (row.step()) read = readItemRow(row);
        row.reset();
        forItem(packItem.candidateId, [&] {
            requireAdmitted(read, privateReview);
            ManifestItem item = manifestItem(*read);
            // The later of two items on one path is the one refused.
            if (!paths.insert(item.relativePath).second) {
                fail("TARQ pack contains two items with the same deterministic output path");
            }
            stored.items.push_back(std::move(item));
            stored.renders.push_back({read->renderPath, read->renderSize});
        });
    }
    return stored;
}

std::vector<foundry::CurationLine> readCuration(sqlite3* db, const std::string& packId) {
    std::vector<foundry::CurationLine> lines;
    Statement decisions(db, curationQuery);
    foundry::bindText(decisions, 1, packId);
    while (decisions.step()) {
        foundry::CurationLine line;
        line.candidateId = decisions.columnText(0);
        line.selected = sqlite3_column_int64(decisions.get(), 1) != 0;
        line.rankScore = sqlite3_column_double(decisions.get(), 2);
        line.candidateType = foundry::columnStored<CandidateType>(decisions, 3);
        line.score = sqlite3_column_double(decisions.get(), 4);
        line.confidence = sqlite3_column_double(decisions.get(), 5);
        line.quality = sqlite3_column_double(decisions.get(), 6);
        line.seam = sqlite3_column_double(decisions.get(), 7);
        line.rhythmicStability = sqlite3_column_double(decisions.get(), 8);
        line.transientTail = sqlite3_column_double(decisions.get(), 9);
        line.isolation = sqlite3_column_double(decisions.get(), 10);
        line.sourcePath = decisions.columnText(11);
        line.reason = decisions.columnText(12);
        lines.push_back(std::move(line));
    }
    return lines;
}

// The destination folder, resolved, checked against its Derived Output root
// and volume, created, and pinned by a descriptor that every later step
// works through.
struct PinnedDestination {
    fs::path folder;
    Descriptor descriptor;
};

PinnedDestination pinDestination(sqlite3* db, const std::string& destination, const std::string& volumeUuid) {
    // The guard keeps the staging folder and the publication out of
    // read-only roots and sealed packs.
    const fs::path canonical = foundry::resolvedDestination(destination, "cannot resolve TARQ pack destination");
    const std::string root = derivedOutputRoot(db, canonical, volumeUuid);
    foundry::requireWritableDestination(db, canonical);
    if (observedVolumeUuid(root) != volumeUuid) fail("TARQ pack destination UUID mismatch");
    fs::create_directories(canonical);
    {
        fs::path again;
        try {
            again = platform::absoluteNormalPath(canonical);
        } catch (const fs::filesystem_error&) {
            again.clear();
        }
        if (again != canonical || !platform::sameOrDescendantLexically(root, again.string())) {
            fail("TARQ pack destination changed while it was prepared");
        }
    }
    Descriptor pinned(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) platform::throwSystemError(errno, "cannot pin TARQ pack destination");
    return {canonical, std::move(pinned)};
}

// The pack, refused when it has no items or, for a shareable export, is not
// an Approved (or already Exported) shareable pack. An Exported pack passes
// so that exporting the unchanged pack again reaches the identical published
// tree instead of failing here.
SamplePack gatedPack(sqlite3* db, const std::string& packId, bool privateReview) {
    SamplePack pack;
    {
        Statement query(db, std::string(foundry::packColumns) + "WHERE id=?1");
        foundry::bindText(query, 1, packId);
        if (!query.step()) fail("TARQ pack was not found");
        pack = foundry::readPack(db, query);
    }
    if (pack.items.empty()) fail("TARQ pack has no approved items");
    if (!privateReview &&
        (!(pack.state == PackState::Approved || pack.state == PackState::Exported) || !pack.shareable)) {
        fail("shareable TARQ export requires an Approved pack containing only Owned Original items");
    }
    return pack;
}

// A private staging folder beside the future pack folder, removed again
// unless it is published. A killed export leaves its staging folder behind;
// a later export of the same pack clears those that are plainly stale.
struct Staging {
    Staging(std::string folderName, const fs::path& folder) : name(std::move(folderName)), path(folder), tree(folder) {}

    std::string name;
    fs::path path;
    foundry::TemporaryTree tree;
};

std::unique_ptr<Staging> createStaging(const PinnedDestination& destination, const std::string& packId) {
    const std::int64_t now = platform::unixSeconds();
    foundry::removeStaleStagingTrees(destination.descriptor.get(), packId, now);
    const std::string stagingName = foundry::stagingName(packId, static_cast<std::uint64_t>(::getpid()), now);
    if (::mkdirat(destination.descriptor.get(), stagingName.c_str(), 0755) != 0) {
        if (errno == EEXIST) fail("cannot create an exclusive TARQ pack staging directory");
        platform::throwSystemError(errno, "cannot create TARQ pack staging directory");
    }
    const fs::path stagingPath = destination.folder / stagingName;
    auto staging = std::make_unique<Staging>(stagingName, stagingPath);
    fs::create_directory(stagingPath / foundry::documentationFolder);
    return staging;
}

// Copies one item's render into the staging folder, proved against its
// registered size and SHA-256, and measures the copy for the documents. A
// rendered one-shot must hold one onset.
void copyAndMeasure(const std::string& renderPath, std::uint64_t sizeBytes, const fs::path& stagingPath,
                    ManifestItem& item) {
    const fs::path copy = stagingPath / item.relativePath;
    foundry::copyVerifiedFile(renderPath, item.fileSha256, sizeBytes, copy);

    const WavAnalysis analysis = analyzeAudioFile(copy.string(), 64, 30.0);
    const double rate = analysis.metadata.sampleRate;
    item.renderedSampleRate = rate;
    item.renderedChannels = analysis.metadata.channels;
    item.renderedDurationSeconds = analysis.duration;
    item.renderedPeakDbfs = analysis.peakDbfs;
    item.renderedActiveStartSeconds = static_cast<double>(analysis.activeStart) / rate;
    item.renderedActiveEndSeconds = static_cast<double>(analysis.activeEnd) / rate;
    item.renderedAnalyzedSeconds = static_cast<double>(analysis.analyzedFrames) / rate;
    item.renderedDistinctOnsets = foundry::distinctOnsetCount(analysis, analysis.activeStart, analysis.activeEnd);
    if (item.candidateType == CandidateType::OneShot && item.renderedDistinctOnsets > 1) {
        fail("TARQ pack rejected a rendered one-shot with multiple distinct onsets");
    }
}

// Every item copied and measured in pack order, each copy's digest added to
// the expected tree. Returns the exported candidates.
std::set<std::string> copyItems(StoredItems& stored, const fs::path& stagingPath,
                                std::map<std::string, std::string>& expected, PackExportSummary& summary) {
    std::set<std::string> exportedCandidates;
    for (std::size_t i = 0; i < stored.items.size(); ++i) {
        ManifestItem& item = stored.items[i];
        const std::string& renderPath = stored.renders[i].path;
        const std::uint64_t sizeBytes = stored.renders[i].sizeBytes;
        forItem(item.candidateId, [&] { copyAndMeasure(renderPath, sizeBytes, stagingPath, item); });
        expected[item.relativePath] = item.fileSha256;
        exportedCandidates.insert(item.candidateId);
        summary.totalBytes += sizeBytes;
    }
    return exportedCandidates;
}

// A pack with curation decisions exports exactly the selected candidates.
void requireCuratedSelection(const std::vector<foundry::CurationLine>& lines,
                             const std::set<std::string>& exportedCandidates) {
    if (lines.empty()) return;
    std::set<std::string> selected;
    for (const foundry::CurationLine& line : lines) {
        if (line.selected) selected.insert(line.candidateId);
    }
    if (selected != exportedCandidates) fail("TARQ pack items do not match the recorded curation selection");
}

// The six documents, each written through a proved partial, with their
// digests added to the expected tree; the checksums last, over the rest.
void writeDocuments(const fs::path& stagingPath, const foundry::PackDocumentHeader& header,
                    const std::vector<ManifestItem>& items, const foundry::CurationDocument& curation,
                    std::map<std::string, std::string>& expected) {
    const std::vector<std::pair<std::string_view, std::string>> documents = {
        {foundry::manifestJsonName, foundry::manifestJson(header, items, curation.selected, curation.rejected)},
        {foundry::manifestCsvName, foundry::manifestCsv(items)},
        {foundry::curationName, curation.text},
        {foundry::reviewTemplateName, foundry::reviewTemplate(items)},
        {foundry::readmeName, foundry::readme(header, items.size(), curation.selected, curation.rejected)},
    };
    const auto write = [&](std::string_view name, const std::string& contents) {
        foundry::writeTextFileVerified(stagingPath / foundry::documentationFolder / name, contents);
        expected[foundry::documentPath(name)] = sha256Text(contents);
    };
    for (const auto& [name, contents] : documents) write(name, contents);
    write(foundry::checksumsName, foundry::sha256Sums(expected));
}

// Proves the staging tree, then publishes it under packName by one rename
// that never replaces anything; an identical folder already there is
// accepted as it is. The published folder is proved again. Returns it.
fs::path publish(const PinnedDestination& destination, Staging& staging, const std::string& packName,
                 const std::map<std::string, std::string>& expected) {
    const int pinned = destination.descriptor.get();
    const std::string& stagingName = staging.name;
    foundry::verifyExactTree(staging.path, expected);
    const fs::path packFolder = destination.folder / packName;
    struct stat target {};
    if (::fstatat(pinned, packName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        requireIdenticalPublished(pinned, packName, packFolder, expected);
    } else if (errno != ENOENT) {
        platform::throwSystemError(errno, "cannot inspect TARQ pack publication target");
    } else if (platform::renameNoReplace(pinned, stagingName, pinned, packName,
                                         "cannot publish TARQ pack atomically")) {
        staging.tree.release();
    } else {
        requireIdenticalPublished(pinned, packName, packFolder, expected);
    }
    platform::syncFolder(pinned, "cannot sync published TARQ pack directory");
    foundry::verifyExactTree(packFolder, expected);
    return packFolder;
}

// The pack is marked Exported, with its folder and manifest digest, only
// after the final proof.
void markExported(sqlite3* db, const PackExportSummary& summary) {
    Statement update(db, foundry::composeSql("UPDATE foundry_packs SET state=", PackState::Exported,
                                             ",export_path=?2,manifest_digest=?3,shareable=?4,updated=?5 "
                                             "WHERE id=?1"));
    foundry::bindText(update, 1, summary.packId);
    foundry::bindText(update, 2, summary.exportPath);
    foundry::bindText(update, 3, summary.manifestDigest);
    update.bind(4, summary.shareable ? 1 : 0);
    update.bind(5, platform::unixSeconds());
    update.run();
}

PackExportSummary exportLocked(sqlite3* db, const std::string& packId, const std::string& destination,
                               const std::string& volumeUuid, bool privateReview) {
    PackExportSummary summary;
    summary.packId = packId;
    const PinnedDestination pinned = pinDestination(db, destination, volumeUuid);
    const SamplePack pack = gatedPack(db, packId, privateReview);

    // Every text the documents will carry is read and checked before
    // anything is created.
    StoredItems stored = readItems(db, pack, privateReview);
    const std::vector<foundry::CurationLine> lines = readCuration(db, packId);
    const foundry::PackDocumentHeader header{pack.id,      pack.name,    pack.artist,
                                             pack.project, pack.session, privateReview};
    foundry::requireUtf8Texts(header, stored.items, lines);

    const std::string packName = safeComponent(pack.name);
    const std::unique_ptr<Staging> staging = createStaging(pinned, packId);
    std::map<std::string, std::string> expected;
    const std::set<std::string> exportedCandidates = copyItems(stored, staging->path, expected, summary);
    const foundry::CurationDocument curation = foundry::curationCsv(lines);
    requireCuratedSelection(lines, exportedCandidates);
    writeDocuments(staging->path, header, stored.items, curation, expected);
    const fs::path packFolder = publish(pinned, *staging, packName, expected);

    summary.itemCount = stored.items.size();
    summary.exportPath = packFolder.string();
    summary.manifestDigest = expected.at(foundry::documentPath(foundry::manifestJsonName));
    summary.checksumsDigest = expected.at(foundry::documentPath(foundry::checksumsName));
    summary.shareable = !privateReview;
    summary.sealed = true;
    markExported(db, summary);
    return summary;
}

} // namespace

PackExportSummary SampleFoundry::exportPack(const std::string& packId, const std::string& destination,
                                            const std::string& volumeUuid, bool privateReview) {
    return foundry::recordingThrowing(
        impl_.get(), [&] { return exportLocked(impl_->db.get(), packId, destination, volumeUuid, privateReview); });
}

} // namespace tarq
