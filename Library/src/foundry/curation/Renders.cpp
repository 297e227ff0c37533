// Durable renders beneath a pinned Derived Output root, plain renders and
// previews, and the rendered-asset rows that packs and exports rely on.

#include "curation/StoredRecipes.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"
#include "store/SourceGuard.h"

#include "platform/files/Paths.h"
#include "tarq/FileDigest.h"

#include <filesystem>
#include <vector>

namespace tarq {
namespace {

namespace fs = std::filesystem;

// One row of a candidate joined to its asset: what both render paths need to find the source,
// label the output, check the state and bound the frames. The frames are the candidate's own, not
// those of its recipe.
struct RenderSubject {
    std::string assetId;
    std::string sourcePath;
    std::string sourceDigest;
    std::string projectName;
    CandidateType type = CandidateType::CompleteRecording;
    std::int64_t bars = 0;
    CandidateState state = CandidateState::Proposed;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
};

// Gives nullopt when no candidate has the id or its asset row is gone, since the inner join then
// has no row. Each caller turns that into its own error.
std::optional<RenderSubject> readSubject(sqlite3* db, const std::string& candidateId) {
    foundry::Statement query(db, "SELECT a.id,a.source_path,a.source_digest,a.project_name,c.candidate_type,c.bars,"
                                 "c.state,c.start_frame,c.end_frame FROM foundry_candidates c "
                                 "JOIN foundry_assets a ON a.id=c.asset_id WHERE c.id=?1");
    foundry::bindText(query, 1, candidateId);
    if (!query.step()) return std::nullopt;
    RenderSubject subject;
    subject.assetId = query.columnText(0);
    subject.sourcePath = query.columnText(1);
    subject.sourceDigest = query.columnText(2);
    subject.projectName = query.columnText(3);
    subject.type = foundry::columnAsStored<CandidateType>(query, 4);
    subject.bars = query.columnInt64(5);
    subject.state = foundry::columnAsStored<CandidateState>(query, 6); // unknown: neither Approved nor Review
    subject.startFrame = static_cast<std::uint64_t>(query.columnInt64(7));
    subject.endFrame = static_cast<std::uint64_t>(query.columnInt64(8));
    return subject;
}

// "Night Drive - Bass Take - Loop 4bar"; a preview ends in " original".
std::string displayName(const RenderSubject& subject, bool preview) {
    // The stem drops the folders and the extension of the source path, so "takes/Bass Take.wav"
    // contributes "Bass Take".
    std::string name = subject.projectName + " - " + fs::path(subject.sourcePath).stem().string() + " - " +
                       candidateTypeName(subject.type);
    // Zero bars means there is no bar count to show; without the test the name would end in
    // "0bar".
    if (subject.bars != 0) name += " " + std::to_string(subject.bars) + "bar";
    if (preview) name += " original";
    return name;
}

// The folder of a durable render: the one asked for, or the deepest root's
// "Rendered Assets" folder of the project; guarded like every foundry write,
// and at or beneath a writable Derived Output root still on its volume.
fs::path resolveDurableDestination(sqlite3* db, const std::string& outputDirectory, const std::string& projectName) {
    const std::vector<foundry::WritableRoot> roots = foundry::writableDerivedOutputRoots(db);
    if (roots.empty()) throw std::runtime_error("no online writable TARQ Derived Output root is registered");

    // Only an empty request falls back to the default folder, and the front root serves there
    // because the list comes deepest first. A folder asked for is still held to the root check
    // below.
    const std::string requested =
        outputDirectory.empty()
            ? (fs::path(roots.front().path) / "Rendered Assets" / safeComponent(projectName)).string()
            : outputDirectory;
    // The loop below tests the path the guard returned, not the text requested, so the containment
    // check applies to the folder that is really written to.
    const fs::path destination =
        foundry::guardedDestination(db, requested, "cannot resolve TARQ durable render destination");
    // The first root that contains the destination decides: it either returns or throws, and later
    // roots are not tried. A destination beneath none of them reaches the last throw.
    for (const foundry::WritableRoot& root : roots) {
        if (!platform::sameOrDescendantLexically(root.path, destination.string())) continue;
        // A path can stay the same while another volume is mounted there, so the volume seen now
        // must match the one recorded for the root.
        if (observedVolumeUuid(root.path) != root.volumeUuid) {
            throw std::runtime_error("TARQ Derived Output volume identity changed");
        }
        return destination;
    }
    throw std::runtime_error("durable TARQ renders must stay beneath a pinned Derived Output root");
}

// A plain render or a preview goes where the caller says, guarded.
std::string plainDestination(sqlite3* db, const std::string& outputDirectory) {
    return foundry::guardedDestination(db, outputDirectory, "cannot resolve TARQ render destination").string();
}

// Builds the record in memory only; storing it is left to the caller, which is how a preview gets
// a record without a row.
RenderedAsset renderedAsset(const char* kind, const std::string& candidateId, const RecipeRender& render,
                            bool durable) {
    RenderedAsset asset;
    // The id depends on the kind, the candidate and the recipe digest, not on the path or the
    // time. Rendering the same recipe again therefore gives the same id and meets the conflict
    // clause of the upsert, while a changed recipe gets a row of its own.
    asset.id = foundry::stableId(kind, candidateId + "\n" + render.recipeDigest);
    asset.candidateId = candidateId;
    asset.path = render.path;
    asset.sourceDigest = render.sourceDigest;
    asset.recipeDigest = render.recipeDigest;
    asset.fileDigest = render.fileDigest;
    asset.sizeBytes = render.sizeBytes;
    asset.durable = durable;
    asset.verified = true;
    return asset;
}

// A later plain render of a recipe that was once rendered durably keeps the
// row on the durable file: packs copy from the path the row names.
constexpr const char* renderUpsert =
    "INSERT INTO foundry_rendered_assets(id,candidate_id,path,source_digest,recipe_digest,file_digest,size_bytes,"
    "durable,verified,created) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9) "
    "ON CONFLICT(id) DO UPDATE SET "
    "path=CASE WHEN foundry_rendered_assets.durable<>0 AND excluded.durable=0 THEN foundry_rendered_assets.path "
    "ELSE excluded.path END,"
    "file_digest=CASE WHEN foundry_rendered_assets.durable<>0 AND excluded.durable=0 THEN "
    "foundry_rendered_assets.file_digest ELSE excluded.file_digest END,"
    "size_bytes=CASE WHEN foundry_rendered_assets.durable<>0 AND excluded.durable=0 THEN "
    "foundry_rendered_assets.size_bytes ELSE excluded.size_bytes END,"
    "durable=max(foundry_rendered_assets.durable,excluded.durable),verified=1";

// On a conflict the creation time and source digest of the first insert stay. Example: a row with
// durable 1 that meets a plain render keeps its path, file digest and size, and max(1,0) leaves it
// durable; a durable render meeting a plain row replaces all three and raises the flag to 1.
void upsertRender(sqlite3* db, const RenderedAsset& asset) {
    foundry::Statement upsert(db, renderUpsert);
    foundry::bindText(upsert, 1, asset.id);
    foundry::bindText(upsert, 2, asset.candidateId);
    foundry::bindText(upsert, 3, asset.path);
    foundry::bindText(upsert, 4, asset.sourceDigest);
    foundry::bindText(upsert, 5, asset.recipeDigest);
    foundry::bindText(upsert, 6, asset.fileDigest);
    upsert.bind(7, static_cast<std::int64_t>(asset.sizeBytes)).bind(8, asset.durable ? 1 : 0);
    upsert.bind(9, platform::unixSeconds());
    upsert.run();
}

} // namespace

RenderedAsset SampleFoundry::renderCandidate(const std::string& candidateId, const std::string& outputDirectory,
                                             bool durable, bool allowReview) {
    return foundry::recordingThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        const auto subject = readSubject(db, candidateId);
        if (!subject) throw std::runtime_error("TARQ render candidate was not found");
        const bool approved = subject->state == CandidateState::Approved;
        const bool review = subject->state == CandidateState::Review;
        // Approved candidates always pass; one in Review passes only with allowReview; Proposed,
        // Rejected and unlisted states are refused. A plain render skips this gate whatever the
        // state.
        if (durable && !approved && !(allowReview && review)) {
            throw std::runtime_error("durable TARQ rendering requires an approved candidate");
        }
        const std::string destination =
            durable ? resolveDurableDestination(db, outputDirectory, subject->projectName).string()
                    : plainDestination(db, outputDirectory);
        // The frames rendered come from the stored recipe, with any correction a reviewer saved,
        // not from the candidate's bounds in the subject.
        const auto recipe = foundry::storedRecipe(db, candidateId);
        if (!recipe) throw std::runtime_error("TARQ render recipe was not found");

        // The file is rendered before its row is written, so a render that throws leaves no row
        // naming a file that was not produced.
        const RecipeRender render = renderEditRecipe(subject->sourcePath, subject->sourceDigest, *recipe, destination,
                                                     displayName(*subject, false));
        const RenderedAsset asset = renderedAsset("rendered-asset", candidateId, render, durable);
        upsertRender(db, asset);
        // This describes the render just made. After a plain render of a recipe already rendered
        // durably, its path is the new plain file while the stored row still names the durable
        // one.
        return asset;
    });
}

// Renders a recipe handed in by the caller without saving it: neither the stored recipe nor the
// rendered-asset rows change, and the candidate may be in any state.
RenderedAsset SampleFoundry::previewRecipe(const std::string& candidateId, const EditRecipe& recipe,
                                           const std::string& outputDirectory) {
    return foundry::recordingThrowing(impl_.get(), [&] {
        sqlite3* db = impl_->db.get();
        const auto subject = readSubject(db, candidateId);
        if (!subject) throw std::runtime_error("TARQ preview candidate was not found");
        EditRecipe preview = recipe;
        // Version, source and candidate are set here, so whatever the caller put in those fields
        // has no effect on the render.
        preview.version = 1;
        preview.sourceId = subject->assetId;
        preview.candidateId = candidateId;
        // The recipe must lie within the candidate and hold at least one frame. For a candidate of
        // 1000 to 5000, that exact range passes, while a start of 999, an end of 5001 or a start
        // equal to the end is refused. It also makes the end at least 1, which the subtraction
        // below relies on.
        if (preview.startFrame < subject->startFrame || preview.startFrame >= preview.endFrame ||
            preview.endFrame > subject->endFrame || preview.rateMode > 2 ||
            !foundry::storedInRange<RecipeSnapMode>(foundry::storedValue(preview.snapMode)) ||
            preview.repeatCount < 1 || preview.repeatCount > 128) {
            throw std::runtime_error("TARQ preview recipe is outside the candidate source bounds");
        }
        if (preview.snapMode != RecipeSnapMode::None) {
            // The start is snapped first, with limits that stop one frame short of the end; the
            // end then takes its lower limit from the snapped start. With a candidate of 1000 to
            // 5000 and a recipe of 1200 to 4800, the start gets the limits 1000 to 4799; if it
            // lands on 1180, the end gets 1181 to 5000.
            preview.startFrame = snapEditFrame(subject->sourcePath, preview.startFrame, subject->startFrame,
                                               preview.endFrame - 1, preview.sourceBpm, preview.snapMode);
            preview.endFrame = snapEditFrame(subject->sourcePath, preview.endFrame, preview.startFrame + 1,
                                             subject->endFrame, preview.sourceBpm, preview.snapMode);
        }
        const std::string destination = plainDestination(db, outputDirectory);
        const RecipeRender render = renderEditRecipe(subject->sourcePath, subject->sourceDigest, preview, destination,
                                                     displayName(*subject, true));
        // The separate kind gives a preview a different id seed from a stored render of the same
        // recipe.
        return renderedAsset("preview-asset", candidateId, render, false);
    });
}

} // namespace tarq
