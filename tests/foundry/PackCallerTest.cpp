// A sealed pack whatever the calling program does around it: the process
// locale it set, file names that are not UTF-8, another connection writing
// to the store while the export copies and publishes. diff, Python's json
// and csv and the sqlite3 shell are the oracles.

#include "ReviewTestSupport.h"

#include "platform/os/Env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarq::test {
namespace {

// Builds approved packs from named audio files, exports them under conditions a calling program
// may impose, and compares the files, store rows and error texts with exact expectations. SetUp
// runs the base fixture first because volume is read from its out folder, and the exports pass
// that volume. approvedPack takes the foundry through rendering, membership, curation and approval
// and returns the pack id; two tests then write invalid bytes straight into the store with SQL
// before exporting. commitAndCheckpoint plays the second connection for the last test, which calls
// it from hooks inside the foundry's own file operations.
struct PackCaller : ReviewPack {
    std::string volume;

    void SetUp() override {
        ReviewPack::SetUp();
        volume = tarq::observedVolumeUuid(out.string());
    }

    // An Approved, curated pack of one loop per file name.
    std::string approvedPack(const std::vector<std::string>& files, const std::string& name = "Night Drive Loops") {
        std::vector<tarq::PackCurationDecision> decisions;
        std::vector<std::pair<std::string, std::string>> members;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // The third argument grows by 441 per file, 22050 then 22491, so the subjects of one
            // pack are not built from the same numbers.
            const Subject s = subject(files[i], 2, 22050 + 441 * i);
            // Membership needs a render id, so each candidate is rendered here and the pair is
            // held until the pack exists.
            members.emplace_back(s.candidateId, foundry->renderCandidate(s.candidateId, "", true, false).id);
            // Rank scores fall by 0.1 per file (0.9, 0.8, 0.7). The comma and quotes in the reason
            // make the curation document quote its field.
            decisions.push_back({s.candidateId, true, 0.9 - 0.1 * static_cast<double>(i), "kept, \"tight\""});
        }
        const std::string id = foundry->createPack(name, "Artist", "Night Drive", "Night Drive.als", "Drums").id;
        for (const auto& [candidate, render] : members) {
            // EXPECT rather than ASSERT, because a fatal assertion returns no value and would not
            // compile in a function that returns a string. A failed step is reported and the
            // remaining steps still run.
            EXPECT_TRUE(foundry->addCandidateToPack(id, candidate, render)) << foundry->lastError();
        }
        EXPECT_TRUE(foundry->setPackCurationDecisions(id, decisions)) << foundry->lastError();
        EXPECT_TRUE(foundry->setPackState(id, tarq::PackState::Approved)) << foundry->lastError();
        return id;
    }

    // One string over all packs, so a single comparison before and after a call shows a change in
    // any of these columns. The updated column is included so that a row rewritten with the same
    // values but a newer stamp shows as well.
    std::string packsTable() const {
        return sql("SELECT group_concat(id||'|'||state||'|'||export_path||'|'||manifest_digest||'|'||updated, ';') "
                   "FROM foundry_packs");
    }
};

// Flattens the import's result to text so that the child process can report it and the parent can
// compare it with its own. A field left out here is not compared.
std::string summaryLine(const tarq::PackReviewImportSummary& s) {
    return s.packId + "|" + s.responseDigest + "|" + std::to_string(s.importedRows) + "|" + std::to_string(s.keptRows) +
           "|" + std::to_string(s.rejectedRows);
}

TEST_F(PackCaller, ExportAndReviewImportKeepTheirBytesUnderADecimalCommaLocale) {
    const std::string pack = approvedPack({"kick loop.wav", "bass take.wav"});
    const tarq::PackExportSummary inC = foundry->exportPack(pack, (out / "C").string(), volume, false);
    ASSERT_TRUE(inC.sealed) << foundry->lastError();
    // The reviewer's copy of the sealed template, filled in.
    const std::string blank = readFile(fs::path(inC.exportPath) / "Documentation" / "REVIEW_TEMPLATE.tsv");
    std::string filled;
    int row = 0;
    // Walks the template line by line. Row 0 is the header and is copied as it stands; rows 1 and
    // 2 are the two loops of the pack.
    for (std::size_t at = 0, end; (end = blank.find('\n', at)) != std::string::npos; at = end + 1, ++row) {
        std::string line = blank.substr(at, end - at);
        // A blank row ends in four tabs, one before each empty answer field, so the last four
        // characters are swapped for tabs with answers. Row 1 becomes a Keep whose note holds a
        // decimal comma, row 2 a Reject whose note stays empty.
        if (row > 0) line.replace(line.size() - 4, 4, row == 1 ? "\tKeep\t4\t5\t1,5 dB hot" : "\tReject\t2\t1\t");
        filled += line + "\n";
    }
    const fs::path response = dir / "response.tsv";
    writeFile(response, filled);

    TempDir locales("tarq-locale");
    const fs::path commaPacks = out / "Komma";
    // The locale belongs to the whole process, so it is set in a child and the parent stays as it
    // was for the later comparison. Exit codes tell the failures apart: 77 for no usable locale, 2
    // for an unsealed export, 3 for a report that could not be written.
    const ChildOutcome child = runChild([&](int report) {
        if (!useCommaLocale(locales.path, "de_DE.UTF-8")) return 77;
        tarq::SampleFoundry other(database.string());
        const tarq::PackExportSummary exported = other.exportPack(pack, commaPacks.string(), volume, false);
        if (!exported.sealed) return 2;
        const tarq::PackReviewImportSummary review = other.importPackReviewResponse(pack, response.string());
        return writeReport(report, exported.exportPath + "\n" + summaryLine(review)) ? 0 : 3;
    });
    ASSERT_NE(child.exitCode(), 77) << "no de_DE.UTF-8 locale could be built (localedef, Debian's locales)";
    ASSERT_EQ(child.exitCode(), 0);
    // The child's report is the export path, a newline, then the summary line.
    const std::size_t split = child.report.find('\n');
    ASSERT_NE(split, std::string::npos);
    const std::string commaFolder = child.report.substr(0, split);
    EXPECT_EQ(commaFolder, (commaPacks / "Night Drive Loops").string());

    // Every document and audio file, byte for byte.
    EXPECT_EQ(commandOutput("diff -r " + quoted(inC.exportPath) + " " + quoted(commaFolder) + " 2>&1; echo $?"), "0\n");
    EXPECT_EQ(sql("SELECT manifest_digest FROM foundry_packs WHERE id='" + pack + "'"), inC.manifestDigest);
    // The printed set holds the distinct row lengths, so {26} means the header and both items have
    // 26 columns. A bpm written as 120,0 without quotes would split into two fields and make a row
    // of 27.
    EXPECT_EQ(python("import json,csv,sys\n"
                     "d=sys.argv[1]+'/Documentation/'\n"
                     "m=json.load(open(d+'MANIFEST.json',encoding='utf-8'))\n"
                     "rows=list(csv.reader(open(d+'MANIFEST.csv',encoding='utf-8')))\n"
                     "print(m['items'][0]['bpm'], {len(r) for r in rows})",
                     {commaFolder}),
              "120.0 {26}\n");

    // The same response imported again in the C locale reads the same, and
    // the rows the child stored are the reviewer's.
    const tarq::PackReviewImportSummary again = foundry->importPackReviewResponse(pack, response.string());
    // Both imports must agree on the response digest and on each count. The query below still
    // finds just two rows, so importing the response a second time adds no duplicates.
    EXPECT_EQ(child.report.substr(split + 1), summaryLine(again));
    EXPECT_EQ(again.keptRows, 1u);
    EXPECT_EQ(shell("sqlite3 -separator '|' " + quoted(database.string()) +
                    " \"SELECT decision,usefulness,quality,note FROM foundry_pack_reviews ORDER BY decision\""),
              "0|2|1|\n1|4|5|1,5 dB hot\n");
}

// The pack calls refuse such texts where they enter; a store that an earlier
// build let them into is refused by the export before anything is written.
TEST_F(PackCaller, AFileNameThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::string file;
    };
    // Three ways to break UTF-8: E9 opens a three-byte sequence but a space follows, E3 83 lacks
    // its third byte, and ED A0 80 would encode U+D800, a surrogate that UTF-8 does not allow.
    for (const Case& c : {Case{"Latin-1", "caf\xE9 loop.wav"}, Case{"cut short", "loop \xE3\x83.wav"},
                          Case{"surrogate", "loop \xED\xA0\x80.wav"}}) {
        SCOPED_TRACE(c.what);
        const std::string pack =
            approvedPack({std::string("clean ") + c.what + ".wav", std::string(c.what) + " too.wav"}, c.what);
        // Only one of the pack's two members gets the bad path, so the error has to name the right
        // candidate and not merely refuse the pack.
        const std::string candidate = "cand-" + std::to_string(assets);
        exec("UPDATE foundry_assets SET source_path='" + (audio / c.file).string() +
             "' WHERE id=(SELECT asset_id FROM foundry_candidates WHERE id='" + candidate + "')");
        // Each case has its own destination, so nothing an earlier case left could be taken for
        // this one's output.
        const fs::path destination = out / ("Packs " + std::to_string(assets));
        // Taken after the SQL change and before the export, so that a difference can only come
        // from the refused call.
        const std::string table = packsTable();
        const std::string error = "TARQ pack document text is not valid UTF-8: source_path of candidate " + candidate;
        EXPECT_EQ(errorOf([&] { foundry->exportPack(pack, destination.string(), volume, false); }), error);
        EXPECT_EQ(foundry->lastError(), error);
        // With -A, names that start with a dot are listed too, so a hidden leftover would fail the
        // test.
        EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "");
        EXPECT_EQ(packsTable(), table);
    }
}

TEST_F(PackCaller, APackNameThatIsNotUtf8IsRefusedByItsField) {
    const std::string pack = approvedPack({"kick loop.wav"}, "Nacht");
    // The literal is split after \xFC because b and e are hex digits and would otherwise be read
    // as part of the escape.
    exec("UPDATE foundry_packs SET name='Nacht \xFC"
         "ber' WHERE id='" +
         pack + "'");
    const fs::path destination = out / "Packs";
    EXPECT_EQ(errorOf([&] { foundry->exportPack(pack, destination.string(), volume, true); }),
              "TARQ pack document text is not valid UTF-8: name of pack " + pack);
    EXPECT_EQ(commandOutput("ls -A " + quoted(destination.string())), "");
}

TEST_F(PackCaller, UnicodeNamesOfAnyScriptPassUnchanged) {
    const std::vector<std::string> names = {
        "\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97 drum.wav",                  // Japanese
        "caf\xC3\xA9 \xD0\xB1\xD0\xB0\xD1\x81 loop.wav",                  // é, Cyrillic
        "\xF0\x9F\xA5\x81 \xD8\xA5\xD9\x8A\xD9\x82\xD8\xA7\xD8\xB9.wav"}; // emoji, Arabic
    const std::string pack = approvedPack(names);
    const tarq::PackExportSummary exported = foundry->exportPack(pack, (out / "Packs").string(), volume, false);
    ASSERT_TRUE(exported.sealed) << foundry->lastError();
    const std::string documentation = exported.exportPath + "/Documentation/";
    // Python reads the documents as strict UTF-8 and finds every name whole.
    std::vector<std::string> arguments = {documentation};
    for (const std::string& name : names) arguments.push_back((audio / name).string());
    // Both sides are sorted, so the check is on whole names and not on the order in which the
    // documents list them.
    EXPECT_EQ(python("import json,csv,sys\n"
                     "d=sys.argv[1]\n"
                     "for n in ('MANIFEST.json','MANIFEST.csv','CURATION.csv','REVIEW_TEMPLATE.tsv','README.md'):\n"
                     "    open(d+n,encoding='utf-8',errors='strict').read()\n"
                     "m=json.load(open(d+'MANIFEST.json',encoding='utf-8'))\n"
                     "rows=list(csv.DictReader(open(d+'MANIFEST.csv',encoding='utf-8')))\n"
                     "cur=list(csv.DictReader(open(d+'CURATION.csv',encoding='utf-8')))\n"
                     "want=sorted(sys.argv[2:])\n"
                     "print(sorted(i['source_path'] for i in m['items'])==want,"
                     " sorted(r['source_path'] for r in rows)==want, sorted(r['source_path'] for r in cur)==want)",
                     arguments),
              "True True True\n");
    // The checksum file holds paths relative to the pack folder, so the check has to run from
    // there.
    shell("cd " + quoted(exported.exportPath) + " && sha256sum --quiet -c Documentation/SHA256SUMS.txt");
}

// Commits a row from a connection of its own, then asks for a checkpoint of
// the whole log, which any reader still holding an older snapshot blocks:
// the answer is SQLite's busy flag, 1 when it was blocked.
int commitAndCheckpoint(const fs::path& database, int serial) {
    // Opened without the create flag, so a wrong path fails instead of making an empty store.
    tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
    db.exec(("INSERT INTO foundry_project_sessions(project_path,session_path,project_name,created) VALUES("
             "'/elsewhere','/elsewhere/" +
             std::to_string(serial) + ".als','Elsewhere',1)")
                .c_str());
    tarq::platform::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return checkpoint.step() ? static_cast<int>(checkpoint.columnInt64(0)) : -1;
}

TEST_F(PackCaller, AnotherConnectionWritesWhileTheLongOperationsRun) {
    const std::string pack = approvedPack({"kick loop.wav", "bass take.wav"});
    const std::string candidate = "cand-1";
    // At every file sync and no-replace rename (each copy, each document,
    // the publication), another connection commits.
    FakeEnv writer;
    int commits = 0;
    // Unlike commits, serial is not reset between operations, so each inserted session path is new
    // and the final count can equal the total.
    int serial = 0;
    std::vector<int> blocked;
    const auto interleave = [&] {
        ++commits;
        // Keeps the position of the blocked commit within the operation: a failure showing { 3 }
        // points at the third sync or rename.
        if (commitAndCheckpoint(database, ++serial) != 0) blocked.push_back(commits);
    };
    // The other connection commits first and the real sync follows, so the work itself goes on
    // unchanged.
    writer.onSyncFile = [&](FakeEnv::Env& system, int fd) {
        interleave();
        return system.syncFile(fd);
    };
    writer.onRenameNoReplace = [&](FakeEnv::Env& system, int a, const char* b, int c, const char* d) {
        interleave();
        return system.renameNoReplace(a, b, c, d);
    };
    struct Operation {
        const char* what;
        std::function<void()> run;
    };
    const Operation operations[] = {
        {"pack export",
         [&] {
             const tarq::PackExportSummary s = foundry->exportPack(pack, (out / "Packs").string(), volume, false);
             EXPECT_TRUE(s.sealed);
         }},
        {"durable render", [&] { foundry->renderCandidate(candidate, "", true, false); }},
        {"candidate export", [&] { foundry->exportCandidate(candidate, (dir / "handed out").string()); }},
    };
    int total = 0;
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.what);
        commits = 0;
        blocked.clear();
        {
            // The hooks are installed only for this block; the checks after it run on the ordinary
            // environment.
            tarq::platform::ScopedEnv scoped(writer);
            EXPECT_EQ(errorOf(operation.run), "");
        }
        // Without a single hook call the blocked list would be empty too, and the check below
        // would prove nothing.
        EXPECT_GT(commits, 0);
        total += commits;
        EXPECT_EQ(blocked, std::vector<int>{}) << "a read snapshot was held across the work";
    }
    EXPECT_EQ(sql("SELECT state||'|'||export_path FROM foundry_packs WHERE id='" + pack + "'"),
              "3|" + (out / "Packs" / "Night Drive Loops").string());
    // Every write of the other connection landed.
    EXPECT_EQ(sql("SELECT count(*) FROM foundry_project_sessions WHERE project_path='/elsewhere'"),
              std::to_string(total));
}

} // namespace
} // namespace tarq::test
