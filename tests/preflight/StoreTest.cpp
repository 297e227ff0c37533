/*
 * Pins the preflight store's fixed rules and its SQLite behaviour. The first two tests call pure
 * functions: enum values to names, then a file name to its folded extension and on to a kind, plus
 * the pruning and exclusion rules. The last two work on a database file in a temporary directory,
 * change it through `createSchema` and `updateSummary`, and read it back by path. Each of those
 * writes sits in its own block, so the connection object is gone before the results are read.
 */
#include "PreflightTestSupport.h"

#include "EntryKinds.h"
#include "PreflightStore.h"
#include "platform/text/Text.h"

namespace tarq::test {

using tarq::PreflightEntryKind;
using tarq::PreflightMatchKind;

// Raw integers tie each name to a numeric value, so reordering the enumerators fails here. Values
// just outside the range, such as 6 and -1 for entry kinds, must give "unknown" instead of reading
// past a table.
TEST(PreflightStore, DisplayNames) {
    const std::pair<int, const char*> entryKinds[] = {{0, "other"},   {1, "supported_audio"}, {2, "unsupported_audio"},
                                                      {3, "session"}, {4, "session_package"}, {5, "daw_asset"},
                                                      {6, "unknown"}, {-1, "unknown"}};
    for (const auto& [value, name] : entryKinds) {
        EXPECT_STREQ(tarq::preflightEntryKindName(static_cast<PreflightEntryKind>(value)), name) << value;
    }
    const std::pair<int, const char*> matchKinds[] = {{0, "same_file_identity"},
                                                      {1, "exact_catalog_path"},
                                                      {2, "relative_path_and_size"},
                                                      {3, "basename_and_size"},
                                                      {4, "unknown"},
                                                      {-1, "unknown"}};
    for (const auto& [value, name] : matchKinds) {
        EXPECT_STREQ(tarq::preflightMatchKindName(static_cast<PreflightMatchKind>(value)), name) << value;
    }
}

TEST(PreflightStore, FoldingAndExtensionRules) {
    // Only ASCII letters fold: a full Unicode fold would turn c3 84 into c3 a4. The escape \x84
    // ends at Z because Z is no hex digit; a letter from A to F there would become part of it.
    EXPECT_EQ(tarq::platform::lower("AbC-\xc3\x84Z"), "abc-\xc3\x84z"); // the bytes of Ä stay as they are
    // The extension starts at the last dot and keeps it, so "mix.tar.gz" gives ".gz" and "ends."
    // gives ".". A dot at index 0 starts no extension, which leaves ".wav" without one, while
    // "..wav" has its last dot at index 1 and counts as audio.
    const struct {
        const char* name;
        const char* extension;
        PreflightEntryKind kind;
    } cases[] = {
        {"Take 1.WAV", ".wav", PreflightEntryKind::SupportedAudio},
        {"x.Wave", ".wave", PreflightEntryKind::SupportedAudio},
        {"x.AIFF", ".aiff", PreflightEntryKind::SupportedAudio},
        {"x.flac", ".flac", PreflightEntryKind::UnsupportedAudio},
        {"x.sd2", ".sd2", PreflightEntryKind::UnsupportedAudio},
        {"x.Reason", ".reason", PreflightEntryKind::Session},
        {"x.RPP", ".rpp", PreflightEntryKind::Session},
        {"x.alp", ".alp", PreflightEntryKind::DawAsset},
        {"mix.tar.gz", ".gz", PreflightEntryKind::Other},
        {".wav", "", PreflightEntryKind::Other},
        {"ends.", ".", PreflightEntryKind::Other},
        {"none", "", PreflightEntryKind::Other},
        {"..wav", ".wav", PreflightEntryKind::SupportedAudio},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarq::preflight::foldedExtension(c.name), c.extension) << c.name;
        // `fileKind` receives the folded extension, not the name, so "Take 1.WAV" reaches it as
        // ".wav".
        EXPECT_EQ(tarq::preflight::fileKind(tarq::preflight::foldedExtension(c.name)), c.kind) << c.name;
    }
    for (const char* package : {".band", ".dpdoc", ".logic", ".logicx"})
        EXPECT_TRUE(tarq::preflight::isSessionPackage(package));
    EXPECT_FALSE(tarq::preflight::isSessionPackage(".als"));

    for (const char* pruned :
         {".git", "$RECYCLE.BIN", "__MacOSX", "__AppleDouble_Long_Path_Recovery__", "System Volume Information"}) {
        // The second argument switches pruning off, even for these names.
        EXPECT_TRUE(tarq::preflight::shouldPruneDirectory(pruned, false)) << pruned;
        EXPECT_FALSE(tarq::preflight::shouldPruneDirectory(pruned, true)) << pruned;
    }
    // Part of a listed name is not enough; "System Volume Information" is pruned but this is not.
    EXPECT_FALSE(tarq::preflight::shouldPruneDirectory("System Volume", false));
    // The prefix "._" decides alone, before the kind matters: by its extension "._x.wav" would be
    // supported audio. The order of the two characters counts, so "_.x" stays.
    EXPECT_TRUE(tarq::preflight::shouldExcludeFile("._x.wav", false));
    EXPECT_TRUE(tarq::preflight::shouldExcludeFile("._", false));
    EXPECT_FALSE(tarq::preflight::shouldExcludeFile("._x.wav", true));
    EXPECT_FALSE(tarq::preflight::shouldExcludeFile("_.x", false));
}

// The old table refers to `preflight_scans` before that table exists. SQLite accepts this at
// creation, and the insert passes only while foreign key enforcement is off on that connection.
TEST(PreflightStore, SchemaIsIdempotentAndMigratesOlderRootTables) {
    TempDir dir;
    const fs::path database = dir.path / "db.sqlite";
    // A file from before roots had a volume identity.
    executeSql(
        database,
        "CREATE TABLE preflight_roots (scan_id INTEGER NOT NULL REFERENCES preflight_scans(id) ON DELETE CASCADE,"
        " root_path TEXT NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL, PRIMARY KEY (scan_id, root_path));"
        "INSERT INTO preflight_roots VALUES (1, '/old', 1, 2);");
    {
        // Without the create flag, SQLite opens only an existing file, so the old table must be
        // written first.
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
        tarq::preflight::createSchema(db.get());
    }
    // The migration has to add the column in place; dropping and rebuilding the table would lose
    // the "/old" row.
    EXPECT_EQ(query(database, "SELECT root_path, volume_uuid FROM preflight_roots"), (Rows{{"/old", ""}}));

    const std::string schema = "sqlite3 " + quoted(database.string()) + " .schema";
    // Taken after the migration, so the later comparison shows whether a second `createSchema` run
    // alters anything. Adding the same column twice would be an SQLite error.
    const std::string before = shell(schema);
    for (const char* name : {"preflight_scans", "preflight_roots", "preflight_entries", "preflight_entry_roots",
                             "preflight_matches", "preflight_samples", "preflight_extension_idx",
                             "preflight_identity_idx", "preflight_basename_size_idx", "preflight_entry_roots_idx"}) {
        EXPECT_NE(before.find(name), std::string::npos) << name;
    }
    {
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
        tarq::preflight::createSchema(db.get());
        // An update of an id without a row is no error and changes nothing.
        tarq::PreflightSummary summary;
        summary.scanId = 77;
        summary.status = "complete";
        tarq::preflight::updateSummary(db.get(), summary);
    }
    EXPECT_EQ(shell(schema), before);
    // Zero rows shows that the update for id 77 did not insert one.
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM preflight_scans"), "0");
}

TEST(PreflightStore, UpdateSummaryWritesEveryCounterInColumnOrder) {
    TempDir dir;
    fs::create_directories(dir.path / "r");
    const fs::path database = dir.path / "db.sqlite";
    // The scan leaves one row and returns the summary whose id the later update needs. The
    // database lies beside the scanned directory, not in it.
    tarq::PreflightSummary summary = scan(database, {(dir.path / "r").string()});
    // Distinct values expose a swapped pair of parameters.
    std::uint64_t* counters[] = {
        &summary.entriesSeen,
        &summary.filesSeen,
        &summary.directoriesSeen,
        &summary.recordedEntries,
        &summary.errors,
        &summary.logicalBytes,
        &summary.allocatedBytes,
        &summary.audioFiles,
        &summary.supportedAudioFiles,
        &summary.unsupportedAudioFiles,
        &summary.audioBytes,
        &summary.sessionFiles,
        &summary.sessionPackages,
        &summary.dawAssets,
        &summary.originalCandidates,
        &summary.reviewCandidates,
        &summary.importedCandidates,
        &summary.symlinksSkipped,
        &summary.hiddenDirectoriesPruned,
        &summary.crossDeviceEntriesPruned,
        &summary.sameIdentityMatches,
        &summary.exactPathMatches,
        &summary.relativeSizeMatches,
        &summary.basenameSizeMatches,
    };
    std::uint64_t value = 101;
    // The 24 counters get 101 to 124 in array order, so the fifth, `errors`, holds 105.
    for (std::uint64_t* counter : counters) *counter = value++;
    summary.status = "partial";
    summary.stopReason = "why";
    summary.metadataFingerprint = "f";
    {
        tarq::platform::Database db(database.string(), SQLITE_OPEN_READWRITE);
        tarq::preflight::updateSummary(db.get(), summary);
    }
    // Built in the order of the SELECT list: two texts, the counters, then the fingerprint. A new
    // counter needs the same position in the array and the column list, and a higher loop bound.
    Rows expected = {{"partial", "why"}};
    for (int i = 101; i < 125; ++i) expected[0].push_back(std::to_string(i));
    expected[0].push_back("f");
    // No WHERE clause is needed, since this database holds a single scan.
    EXPECT_EQ(query(database,
                    "SELECT status, stop_reason, entries_seen, files_seen, directories_seen, recorded_entries,"
                    " errors, logical_bytes, allocated_bytes, audio_files, supported_audio_files,"
                    " unsupported_audio_files, audio_bytes, session_files, session_packages, daw_assets,"
                    " original_candidates, review_candidates, imported_candidates, symlinks_skipped,"
                    " hidden_directories_pruned, cross_device_entries_pruned, same_identity_matches,"
                    " exact_path_matches, relative_size_matches, basename_size_matches,"
                    " metadata_fingerprint FROM preflight_scans"),
              expected);
}

} // namespace tarq::test
