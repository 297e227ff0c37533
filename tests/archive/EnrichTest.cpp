// Project enrichment over a real preflight of generated DAW project trees.

#include "StoreTestSupport.h"

#include "ProjectRules.h"
#include "tarq/AudioClassification.h"

namespace tarq::test {

namespace {

// Projects of several shapes, audio at every distance, labels by path.
struct ProjectTree : ScannedArchive {
    // Kept as paths relative to the archive root because the link expectations compare against the
    // same strings.
    std::string deep8, deep9, deepMedia;

    // Each audio file gets its own size and seed, so no two have the same length. The constructor
    // ends with the scan but does not enrich, so a test can still look at or alter the scanned
    // rows before its first enrichment.
    ProjectTree() {
        writeCompressedLiveSet(at("Beat/Beat.als"));
        writeCompressedLiveSet(at("Beat/Beat v2.als"));
        writeBytes(at("Beat/Audio Files/kick.wav"), 120, 1);
        writeBytes(at("Beat/kick.wav"), 121, 2);
        writeBytes(at("Beat/old/kick.wav"), 122, 3);
        writeBytes(at("Beat/idea.mp3"), 123, 4);
        // With zero bytes this file is still scanned as an audio entry, but it is neither
        // reassessed nor linked, although it sits right beside two sessions.
        writeBytes(at("Beat/empty.wav"), 0, 5);

        makeLogicBundle(at("Song.logicx"), 2);
        writeBytes(at("Song.logicx/Media/Audio Files/vox.wav"), 124, 6);

        writeCompressedLiveSet(at("Deep/Deep.als"));
        // These three paths pin the distance limit. Eight folders below the project still link
        // with the weak "beneath" reason, and nine folders give no link. The third file is also
        // eight folders down, but the Samples folder on its way lifts it to the media reason and
        // 0.95.
        deep8 = "Deep/1/2/3/4/5/6/7/8/eight.wav";
        deep9 = "Deep/1/2/3/4/5/6/7/8/9/nine.wav";
        deepMedia = "Deep/1/2/3/Samples/5/6/7/8/hit.wav";
        writeBytes(at(deep8), 125, 7);
        writeBytes(at(deep9), 126, 8);
        writeBytes(at(deepMedia), 127, 9);

        // The dated top folder contains label text itself. Plain must come out unlabelled all the
        // same, while the second project takes its label from the folder below the dated one.
        writeCompressedLiveSet(at("ARCHIVE__OrvinHalden__2026-08-19/Plain/Plain.als"));
        writeCompressedLiveSet(at("ARCHIVE__OrvinHalden__2026-08-19/Dravik/Tune/Tune.als"));
        writeCompressedLiveSet(at("Renwa and Halden/Mix/Mix.als"));
        writeCompressedLiveSet(at("qvx/Thing/Thing.als"));
        writeCompressedLiveSet(at("Orvin Sketches/Sketch/Sketch.als"));

        // No folder above this file holds a session, so it is reassessed but never linked.
        writeBytes(at("loose/stray.wav"), 128, 10);
        scan();
    }

    // SQL substr counts from 1, so root length + 2 skips the root and its slash: for a root of 4
    // characters, the slash is character 5 and the relative path starts at 6. There is no filter
    // on scan_id, so the rows are unambiguous only while a single scan has been enriched.
    Rows projects() const {
        return query("SELECT substr(project_path, " + std::to_string(root.string().size() + 2) +
                     "), project_name, priority_label, confidence, reason FROM archive_projects ORDER BY project_path");
    }
    Rows audio() const {
        return query("SELECT substr(audio_path, " + std::to_string(root.string().size() + 2) +
                     "), substr(project_path, " + std::to_string(root.string().size() + 2) +
                     "), confidence, reason FROM archive_project_audio"
                     " ORDER BY audio_path");
    }
};

} // namespace

TEST(EnrichProjects, GroupsSessionsAndLinksAudioByDistanceAndMediaFolders) {
    ProjectTree tree;
    const tarq::ArchiveEnrichmentSummary summary = tarq::enrichArchiveScan(tree.db(), tree.scanId);
    EXPECT_EQ(summary.scanId, tree.scanId);

    // Rows come back in byte order of the path, which is why the lowercase qvx folder sorts after
    // Song.logicx.
    EXPECT_EQ(
        tree.projects(),
        (Rows{{"ARCHIVE__OrvinHalden__2026-08-19/Dravik/Tune", "Tune", "Dravik", "0.95",
               "directory contains DAW session files"},
              {"ARCHIVE__OrvinHalden__2026-08-19/Plain", "Plain", "", "0.95", "directory contains DAW session files"},
              {"Beat", "Beat", "", "0.95", "directory contains DAW session files"},
              {"Deep", "Deep", "", "0.95", "directory contains DAW session files"},
              {"Orvin Sketches/Sketch", "Sketch", "Orvin", "0.95", "directory contains DAW session files"},
              {"Renwa and Halden/Mix", "Mix", "Tobi Renwa", "0.95", "directory contains DAW session files"},
              {"Song.logicx", "Song", "", "1.0", "DAW session package"},
              {"qvx/Thing", "Thing", "QVX", "0.95", "directory contains DAW session files"}}));

    const std::string beside = "audio is beside DAW session files";
    const std::string beneath = "audio is beneath the nearest directory containing DAW sessions";
    const std::string media = "audio is under a recognized project audio/media folder";
    // The missing rows matter as much as those listed: nine.wav is too deep, stray.wav has no
    // project and empty.wav has no bytes. Ten audio entries minus these three leaves seven links.
    EXPECT_EQ(tree.audio(), (Rows{{"Beat/Audio Files/kick.wav", "Beat", "0.95", media},
                                  {"Beat/idea.mp3", "Beat", "0.8", beside},
                                  {"Beat/kick.wav", "Beat", "0.8", beside},
                                  {"Beat/old/kick.wav", "Beat", "0.62", beneath},
                                  {tree.deep8, "Deep", "0.62", beneath},
                                  {tree.deepMedia, "Deep", "0.95", media},
                                  {"Song.logicx/Media/Audio Files/vox.wav", "Song.logicx", "1.0",
                                   "audio is contained by the DAW session package"}}));

    // Two session files in one folder make one project with two sessions, not two projects.
    EXPECT_EQ(
        tree.scalar("SELECT COUNT(*) FROM archive_project_sessions WHERE project_path='" + tree.path("Beat") + "'"),
        "2");
    // For a package, the bundle directory is both the project and its only session.
    EXPECT_EQ(tree.scalar("SELECT session_path FROM archive_project_sessions WHERE project_path='" +
                          tree.path("Song.logicx") + "'"),
              tree.path("Song.logicx"));

    // Counters: nine audio entries with a size (the empty one is skipped),
    // eight projects, nine sessions, seven links, four labels.
    EXPECT_EQ(summary.reclassified, 9u);
    EXPECT_EQ(summary.projects, 8u);
    // Beat contributes two sessions and the other seven projects one each.
    EXPECT_EQ(summary.sessionsAssociated, 9u);
    EXPECT_EQ(summary.audioAssociated, 7u);
    EXPECT_EQ(summary.priorityProjects, 4u);
}

TEST(EnrichProjects, ProvenanceIsAssessedAgainAndWrittenBack) {
    ProjectTree tree;
    // Plants values that the assessment is expected to replace, so a row that enrichment skipped
    // stays recognisable by its -7.
    tree.sql(
        "UPDATE preflight_entries SET provenance=-7, provenance_confidence=0.125, provenance_reason='stale verdict'"
        " WHERE kind IN (1, 2)");
    tarq::enrichArchiveScan(tree.db(), tree.scanId);
    const Rows rows = tree.query("SELECT path, logical_bytes, provenance, provenance_confidence, provenance_reason"
                                 " FROM preflight_entries WHERE kind IN (1, 2)");
    // Guards the loop below: with no rows, it would pass without checking anything.
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& row : rows) {
        if (row[1] == "0") {
            EXPECT_EQ(row[2], "-7") << "an empty file is not assessed: " << row[0];
            continue;
        }
        // The expectation comes from the classifier itself, called with the stored path. This test
        // therefore checks that the verdict is written back, not whether the verdict is right.
        const tarq::ProvenanceAssessment expected = tarq::assessAudioProvenance(row[0]);
        EXPECT_EQ(row[2], std::to_string(static_cast<int>(expected.provenance))) << row[0];
        EXPECT_DOUBLE_EQ(std::stod(row[3]), expected.confidence) << row[0];
        EXPECT_EQ(row[4], expected.reason) << row[0];
    }
    // Entries that are not audio must keep -1, so the write-back may not spill over to sessions or
    // folders.
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM preflight_entries WHERE kind NOT IN (1, 2) AND provenance<>-1"), "0");
}

TEST(EnrichProjects, ARunReplacesOnlyItsOwnScanAndRepeatsExactly) {
    ProjectTree tree;
    const std::int64_t first = tree.scanId;
    tarq::enrichArchiveScan(tree.db(), first);
    const Rows projects = tree.query("SELECT * FROM archive_projects ORDER BY project_path");
    const Rows audio = tree.query("SELECT * FROM archive_project_audio ORDER BY audio_path");

    // A second scan of the same root with one project fewer.
    fs::remove_all(tree.at("Deep"));
    const std::int64_t second = tree.scan();
    ASSERT_NE(second, first);
    const tarq::ArchiveEnrichmentSummary summary = tarq::enrichArchiveScan(tree.db(), second);
    // Dropping Deep removes one project of eight and its two links of seven.
    EXPECT_EQ(summary.projects, 7u);
    EXPECT_EQ(summary.audioAssociated, 5u);

    tree.scanId = first;
    // The Deep folder is gone from disk by now, yet its rows must come back identical. Enrichment
    // therefore has to work from the stored scan and not from the file system.
    tarq::enrichArchiveScan(tree.db(), first);
    const std::string firstOnly = " WHERE scan_id=" + std::to_string(first);
    EXPECT_EQ(tree.query("SELECT * FROM archive_projects" + firstOnly + " ORDER BY project_path"), projects);
    EXPECT_EQ(tree.query("SELECT * FROM archive_project_audio" + firstOnly + " ORDER BY audio_path"), audio);
    // Enriching the first scan again must not delete the rows of the second.
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_projects WHERE scan_id=" + std::to_string(second)), "7");
}

TEST(EnrichProjects, AFailureInsideTheTransactionLeavesEverythingAsItWas) {
    ProjectTree tree;
    tarq::enrichArchiveScan(tree.db(), tree.scanId);
    tree.sql("UPDATE preflight_entries SET provenance_reason='before' WHERE kind IN (1, 2)");
    const Rows projects = tree.query("SELECT * FROM archive_projects ORDER BY project_path");
    // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open. The
    // unchanged tables checked below therefore depend on enrichment rolling back its own earlier
    // writes.
    tree.sql("CREATE TRIGGER refuse_audio BEFORE INSERT ON archive_project_audio"
             " WHEN NEW.audio_path LIKE '%eight.wav' BEGIN SELECT RAISE(ABORT, 'audio link refused'); END");
    EXPECT_EQ(errorOf([&] { tarq::enrichArchiveScan(tree.db(), tree.scanId); }), "audio link refused");
    EXPECT_EQ(tree.query("SELECT * FROM archive_projects ORDER BY project_path"), projects);
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM archive_project_audio"), "7");
    EXPECT_EQ(
        tree.scalar("SELECT COUNT(*) FROM preflight_entries WHERE kind IN (1, 2) AND provenance_reason<>'before'"),
        "0");
}

TEST(EnrichProjects, AScanWithoutSessionsStillReassessesItsAudio) {
    ScannedArchive archive;
    writeBytes(archive.at("a/one.wav"), 10, 1);
    writeBytes(archive.at("b/two.aiff"), 11, 2);
    writeBytes(archive.at("b/three.flac"), 12, 3);
    archive.scan();
    const tarq::ArchiveEnrichmentSummary summary = tarq::enrichArchiveScan(archive.db(), archive.scanId);
    EXPECT_EQ(summary.reclassified, 3u);
    EXPECT_EQ(summary.projects, 0u);
    EXPECT_EQ(summary.sessionsAssociated, 0u);
    EXPECT_EQ(summary.audioAssociated, 0u);
    EXPECT_EQ(summary.priorityProjects, 0u);
    // Once enrichment has run, a scan without projects lists as empty instead of raising the "has
    // not been enriched" error.
    EXPECT_TRUE(tarq::archiveProjects(archive.db(), archive.scanId).empty());
}

TEST(EnrichProjects, ASessionSeenThroughSeveralRootsTakesItsSmallestRelativePath) {
    ScannedArchive archive;
    // Through the outer root the path holds "orvin"; through the inner root,
    // whose relative path sorts first, it does not.
    writeCompressedLiveSet(archive.at("orvin/Beat2/Beat2.als"));
    archive.scan({archive.root.string(), archive.path("orvin")});
    // Confirms the setup: the one session must be recorded under both roots, or the choice between
    // relative paths is never exercised.
    ASSERT_EQ(archive.scalar("SELECT COUNT(*) FROM preflight_entry_roots WHERE path LIKE '%Beat2.als'"), "2");
    tarq::enrichArchiveScan(archive.db(), archive.scanId);
    // The candidates are "orvin/Beat2/Beat2.als" and "Beat2/Beat2.als". Uppercase B sorts before
    // lowercase o, so the second wins and yields no label. The single row also shows that two
    // roots do not double the project.
    EXPECT_EQ(archive.query("SELECT project_name, priority_label FROM archive_projects"), (Rows{{"Beat2", ""}}));
}

TEST(EnrichRules, PriorityLabelsFirstMatchWinsAfterTheArchiveMarker) {
    // The dated marker is ignored in either letter case, but only at the very start and only once;
    // after "x/" or when repeated, its text counts again. If a path matches several labels, rule
    // order decides, not position in the path. For the short label, "aqvx/" matches and "qvxa/"
    // does not, so the text must end the folder name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"archive__orvinhalden__2026-08-19/Beat.als", ""},
        {"ARCHIVE__ORVINHALDEN__2026-08-19/Beat.als", ""},
        {"archive__orvinhalden__2026-08-19/dravik/Beat.als", "Dravik"},
        {"x/archive__orvinhalden__2026-08-19/Beat.als", "Halden"},
        {"archive__orvinhalden__2026-08-19/archive__orvinhalden__2026-08-19/a.als", "Halden"},
        {"orvinhalde/a.als", "Orvin"},
        {"Renwa meets Halden/a.als", "Tobi Renwa"},
        {"Tobi_Renwa/a.als", "Tobi Renwa"},
        {"Halden Orvin/a.als", "Halden"},
        {"QVX/Dravik/a.als", "Dravik"},
        {"Quorvellin/a.als", "QVX"},
        {"qvx/a.als", "QVX"},
        {"a/qvx/b.als", "QVX"},
        {"aqvx/b.als", "QVX"},
        {"qvxa/b.als", ""},
        {"Orvin/a.als", "Orvin"},
        {"Plain/a.als", ""},
    };
    for (const auto& [path, label] : cases) EXPECT_EQ(tarq::archive::priorityLabel(path), label) << path;
    // With true, only the last extension is dropped, so "Song.v2.band" gives "Song.v2". With
    // false, a dot is part of the folder name and stays. The root "/" has no last component and is
    // returned whole.
    EXPECT_EQ(tarq::archive::projectName("/v/Song.logicx", true), "Song");
    EXPECT_EQ(tarq::archive::projectName("/v/Song.v2.band", true), "Song.v2");
    EXPECT_EQ(tarq::archive::projectName("/v/Beat.x", false), "Beat.x");
    EXPECT_EQ(tarq::archive::projectName("/", false), "/");
}

TEST(EnrichListing, LabelledProjectsComeFirstWithTheirCounts) {
    ProjectTree tree;
    EXPECT_EQ(errorOf([&] { tarq::archiveProjects(tree.db(), tree.scanId); }),
              "archive scan has not been enriched into session projects");
    // The failed listing must not have created the archive tables as a side effect.
    EXPECT_EQ(tree.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'archive%'"), "0");

    tarq::enrichArchiveScan(tree.db(), tree.scanId);
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
    for (const tarq::ArchiveProject& project : tarq::archiveProjects(tree.db(), tree.scanId)) {
        order.push_back(project.priorityLabel + ":" + project.projectName);
        counts[project.projectName] = {project.sessionCount, project.audioCount};
    }
    // Labels run in descending text order, which puts the empty label last; the unlabelled
    // projects follow by ascending name. This differs from the rule order used to pick a label.
    EXPECT_EQ(order, (std::vector<std::string>{"Tobi Renwa:Mix", "QVX:Thing", "Orvin:Sketch", "Dravik:Tune", ":Beat",
                                               ":Deep", ":Plain", ":Song"}));
    // The mp3 is linked but is no supported audio.
    EXPECT_EQ(counts["Beat"], (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
    EXPECT_EQ(counts["Deep"], (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(counts["Song"], (std::pair<std::uint64_t, std::uint64_t>{1, 1}));

    // Another scan of the same file that was never enriched lists nothing.
    const std::int64_t second = tree.scan();
    // The tables exist from the first enrichment, so this gives an empty list where the same call
    // on a database never enriched throws.
    EXPECT_TRUE(tarq::archiveProjects(tree.db(), second).empty());
}

} // namespace tarq::test
