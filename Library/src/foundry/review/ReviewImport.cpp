// The review response import: a reviewer's filled-in copy of a sealed pack's
// review template, proved against that export and stored in one transaction.

#include "packs/PackDocuments.h"
#include "packs/PackLayout.h"
#include "review/ReviewSheet.h"
#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

#include "tarq/FileDigest.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarq {
namespace {

// The sheets keep the evidence bound; a manifest line runs to about 1.5 KB,
// so the manifest gets room for every pack the sheet's row limit admits.
constexpr std::uint64_t sheetLimit = 1048576;
constexpr std::uint64_t manifestLimit = 32 * 1048576;

// Where the manifest names candidates: every occurrence of the id key's
// fixed start, found in one pass, so that each response line compares a few
// bytes per item instead of searching the whole manifest again.
constexpr std::string_view idKeyStart = "\"candidate_id\":\"";

std::vector<std::size_t> candidateKeyPositions(const std::string& manifest) {
    std::vector<std::size_t> positions;
    for (std::size_t at = manifest.find(idKeyStart); at != std::string::npos; at = manifest.find(idKeyStart, at + 1)) {
        positions.push_back(at);
    }
    return positions;
}

// The candidate's manifest item line names its relative path after its id:
// the first occurrence of the id key, and the path key between it and the
// end of its line.
bool boundToManifest(const std::string& manifest, const std::vector<std::size_t>& idKeys,
                     const std::string& candidateId, const std::string& relativePath) {
    const std::string idKey = std::string(idKeyStart) + foundry::jsonEscape(candidateId) + "\"";
    const std::string pathKey = "\"relative_path\":\"" + foundry::jsonEscape(relativePath) + "\"";
    std::size_t idAt = std::string::npos;
    for (const std::size_t at : idKeys) {
        if (manifest.compare(at, idKey.size(), idKey) == 0) {
            idAt = at;
            break;
        }
    }
    if (idAt == std::string::npos) return false;
    const std::size_t lineEnd = manifest.find('\n', idAt);
    if (lineEnd == std::string::npos) return false;
    return std::string_view(manifest).substr(idAt, lineEnd - idAt).find(pathKey) != std::string_view::npos;
}

// Proves the response against the sealed export and stores its reviews and
// verdicts in one transaction.
PackReviewImportSummary importResponse(sqlite3* db, const std::string& packId, const std::string& responsePath) {
    std::string exportPath;
    std::string manifestDigest;
    {
        foundry::Statement target(db, "SELECT export_path,manifest_digest FROM foundry_packs WHERE id=?1");
        foundry::bindText(target, 1, packId);
        bool found = false;
        try {
            found = target.step();
        } catch (const std::exception&) {
            found = false; // a failed lookup finds no pack
        }
        if (!found) throw std::runtime_error("pack review target does not exist");
        exportPath = target.columnText(0);
        manifestDigest = target.columnText(1);
    }
    if (exportPath.empty() || manifestDigest.size() != 64) {
        throw std::runtime_error("pack review target has no sealed export");
    }
    const std::filesystem::path documentation = std::filesystem::path(exportPath) / foundry::documentationFolder;
    const std::string manifest =
        foundry::readBoundedRegularText((documentation / foundry::manifestJsonName).string(), manifestLimit);
    if (sha256Text(manifest) != manifestDigest) {
        throw std::runtime_error("pack review manifest no longer matches its sealed digest");
    }
    const std::string templateText =
        foundry::readBoundedRegularText((documentation / foundry::reviewTemplateName).string(), sheetLimit);
    const std::string responseText = foundry::readBoundedRegularText(responsePath, sheetLimit);

    const foundry::ReviewSheet sealed = foundry::parseReviewSheet(templateText, true);
    const foundry::ReviewSheet response = foundry::parseReviewSheet(responseText, false);
    if (response.empty()) throw std::runtime_error("pack review TSV contains no decisions");

    std::vector<std::string> members;
    {
        foundry::Statement items(db, "SELECT candidate_id FROM foundry_pack_items WHERE pack_id=?1 "
                                     "ORDER BY position");
        foundry::bindText(items, 1, packId);
        // A failing step throws SQLite's own message: it is no membership
        // refusal.
        while (items.step()) members.push_back(items.columnText(0));
    }
    if (members.empty() || members.size() != sealed.size()) {
        throw std::runtime_error("sealed review template does not match the pack membership");
    }
    for (const std::string& member : members) {
        if (!sealed.count(member)) throw std::runtime_error("sealed review template omits a pack candidate");
    }
    const std::set<std::string> memberSet(members.begin(), members.end());

    const std::vector<std::size_t> idKeys = candidateKeyPositions(manifest);
    std::vector<foundry::ParsedReview> reviews;
    reviews.reserve(response.size());
    for (const auto& [candidateId, fields] : response) {
        const auto sealedLine = sealed.find(candidateId);
        if (sealedLine == sealed.end() || sealedLine->second[1] != fields[1] || !memberSet.count(candidateId)) {
            throw std::runtime_error("pack review row does not match the sealed pack template");
        }
        if (!boundToManifest(manifest, idKeys, candidateId, fields[1])) {
            throw std::runtime_error("pack review row is not bound to the sealed manifest");
        }
        reviews.push_back(foundry::parseReviewLine(candidateId, fields));
    }

    PackReviewImportSummary summary;
    summary.packId = packId;
    summary.responseDigest = sha256Text(responseText);
    const std::int64_t now = platform::unixSeconds();

    foundry::Transaction transaction(db);
    foundry::Statement insert(db, "INSERT INTO foundry_pack_reviews(id,pack_id,candidate_id,response_digest,"
                                  "decision,usefulness,quality,note,response_path,created) "
                                  "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
                                  "ON CONFLICT(pack_id,response_digest,candidate_id) DO NOTHING");
    foundry::Statement update(db, "UPDATE foundry_candidates SET state=?2,updated=?3 WHERE id=?1");
    for (const foundry::ParsedReview& review : reviews) {
        const std::string id =
            sha256Text(packId + "|" + summary.responseDigest + "|" + review.candidateId).substr(0, 24);
        foundry::bindText(insert, 1, id);
        foundry::bindText(insert, 2, packId);
        foundry::bindText(insert, 3, review.candidateId);
        foundry::bindText(insert, 4, summary.responseDigest);
        insert.bind(5, review.keep ? 1 : 0);
        insert.bind(6, review.usefulness);
        insert.bind(7, review.quality);
        foundry::bindText(insert, 8, review.note);
        foundry::bindText(insert, 9, responsePath);
        insert.bind(10, now);
        insert.run();
        insert.reset();

        foundry::bindText(update, 1, review.candidateId);
        foundry::bindStored(update, 2, review.keep ? CandidateState::Approved : CandidateState::Rejected);
        update.bind(3, now);
        update.run();
        if (sqlite3_changes(db) != 1) throw std::runtime_error("pack review candidate disappeared during import");
        update.reset();

        ++summary.importedRows;
        ++(review.keep ? summary.keptRows : summary.rejectedRows);
    }
    transaction.commit();
    return summary;
}

} // namespace

PackReviewImportSummary SampleFoundry::importPackReviewResponse(const std::string& packId,
                                                                const std::string& responsePath) {
    if (!foundry::isValid(impl_.get())) throw std::runtime_error(foundry::lastErrorOf(impl_.get()));
    if (packId.empty() || responsePath.empty()) {
        throw std::runtime_error("pack review import requires a pack and response TSV");
    }
    return foundry::plainThrowingClearing(impl_.get(),
                                          [&] { return importResponse(impl_->db.get(), packId, responsePath); });
}

} // namespace tarq
