// The archive project import end to end, on an archive database the built
// tool made, checked with the sqlite3 shell, sha256sum and Python against
// values worked out here from the tree.

#include "ArchiveFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarq::test {

namespace {

// Imports the projects of one shared archive into a foundry and compares the stored rows with ids,
// digests and stat values worked out by other tools. The archive is built once per program, so the
// first test takes a digest and a listing before its imports and compares both at the end, while
// the second changes a copy. The listing covers path, size, modification time and mode, sorted by
// bytes so that directory order cannot alter it. The second test imports in a child process, which
// keeps the locale change out of this one.
std::string treeListing(const fs::path& root) {
    return commandOutput("cd " + quoted(root.string()) + " && find . -printf '%p %s %T@ %m\\n' | LC_ALL=C sort");
}

// The numbers stand for examined, imported, existing, duplicates, provenance-rejected, review and
// original. They overlap: in "4 4 0 1 1 2 1" the lanes 1 + 2 + 1 make up the four files, and the
// duplicate is one of the two in Review.
std::string summaryText(const tarq::ArchiveImportSummary& s) {
    return std::to_string(s.examined) + " " + std::to_string(s.imported) + " " + std::to_string(s.existing) + " " +
           std::to_string(s.duplicates) + " " + std::to_string(s.provenanceRejected) + " " + std::to_string(s.review) +
           " " + std::to_string(s.original) + " [" + s.error + "]";
}

TEST(ArchiveImport, ProjectsOfARealArchiveLandInTheirLanesWithTempoPriorityAndDuplicates) {
    const ArchiveTree& tree = archiveTree();
    Foundry foundry(tree.archive);
    const std::string archiveDigest = sha256sum(tree.database);
    const std::string listing = treeListing(tree.archive);
    const std::string db = tree.database.string();

    const tarq::ArchiveImportSummary halden = foundry->importArchiveProject(db, tree.scanId, tree.halden.string(), 4);
    // take1 copy and take1 are one content under three project names, so
    // both fall to Review; take1 is the duplicate; bought.wav is Imported.
    EXPECT_EQ(summaryText(halden), "4 4 0 1 1 2 1 []");
    EXPECT_EQ(halden.projectName, "Halden Demo");
    EXPECT_EQ(halden.sessionContext, (tree.halden / "Set.als").string());
    const tarq::ArchiveImportSummary beat = foundry->importArchiveProject(db, tree.scanId, tree.beat.string(), 100);
    EXPECT_EQ(summaryText(beat), "2 2 0 1 0 1 1 []");
    EXPECT_EQ(beat.projectName, "Beat");
    EXPECT_EQ(beat.sessionContext, tree.beat.string());
    const tarq::ArchiveImportSummary third = foundry->importArchiveProject(db, tree.scanId, tree.third.string(), 1);
    EXPECT_EQ(summaryText(third), "1 1 0 1 0 1 0 []");
    EXPECT_EQ(foundry->lastError(), "");

    const std::string review = "1|0.45|ambiguous Review lane requires human eligibility confirmation";
    const std::string original = "1|0.82|session-associated original lane; ownership still requires pack review";
    const std::string recurs = "recurs";
    // row only picks the branch that builds the expected lane below: "2|2|" is imported material,
    // recurs is the shared take, and "0|0|" falls through to original.
    struct Expected {
        fs::path path;
        std::string row; // archive provenance|provenance|confidence|reason|rights|job
    };
    // The list must keep the byte order of the source paths, since the query sorts by them and
    // facts[i], the canonical index 2 and the joined text all go by position.
    const std::vector<Expected> expected = {
        {tree.beat / "Media" / "Audio Files" / "loop.wav", "0|0|"},
        {tree.beat / "Media" / "Audio Files" / "take1.wav", recurs},
        {tree.halden / "Audio Files" / "take1 copy.wav", recurs},
        {tree.halden / "Samples" / "Imported" / "bought.wav", "2|2|"},
        {tree.halden / "Samples" / "Recorded" / "take1.wav", recurs},
        {tree.halden / "Samples" / "Recorded" / "take2.wav", "0|0|"},
        {tree.third / "Audio Files" / "a.wav", recurs},
    };
    // Ids by Python, digests by sha256sum, stat values by os.stat.
    std::string script = "import hashlib,os\n";
    // An asset id is the first 24 hex digits of the SHA-256 over a fixed prefix, the root id and
    // the path, joined by line feeds. Each file gives one line of five fields split by spaces, in
    // the order the stream below reads them.
    for (const Expected& e : expected) {
        script += "p=" + pythonString(e.path.string()) + "\ns=os.stat(p)\nprint(hashlib.sha256(b'foundry-asset\\n' + " +
                  pythonString(foundry.rootId) +
                  ".encode() + b'\\n' + p.encode()).hexdigest()[:24], s.st_dev, s.st_ino, s.st_mtime_ns, s.st_size)\n";
    }
    const std::vector<std::string> facts = [&] {
        std::vector<std::string> lines;
        std::string out = python(script), line;
        for (const char c : out) {
            if (c == '\n') lines.push_back(std::exchange(line, ""));
            else line += c;
        }
        return lines;
    }();
    // A script that broke off would give fewer lines, and facts[2] would then read past the end.
    ASSERT_EQ(facts.size(), expected.size());
    std::string wanted;
    // Beat's take1.wav sorts earlier by path, but Halden was imported first, and within Halden
    // "Audio Files" sorts before "Samples".
    const std::string canonical = facts[2].substr(0, 24); // take1 copy.wav, first of its content
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        std::istringstream fact(facts[i]);
        std::string id, device, inode, modified, size;
        fact >> id >> device >> inode >> modified >> size;
        const bool inHalden = e.path.string().starts_with(tree.halden.string());
        const bool inBeat = e.path.string().starts_with(tree.beat.string());
        const fs::path project = inHalden ? tree.halden : inBeat ? tree.beat : tree.third;
        const bool recurring = e.row == recurs;
        const bool duplicate = recurring && i != 2;
        std::string lane;
        if (e.row == "2|2|") {
            lane = "2|*|*|2|0.99|archive provenance identifies imported or vendor material|7|provenance-rejected";
        } else if (recurring) {
            // Four files hold the take, but under three project names, hence 3. Halden's summary
            // has both of its copies in Review before the other projects are imported, so the
            // count comes from the archive and not from the foundry.
            lane = "1|0.94|exact content recurs across 3 distinct project names; reusable-library provenance requires "
                   "review|" +
                   review + (duplicate ? "|7|exact-duplicate" : "|6|provenance-review");
        } else {
            lane = "0|*|*|" + original + "|3|hash-verified";
        }
        // Beat's 96.0 comes from alternative 001, as 000 holds a tempo of 0; Third.als is no real
        // set, so its tempo stays 0.0. The priority appears twice, for the asset and, at the end,
        // for its job.
        wanted += e.path.string() + "|" + id + "|" + foundry.rootId + "|" + sha256sum(e.path) + "|" + size + "|" +
                  device + "|" + inode + "|" + modified + "|" + project.string() + "|" +
                  (inHalden ? "128.0|100"
                   : inBeat ? "96.0|50"
                            : "0.0|50") +
                  "|" + lane + "|" + (duplicate ? canonical : "") + "|0|0|0||" + (inHalden ? "100" : "50") + "\n";
    }
    wanted.pop_back();
    // Original and Imported rows keep the archive's own confidence and
    // reason, which the archive step chose; they are shown as stars here.
    EXPECT_EQ(foundry.shell("SELECT a.source_path,a.id,a.root_id,a.source_digest,a.size_bytes,a.device,a.inode,"
                            "a.modified_ns,a.project_path,a.project_tempo,a.priority,a.provenance,"
                            "CASE a.provenance WHEN 1 THEN a.provenance_confidence ELSE '*' END,"
                            "CASE a.provenance WHEN 1 THEN a.provenance_reason ELSE '*' END,"
                            "a.rights_state,a.rights_confidence,a.rights_reason,a.status,j.checkpoint,"
                            "a.canonical_asset_id,j.attempts,j.analyzer_version,j.bytes_completed,j.last_error,"
                            "j.priority FROM foundry_assets a JOIN foundry_jobs j ON j.asset_id=a.id AND"
                            " j.state=a.status ORDER BY a.source_path"),
              wanted);
    EXPECT_EQ(foundry.shell("SELECT project_path||'|'||session_path||'|'||project_name FROM foundry_project_sessions"
                            " ORDER BY session_path"),
              tree.beat.string() + "|" + tree.beat.string() + "|Beat\n" + tree.halden.string() + "|" +
                  (tree.halden / "Set.als").string() + "|Halden Demo\n" + tree.third.string() + "|" +
                  (tree.third / "Third.als").string() + "|Third");
    EXPECT_EQ(foundry.shell("SELECT discovered_files||'|'||hashed_files||'|'||original_files||'|'||review_files||'|'||"
                            "imported_files||'|'||last_completed_scan FROM foundry_source_roots"),
              "7|7|2|4|1|" + std::to_string(tree.scanId));
    EXPECT_EQ(foundry.revision(), "7");

    // Neither the archive database nor the tree changed.
    EXPECT_EQ(sha256sum(tree.database), archiveDigest);
    EXPECT_EQ(treeListing(tree.archive), listing);
}

// A Logic bundle's XML list writes its tempo as text; an import in a
// program that put a locale with a decimal comma in force reads the same
// tempo as one in the C locale.
TEST(ArchiveImport, AnXmlLogicTempoReadsTheSameUnderALocaleWithADecimalComma) {
    const ArchiveTree& tree = archiveTree();
    TempDir dir("tarq-foundry-locale");
    const fs::path bundle = dir / "Beat.logicx";
    // The fraction matters: a reader expecting a decimal comma would stop at the point and give
    // 96, an error that a whole tempo would hide.
    writePlist(alternativePlist(bundle, "000"), "{'BeatsPerMinute': 96.5}", false);
    // In a copy of the archive, the Beat project's session is this bundle.
    const fs::path database = tree.copyDatabase(dir / "archive");
    executeSql(database, "UPDATE archive_project_sessions SET session_path=" + sqlText(bundle.string()) +
                             " WHERE project_path=" + sqlText(tree.beat.string()));
    Foundry foundry(tree.archive);

    TempDir locales("tarq-locale");
    const ChildOutcome child = runChild([&](int report) {
        if (!useCommaLocale(locales.path, "de_DE.UTF-8")) return 77;
        // The child opens its own connection, because an SQLite connection must not be carried
        // across a fork.
        tarq::SampleFoundry other(foundry.file.string());
        const tarq::ArchiveImportSummary beat =
            other.importArchiveProject(database.string(), tree.scanId, tree.beat.string(), 100);
        // The caller's locale is still in force afterwards.
        char probe[16];
        // Prints 1,5 only while the comma locale is in force, so it shows both that the import ran
        // under it and that the import left it in place.
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        return writeReport(report, summaryText(beat) + " " + probe) ? 0 : 3;
    });
    ASSERT_NE(child.exitCode(), 77) << "no de_DE.UTF-8 locale could be built (localedef, Debian's locales)";
    ASSERT_EQ(child.exitCode(), 0);
    // No duplicate is counted here, unlike the 1 for Beat in the first test, because this foundry
    // holds no Halden import; take1.wav still goes to Review because it recurs in the archive.
    EXPECT_EQ(child.report, "2 2 0 0 0 1 1 [] 1,5");
    EXPECT_EQ(foundry.shell("SELECT group_concat(project_tempo,'|') FROM foundry_assets"), "96.5|96.5");
}

} // namespace

} // namespace tarq::test
