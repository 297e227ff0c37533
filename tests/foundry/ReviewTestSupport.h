/*
 * Builds a finished export for review tests by taking candidates through the whole curation path:
 * render, pack, decisions, approval, export. Tests call exportPackOf first and then read the ids,
 * the export summary and the documentation folder from the fixture.
 */
#pragma once
// A pack of real renders exported as a sealed folder, ready for review
// responses: the candidates are Approved, Owned Original and curated.

#include "CurationTestSupport.h"

#include <string>
#include <vector>

namespace tarq::test {

struct ReviewPack : Curation {
    std::vector<std::string> candidateIds;
    std::string packId;
    tarq::PackExportSummary exported;

    // Exports a shareable pack of `count` loop candidates.
    void exportPackOf(int count) {
        // Both lists run parallel to candidateIds by index from 0, so one fixture exports one
        // pack.
        std::vector<tarq::PackCurationDecision> decisions;
        std::vector<std::string> renders;
        for (int i = 0; i < count; ++i) {
            // Take 0 gets 22050 and take 2 gets 22932, so no two takes share this value.
            const Subject s = subject("take-" + std::to_string(i) + ".wav", 2, 22050 + 441 * std::uint64_t(i));
            candidateIds.push_back(s.candidateId);
            renders.push_back(foundry->renderCandidate(s.candidateId, "", true, false).id);
            decisions.push_back({s.candidateId, true, 0.9, "kept for review"});
        }
        packId = foundry->createPack("Night Drive Loops", "Artist", "Night Drive", "Night Drive.als", "Drums").id;
        for (int i = 0; i < count; ++i) {
            // A failed ASSERT returns from this helper only, leaving exported at its default while
            // the calling test goes on.
            ASSERT_TRUE(foundry->addCandidateToPack(packId, candidateIds[i], renders[i])) << foundry->lastError();
        }
        ASSERT_TRUE(foundry->setPackCurationDecisions(packId, decisions)) << foundry->lastError();
        ASSERT_TRUE(foundry->setPackState(packId, tarq::PackState::Approved)) << foundry->lastError();
        fs::create_directories(out / "Packs");
        exported = foundry->exportPack(packId, (out / "Packs").string(), tarq::observedVolumeUuid(out.string()), false);
    }

    fs::path documentation() const { return fs::path(exported.exportPath) / "Documentation"; }
    // The whole store as SQL text, so two dumps can be compared to show whether anything changed.
    std::string dump() const { return commandOutput("sqlite3 " + quoted(database.string()) + " .dump"); }
};

} // namespace tarq::test
