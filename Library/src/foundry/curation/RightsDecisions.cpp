// Rights decisions: an evidence-backed standing for the asset a candidate is
// cut from, audited, with the shareable flag of the affected packs redone in
// the same transaction.

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include <cmath>

namespace tarq {
namespace {

// A pack is shareable when it has items and every one is an Approved
// candidate of an Owned Original asset.
const std::string& shareableRecompute() {
    static const std::string sql = foundry::composeSql(
        "UPDATE foundry_packs SET shareable=CASE WHEN EXISTS(SELECT 1 FROM foundry_pack_items i WHERE "
        "i.pack_id=foundry_packs.id) AND NOT EXISTS(SELECT 1 FROM foundry_pack_items i "
        "JOIN foundry_candidates c ON c.id=i.candidate_id JOIN foundry_assets a ON a.id=c.asset_id "
        "WHERE i.pack_id=foundry_packs.id AND (c.state<>",
        CandidateState::Approved, " OR a.rights_state<>", RightsState::OwnedOriginal,
        ")) THEN 1 ELSE 0 END,updated=?2 "
        "WHERE id IN (SELECT i.pack_id FROM foundry_pack_items i JOIN foundry_candidates c ON c.id=i.candidate_id "
        "WHERE c.asset_id=?1)");
    return sql;
}

// Stores the decision on the candidate's asset with its audit row and
// redoes the shareable flag of the packs affected, in one transaction.
void decideRights(sqlite3* db, const std::string& candidateId, RightsState state, double confidence,
                  const std::string& evidence, bool& stored) {
    // The enumeration is an integer underneath: a value outside the five
    // standings would display as "Unknown" yet pass the pack gates.
    if (!foundry::storedInRange<RightsState>(foundry::storedValue(state))) {
        throw std::runtime_error("TARQ rights decisions require one of the five rights states (0 to 4)");
    }
    if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0 || evidence.empty()) {
        throw std::runtime_error("TARQ rights decisions require evidence and a confidence from 0 to 1");
    }
    if (state == RightsState::OwnedOriginal && (confidence < 0.8 || evidence.size() < 8)) {
        throw std::runtime_error("Owned Original requires an explicit evidence note and at least 0.80 confidence");
    }
    std::string assetId;
    std::int64_t previous = 0; // as stored, whatever an earlier build wrote
    {
        foundry::Statement lookup(db, "SELECT a.id,a.rights_state,a.provenance FROM foundry_candidates c "
                                      "JOIN foundry_assets a ON a.id=c.asset_id WHERE c.id=?1");
        foundry::bindText(lookup, 1, candidateId);
        if (!lookup.step()) throw std::runtime_error("TARQ candidate was not found");
        assetId = lookup.columnText(0);
        previous = lookup.columnInt64(1);
        // A provenance outside the classes is no proof of an original.
        if (state == RightsState::OwnedOriginal &&
            foundry::storedOr(lookup.columnInt64(2), AudioProvenance::Imported) == AudioProvenance::Imported) {
            throw std::runtime_error("imported/vendor provenance cannot be marked Owned Original");
        }
    }
    const std::int64_t decidedAt = platform::unixSeconds();
    const std::int64_t newState = foundry::storedValue(state);
    const std::string decisionId =
        foundry::stableId("rights-decision", assetId + "\n" + std::to_string(decidedAt) + "\n" +
                                                 std::to_string(newState) + "\n" + evidence);

    foundry::Transaction transaction(db);
    {
        foundry::Statement asset(db, "UPDATE foundry_assets SET rights_state=?2,rights_confidence=?3,"
                                     "rights_reason=?4,updated=?5 WHERE id=?1");
        foundry::bindText(asset, 1, assetId);
        foundry::bindStored(asset, 2, state).bind(3, confidence);
        foundry::bindText(asset, 4, evidence);
        asset.bind(5, decidedAt);
        asset.run();
    }
    {
        foundry::Statement audit(db, "INSERT INTO foundry_rights_decisions(id,asset_id,previous_state,new_state,"
                                     "evidence,confidence,decided_at) VALUES(?1,?2,?3,?4,?5,?6,?7)");
        foundry::bindText(audit, 1, decisionId);
        foundry::bindText(audit, 2, assetId);
        audit.bind(3, previous); // the standing replaced, as it was stored
        foundry::bindStored(audit, 4, state);
        foundry::bindText(audit, 5, evidence);
        audit.bind(6, confidence).bind(7, decidedAt);
        audit.run();
    }
    {
        foundry::Statement packs(db, shareableRecompute());
        foundry::bindText(packs, 1, assetId);
        packs.bind(2, decidedAt);
        packs.run();
    }
    transaction.commit();
    stored = true;
}

} // namespace

bool SampleFoundry::setCandidateRights(const std::string& candidateId, RightsState state, double confidence,
                                       const std::string& evidence) {
    return foundry::recordingQuiet(impl_.get(), false, [&](bool& stored) {
        decideRights(impl_->db.get(), candidateId, state, confidence, evidence, stored);
    });
}

} // namespace tarq
