// The duplicate report and the copy-plan report: headers, fields, ranking,
// escaping, and the refusals that leave no file behind.

#include "CopyTestSupport.h"

#include <sstream>

namespace tarq::test {

namespace {

// Both headers include their line feed, so cutting a report at the header's length leaves text
// that starts at the first row.
const std::string dedupHeader =
    "digest\tlogical_bytes\tcopy_count\taction\tcanonical_path\tpath\tprovenance\tpriority\tproject\treason\n";
const std::string planHeader = "scan_id\tscan_fingerprint\tplan_fingerprint\tdigest\tlogical_bytes\t"
                               "content_provenance\tpriority\tproject\tcopy_count\tsource_path\t"
                               "destination_root\tdestination_relative\n";

// The line feed that ends the last row adds no empty entry: "a\nb\n" gives two lines. Expected
// rows are therefore written without a terminator.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Files of the folder whose names contain ".tmp.".
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

} // namespace

// The extra files are written before the fixture is prepared, so that they are scanned and hashed
// with the others. Content with a single copy gets no line at all; each duplicate group has one
// keep line followed by its skipped copies.
TEST(Report, DuplicatesAreRankedWithOneKeepPerContent) {
    ArchiveFixture f;
    // Equal provenance and no label: the copy outside the archive marker is
    // kept even though its path is longer.
    const std::string e = patternBytes(600, 21);
    writeFile(f.archive / "ARCHIVE__ORVINHALDEN__2026-08-19/Bounces/e.wav", e);
    writeFile(f.archive / "Other/Bounces/a much longer name.wav", e);
    // Equal lengths: byte order decides.
    const std::string g = patternBytes(601, 22);
    // The two names differ only in case, so the folder must be on a case-sensitive file system for
    // both to exist. "B" is 0x42 and "b" is 0x62, which makes the upper-case name the one kept.
    writeFile(f.archive / "Same/Bounces/b.wav", g);
    writeFile(f.archive / "Same/Bounces/B.wav", g);
    // Tabs, line feeds and backslashes are escaped.
    writeFile(f.archive / "Odd/Bounces/with tab\there and a back\\slash.wav", f.contentB);
    f.prepare();
    const fs::path report = f.temp / "reports/dedup.tsv";
    tarq::writeArchiveDedupTsv(f.db(), f.scanId, report.string());
    const std::string text = readFile(report);
    // This has to stop the test on failure, because cutting the header off a shorter text further
    // down would throw.
    ASSERT_EQ(text.substr(0, dedupHeader.size()), dedupHeader);
    const std::string root = f.root();
    const std::string a = f.digestOf(f.contentA), b = f.digestOf(f.contentB), de = f.digestOf(e), dg = f.digestOf(g);
    const std::string reason = "identical SHA-256 and byte size";
    // The label decides here. Both Original copies and the imported one compete directly, and only
    // this copy has a label, so it is kept even though the library plan takes the imported copy of
    // the same content.
    const std::string keptA = root + "/Dravik Beat/Audio Files/kick.wav";
    const std::string keptB = root + "/Takes/Bounces/take.final.wav";
    // The groups have 3, 2, 2 and 2 copies, so nine lines are expected. Every line repeats the
    // size, copy count and kept path of its group, while provenance, label and project belong to
    // the copy on that line. Two tabs in a row stand around an empty field.
    std::vector<std::string> expected = {
        a + "\t3000\t3\tkeep\t" + keptA + "\t" + keptA + "\tOriginal\tDravik\tDravik Beat\t" + reason,
        a + "\t3000\t3\tskip_exact_duplicate\t" + keptA + "\t" + root + "/Loose/Bounces/kick copy.wav\tOriginal\t\t\t" +
            reason,
        a + "\t3000\t3\tskip_exact_duplicate\t" + keptA + "\t" + root + "/Splice/pack/kick.wav\tImported\t\t\t" +
            reason,
        b + "\t2500\t2\tkeep\t" + keptB + "\t" + keptB + "\tOriginal\t\t\t" + reason,
        b + "\t2500\t2\tskip_exact_duplicate\t" + keptB + "\t" + root +
            "/Odd/Bounces/with tab\\there and a back\\\\slash.wav\tOriginal\t\t\t" + reason,
        de + "\t600\t2\tkeep\t" + root + "/Other/Bounces/a much longer name.wav\t" + root +
            "/Other/Bounces/a much longer name.wav\tOriginal\t\t\t" + reason,
        de + "\t600\t2\tskip_exact_duplicate\t" + root + "/Other/Bounces/a much longer name.wav\t" + root +
            "/ARCHIVE__ORVINHALDEN__2026-08-19/Bounces/e.wav\tOriginal\t\t\t" + reason,
        dg + "\t601\t2\tkeep\t" + root + "/Same/Bounces/B.wav\t" + root + "/Same/Bounces/B.wav\tOriginal\t\t\t" +
            reason,
        dg + "\t601\t2\tskip_exact_duplicate\t" + root + "/Same/Bounces/B.wav\t" + root +
            "/Same/Bounces/b.wav\tOriginal\t\t\t" + reason,
    };
    // Lines are ordered by digest first.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& x, const std::string& y) { return x.substr(0, 64) < y.substr(0, 64); });
    // The digests are not in a known order when the expected lines are written, so those are
    // sorted by their first 64 characters. The stable sort leaves the keep line first within each
    // group, and the report must match that order exactly.
    std::vector<std::string> got = lines(text.substr(dedupHeader.size()));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(temporaries(report.parent_path()).empty());
}

// The two files are equally long but differ in content, so there is nothing to report. That is a
// valid result and not an error.
TEST(Report, NoDuplicatesGiveTheHeaderAloneAndOldReportsAreReplaced) {
    TempDir temp;
    writeFile(temp / "Vault/Bounces/one.wav", patternBytes(10, 1));
    writeFile(temp / "Vault/Bounces/two.wav", patternBytes(10, 2));
    const fs::path database = temp / "db.sqlite";
    const std::int64_t scanId = preparedScan(database, {(temp / "Vault").string()});
    writeFile(temp / "dedup.tsv", "an older report\n");
    tarq::writeArchiveDedupTsv(database.string(), scanId, (temp / "dedup.tsv").string());
    // The whole text is compared, so nothing of the older report may remain before or after the
    // header.
    EXPECT_EQ(readFile(temp / "dedup.tsv"), dedupHeader);
}

TEST(Report, DuplicateReportNeedsEveryCurrentDigest) {
    ArchiveFixture f;
    f.prepare();
    const fs::path report = f.temp / "dedup.tsv";
    writeFile(report, "kept\n");
    // A missing digest is counted in the message. The second half of the test leaves all digests
    // in place and changes a file instead, which gives a different message without a count.
    executeSql(f.database, "DELETE FROM archive_hashes WHERE path LIKE '%/thing.wav'");
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveDedupTsv(f.db(), f.scanId, report.string()); }),
              "archive hash inventory is incomplete or stale; 1 files remain");

    ArchiveFixture g;
    g.prepare();
    ageFile(g.archive / "Misc/thing.wav", 3);
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveDedupTsv(g.db(), g.scanId, report.string()); }),
              "archive hash inventory is incomplete or stale; rerun all-audio hashing");
    // Both refused reports were aimed at this one file, so a single check covers them: the target
    // is replaced only after the inventory has been accepted.
    EXPECT_EQ(readFile(report), "kept\n");
    EXPECT_TRUE(temporaries(f.temp.path).empty());
}

TEST(Report, OutputsInsideRootsOrOnTheDatabaseAreRefusedBeforeAnyFileIsMade) {
    ArchiveFixture f;
    f.prepare();
    // A stored plan is needed so that the copy-plan report has rows to write. Without it the
    // report could be refused for being empty and not because of its output path.
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    const std::string inside = "archive output must remain outside immutable source roots";
    const std::string database = "archive output must not replace the TARQ database";
    const fs::path link = f.temp / "into-archive";
    fs::create_directory_symlink(f.archive, link);
    struct Case {
        std::string output;
        std::string message;
    };
    // The output is judged by where it really leads, not by its spelling: through a link, through
    // folders that do not exist yet, or by way of "..". The database's "-wal" and "-shm"
    // companions are protected too, since SQLite keeps uncommitted and shared state there and
    // replacing them could damage the database.
    const std::vector<Case> cases = {
        {(f.archive / "dedup.tsv").string(), inside},
        {(f.archive / "new/folder/dedup.tsv").string(), inside},
        {(link / "dedup.tsv").string(), inside},
        {f.root(), inside},
        {f.db(), database},
        {f.db() + "-wal", database},
        {(f.temp / "db/../db/catalogue.sqlite-shm").string(), database},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { tarq::writeArchiveDedupTsv(f.db(), f.scanId, c.output); }), c.message) << c.output;
        EXPECT_EQ(errorOf([&] { tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, f.library.string(), c.output); }),
                  c.message)
            << c.output;
    }
    // One case named a folder that did not exist. It must still be absent, which shows that the
    // path is checked before folders are created for it.
    EXPECT_FALSE(fs::exists(f.archive / "new"));
    EXPECT_TRUE(temporaries(f.archive).empty());
    EXPECT_TRUE(temporaries(f.database.parent_path()).empty());

    // A relative name is resolved against the working folder first.
    fs::current_path(f.archive / "Misc");
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveDedupTsv(f.db(), f.scanId, "dedup.tsv"); }), inside);
    fs::current_path(f.temp.path);
    tarq::writeArchiveDedupTsv(f.db(), f.scanId, "dedup.tsv");
    // Later tests share this process, so the working folder is set back to one that does not
    // depend on the fixture.
    fs::current_path("/");
    EXPECT_EQ(readFile(f.temp / "dedup.tsv").substr(0, dedupHeader.size()), dedupHeader);
    EXPECT_FALSE(fs::exists(f.archive / "Misc/dedup.tsv"));
}

TEST(Report, CopyPlanReportListsTheStoredRowsInDestinationOrder) {
    ArchiveFixture f;
    f.prepare();
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    const fs::path report = f.temp / "out/plan.tsv";
    // The root is passed with a trailing slash although the plan was stored without one. It has to
    // be normalised before the lookup, or no row would match.
    tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, (f.temp / "Library/").string(), report.string());
    const std::string text = readFile(report);
    ASSERT_EQ(text.substr(0, planHeader.size()), planHeader);
    // The columns are selected in the report's order, without the scan number that is added in
    // front. The table keeps provenance as a number, which the report shows as a name.
    const Rows rows = query(f.database, "SELECT scan_fingerprint, plan_fingerprint, digest, logical_bytes,"
                                        " content_provenance, priority_label, project_name, copy_count, source_path,"
                                        " destination_root, destination_relative FROM archive_copy_plan"
                                        " ORDER BY destination_relative");
    // Indexed by the stored number, so the order must follow the enumeration: 0 is Original, 1 is
    // Review and 2 is Imported.
    const char* lanes[] = {"Original", "Review", "Imported"};
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        // Fields are joined without escaping, which matches the report only because no name in the
        // fixture contains a tab, a line feed or a backslash.
        expected.push_back(std::to_string(f.scanId) + "\t" + row[0] + "\t" + row[1] + "\t" + row[2] + "\t" + row[3] +
                           "\t" + lanes[std::stoi(row[4])] + "\t" + row[5] + "\t" + row[6] + "\t" + row[7] + "\t" +
                           row[8] + "\t" + row[9] + "\t" + row[10]);
    }
    // Guards against a comparison of two empty lists, which would succeed without checking
    // anything.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(lines(text.substr(planHeader.size())), expected);
    // Written out by hand so that one row is checked without relying on the query above. The three
    // tabs after the provenance enclose an empty label and an empty project, and 3 is the copy
    // count.
    EXPECT_NE(text.find("\tImported\t\t\t3\t" + f.root() + "/Splice/pack/kick.wav\t"), std::string::npos);
}

TEST(Report, CopyPlanReportRefusesStaleAndEmptyPlansWithoutTouchingTheTarget) {
    ArchiveFixture f;
    f.prepare();
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    const fs::path report = f.temp / "plan.tsv";
    writeFile(report, "previous\n");

    // The root is part of the lookup, so a valid folder that was never planned finds no rows. That
    // is refused and does not produce a report holding only a header.
    EXPECT_EQ(
        errorOf([&] { tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, (f.temp / "Other").string(), report.string()); }),
        "copy plan is empty or could not be written");
    // Only the single Review row is changed. The other three are still valid, but one mismatch
    // refuses the whole report, so no partial list can come out.
    executeSql(f.database, "UPDATE archive_copy_plan SET scan_fingerprint='" + std::string(64, '0') +
                               "' WHERE destination_relative LIKE 'Media/Review/%'");
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, f.library.string(), report.string()); }),
              "copy plan fingerprint does not match the completed preflight");
    // The correct fingerprint is put back in the same statement, otherwise the earlier refusal
    // would hide the path check. Stored destinations are checked again when they are read, not
    // just when they are planned.
    executeSql(f.database, "UPDATE archive_copy_plan SET scan_fingerprint=(SELECT metadata_fingerprint FROM"
                           " preflight_scans), destination_relative='Media/../../escape'"
                           " WHERE destination_relative LIKE 'Media/Review/%'");
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, f.library.string(), report.string()); }),
              "copy plan contains an unsafe destination path component");
    // Covers all three refusals above, each of which was given this same target.
    EXPECT_EQ(readFile(report), "previous\n");
    EXPECT_TRUE(temporaries(f.temp.path).empty());

    // The report never creates archive tables: a database without them
    // fails with SQLite's own message.
    TempDir other;
    writeFile(other / "Vault/Bounces/x.wav", "abc");
    const fs::path database = other / "db.sqlite";
    createDatabaseFile(database);
    // Only the scan is run, without hashing or planning, so the archive tables do not exist when
    // the report asks for them.
    const tarq::PreflightSummary scan = tarq::preflightDirectories(database.string(), {(other / "Vault").string()}, {});
    EXPECT_NE(errorOf([&] {
                  tarq::writeArchiveCopyPlanTsv(database.string(), scan.scanId, (other / "lib").string(),
                                                (other / "r.tsv").string());
              }).find("no such table"),
              std::string::npos);
    EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'archive_%'"), "0");
}

// Both reports create their partial beside the target without opening what
// is already at its name (another user's file stays, byte for byte, and the
// report goes to the next name), and sweep what a killed report left there.
TEST(Report, ReportsKeepFilesAtTheirPartialNamesAndSweepAbandonedOnes) {
    ArchiveFixture f;
    f.prepare();
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    // The lambdas capture the fixture by reference and the headers are references too, so the
    // array must not outlive this test. Both writers go through the same steps below.
    const struct {
        const char* name;
        std::function<void(const std::string& target)> write;
        const std::string& header;
    } reports[] = {
        {"dedup.tsv", [&](const std::string& target) { tarq::writeArchiveDedupTsv(f.db(), f.scanId, target); },
         dedupHeader},
        {"plan.tsv",
         [&](const std::string& target) {
             tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, f.library.string(), target);
         },
         planHeader},
    };
    const std::string userBytes = "a user's 23-byte file.\n";
    for (const auto& r : reports) {
        SCOPED_TRACE(r.name);
        const fs::path folder = f.temp / "reports" / r.name;
        const fs::path target = folder / r.name;
        // The writer runs inside this process, so its first choice of partial name ends in this
        // process id. Placing a file there forces the name collision.
        const fs::path users = target.string() + ".tmp." + std::to_string(::getpid());
        // The id belongs to a process that has ended, which is what marks the file as abandoned
        // and allows it to be removed.
        const fs::path killed = target.string() + ".tmp." + std::to_string(endedProcessId());
        writeFile(users, userBytes);
        // Giving the file to another user id needs root privileges, so the test stops here when it
        // is run without them.
        ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
        writeFile(killed, "abandoned");
        writeFile(target, "an older report\n");
        r.write(target.string());
        EXPECT_EQ(readFile(target).substr(0, r.header.size()), r.header);
        EXPECT_EQ(readFile(users), userBytes);
        // Two names remain: the finished report and the other user's file. The abandoned partial
        // is gone, and so is the partial that the report itself wrote under its alternative name.
        EXPECT_EQ(folderListing(folder), (std::vector<std::string>{r.name, users.filename().string()}));
    }
}

// A stored provenance that no enumerator has is refused by name, both where
// planning reads the entries and where the plan report reads the plan; the
// report keeps the file it would have replaced.
TEST(Report, StoredProvenanceOutsideTheEnumerationIsRefused) {
    ArchiveFixture f;
    f.prepare();
    tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string());
    const fs::path report = f.temp / "plan.tsv";
    writeFile(report, "previous\n");
    // The value 5 goes only into the stored plan, so the entries are still valid and the refusal
    // must come from the code that reads the plan. The Review lane is not used as a substitute
    // here.
    executeSql(f.database, "UPDATE archive_copy_plan SET content_provenance=5"
                           " WHERE destination_relative LIKE 'Media/Review/%'");
    EXPECT_EQ(errorOf([&] { tarq::writeArchiveCopyPlanTsv(f.db(), f.scanId, f.library.string(), report.string()); }),
              "stored audio provenance is out of range: 5");
    EXPECT_EQ(readFile(report), "previous\n");
    EXPECT_TRUE(temporaries(f.temp.path).empty());

    // Now the entries are changed instead. The pattern matches two of the three copies of the
    // first content, and the negative value must be caught as well as one that is too large.
    executeSql(f.database, "UPDATE preflight_entries SET provenance=-1 WHERE path LIKE '%/kick.wav'");
    EXPECT_EQ(errorOf([&] { tarq::planArchiveLibrary(f.db(), f.scanId, f.library.string()); }),
              "stored audio provenance is out of range: -1");
}

} // namespace tarq::test
