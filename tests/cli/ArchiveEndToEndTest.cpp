// The whole front end through the built tool: the archive road (preflight,
// preflight-report, enrich, hash, dedup-report, plan, copy) on a generated
// archive, the catalogue road (index, search, audit, export) on a generated
// library, and every usage and argument refusal as a table.

#include "CliRunner.h"
#include "CliText.h"
#include "catalogue/IndexRunSupport.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace tarq::test {
namespace {

// The key=value pairs of one summary line, in order.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& pair : split(line, ' ')) {
        // A word without an equals sign, such as a later word of a stop reason, becomes a key with
        // an empty value.
        const std::size_t equals = pair.find('=');
        pairs.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
    }
    return pairs;
}

// The order is lost and a repeated key keeps its last value. Reading a missing key with [] gives
// an empty string, so a comparison with the expected value still fails.
std::map<std::string, std::string> valuesOf(const std::string& line) {
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : pairsOf(line)) values[key] = value;
    return values;
}

// Callers count on the final newline adding no empty last line: a plan of two files must give
// three lines, the header included.
std::vector<std::string> linesOf(const std::string& text) { return split(text, '\n'); }

} // namespace

TEST(ArchiveEndToEnd, TheArchiveRoadFromPreflightToAVerifiedLibrary) {
    SessionTempDir dir;
    const fs::path archive = dir.path / "Archive";
    const fs::path database = dir.path / "db" / "catalogue.sqlite";
    // One content three times (a project copy, a loose bounce, a bought
    // pack), and one take of its own.
    writeTone(archive / "Dravik Beat" / "Audio Files" / "kick.wav", 0.5, 220.0);
    fs::create_directories(archive / "Loose" / "Bounces");
    fs::create_directories(archive / "Splice" / "pack");
    // Copied byte for byte, so the three kicks share one digest and size and differ just in place.
    fs::copy_file(archive / "Dravik Beat" / "Audio Files" / "kick.wav",
                  archive / "Loose" / "Bounces" / "kick copy.wav");
    fs::copy_file(archive / "Dravik Beat" / "Audio Files" / "kick.wav", archive / "Splice" / "pack" / "kick.wav");
    writeTone(archive / "Takes" / "Bounces" / "take.wav", 0.75, 330.0);
    writeFile(archive / "Dravik Beat" / "Beat.als", "a set the archive steps do not read");
    // Sizes are read from disk, so the expected lines below do not depend on how long a tone
    // file's header is.
    const std::uint64_t kickBytes = fs::file_size(archive / "Loose" / "Bounces" / "kick copy.wav");
    const std::uint64_t takeBytes = fs::file_size(archive / "Takes" / "Bounces" / "take.wav");
    const std::string db = database.string();
    // No command, failed ones included, writes anything under the root.
    const std::string listing = treeListing(archive);
    // Wraps the helper of the same name and compares the archive's listing after each call, so
    // listing must be taken once the fixture is complete. The qualified name is needed: inside the
    // lambda a plain runTool would mean the variable being defined. at(1) is the command word,
    // which says which step changed something.
    const auto runTool = [&](const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        Result result = tarq::test::runTool(arguments, options);
        EXPECT_EQ(treeListing(archive), listing) << arguments.at(1);
        return result;
    };

    // preflight
    Result r = runTool({db, "preflight", archive.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(keysOf(lines[0]), preflightSummaryKeys);
    auto values = valuesOf(lines[0]);
    // The id is taken from the output and passed to the later steps, as a user would do.
    const std::string scan = values["scan_id"];
    EXPECT_EQ(values["status"], "complete");
    EXPECT_EQ(values["complete"], "1");
    // Three kicks, one take and the set make five files, four of them audio.
    EXPECT_EQ(values["files"], "5");
    EXPECT_EQ(values["audio"], "4");
    EXPECT_EQ(values["sessions"], "1");
    EXPECT_EQ(values["fingerprint"], sqliteShell(database, "SELECT metadata_fingerprint FROM preflight_scans"));
    // Extension lines follow, one per extension.
    std::map<std::string, std::vector<std::string>> extensions;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i], '\t');
        // The fields checked are the fixed word, the extension, the file count and the total
        // bytes, in that order.
        ASSERT_EQ(fields.size(), 5u) << lines[i];
        EXPECT_EQ(fields[0], "extension");
        extensions[fields[1]] = fields;
    }
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[".als"][2], "1");
    EXPECT_EQ(extensions[".als"][3], std::to_string(fs::file_size(archive / "Dravik Beat" / "Beat.als")));
    EXPECT_EQ(extensions[".wav"][2], "4");

    // preflight-report: the path is printed exactly as typed.
    r = runTool({db, "preflight-report", scan, (dir.path / "out" / ".." / "inventory.tsv").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The typed "out/.." comes back unchanged, while the report itself is read from dir, where
    // that path leads. The test never creates "out".
    EXPECT_EQ(r.out, (dir.path / "out" / ".." / "inventory.tsv").string() + "\n");
    // One line is the header; the rest must match the rows stored for the scan.
    EXPECT_EQ(std::to_string(linesOf(readFile(dir.path / "inventory.tsv")).size() - 1),
              sqliteShell(database, "SELECT COUNT(*) FROM preflight_entry_roots"));

    // enrich
    r = runTool({db, "enrich", scan});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(keysOf(r.out.substr(0, r.out.size() - 1)),
              (std::vector<std::string>{"scan_id", "reclassified", "projects", "sessions_associated",
                                        "audio_associated", "priority_projects"}));
    values = valuesOf(r.out.substr(0, r.out.size() - 1));
    // The folder with Beat.als is the one project. The set and the kick beside it are associated;
    // the other three audio files lie in folders without a set.
    EXPECT_EQ(values["projects"], "1");
    EXPECT_EQ(values["sessions_associated"], "1");
    EXPECT_EQ(values["audio_associated"], "1");
    EXPECT_EQ(values["priority_projects"], "1");

    // dedup-report before hashing is refused without a line on stdout.
    r = runTool({db, "dedup-report", scan, (dir.path / "dedup.tsv").string()});
    // Status 1, not 2: the words were valid, but the four audio files have no digests yet.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "archive hash inventory is incomplete or stale; 4 files remain\n");

    // hash, first bounded, then the rest
    r = runTool({db, "hash", scan, "--all-audio", "--max-files", "1"});
    // One file of four is hashed, so three remain and the run ends with 3, the status for
    // incomplete work.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find(" remaining=3 "), std::string::npos) << r.out;
    EXPECT_GT(r.out.find(" stop_reason="), r.out.find(" redundant_bytes=")) << "the stop reason comes last: " << r.out;
    r = runTool({db, "hash", scan, "--all-audio"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same keys as a bounded run, less stop_reason, which a complete run does not print.
    EXPECT_EQ(keysOf(r.out.substr(0, r.out.size() - 1)),
              (std::vector<std::string>{"run_id", "scan_id", "status", "complete", "candidates", "already_hashed",
                                        "files_hashed", "bytes_hashed", "errors", "remaining", "duplicate_groups",
                                        "duplicate_files", "redundant_bytes"}));
    values = valuesOf(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(values["complete"], "1");
    // The digest from the bounded run is reused: 1 already hashed and 3 new ones make the four.
    EXPECT_EQ(values["already_hashed"], "1");
    EXPECT_EQ(values["files_hashed"], "3");

    // dedup-report
    const std::string kick = sha256sum(archive / "Splice" / "pack" / "kick.wav");
    const std::string take = sha256sum(archive / "Takes" / "Bounces" / "take.wav");
    // dir.path is the working folder here: the relative report path is printed as typed and the
    // file is found in that folder.
    r = runTool({db, "dedup-report", scan, "dedup.tsv"}, {dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dedup.tsv\n");
    const std::string kept = fs::canonical(archive).string() + "/Dravik Beat/Audio Files/kick.wav";
    const std::string size = std::to_string(kickBytes);
    const std::string tail = "\tidentical SHA-256 and byte size";
    // The whole file is compared, which fixes the column order, the row order and the texts. The
    // take has a single copy and therefore no row. Both skipped rows name the kept path, and the
    // empty fields are their missing priority and project.
    EXPECT_EQ(
        readFile(dir.path / "dedup.tsv"),
        "digest\tlogical_bytes\tcopy_count\taction\tcanonical_path\tpath\tprovenance\tpriority\tproject\treason\n" +
            kick + "\t" + size + "\t3\tkeep\t" + kept + "\t" + kept + "\tOriginal\tDravik\tDravik Beat" + tail + "\n" +
            kick + "\t" + size + "\t3\tskip_exact_duplicate\t" + kept + "\t" + fs::canonical(archive).string() +
            "/Loose/Bounces/kick copy.wav\tOriginal\t\t" + tail + "\n" + kick + "\t" + size +
            "\t3\tskip_exact_duplicate\t" + kept + "\t" + fs::canonical(archive).string() +
            "/Splice/pack/kick.wav\tImported\t\t" + tail + "\n");

    // plan: a report inside the archive fails after the plan was stored and
    // prints no summary.
    const fs::path library = dir.path / "Library";
    r = runTool({db, "plan", scan, library.string(), (archive / "plan.tsv").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "archive output must remain outside immutable source roots\n");
    // The two rows were stored before the report was refused.
    EXPECT_EQ(sqliteShell(database, "SELECT COUNT(*) FROM archive_copy_plan"), "2");
    EXPECT_FALSE(fs::exists(archive / "plan.tsv"));

    // Root and report are both relative and the root ends in a slash; the column checked below
    // must still hold the absolute form without it.
    r = runTool({db, "plan", scan, "Library/", "plan.tsv"}, {dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The kick counts as imported although dedup-report keeps an Original path for it, because one
    // of its three copies lies in the bought pack. That leaves the take as the single original.
    // Two further kicks are skipped, hence 2 * kickBytes.
    EXPECT_EQ(r.out, "scan_id=" + scan + " unique_files=2 planned_bytes=" + std::to_string(kickBytes + takeBytes) +
                         " original_files=1 original_bytes=" + std::to_string(takeBytes) +
                         " review_files=0 review_bytes=0 imported_files=1 imported_bytes=" + size +
                         " duplicate_files_skipped=2 redundant_bytes_skipped=" + std::to_string(2 * kickBytes) +
                         " report=plan.tsv\n");
    const std::vector<std::string> planLines = linesOf(readFile(dir.path / "plan.tsv"));
    ASSERT_EQ(planLines.size(), 3u);
    EXPECT_EQ(split(planLines[0], '\t').size(), 12u);
    // An installed name is the digest, two underscores and the old file name without its dot, so
    // "kick.wav" ends as "kickwav". The folder "pack" comes from the imported copy, not from the
    // kept one.
    EXPECT_EQ(split(planLines[1], '\t')[11], "Media/Legacy Libraries/Unprioritized/pack/" + kick + "__kickwav");
    EXPECT_EQ(split(planLines[2], '\t')[11], "Media/Originals/Unprioritized/Bounces/" + take + "__takewav");
    EXPECT_EQ(split(planLines[1], '\t')[10], library.string()) << "one absolute form of the root";

    // copy: the library root must exist.
    r = runTool({db, "copy", scan, library.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TARQ copy destination is not an accessible directory\n");
    fs::create_directories(library);
    r = runTool({db, "copy", scan, library.string(), "--max-files", "5", "--max-files", "1"});
    EXPECT_EQ(r.status, 3) << r.err;
    // Of the two --max-files limits the later one holds, so one file is copied. The byte count
    // shows that it is the kick.
    EXPECT_EQ(r.out, "scan_id=" + scan + " status=partial complete=0 planned=2 copied=1 copied_bytes=" + size +
                         " verified_existing=0 errors=0 remaining=1 stop_reason=maximum copy file count reached\n");
    r = runTool({db, "copy", scan, library.string(), "--max-seconds", "18446744073709551"});
    // The rerun checks the kick already installed and copies just the take: verified_existing=1
    // and copied=1 make up planned=2.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "scan_id=" + scan + " status=complete complete=1 planned=2 copied=1 copied_bytes=" +
                         std::to_string(takeBytes) + " verified_existing=1 errors=0 remaining=0\n");
    const fs::path installedKick = library / "Media/Legacy Libraries/Unprioritized/pack" / (kick + "__kickwav");
    const fs::path installedTake = library / "Media/Originals/Unprioritized/Bounces" / (take + "__takewav");
    EXPECT_EQ(sha256sum(installedKick), kick);
    EXPECT_EQ(sha256sum(installedTake), take);
    // The installed name has no extension, so soxi must tell the type from the content.
    EXPECT_EQ(commandText("soxi -t " + quoted(installedTake.string()) + " 2>/dev/null"), "wav");
}

TEST(ArchiveEndToEnd, ACopyKilledPartWayLeavesOnlyVerifiedFilesAndTheNextRunCompletes) {
    SessionTempDir dir;
    const fs::path archive = dir.path / "Archive";
    const fs::path library = dir.path / "Library";
    const std::string db = (dir.path / "catalogue.sqlite").string();
    // Large enough that the copy is still running when the first file lands.
    std::string block(24 << 20, '\0');
    // Puts the page number into the first byte of each 4096-byte page. It is cut to eight bits, so
    // the pattern repeats every 256 pages; the block has 6144.
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i >> 12);
    for (int i = 0; i < 12; ++i) {
        // Makes the twelve contents differ, since equal ones would be planned as a single file.
        // Offset 1 is no multiple of 4096 and leaves the page marks alone.
        block[1] = static_cast<char>(i);
        writeFile(archive / "Bounces" / ("take" + std::to_string(i) + ".wav"), block);
    }
    const std::string listing = treeListing(archive);
    ASSERT_EQ(runTool({db, "preflight", archive.string()}).status, 0);
    ASSERT_EQ(runTool({db, "enrich", "1"}).status, 0);
    ASSERT_EQ(runTool({db, "hash", "1", "--all-audio"}).status, 0);
    ASSERT_EQ(runTool({db, "plan", "1", library.string(), (dir.path / "plan.tsv").string()}).status, 0);
    fs::create_directories(library);

    const fs::path folder = library / "Media/Originals/Unprioritized/Bounces";
    // Counts finished files and leaves out those still under their temporary name. The error_code
    // form gives an empty range while the folder does not exist yet, so polling can start before
    // the copy has made it.
    const auto installedCount = [&] {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().filename().string().rfind(".tarq-partial-v1-", 0) != 0) ++count;
        }
        return count;
    };
    // The tool is started with exec in the child, so child.pid() is the tool itself and the signal
    // strikes it directly. runTool would not do, as it returns just when the command has ended.
    RunningChild child([&](int) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(toolPath(), toolPath(), db.c_str(), "copy", "1", library.c_str(), static_cast<char*>(nullptr));
        // Reached just when exec fails; the child then exits and is not killed, which the
        // assertion on its status reports.
        return 127;
    });
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the first finished file, so the kill falls while others are still to be copied.
    // The deadline ends the wait if the copy fails and no file ever comes.
    while (installedCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // SIGKILL cannot be caught, so the tool gets no chance to tidy up.
    child.kill(SIGKILL);
    const int status = child.wait().status;
    // WIFSIGNALED is true just when the signal ended the child; a copy that had already exited
    // would make the checks below meaningless.
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "the copy finished before it could be killed";
    EXPECT_LT(installedCount(), 12u);
    // A file under its final name must be complete at any moment. The first 64 characters of the
    // name are its SHA-256 in hexadecimal, so the name itself says what the content must be.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".tarq-partial-v1-", 0) == 0) continue;
        EXPECT_EQ(sha256sum(entry.path()), name.substr(0, 64)) << name;
    }
    const Result next = runTool({db, "copy", "1", library.string()});
    EXPECT_EQ(next.status, 0) << next.err;
    // The plan still holds twelve files; the ones installed before the kill need no second copy
    // for the run to be complete.
    EXPECT_NE(next.out.find(" status=complete complete=1 planned=12 "), std::string::npos) << next.out;
    EXPECT_EQ(installedCount(), 12u);
    EXPECT_EQ(treeListing(archive), listing) << "nothing written under the scanned root";
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".tarq-partial-v1-", 0) == 0) continue;
        EXPECT_EQ(sha256sum(entry.path()), name.substr(0, 64)) << name;
    }
}

TEST(ArchiveEndToEnd, TheCatalogueRoadFromIndexToAnExportedRecord) {
    SessionTempDir dir;
    const fs::path music = dir.path / "music";
    const fs::path database = dir.path / "catalogue.sqlite";
    // Two recordings that come out as Original and one loop in a pack folder that comes out as
    // Imported, so the counts below can tell the two kinds apart.
    writeTone(music / "Night Drive" / "Recordings" / "bass take.wav", 3.0, 82.0);
    writeTone(music / "Night Drive" / "Stems" / "drums stem.wav", 3.0, 300.0);
    writeTone(music / "Splice" / "pack" / "bought loop.wav", 2.0, 500.0);
    const std::string db = database.string();
    // Nothing is written under the indexed folder either.
    const std::string listing = treeListing(music);
    // Same wrapper as in the archive test: the music folder is compared after each command.
    const auto runTool = [&](const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        Result result = tarq::test::runTool(arguments, options);
        EXPECT_EQ(treeListing(music), listing) << arguments.at(1);
        return result;
    };

    Result r = runTool({db, "index", music.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(keysOf(r.out.substr(0, r.out.size() - 1)),
              (std::vector<std::string>{"found", "original", "review", "imported", "indexed", "unchanged", "removed",
                                        "failed", "records", "sessions", "sessions_parsed", "sessions_cached",
                                        "sessions_failed", "session_refs"}));
    auto values = valuesOf(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(values["found"], "3");
    EXPECT_EQ(values["original"], "2");
    EXPECT_EQ(values["imported"], "1");
    EXPECT_EQ(values["indexed"], "2") << "index catalogues Original sources only";
    EXPECT_EQ(sqliteShell(database, "SELECT COUNT(*) FROM sources"), "2");

    // A second run leaves both files untouched.
    r = runTool({db, "index", music.string()});
    // Same files, same count: both catalogued sources are recognised as unchanged.
    EXPECT_EQ(valuesOf(r.out.substr(0, r.out.size() - 1))["unchanged"], "2");

    r = runTool({db, "search", "bass"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> found = linesOf(r.out);
    ASSERT_FALSE(found.empty());
    // A result has twelve tab-separated fields. Field 0 is the 16-character record id, which the
    // export below takes as its argument, and field 7 is the project.
    const std::vector<std::string> fields = split(found[0], '\t');
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[0].size(), 16u);
    EXPECT_EQ(fields[7], "Night Drive");
    r = runTool({db, "search", "no such sound anywhere"});
    // Finding nothing is no failure: status 0 and an empty output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    r = runTool({db, "audit", "imported"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The argument is lower case, the printed provenance is not. The third field says "excluded",
    // in keeping with the index, which left this file out.
    const std::vector<std::string> audit = split(linesOf(r.out).at(0), '\t');
    ASSERT_EQ(audit.size(), 6u);
    EXPECT_EQ(audit[0], "Imported");
    EXPECT_EQ(audit[2], "excluded");
    EXPECT_EQ(audit[5], fs::canonical(music).string() + "/Splice/pack/bought loop.wav");

    const fs::path exports = dir.path / "exports";
    r = runTool({db, "export", fields[0], exports.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    // The printed line is the path of the new file; without its newline it can be opened directly.
    // The test does not create the exports folder.
    const fs::path exported = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(exported.parent_path(), exports);
    EXPECT_NE(exported.filename().string().find(fields[0]), std::string::npos);
    EXPECT_EQ(exported.extension(), ".wav");
    EXPECT_EQ(commandText("soxi -e " + quoted(exported.string()) + " 2>/dev/null"), "Floating Point PCM");
    // Sixteen characters like a real id, but matching no record and ending in g, which is no
    // hexadecimal digit. Status 1 and an empty output keep a script from taking a path that was
    // never written.
    r = runTool({db, "export", "0123456789abcdeg", exports.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(ArchiveEndToEnd, UsageAndArgumentRefusals) {
    SessionTempDir dir;
    const std::string db = (dir.path / "catalogue.sqlite").string();
    const std::string lib = (dir.path / "lib").string();
    // Scan 1 exists (and with it the preflight tables); no other does.
    fs::create_directories(dir.path / "empty");
    ASSERT_EQ(runTool({db, "preflight", (dir.path / "empty").string()}).status, 0);
    const std::string listing = treeListing(dir.path / "empty");
    struct Case {
        std::vector<std::string> words; // after the database
        int status;
        std::string err;
    };
    // The number of words is checked before their content, so "hash" alone gets the usage while
    // "hash x bogus" gets the scan-id message. Options that take a value use the next word
    // whatever it is: "--max-entries --max-seconds" is a bad number, whereas "--max-entries" in
    // last place is an unknown option. Command names and provenances must match in case, and
    // "original " with its blank is refused.
    std::vector<Case> cases = {
        {{"index"}, 2, usage},
        {{"index", "a", "b"}, 2, usage},
        {{"index-review"}, 2, usage},
        {{"search"}, 2, usage},
        {{"search", "bass", "--include-full-mixes"}, 2, usage},
        {{"search", "a", "b", "c"}, 2, usage},
        {{"audit"}, 2, usage},
        {{"audit", "original", "review"}, 2, usage},
        {{"export", "id"}, 2, usage},
        {{"preflight-report", "1"}, 2, usage},
        {{"enrich"}, 2, usage},
        {{"enrich", "1", "2"}, 2, usage},
        {{"hash"}, 2, usage},
        {{"dedup-report", "1"}, 2, usage},
        {{"dedup-report", "1", "a", "b"}, 2, usage},
        {{"plan", "1", lib}, 2, usage},
        {{"plan", "1", lib, "r.tsv", "x"}, 2, usage},
        {{"copy", "1"}, 2, usage},
        {{"Copy", "1", lib}, 2, usage},
        {{"unknown"}, 2, usage},
        {{"audit", "Original"}, 2, "invalid provenance; use original, review, or imported\n"},
        {{"audit", "original "}, 2, "invalid provenance; use original, review, or imported\n"},
        {{"preflight"}, 2, "preflight requires at least one source root\n"},
        {{"preflight", "--max-entries", "0", "/x"}, 2, "--max-entries requires a positive integer\n"},
        {{"preflight", "--max-entries", "--max-seconds", "/x"}, 2, "--max-entries requires a positive integer\n"},
        {{"preflight", "/x", "--max-entries"}, 2, "unknown preflight option: --max-entries\n"},
        {{"preflight", "/x", "-x"}, 2, "unknown preflight option: -x\n"},
        {{"preflight", "/x", "-"}, 2, "unknown preflight option: -\n"},
        {{"preflight", "--max-seconds", "18446744073709552", "/x"}, 2, "--max-seconds value is too large\n"},
        {{"hash", "1", "bogus"}, 2, "unknown hash option: bogus\n"},
        {{"hash", "1", "--max-files"}, 2, "unknown hash option: --max-files\n"},
        {{"hash", "1", "--max-bytes", "0"}, 2, "--max-bytes requires a positive integer\n"},
        {{"hash", "1", "--max-seconds", "18446744073709552"}, 2, "--max-seconds value is too large\n"},
        {{"hash", "x", "bogus"}, 2, "hash requires a valid scan id\n"},
        {{"copy", "1", lib, "--all-audio"}, 2, "unknown copy option: --all-audio\n"},
        {{"copy", "1", lib, "--max-files"}, 2, "unknown copy option: --max-files\n"},
        {{"copy", "1", lib, "--max-files", "-1"}, 2, "--max-files requires a positive integer\n"},
        {{"copy", "1", lib, "--max-seconds", "18446744073709552"}, 2, "--max-seconds value is too large\n"},
        {{"copy", "x", lib, "--all-audio"}, 2, "copy requires a valid scan id\n"},
    };
    // Scan ids are read strictly by every command that takes one.
    const std::vector<std::vector<std::string>> scanCommands = {
        {"preflight-report", "ID", "r.tsv"}, {"enrich", "ID"},   {"hash", "ID"}, {"dedup-report", "ID", "r.tsv"},
        {"plan", "ID", lib, "r.tsv"},        {"copy", "ID", lib}};
    // Refused are 2^63, negative numbers, an empty word and anything left over after the digits, a
    // blank included: "5 " fails.
    for (const std::string& id : {std::string("9223372036854775808"), std::string("-1"), std::string("12abc"),
                                  std::string("0x10"), std::string(""), std::string("  -3"), std::string("5 ")}) {
        // words is a copy, since the placeholder "ID" in scanCommands must still be there for the
        // next id.
        for (std::vector<std::string> words : scanCommands) {
            words[1] = id;
            cases.push_back({words, 2, words[0] + " requires a valid scan id\n"});
        }
    }
    // Accepted spellings reach the operation, which knows no such scan.
    for (const std::string& id :
         {std::string("0"), std::string("+7"), std::string(" \t7"), std::string("9223372036854775807")}) {
        // Leading blanks and a plus sign are accepted, and so are 0 and 2^63 - 1. These ids pass
        // the reading and fail with 1 in the lookup, because scan 1 is the one that exists;
        // preflight-report has a message of its own.
        for (std::vector<std::string> words : scanCommands) {
            words[1] = id;
            cases.push_back({words, 1,
                             words[0] == "preflight-report" ? "unknown or empty preflight scan\n"
                                                            : "unknown TARQ preflight scan\n"});
        }
    }
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {db};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        // Relative names such as r.tsv would land in the temporary folder if a command did write
        // them.
        const Result result = runTool(arguments, {dir.path});
        std::string label;
        // Brackets make empty words and blanks visible in a failure message.
        for (const std::string& word : c.words) label += "[" + word + "]";
        EXPECT_EQ(result.status, c.status) << label;
        EXPECT_EQ(result.out, "") << label;
        EXPECT_EQ(result.err, c.err) << label;
    }
    // A change made by any of them would still show in the times.
    EXPECT_EQ(treeListing(dir.path / "empty"), listing);
    // Fewer than two words: the usage, and no database is made.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{db + "-new"}}) {
        const Result result = runTool(words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, usage);
    }
    // The second call gave a database path and no command, which must not be enough to create the
    // file.
    EXPECT_FALSE(fs::exists(db + "-new"));
}

} // namespace tarq::test
