// Sample packs: creation by name, the gated addition of candidates with
// their durable renders, the pack state with its approval gate, the
// curator's decisions, and reading packs back with their items.

#include "packs/PackDocuments.h"
#include "packs/PackRecords.h"
#include "store/FoundryTables.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace tarq {
namespace foundry {

// Reads the pack's columns by fixed index, so the statement must stand on a row selected with
// packColumns, in that order. The items come from a second statement while the first still stands
// on its row, which lets packs() call this inside its own loop.
SamplePack readPack(sqlite3* db, const Statement& statement) {
    SamplePack pack;
    pack.id = statement.columnText(0);
    pack.name = statement.columnText(1);
    pack.artist = statement.columnText(2);
    pack.project = statement.columnText(3);
    pack.session = statement.columnText(4);
    pack.instrument = statement.columnText(5);
    pack.state = columnAsStored<PackState>(statement, 6);
    pack.shareable = statement.columnInt64(7) != 0;
    pack.exportPath = statement.columnText(8);
    pack.manifestDigest = statement.columnText(9);
    // Rows with the same position fall back to id order, so repeated reads give the items in the
    // same sequence.
    Statement items(db, "SELECT id,pack_id,candidate_id,rendered_asset_id,position FROM foundry_pack_items "
                        "WHERE pack_id=?1 ORDER BY position,id");
    bindText(items, 1, pack.id);
    // A pack without items ends the loop at once and keeps an empty list.
    while (items.step()) {
        PackItem item;
        item.id = items.columnText(0);
        item.packId = items.columnText(1);
        item.candidateId = items.columnText(2);
        item.renderedAssetId = items.columnText(3);
        item.position = static_cast<std::int32_t>(items.columnInt64(4));
        pack.items.push_back(std::move(item));
    }
    return pack;
}

} // namespace foundry

namespace {

// Fits an unsigned limit into the signed 64-bit integer that SQLite binds. 50 stays 50, while
// 9223372036854775808 becomes 9223372036854775807; a plain cast would turn it negative, and SQLite
// reads a negative LIMIT as no limit.
std::int64_t cappedLimit(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value < largest ? value : largest);
}

// The candidate's texts that its pack's documents carry: its source path, and
// its project, which names its durable render. Read from two adjacent columns
// of row; throws as requireUtf8Text when one is not UTF-8.
void requireDocumentTexts(const foundry::Statement& row, int sourcePathColumn, const std::string& candidateId) {
    foundry::requireUtf8Text(row.columnText(sourcePathColumn), "source_path", "candidate", candidateId);
    // The project is taken from the next column, so each query passed here must select
    // project_name directly after source_path: addToPack has them at 9 and 10,
    // setPackCurationDecisions at 0 and 1.
    foundry::requireUtf8Text(row.columnText(sourcePathColumn + 1), "project_name", "candidate", candidateId);
}

// Only the presence of a row matters, so the query selects a constant and the first step is the
// answer.
bool packExists(sqlite3* db, const std::string& packId) {
    foundry::Statement query(db, "SELECT 1 FROM foundry_packs WHERE id=?1");
    foundry::bindText(query, 1, packId);
    return query.step();
}

// A changed pack returns to Review; it is shareable while every item is an
// Approved candidate of an Owned Original asset.
const std::string& packBackToReview() {
    // Built once, on the first call. ?1 is the pack id, used both in the subquery and in the final
    // WHERE, and ?2 is the update time. One item whose candidate is still in Review is enough for
    // the subquery to find a row and set shareable to 0.
    static const std::string sql =
        foundry::composeSql("UPDATE foundry_packs SET state=", PackState::Review,
                            ",shareable=CASE WHEN NOT EXISTS(SELECT 1 FROM "
                            "foundry_pack_items i JOIN foundry_candidates c ON c.id=i.candidate_id "
                            "JOIN foundry_assets a ON a.id=c.asset_id WHERE i.pack_id=?1 AND (c.state<>",
                            CandidateState::Approved, " OR a.rights_state<>", RightsState::OwnedOriginal,
                            ")) THEN 1 ELSE 0 END,updated=?2 WHERE id=?1");
    return sql;
}

// The pack's items, and those Approved with a current, verified, durable
// render.
const std::string& approvalGate() {
    // Yields two numbers that setPackState compares. A render counts only while its digests equal
    // those of the present source and recipe, so editing one recipe in a pack of three approved
    // items gives 3 and 2, and approval fails. The coalesce turns the NULL sum of an empty pack
    // into 0.
    static const std::string sql = foundry::composeSql(
        "SELECT count(*),coalesce(sum(CASE WHEN c.state=", CandidateState::Approved,
        " AND r.verified=1 AND r.durable=1 AND "
        "r.source_digest=a.source_digest AND r.recipe_digest=e.recipe_digest THEN 1 ELSE 0 END),0) "
        "FROM foundry_pack_items i JOIN foundry_candidates c ON c.id=i.candidate_id "
        "JOIN foundry_assets a ON a.id=c.asset_id JOIN foundry_edit_recipes e ON e.candidate_id=c.id "
        "JOIN foundry_rendered_assets r ON r.id=i.rendered_asset_id WHERE i.pack_id=?1");
    return sql;
}

// Binds the candidate's current durable render into the pack and sends the
// pack back to Review, in one transaction.
void addToPack(sqlite3* db, const std::string& packId, const std::string& candidateId,
               const std::string& renderedAssetId, bool& stored) {
    {
        // The render and the pack are joined by their bound ids alone, so this query does not
        // prove that the render belongs to the candidate; the check of column 4 below does that.
        foundry::Statement lookup(
            db,
            "SELECT c.state,a.rights_state,r.verified,r.durable,r.candidate_id,r.source_digest,"
            "a.source_digest,r.recipe_digest,e.recipe_digest,a.source_path,a.project_name FROM foundry_candidates c "
            "JOIN foundry_assets a ON a.id=c.asset_id JOIN foundry_edit_recipes e ON e.candidate_id=c.id "
            "JOIN foundry_rendered_assets r ON r.id=?2 JOIN foundry_packs p ON p.id=?3 WHERE c.id=?1");
        foundry::bindText(lookup, 1, candidateId);
        foundry::bindText(lookup, 2, renderedAssetId);
        foundry::bindText(lookup, 3, packId);
        // The joins are all inner, so no row means that the candidate, its asset, its recipe, the
        // render or the pack does not exist.
        if (!lookup.step()) throw std::runtime_error("TARQ pack item references are invalid");
        const std::int64_t state = lookup.columnInt64(0);
        // A Review candidate may enter early, but approvalGate counts only Approved ones, so the
        // pack cannot be approved until the candidate is.
        if (state != foundry::storedValue(CandidateState::Review) &&
            state != foundry::storedValue(CandidateState::Approved)) {
            throw std::runtime_error("only Review or Approved candidates may enter a TARQ pack");
        }
        // Only the two owned standings enter; any other stored value,
        // named or not, is refused.
        const std::int64_t rights = lookup.columnInt64(1);
        // An original still under ownership review gets in, yet packBackToReview then clears
        // shareable, because that flag accepts OwnedOriginal only.
        if (rights != foundry::storedValue(RightsState::OwnedOriginal) &&
            rights != foundry::storedValue(RightsState::OriginalOwnershipReview)) {
            throw std::runtime_error("third-party, reference, or unknown-rights audio cannot enter a TARQ pack");
        }
        // Columns 2 and 3 are the verified and durable flags and 4 is the render's own candidate.
        // The pairs 5 and 6, then 7 and 8, compare source and recipe digests, so a render made
        // before the source or recipe changed is refused.
        if (lookup.columnInt64(2) == 0 || lookup.columnInt64(3) == 0 || lookup.columnText(4) != candidateId ||
            lookup.columnText(5) != lookup.columnText(6) || lookup.columnText(7) != lookup.columnText(8)) {
            throw std::runtime_error("TARQ pack requires a durable verified render of the same candidate");
        }
        // Checked before anything is written, so a candidate with unusable text never becomes an
        // item.
        requireDocumentTexts(lookup, 9, candidateId);
    }
    std::int64_t position = 0;
    {
        // A new item goes after the highest position: 0, 1 and 4 give 5, and gaps are not
        // refilled. In an empty pack max is NULL, and coalesce makes the first position 0.
        foundry::Statement next(db, "SELECT coalesce(max(position)+1,0) FROM foundry_pack_items WHERE pack_id=?1");
        foundry::bindText(next, 1, packId);
        // An aggregate without GROUP BY yields one row even for an empty pack, so a missing row is
        // treated as a database error.
        if (!next.step()) throw std::runtime_error(sqlite3_errmsg(db));
        position = next.columnInt64(0);
    }
    // One clock reading serves both the item's creation time and the pack's update time.
    const std::int64_t now = platform::unixSeconds();
    // The item and the pack's state and flag land together: a failure
    // must not leave an Approved pack holding an unapproved item.
    foundry::Transaction transaction(db);
    {
        // Adding a candidate that the pack already holds only swaps its render. The old row keeps
        // its position and creation time, and the position worked out above goes unused.
        foundry::Statement item(
            db, "INSERT INTO foundry_pack_items(id,pack_id,candidate_id,rendered_asset_id,position,created) "
                "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(pack_id,candidate_id) DO UPDATE SET "
                "rendered_asset_id=excluded.rendered_asset_id");
        // The id depends on the pack and candidate but not on the render. The newline keeps pairs
        // such as "ab" with "c" and "a" with "bc" from joining into the same text.
        foundry::bindText(item, 1, foundry::stableId("pack-item", packId + "\n" + candidateId));
        foundry::bindText(item, 2, packId);
        foundry::bindText(item, 3, candidateId);
        foundry::bindText(item, 4, renderedAssetId);
        item.bind(5, position).bind(6, now);
        item.run();
    }
    {
        // Must follow the insert: the shareable subquery reads the pack's items and has to see the
        // new one.
        foundry::Statement pack(db, packBackToReview());
        foundry::bindText(pack, 1, packId);
        pack.bind(2, now);
        pack.run();
    }
    transaction.commit();
    // Set only after the commit has returned, so a throw at any earlier step leaves it false.
    stored = true;
}

} // namespace

// Validates the texts, upserts by pack name, then reads the row back. Calling it again with a
// known name therefore updates that pack instead of adding a second one.
SamplePack SampleFoundry::createPack(const std::string& name, const std::string& artist, const std::string& project,
                                     const std::string& session, const std::string& instrument) {
    return foundry::recordingThrowing(impl_.get(), [&] {
        std::string empty; // the empty fields, named
        const auto note = [&empty](const char* field, const std::string& value) {
            // Collects every empty field before failing, so an empty name and project are reported
            // together as "name, project".
            if (value.empty()) empty += (empty.empty() ? "" : ", ") + std::string(field);
        };
        note("name", name);
        note("artist", artist);
        note("project", project);
        // Session and instrument are not noted above, so they may be empty.
        if (!empty.empty()) {
            throw std::runtime_error("TARQ pack requires evidence-backed name, artist, and project: empty " + empty);
        }
        // A pack's texts are UTF-8, as the documents of its export must be:
        // refused here, not at the export of an approved pack.
        const std::string id = foundry::stableId("foundry-pack", name);
        // Pairs each field name with a pointer, so the texts are not copied into the list. Session
        // and instrument are checked here too.
        for (const auto& [field, value] :
             {std::pair{"name", &name}, std::pair{"artist", &artist}, std::pair{"project", &project},
              std::pair{"session", &session}, std::pair{"instrument", &instrument}}) {
            foundry::requireUtf8Text(*value, field, "pack", id);
        }
        sqlite3* db = impl_->db.get();
        const std::int64_t now = platform::unixSeconds();
        {
            // A new row starts with state 0 and shareable 0. On a name conflict only the four
            // descriptive texts and the update time change; id, state, shareable and creation time
            // stay as stored.
            foundry::Statement upsert(
                db, "INSERT INTO foundry_packs(id,name,artist,project,session,instrument,state,shareable,created,"
                    "updated) VALUES(?1,?2,?3,?4,?5,?6,0,0,?7,?7) ON CONFLICT(name) DO UPDATE SET "
                    "artist=excluded.artist,project=excluded.project,session=excluded.session,"
                    "instrument=excluded.instrument,updated=excluded.updated");
            foundry::bindText(upsert, 1, id);
            foundry::bindText(upsert, 2, name);
            foundry::bindText(upsert, 3, artist);
            foundry::bindText(upsert, 4, project);
            foundry::bindText(upsert, 5, session);
            foundry::bindText(upsert, 6, instrument);
            upsert.bind(7, now);
            upsert.run();
        }
        // Looked up by name because that is the key of the upsert; an existing row keeps its
        // stored id.
        foundry::Statement query(db, std::string(foundry::packColumns) + "WHERE name=?1");
        foundry::bindText(query, 1, name);
        if (!query.step()) throw std::runtime_error("created TARQ pack is unreadable");
        SamplePack pack = foundry::readPack(db, query);
        // An existing pack may already have items, but the returned value leaves them out; pack()
        // reads them.
        pack.items.clear();
        return pack;
    });
}

// Replaces the pack's whole set of decisions, so an empty list clears it. The commit comes after
// the last insert, so the earlier set is given up only when every new decision has passed.
bool SampleFoundry::setPackCurationDecisions(const std::string& packId,
                                             const std::vector<PackCurationDecision>& decisions) {
    return foundry::recordingQuiet(impl_.get(), false, [&](bool& stored) {
        sqlite3* db = impl_->db.get();
        if (!packExists(db, packId)) throw std::runtime_error("TARQ pack was not found");
        foundry::Transaction transaction(db);
        {
            foundry::Statement clear(db, "DELETE FROM foundry_pack_curation_decisions WHERE pack_id=?1");
            foundry::bindText(clear, 1, packId);
            clear.run();
        }
        const std::int64_t now = platform::unixSeconds();
        std::set<std::string> seen;
        // The left join still gives a row when the candidate has no asset, so a failed step below
        // means that the candidate itself is absent.
        foundry::Statement known(db, "SELECT a.source_path,a.project_name FROM foundry_candidates c "
                                     "LEFT JOIN foundry_assets a ON a.id=c.asset_id WHERE c.id=?1");
        foundry::Statement insert(db, "INSERT INTO foundry_pack_curation_decisions(pack_id,candidate_id,selected,"
                                      "rank_score,reason,created) VALUES(?1,?2,?3,?4,?5,?6)");
        for (const PackCurationDecision& decision : decisions) {
            // The finite test is needed beside the range tests, since NaN compares false with both
            // bounds and would slip through. Scores of 0.0 and 1.0 pass and 1.01 does not. The
            // insert into seen fails on a candidate's second appearance.
            if (decision.candidateId.empty() || decision.reason.empty() || !std::isfinite(decision.rankScore) ||
                decision.rankScore < 0.0 || decision.rankScore > 1.0 || !seen.insert(decision.candidateId).second) {
                throw std::runtime_error("TARQ pack curation decision is invalid or duplicated");
            }
            // Both statements are reused for each decision, and SQLite refuses to bind to a
            // statement that has been stepped but not reset.
            known.reset();
            foundry::bindText(known, 1, decision.candidateId);
            if (!known.step()) throw std::runtime_error("TARQ pack curation candidate was not found");
            // The curation document carries the reason and the source path.
            foundry::requireUtf8Text(decision.reason, "reason", "candidate", decision.candidateId);
            requireDocumentTexts(known, 0, decision.candidateId);
            insert.reset();
            foundry::bindText(insert, 1, packId);
            foundry::bindText(insert, 2, decision.candidateId);
            // Rejected candidates are stored as well, with selected 0, so their score and reason
            // are kept.
            insert.bind(3, decision.selected ? 1 : 0).bind(4, decision.rankScore);
            foundry::bindText(insert, 5, decision.reason);
            insert.bind(6, now);
            insert.run();
        }
        transaction.commit();
        stored = true;
    });
}

bool SampleFoundry::addCandidateToPack(const std::string& packId, const std::string& candidateId,
                                       const std::string& renderedAssetId) {
    return foundry::recordingQuiet(impl_.get(), false, [&](bool& stored) {
        addToPack(impl_->db.get(), packId, candidateId, renderedAssetId, stored);
    });
}

// Only a move to Approved passes the gate; other states are written directly. As addToPack returns
// a changed pack to Review, it has to pass the gate again afterwards.
bool SampleFoundry::setPackState(const std::string& packId, PackState state) {
    return foundry::recordingQuiet(impl_.get(), false, [&](bool& stored) {
        sqlite3* db = impl_->db.get();
        if (state == PackState::Approved) {
            foundry::Statement gate(db, approvalGate());
            foundry::bindText(gate, 1, packId);
            if (!gate.step()) throw std::runtime_error(sqlite3_errmsg(db));
            const std::int64_t items = gate.columnInt64(0);
            // The zero test is needed because an empty pack yields 0 and 0, which would otherwise
            // count as equal.
            if (items == 0 || gate.columnInt64(1) != items) {
                throw std::runtime_error("TARQ pack approval requires verified renders for every approved item");
            }
        }
        foundry::Statement update(db, "UPDATE foundry_packs SET state=?2,updated=?3 WHERE id=?1");
        foundry::bindText(update, 1, packId);
        foundry::bindStored(update, 2, state).bind(3, platform::unixSeconds());
        update.run();
        // SQLite counts a matched row even when its state was already the same, so zero changes
        // means that no pack has this id.
        if (sqlite3_changes(db) == 0) throw std::runtime_error("TARQ pack was not found");
        stored = true;
    });
}

// An unknown id throws inside the callback before found is assigned, so the empty optional is left
// untouched.
std::optional<SamplePack> SampleFoundry::pack(const std::string& packId) const {
    return foundry::recordingQuiet(impl_.get(), std::optional<SamplePack>{}, [&](auto& found) {
        foundry::Statement query(impl_->db.get(), std::string(foundry::packColumns) + "WHERE id=?1");
        foundry::bindText(query, 1, packId);
        if (!query.step()) throw std::runtime_error("TARQ pack was not found");
        found = foundry::readPack(impl_->db.get(), query);
    });
}

std::vector<SamplePack> SampleFoundry::packs(std::uint64_t limit) const {
    // A zero limit returns before the database is touched.
    if (limit == 0) return {};
    return foundry::recordingQuiet(impl_.get(), std::vector<SamplePack>{}, [&](auto& rows) {
        // Most recently updated packs come first, and each returned row costs one further query
        // for its items in readPack.
        foundry::Statement query(impl_->db.get(), std::string(foundry::packColumns) + "ORDER BY updated DESC LIMIT ?1");
        query.bind(1, cappedLimit(limit));
        while (query.step()) rows.push_back(foundry::readPack(impl_->db.get(), query));
    });
}

} // namespace tarq
