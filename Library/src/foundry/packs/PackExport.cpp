// The sealed pack export: gates, verified copies into a private staging
// folder, the documents, the proof of the tree and its publication by one
// rename that never replaces anything.

#include "analysis/CandidateProposals.h"
#include "store/FoundryImpl.h"
#include "packs/PackDocuments.h"
#include "packs/PackRecords.h"
#include "store/SourceGuard.h"
#include "packs/StagingTree.h"
#include "store/VerifiedCopy.h"

#include "platform/files/ExclusivePartial.h"
#include "platform/os/Env.h"
#include "platform/files/Paths.h"
#include "platform/os/SystemError.h"
#include "tarq/AudioAnalysis.h"
#include "tarq/FileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarq {
namespace {

namespace fs = std::filesystem;
using foundry::Descriptor;
using foundry::ManifestItem;
using foundry::Statement;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The deepest registered, online, writable Derived Output root on the given
// volume that holds the destination, compared component by component (a
// stored path is never used as a pattern).
std::string derivedOutputRoot(sqlite3* db, const fs::path& destination, const std::string& volumeUuid) {
    for (const foundry::WritableRoot& root : foundry::writableDerivedOutputRoots(db)) {
        // Longest first: the first that holds the destination is the deepest.
        if (root.volumeUuid == volumeUuid && platform::sameOrDescendantLexically(root.path, destination.string())) return root.path;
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

constexpr const char* itemQuery =
    "SELECT c.id,c.rationale,c.candidate_type,c.start_frame,c.end_frame,c.context_start_frame,c.bars,c.bpm,c.score,"
    "c.gesture_confidence,c.pitch_change_semitones,c.state,r.id,r.file_digest,r.recipe_digest,r.path,r.size_bytes,"
    "r.verified,r.durable,a.source_path,a.source_digest,a.rights_state,a.provenance,e.recipe_text "
    "FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id "
    "JOIN foundry_edit_recipes e ON e.candidate_id=c.id "
    "JOIN foundry_rendered_assets r ON r.id=?2 AND r.candidate_id=c.id AND r.source_digest=a.source_digest AND "
    "r.recipe_digest=e.recipe_digest WHERE c.id=?1";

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
        const bool present = row.step();
        const int state = present ? sqlite3_column_int(row.get(), 11) : -1;
        const bool stateAdmitted = state == static_cast<int>(CandidateState::Approved) ||
                                   (privateReview && state == static_cast<int>(CandidateState::Review));
        if (!present || !stateAdmitted || sqlite3_column_int64(row.get(), 17) == 0 ||
            sqlite3_column_int64(row.get(), 18) == 0) {
            fail("TARQ pack item is not backed by an eligible verified durable render");
        }
        const int rights = sqlite3_column_int(row.get(), 21);
        // Third-party, reference-only and unknown rights never leave; a
        // private review also admits ownership still under review.
        const bool rightsAdmitted = rights == static_cast<int>(RightsState::OwnedOriginal) ||
                                    (privateReview && rights == static_cast<int>(RightsState::OriginalOwnershipReview));
        if (!rightsAdmitted) {
            fail("TARQ pack rights gate rejected a pack item");
        }

        ManifestItem item;
        RenderFile render;
        item.candidateId = row.columnText(0);
        item.rationale = row.columnText(1);
        item.candidateType = sqlite3_column_int(row.get(), 2);
        item.startFrame = static_cast<std::uint64_t>(sqlite3_column_int64(row.get(), 3));
        item.endFrame = static_cast<std::uint64_t>(sqlite3_column_int64(row.get(), 4));
        item.contextStartFrame = static_cast<std::uint64_t>(sqlite3_column_int64(row.get(), 5));
        item.bars = sqlite3_column_int(row.get(), 6);
        item.bpm = sqlite3_column_double(row.get(), 7);
        item.score = sqlite3_column_double(row.get(), 8);
        item.gestureConfidence = sqlite3_column_double(row.get(), 9);
        item.pitchChangeSemitones = sqlite3_column_double(row.get(), 10);
        item.renderedAssetId = row.columnText(12);
        item.fileSha256 = row.columnText(13);
        item.recipeSha256 = row.columnText(14);
        render.path = row.columnText(15);
        render.sizeBytes = static_cast<std::uint64_t>(sqlite3_column_int64(row.get(), 16));
        item.sourcePath = row.columnText(19);
        item.sourceSha256 = row.columnText(20);
        item.rightsState = rights;
        item.provenance = sqlite3_column_int(row.get(), 22);
        item.recipeText = row.columnText(23);
        row.reset();

        item.relativePath = packCategory(static_cast<CandidateType>(item.candidateType), item.sourcePath) + "/" +
                            safeComponent(fs::path(render.path).stem().string()) + ".wav";
        if (!paths.insert(item.relativePath).second) {
            fail("TARQ pack contains two items with the same deterministic output path");
        }
        stored.items.push_back(std::move(item));
        stored.renders.push_back(std::move(render));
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
        line.candidateType = sqlite3_column_int(decisions.get(), 3);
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

PackExportSummary exportLocked(sqlite3* db, const std::string& packId, const std::string& destination,
                               const std::string& volumeUuid, bool privateReview) {
    PackExportSummary summary;
    summary.packId = packId;

    // Destination, root, volume. The guard keeps the staging folder and the
    // publication out of read-only roots and sealed packs.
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
    const Descriptor pinned(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) platform::throwSystemError(errno, "cannot pin TARQ pack destination");

    // The pack and its gate.
    SamplePack pack;
    {
        Statement query(db, std::string(foundry::packColumns) + "WHERE id=?1");
        foundry::bindText(query, 1, packId);
        if (!query.step()) fail("TARQ pack was not found");
        pack = foundry::readPack(db, query);
    }
    if (pack.items.empty()) fail("TARQ pack has no approved items");
    // An Exported pack passes as well: exporting the unchanged pack again
    // must reach the identical published tree instead of failing here.
    if (!privateReview &&
        (!(pack.state == PackState::Approved || pack.state == PackState::Exported) || !pack.shareable)) {
        fail("shareable TARQ export requires an Approved pack containing only Owned Original items");
    }

    // Every text the documents will carry is read and checked before
    // anything is created.
    StoredItems stored = readItems(db, pack, privateReview);
    std::vector<ManifestItem>& items = stored.items;
    const std::vector<foundry::CurationLine> lines = readCuration(db, packId);
    const foundry::PackDocumentHeader header{pack.id, pack.name, pack.artist, pack.project, pack.session,
                                             privateReview};
    foundry::requireUtf8Texts(header, items, lines);

    // Staging, beside the future pack folder.
    const std::string packName = safeComponent(pack.name);
    const std::int64_t now = platform::unixSeconds();
    // A killed export leaves its staging folder behind; a later export of
    // the same pack clears those that are plainly stale.
    foundry::removeStaleStagingTrees(pinned.get(), packId, now);
    const std::string stagingName =
        ".tarq-pack-" + packId + "-" + std::to_string(::getpid()) + "-" + std::to_string(now);
    if (::mkdirat(pinned.get(), stagingName.c_str(), 0755) != 0) {
        if (errno == EEXIST) fail("cannot create an exclusive TARQ pack staging directory");
        platform::throwSystemError(errno, "cannot create TARQ pack staging directory");
    }
    const fs::path stagingPath = canonical / stagingName;
    foundry::TemporaryTree staging(stagingPath);
    fs::create_directory(stagingPath / "Documentation");

    // Items.
    std::map<std::string, std::string> expected;
    std::set<std::string> exportedCandidates;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ManifestItem& item = items[i];
        const std::string& renderPath = stored.renders[i].path;
        const std::uint64_t sizeBytes = stored.renders[i].sizeBytes;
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
        if (item.candidateType == static_cast<int>(CandidateType::OneShot) && item.renderedDistinctOnsets > 1) {
            fail("TARQ pack rejected a rendered one-shot with multiple distinct onsets");
        }

        expected[item.relativePath] = item.fileSha256;
        exportedCandidates.insert(item.candidateId);
        summary.totalBytes += sizeBytes;
    }

    // Curation.
    const foundry::CurationDocument curation = foundry::curationCsv(lines);
    if (!lines.empty()) {
        std::set<std::string> selected;
        for (const foundry::CurationLine& line : lines) {
            if (line.selected) selected.insert(line.candidateId);
        }
        if (selected != exportedCandidates) fail("TARQ pack items do not match the recorded curation selection");
    }

    // Documents.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"MANIFEST.json", foundry::manifestJson(header, items, curation.selected, curation.rejected)},
        {"MANIFEST.csv", foundry::manifestCsv(items)},
        {"CURATION.csv", curation.text},
        {"REVIEW_TEMPLATE.tsv", foundry::reviewTemplate(items)},
        {"README.md", foundry::readme(header, items.size(), curation.selected, curation.rejected)},
    };
    for (const auto& [name, contents] : documents) {
        foundry::writeTextFileVerified(stagingPath / "Documentation" / name, contents);
        expected["Documentation/" + name] = sha256Text(contents);
    }
    const std::string sums = foundry::sha256Sums(expected);
    foundry::writeTextFileVerified(stagingPath / "Documentation" / "SHA256SUMS.txt", sums);
    expected["Documentation/SHA256SUMS.txt"] = sha256Text(sums);

    // Proof and publication.
    foundry::verifyExactTree(stagingPath, expected);
    const fs::path packFolder = canonical / packName;
    struct stat target {};
    if (::fstatat(pinned.get(), packName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        requireIdenticalPublished(pinned.get(), packName, packFolder, expected);
    } else if (errno != ENOENT) {
        platform::throwSystemError(errno, "cannot inspect TARQ pack publication target");
    } else if (platform::renameNoReplace(pinned.get(), stagingName, pinned.get(), packName,
                                         "cannot publish TARQ pack atomically")) {
        staging.release();
    } else {
        requireIdenticalPublished(pinned.get(), packName, packFolder, expected);
    }
    platform::syncFolder(pinned.get(), "cannot sync published TARQ pack directory");
    foundry::verifyExactTree(packFolder, expected);

    summary.itemCount = items.size();
    summary.exportPath = packFolder.string();
    summary.manifestDigest = expected.at("Documentation/MANIFEST.json");
    summary.checksumsDigest = expected.at("Documentation/SHA256SUMS.txt");
    summary.shareable = !privateReview;
    summary.sealed = true;

    Statement update(db, "UPDATE foundry_packs SET state=3,export_path=?2,manifest_digest=?3,shareable=?4,updated=?5 "
                         "WHERE id=?1");
    foundry::bindText(update, 1, packId);
    foundry::bindText(update, 2, summary.exportPath);
    foundry::bindText(update, 3, summary.manifestDigest);
    update.bind(4, summary.shareable ? 1 : 0);
    update.bind(5, platform::unixSeconds());
    update.run();
    return summary;
}

} // namespace

PackExportSummary SampleFoundry::exportPack(const std::string& packId, const std::string& destination,
                                            const std::string& volumeUuid, bool privateReview) {
    return foundry::recordingThrowing(
        impl_.get(), [&] { return exportLocked(impl_->db.get(), packId, destination, volumeUuid, privateReview); });
}

} // namespace tarq
