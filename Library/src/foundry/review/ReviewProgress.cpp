// Pack review progress: coverage of a pack's items by their newest review,
// stale renders, and the next item still waiting for a review.

#include "store/FoundryImpl.h"

#include <stdexcept>
#include <vector>

namespace tarq {
namespace {

// What the search for the next item needs from each result row. The rows are kept because that
// search may wrap round to items before the current one.
struct Row {
    std::string candidateId;
    bool reviewed = false;
};

// Items whose candidate, asset, recipe and render all exist, with the newest
// review of the candidate in this pack and whether the render is current.
constexpr const char* itemsSql =
    "SELECT i.candidate_id,r.decision,r.usefulness,r.quality,r.note,r.response_digest,r.created,"
    "CASE WHEN ra.recipe_digest=e.recipe_digest AND ra.source_digest=a.source_digest THEN 1 ELSE 0 END "
    "FROM foundry_pack_items i "
    "JOIN foundry_candidates c ON c.id=i.candidate_id "
    "JOIN foundry_assets a ON a.id=c.asset_id "
    "JOIN foundry_edit_recipes e ON e.candidate_id=c.id "
    "JOIN foundry_rendered_assets ra ON ra.id=i.rendered_asset_id "
    "LEFT JOIN foundry_pack_reviews r ON r.rowid=("
    "SELECT p.rowid FROM foundry_pack_reviews p WHERE p.pack_id=i.pack_id AND p.candidate_id=i.candidate_id "
    "ORDER BY p.created DESC,p.rowid DESC LIMIT 1) "
    "WHERE i.pack_id=?1 ORDER BY i.position,i.id";

// Counts the pack's items by their newest reviews and finds the next one
// without a review; only reads.
PackReviewProgress reviewProgress(sqlite3* db, const std::string& packId, const std::string& currentCandidateId) {
    {
        // Looked up separately because the items query gives no rows both for an unknown pack and
        // for a pack without items. Only the unknown pack is refused.
        foundry::Statement exists(db, "SELECT 1 FROM foundry_packs WHERE id=?1");
        foundry::bindText(exists, 1, packId);
        bool found = false;
        // A lookup that fails is reported as a missing pack, not with the database's own message.
        try {
            found = exists.step();
        } catch (const std::exception&) {
            found = false;
        }
        if (!found) throw std::runtime_error("pack review progress target does not exist");
    }
    PackReviewProgress progress;
    progress.packId = packId;
    // Without a current candidate there is no membership to prove, so the check after the loop
    // passes even for an empty pack.
    bool found = currentCandidateId.empty();
    std::vector<Row> rows;

    foundry::Statement items(db, itemsSql);
    foundry::bindText(items, 1, packId);
    while (items.step()) {
        // The LEFT JOIN leaves the decision null when the candidate has no review in this pack.
        Row row{items.columnText(0), !items.columnIsNull(1)};
        // The query's CASE also gives 0 when a digest is null, so such a render counts as stale.
        const bool upToDate = items.columnInt64(7) == 1;
        const bool current = row.candidateId == currentCandidateId;
        ++progress.totalItems;
        if (!upToDate) ++progress.staleRenders;
        if (row.reviewed) {
            const auto decision = static_cast<std::int32_t>(items.columnInt64(1));
            const auto usefulness = static_cast<std::int32_t>(items.columnInt64(2));
            const auto quality = static_cast<std::int32_t>(items.columnInt64(3));
            // Checked for every reviewed item, not just the current one: one bad row refuses the
            // whole report.
            if ((decision != 0 && decision != 1) || usefulness < 1 || usefulness > 5 || quality < 1 || quality > 5) {
                throw std::runtime_error("pack review progress encountered invalid evidence");
            }
            ++progress.reviewedItems;
            ++(decision == 1 ? progress.keptItems : progress.rejectedItems);
            if (current) {
                progress.evidence.present = true;
                progress.evidence.keep = decision == 1;
                progress.evidence.usefulness = usefulness;
                progress.evidence.quality = quality;
                progress.evidence.note = items.columnText(4);
                progress.evidence.responseDigest = items.columnText(5);
                progress.evidence.created = items.columnInt64(6);
            }
        }
        // Stands outside the reviewed branch, so a current item still waiting for its review also
        // counts as found and reports its render state.
        if (current) {
            found = true;
            progress.currentRenderUpToDate = upToDate;
        }
        rows.push_back(std::move(row));
    }
    // The inner joins drop an item whose candidate, asset, recipe or render row is missing, so a
    // current candidate in that state is refused here as well.
    if (!found) throw std::runtime_error("pack review progress candidate is not a member of the pack");

    // With every item reviewed there is nothing to look for, and nextCandidateId is left as it
    // was.
    if (!rows.empty() && progress.reviewedItems < progress.totalItems) {
        const std::size_t n = rows.size();
        std::size_t start = 0;
        if (!currentCandidateId.empty()) {
            for (std::size_t i = 0; i < n; ++i) {
                if (rows[i].candidateId == currentCandidateId) {
                    // The search starts just behind the current item. With three rows and the
                    // current one at index 2, (2 + 1) % 3 gives 0, the top of the pack.
                    start = (i + 1) % n;
                    break;
                }
            }
        }
        // Visits each row once and the current one last. With four rows and the current one at
        // index 1 the order is 2, 3, 0, 1, so an unreviewed current candidate is named only when
        // no other item is waiting.
        for (std::size_t k = 0; k < n; ++k) {
            const Row& row = rows[(start + k) % n];
            if (!row.reviewed) {
                progress.nextCandidateId = row.candidateId;
                break;
            }
        }
    }
    return progress;
}

} // namespace

PackReviewProgress SampleFoundry::packReviewProgress(const std::string& packId,
                                                     const std::string& currentCandidateId) const {
    // Comes before the argument check, so an unusable store reports its own last error even when
    // the pack id is empty.
    if (!foundry::isValid(impl_.get())) throw std::runtime_error(foundry::lastErrorOf(impl_.get()));
    if (packId.empty()) throw std::runtime_error("pack review progress requires a pack");
    return foundry::plainThrowingClearing(impl_.get(),
                                          [&] { return reviewProgress(impl_->db.get(), packId, currentCandidateId); });
}

} // namespace tarq
