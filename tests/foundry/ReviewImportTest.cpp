/*
 * Drives importPackReviewResponse against a pack that was really exported and sealed, and checks
 * both what it stores and what it refuses. A test builds a response from the exported
 * REVIEW_TEMPLATE.tsv, usually through fill(), hands it to the importer with the pack's id, then
 * reads the store back with shell(), sql() or dump(), or compares the thrown text through
 * errorOf(). The refusal tests spoil the file, a row, the pack, its membership or the manifest,
 * and take their dump after that setup and before the import, so a difference can only come from
 * the refused call.
 */
#include "ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarq::test {
namespace {

// Fills the template the way a reviewer's script would: argv[3] holds one
// "decision:usefulness:quality:note" entry per line, "-" leaves the line
// out; notes have their tabs turned into blanks; argv[4] "crlf" writes CR LF.
constexpr const char* fillScript = R"(
import sys
lines = open(sys.argv[1], encoding='utf-8', newline='').read().split('\n')
header, rows = lines[0], [l for l in lines[1:] if l]
choices = sys.argv[3].split(',')
end = '\r\n' if sys.argv[4] == 'crlf' else '\n'
out = [header]
for row, choice in zip(rows, choices):
    if choice == '-':
        continue
    decision, usefulness, quality, note = choice.split(':', 3)
    fields = row.split('\t')
    fields[2:6] = [decision, usefulness, quality, note.replace('\t', ' ')]
    out.append('\t'.join(fields))
    out.append('')
open(sys.argv[2], 'w', encoding='utf-8', newline='').write(end.join(out) + end)
)";

// Each test starts from a fresh export of three items. The assertion on the seal stops a test at
// once, since without a sealed export the importer would refuse for another reason than the one
// under test.
struct ReviewImport : ReviewPack {
    void SetUp() override {
        ReviewPack::SetUp();
        exportPackOf(3);
        ASSERT_TRUE(exported.sealed);
    }
    // Entries in choices pair up with the template's rows in order, and zip drops whatever is left
    // over on the longer side. The comma separates entries, so a note can't hold one; a note may
    // hold colons, because only the first three are split on. The script also puts an empty line
    // after each filled row, so these imports show as well that blank lines are skipped and not
    // counted.
    fs::path fill(const std::string& name, const std::string& choices, bool crlf = false) {
        const fs::path response = dir / name;
        python(fillScript,
               {(documentation() / "REVIEW_TEMPLATE.tsv").string(), response.string(), choices, crlf ? "crlf" : "lf"});
        return response;
    }
    // One "id=state" line per candidate, sorted by id, so two snapshots compare as plain strings.
    std::string states() const {
        return shell("sqlite3 " + quoted(database.string()) +
                     " \"SELECT id||'='||state FROM foundry_candidates ORDER BY id\"");
    }
};

TEST_F(ReviewImport, PythonFilledResponseImportsOnceAndAgainChangesNothing) {
    // The odd spacing is part of the test: " KEEP " must be read as keep despite its case and
    // blanks, and the two blanks given as the last note must be stored as an empty one. The tab in
    // the first note becomes a blank in the script, since it would otherwise open a seventh field.
    const fs::path response = fill("response.tsv", " KEEP :4:5:tight\tgroove,reject:2:1:,keep:3:3:  ");
    const tarq::PackReviewImportSummary summary = foundry->importPackReviewResponse(packId, response.string());
    EXPECT_EQ(summary.packId, packId);
    EXPECT_EQ(summary.responseDigest, sha256sum(response));
    EXPECT_EQ(summary.importedRows, 3u);
    EXPECT_EQ(summary.keptRows, 2u);
    EXPECT_EQ(summary.rejectedRows, 1u);
    EXPECT_EQ(foundry->lastError(), "");

    // Joins each stored review to its candidate's state, so one string covers the evidence as well
    // as its effect on the candidate.
    const std::string reviews =
        "sqlite3 -separator '|' " + quoted(database.string()) +
        " \"SELECT r.id,r.candidate_id,decision,usefulness,quality,note,response_path,c.state FROM "
        "foundry_pack_reviews r JOIN foundry_candidates c ON c.id=r.candidate_id ORDER BY r.candidate_id\"";
    std::string expected;
    const int decisions[] = {1, 0, 1}, usefulness[] = {4, 2, 3}, quality[] = {5, 1, 3};
    const char* notes[] = {"tight groove", "", ""};
    // The template's lines are in the manifest's order; the ids sort the rows.
    const std::string templateIds =
        python("import sys\nprint(' '.join(l.split('\\t')[0] for l in open(sys.argv[1]).read().splitlines()[1:]))",
               {(documentation() / "REVIEW_TEMPLATE.tsv").string()});
    std::map<std::string, std::string> byId;
    std::istringstream ids(templateIds);
    std::string id;
    // The n-th id of the template belongs to the n-th choice given to fill(), so i picks the
    // matching decision, ratings and note.
    for (int i = 0; ids >> id; ++i) {
        // A review's id is derived and not random: the first 24 hex digits of the SHA-256 over
        // "pack|response digest|candidate". The same response thus leads to the same ids again,
        // which is how a repeated import finds its own rows. The text goes through a file because
        // sha256sum() hashes files.
        writeFile(dir / "id-material", packId + "|" + summary.responseDigest + "|" + id);
        // The last column is the candidate's state after the import: 2 for a kept one, 3 for a
        // rejected one.
        byId[id] = sha256sum(dir / "id-material").substr(0, 24) + "|" + id + "|" + std::to_string(decisions[i]) + "|" +
                   std::to_string(usefulness[i]) + "|" + std::to_string(quality[i]) + "|" + notes[i] + "|" +
                   response.string() + "|" + std::to_string(decisions[i] ? 2 : 3) + "\n";
    }
    // A repeated id would overwrite its entry in the map, so the size proves three distinct
    // candidates. The map's byte order of keys is also the order SQLite gives for the text ids.
    ASSERT_EQ(byId.size(), 3u);
    for (const auto& [candidate, row] : byId) expected += row;
    EXPECT_EQ(shell(reviews), expected);

    // The counts describe the response and not the rows added: the second import reports three
    // again while the table stays at three.
    const tarq::PackReviewImportSummary again = foundry->importPackReviewResponse(packId, response.string());
    EXPECT_EQ(again.responseDigest, summary.responseDigest);
    EXPECT_EQ(again.importedRows, 3u);
    EXPECT_EQ(again.keptRows, 2u);
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_pack_reviews"), "3");
    // Only the candidates' update times may move.
    EXPECT_EQ(shell(reviews), expected);
}

TEST_F(ReviewImport, CrLfAndPartialResponses) {
    const std::string untouched = states();
    const fs::path response = fill("crlf.tsv", "-,reject:5:5:second,-", true);
    // Makes sure the script really wrote CR LF, or the rest would pass without testing it. The
    // note is the last field of a row, so a carriage return that was not stripped would show up
    // behind "second" further down.
    ASSERT_NE(readFile(response).find("\r\n"), std::string::npos);
    const tarq::PackReviewImportSummary summary = foundry->importPackReviewResponse(packId, response.string());
    EXPECT_EQ(summary.importedRows, 1u);
    EXPECT_EQ(summary.rejectedRows, 1u);
    // Only the middle candidate was answered. The two left out are expected in state 2 without a
    // review of their own, and the single rejection is the one in state 3.
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE state=2"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_candidates WHERE state=3"), "1");
    EXPECT_EQ(sql("SELECT note FROM foundry_pack_reviews"), "second");
    EXPECT_NE(states(), untouched);
}

TEST_F(ReviewImport, RefusalsLeaveTheDatabaseUnchanged) {
    const fs::path good = fill("good.tsv", "keep:4:4:,reject:1:1:,keep:2:2:");
    const std::string goodText = readFile(good);
    const std::string header = goodText.substr(0, goodText.find('\n') + 1);
    const std::string firstLine =
        goodText.substr(header.size(), goodText.find('\n', header.size()) + 1 - header.size());
    // The path lies between the first and second tab. For a line starting "c1\tkit/a.wav\t" the id
    // has 2 characters, the path starts at 3, the next tab is at 12, and the length is 12 - 2 - 1
    // = 9.
    const std::string firstId = firstLine.substr(0, firstLine.find('\t'));
    const std::string firstPath =
        firstLine.substr(firstId.size() + 1, firstLine.find('\t', firstId.size() + 1) - firstId.size() - 1);
    // A valid header with a single row, so that the row alone can be the cause of the refusal.
    auto withFirst = [&](const std::string& line) { return header + line + "\n"; };

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Most rows differ from a valid one in a single respect. The wrong header swaps the first 12
    // characters of the sheet for "id". The seven-field row differs from a six-field one by one
    // more tab at its end. The path with a blank behind it shows that paths are compared exactly,
    // not trimmed like decisions. The last case puts the bad row behind three good ones: the good
    // ones must not be stored either.
    const std::vector<Case> cases = {
        {"empty file", "", "pack review TSV is empty"},
        {"wrong header", "id" + goodText.substr(12), "pack review TSV header is invalid"},
        {"header only", header, "pack review TSV contains no decisions"},
        {"five fields", withFirst(firstId + "\t" + firstPath + "\tkeep\t1\t1"),
         "pack review TSV row must contain six fields"},
        {"seven fields", withFirst(firstId + "\t" + firstPath + "\tkeep\t1\t1\t\t"),
         "pack review TSV row must contain six fields"},
        {"rating 0", withFirst(firstId + "\t" + firstPath + "\tkeep\t0\t1\t"),
         "pack review ratings must be integers from 1 to 5"},
        {"rating 6", withFirst(firstId + "\t" + firstPath + "\tkeep\t1\t6\t"),
         "pack review ratings must be integers from 1 to 5"},
        {"unknown decision", withFirst(firstId + "\t" + firstPath + "\tmaybe\t1\t1\t"),
         "pack review decision must be Keep or Reject"},
        {"candidate not in the pack", withFirst("cand-99\t" + firstPath + "\tkeep\t1\t1\t"),
         "pack review row does not match the sealed pack template"},
        {"path differs from the manifest", withFirst(firstId + "\t" + firstPath + " \tkeep\t1\t1\t"),
         "pack review row does not match the sealed pack template"},
        {"bad line after good ones", goodText + firstId + "x\t" + firstPath + "\tkeep\t1\t1\t\n",
         "pack review row does not match the sealed pack template"},
    };
    // Created before the dump is taken, because the new pack is itself a change to the database.
    const std::string draft = foundry->createPack("Never exported", "Artist", "Night Drive", "", "").id;
    const std::string before = dump();
    for (const Case& c : cases) {
        writeFile(dir / "case.tsv", c.text);
        EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, (dir / "case.tsv").string()); }), c.message)
            << c.name;
    }
    const fs::path big = dir / "big.tsv";
    // Padded with newlines to 1048577 bytes, one more than 1 MiB. Blank lines are harmless in a
    // response, so only the size can be the reason for the refusal.
    writeFile(big, goodText + std::string(1048577 - goodText.size(), '\n'));
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, big.string()); }),
              "review evidence must be a bounded regular file: " + big.string());
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // An importer that opened it that way would hang this test instead of failing it.
    const fs::path fifo = dir / "fifo.tsv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, fifo.string()); }),
              "review evidence must be a bounded regular file: " + fifo.string());
    // The link points at a valid response, so it is refused for being a link. Only the start of
    // the message is compared: rfind with position 0 yields 0 just when the text begins with the
    // given prefix.
    const fs::path link = dir / "link.tsv";
    fs::create_symlink(good, link);
    EXPECT_EQ(errorOf([&] {
                  foundry->importPackReviewResponse(packId, link.string());
              }).rfind("cannot open review evidence " + link.string(), 0),
              0u);
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, ""); }),
              "pack review import requires a pack and response TSV");
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse("", good.string()); }),
              "pack review import requires a pack and response TSV");
    // From here the response is valid and the target is at fault: first a pack that does not
    // exist, then one that exists but was never exported.
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse("no-such-pack", good.string()); }),
              "pack review target does not exist");
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(draft, good.string()); }),
              "pack review target has no sealed export");
    // One comparison covers all the refusals above. Comparing inside EXPECT_TRUE keeps a failure
    // from printing two whole dumps.
    EXPECT_TRUE(dump() == before) << "a refused response changed the database";
}

TEST_F(ReviewImport, BoundToItsOwnExportOnly) {
    const fs::path good = fill("good.tsv", "keep:4:4:,reject:1:1:,keep:2:2:");
    // A second pack of the same store, exported apart: a response to one
    // pack is refused by the other.
    const Subject s = subject("other.wav", 2, 44100);
    // The second pack has to go all the way to an export. Left as a draft it would be refused for
    // having no sealed export, and the comparison of rows would never be reached.
    const std::string render = foundry->renderCandidate(s.candidateId, "", true, false).id;
    const std::string second = foundry->createPack("Second Pack", "Artist", "Night Drive", "", "").id;
    ASSERT_TRUE(foundry->addCandidateToPack(second, s.candidateId, render));
    ASSERT_TRUE(foundry->setPackCurationDecisions(second, {{s.candidateId, true, 0.8, "kept"}}));
    ASSERT_TRUE(foundry->setPackState(second, tarq::PackState::Approved));
    fs::create_directories(out / "Second");
    foundry->exportPack(second, (out / "Second").string(), tarq::observedVolumeUuid(out.string()), false);
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(second, good.string()); }),
              "pack review row does not match the sealed pack template");

    // One more item after the export: the sealed template no longer matches.
    ASSERT_TRUE(foundry->addCandidateToPack(packId, s.candidateId, render)) << foundry->lastError();
    // Taken after the item was added, which changes the database by itself. The response still
    // fits the sealed template line by line; it is the template's three lines that no longer fit a
    // pack of four.
    const std::string afterAdd = dump();
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, good.string()); }),
              "sealed review template does not match the pack membership");
    EXPECT_TRUE(dump() == afterAdd) << "a refused response changed the database";
}

TEST_F(ReviewImport, EditedManifestIsRefused) {
    const fs::path good = fill("good.tsv", "keep:4:4:,reject:1:1:,keep:2:2:");
    const fs::path manifest = documentation() / "MANIFEST.json";
    std::string text = readFile(manifest);
    // Swaps the last byte for a different one, a newline for a blank or anything else for a
    // newline. The length stays the same, so it takes the digest to notice.
    text.back() = text.back() == '\n' ? ' ' : '\n';
    // The exported file may be read-only, so write permission is added before it is rewritten.
    fs::permissions(manifest, fs::perms::owner_write, fs::perm_options::add);
    writeFile(manifest, text);
    const std::string before = dump();
    EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, good.string()); }),
              "pack review manifest no longer matches its sealed digest");
    EXPECT_TRUE(dump() == before) << "a refused response changed the database";
}

TEST_F(ReviewImport, RowsMustBeBoundToTheirManifestLine) {
    const fs::path good = fill("good.tsv", "keep:4:4:,reject:1:1:,keep:2:2:");
    const fs::path manifest = documentation() / "MANIFEST.json";
    const std::string original = readFile(manifest);
    fs::permissions(manifest, fs::perms::owner_write, fs::perm_options::add);
    // The manifest resealed by hand (its digest stored again) so that only
    // the binding can refuse: a path moved off its item's line, and a path
    // that differs from the template's.
    const std::size_t path = original.find("\"relative_path\":\"");
    ASSERT_NE(path, std::string::npos);
    // The key with its quotes and colon, "relative_path":", is 17 characters long, so path + 17 is
    // where the value starts: "a.wav" would become "Xa.wav". The first edit leaves the JSON's
    // meaning alone and only adds a line break before the key, which shows that the binding is
    // looked for within one line.
    const std::vector<std::string> edits = {original.substr(0, path) + "\n" + original.substr(path),
                                            original.substr(0, path + 17) + "X" + original.substr(path + 17)};
    for (const std::string& edited : edits) {
        writeFile(manifest, edited);
        // Without the new digest the import would stop at the manifest check and not reach the
        // binding. The dump has to follow this update, which changes the pack's row.
        exec("UPDATE foundry_packs SET manifest_digest='" + sha256sum(manifest) + "'");
        const std::string before = dump();
        EXPECT_EQ(errorOf([&] { foundry->importPackReviewResponse(packId, good.string()); }),
                  "pack review row is not bound to the sealed manifest");
        EXPECT_TRUE(dump() == before);
    }
}

// A read of the pack's members that fails inside SQLite is reported in
// SQLite's words, not as a template that does not match the membership.
TEST_F(ReviewImport, AFailedReadOfTheMembersKeepsSqlitesMessage) {
    const fs::path good = fill("good.tsv", "keep:4:4:,reject:1:1:,-");
    const std::string before = dump();
    {
        // Declared before the second handle, so it is in place when that handle opens and is
        // destroyed after it. "interrupted" is SQLite's own text for SQLITE_INTERRUPT.
        InterruptedStatements interrupted("SELECT candidate_id FROM foundry_pack_items WHERE pack_id=?1");
        tarq::SampleFoundry reading(database.string());
        ASSERT_TRUE(reading.valid()) << reading.lastError();
        EXPECT_EQ(errorOf([&] { reading.importPackReviewResponse(packId, good.string()); }), "interrupted");
    }
    EXPECT_TRUE(dump() == before);
    // The counterpart: once the block is left, the same pack and response import normally, so the
    // failure came from the interrupted read and not from the data.
    EXPECT_EQ(foundry->importPackReviewResponse(packId, good.string()).importedRows, 2u);
}

TEST_F(ReviewImport, InvalidHandleAndLastError) {
    tarq::SampleFoundry broken((dir / "no" / "\0x").string());
    const fs::path good = fill("good.tsv", "keep:4:4:,-,-");
    // A failure leaves the last error alone; success clears it.
    foundry->setCandidateState("no-such-candidate", tarq::CandidateState::Approved);
    const std::string kept = foundry->lastError();
    // The seeded message must not be empty, or neither comparison below could tell a kept error
    // from a cleared one.
    ASSERT_FALSE(kept.empty());
    EXPECT_ANY_THROW(foundry->importPackReviewResponse("no-such-pack", good.string()));
    EXPECT_EQ(foundry->lastError(), kept);
    foundry->importPackReviewResponse(packId, good.string());
    EXPECT_EQ(foundry->lastError(), "");
}

} // namespace
} // namespace tarq::test
