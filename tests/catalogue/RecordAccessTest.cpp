// record, fullSourceRecord, waveform and setRecordKind on catalogues seeded
// row by row, with the sqlite3 shell reading back what was written.

#include "SearchTestSupport.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace tarq::test {

namespace {

using tarq::AudioAssetRole;
using tarq::AudioProvenance;
using tarq::InstrumentClass;
using tarq::SampleKind;
using tarq::SampleLibrary;

// Each test gets its own directory, catalogue file and seeder, as the framework builds a new
// fixture for every test. The members depend on each other in the order they are declared: the
// path needs the directory, and the seeder needs the path. Tests seed their rows first and then
// open a SampleLibrary on the same file.
struct RecordAccess : ::testing::Test {
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.sqlite";
    Seeder seed{database};

    // Goes to the file without the library under test, so a mistake in how the library reads
    // cannot hide a mistake in how it writes. Columns come back joined by a bar.
    std::string shell(const std::string& sql) { return sqliteShell(database, sql); }
};

// Nearly every column gets a value of its own, so that two columns swapped in the query or in the
// reading code show up as a mismatch.
TEST_F(RecordAccess, RecordReadsEveryColumnOfItsSourceRecordAndInventory) {
    SourceRow s;
    s.id = idOf(1);
    s.path = "/library/Night Drive/bass.wav";
    s.project = "Night Drive";
    s.instrument = "bass guitar";
    s.musicalKey = "C# minor";
    s.trackName = "Bass DI";
    s.clipName = "take 3";
    s.bpm = 121.5;
    s.bpmConfidence = 0.75;
    s.peakDbfs = -1.5;
    s.rmsDbfs = -17.25;
    s.sampleRate = 48000.0;
    s.channels = 2;
    // Roles and classes are stored as plain numbers. This 3 must come back as Stem, and the
    // instrument class 1 below as BassGuitar, so renumbering either enum would change the meaning
    // of stored rows.
    s.assetRole = 3;
    s.assetConfidence = 0.66;
    s.assetReason = "stem folder";
    s.instrumentClass = 1;
    s.instrumentConfidence = 0.81;
    s.instrumentReason = "track name indicates bass guitar";
    seed.source(s);
    // The literals are split before the 4 because a hex escape takes in every hex digit that
    // follows, and \x93 would swallow it. The frames agree with the duration: 96,000 frames at
    // 48,000 a second are 2.0 seconds. Kind 1 is Loop.
    seed.record({idOf(11), s.id,
                 "bass \xC2\xB7 bars 1\xE2\x80\x93"
                 "4",
                 1, 4800000000LL, 4800096000LL, 4, 2.0, "x"});
    // The inventory row is tied to the source by its path, not by its id. Class, confidence and
    // reason must come back as stored here, 2 being Imported.
    seed.inventory(s.path, 2, "/library", 0.35, "downloaded pack");

    SampleLibrary library(database.string());
    const auto record = library.record(idOf(11));
    ASSERT_TRUE(record.has_value()) << library.lastError();
    EXPECT_EQ(record->id, idOf(11));
    EXPECT_EQ(record->path, s.path);
    EXPECT_EQ(record->displayName, "bass \xC2\xB7 bars 1\xE2\x80\x93"
                                   "4");
    EXPECT_EQ(record->project, "Night Drive");
    EXPECT_EQ(record->instrument, "bass guitar");
    EXPECT_EQ(record->musicalKey, "C# minor");
    EXPECT_EQ(record->trackName, "Bass DI");
    EXPECT_EQ(record->clipName, "take 3");
    EXPECT_EQ(record->kind, SampleKind::Loop);
    EXPECT_EQ(record->bpm, 121.5);
    EXPECT_EQ(record->bpmConfidence, 0.75);
    EXPECT_EQ(record->duration, 2.0);
    EXPECT_EQ(record->peakDbfs, -1.5);
    EXPECT_EQ(record->rmsDbfs, -17.25);
    EXPECT_EQ(record->sampleRate, 48000.0);
    EXPECT_EQ(record->channels, 2);
    EXPECT_EQ(record->startFrame, 4800000000ULL); // beyond 32 bits
    EXPECT_EQ(record->endFrame, 4800096000ULL);
    EXPECT_EQ(record->bars, 4u);
    EXPECT_EQ(record->provenance, AudioProvenance::Imported);
    EXPECT_EQ(record->provenanceConfidence, 0.35);
    EXPECT_EQ(record->provenanceReason, "downloaded pack");
    EXPECT_EQ(record->assetRole, AudioAssetRole::Stem);
    EXPECT_EQ(record->assetConfidence, 0.66);
    EXPECT_EQ(record->assetReason, "stem folder");
    EXPECT_EQ(record->instrumentClass, InstrumentClass::BassGuitar);
    EXPECT_EQ(record->instrumentConfidence, 0.81);
    EXPECT_EQ(record->instrumentReason, "track name indicates bass guitar");
    // A read by id leaves both of these at their empty values.
    EXPECT_EQ(record->resultGroup, 0);
    EXPECT_EQ(record->matchReason, "");

    // Without an inventory row the source reads as Review, confidence 0.
    shell("DELETE FROM provenance_inventory");
    // The same open library must see the deletion the shell has just made, so an answer kept from
    // the first read would fail here.
    const auto uninventoried = library.record(idOf(11));
    ASSERT_TRUE(uninventoried.has_value());
    EXPECT_EQ(uninventoried->provenance, AudioProvenance::Review);
    EXPECT_EQ(uninventoried->provenanceConfidence, 0.0);
    EXPECT_EQ(uninventoried->provenanceReason, "");

    // An unknown id and an empty one are ordinary answers: no record, and no error text either.
    // Callers can thus tell them from a failed read.
    EXPECT_FALSE(library.record(idOf(99)).has_value());
    EXPECT_FALSE(library.record("").has_value());
    EXPECT_EQ(library.lastError(), "");
}

TEST_F(RecordAccess, OverrideAppliesOnlyToItsFrameRangeWhileTheDigestMatches) {
    SourceRow s;
    s.id = idOf(1);
    s.path = "/library/a.wav";
    seed.source(s);
    // Kind 4 is Recording, the value each case falls back to when its override does not apply.
    seed.record({idOf(11), s.id, "a.wav", 4, 0, 44100, 0, 1.0, "a"});
    struct Case {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        std::string digest;
        SampleKind expected;
    };
    // An override is matched on source, start frame, end frame and digest together. Each row after
    // the first breaks just one of the last three, and a single frame is enough to lose the match.
    const Case cases[] = {
        {"same range, current digest", 0, 44100, s.digest, SampleKind::OneShot},
        {"same range, earlier digest", 0, 44100, std::string(64, 'b'), SampleKind::Recording},
        {"other end frame", 0, 44099, s.digest, SampleKind::Recording},
        {"other start frame", 1, 44100, s.digest, SampleKind::Recording},
    };
    SampleLibrary library(database.string());
    for (const Case& c : cases) {
        // Cleared first, so that each case is decided by its own override and not by one left from
        // the case before.
        shell("DELETE FROM record_kind_overrides");
        shell("INSERT INTO record_kind_overrides VALUES ('" + s.id + "'," + std::to_string(c.start) + "," +
              std::to_string(c.end) + ",2,0,'" + c.digest + "')");
        const auto record = library.record(idOf(11));
        ASSERT_TRUE(record.has_value()) << c.name;
        EXPECT_EQ(record->kind, c.expected) << c.name;
    }
}

TEST_F(RecordAccess, FullSourceRecordPrefersTheWholeFileThenTheLongest) {
    SourceRow whole;
    whole.id = idOf(1);
    whole.path = "/library/whole.wav";
    // With 1000 frames in the file, only the record from 0 to 1000 covers it all. Its duration of
    // 0.1 is set below the 0.6 of loop 2, so a choice by duration would return the wrong record.
    whole.frameCount = 1000;
    seed.source(whole);
    seed.record({idOf(11), whole.id, "loop 1", 1, 100, 300, 2, 0.2, ""});
    seed.record({idOf(12), whole.id, "whole", 3, 0, 1000, 0, 0.1, ""}); // a short duration: the span decides
    seed.record({idOf(13), whole.id, "loop 2", 1, 300, 900, 2, 0.6, ""});

    SourceRow partial;
    partial.id = idOf(2);
    partial.path = "/library/partial.wav";
    // No record spans this file, so the longest one stands in: 22 covers 800 frames, against 100
    // each for the other two.
    partial.frameCount = 1000;
    seed.source(partial);
    seed.record({idOf(21), partial.id, "short", 1, 0, 100, 1, 0.1, ""});
    seed.record({idOf(22), partial.id, "longest", 1, 100, 900, 1, 0.8, ""});
    seed.record({idOf(23), partial.id, "middle", 1, 900, 1000, 1, 0.1, ""});

    SampleLibrary library(database.string());
    // Any record of a source may be the starting point, including the one that is the answer.
    for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{{idOf(11), idOf(12)},
                                                                                       {idOf(12), idOf(12)},
                                                                                       {idOf(13), idOf(12)},
                                                                                       {idOf(21), idOf(22)},
                                                                                       {idOf(22), idOf(22)}}) {
        const auto found = library.fullSourceRecord(id);
        ASSERT_TRUE(found.has_value()) << id;
        EXPECT_EQ(found->id, expected) << id;
    }
    EXPECT_FALSE(library.fullSourceRecord(idOf(77)).has_value());
    EXPECT_EQ(library.lastError(), "");
}

TEST_F(RecordAccess, WaveformIsAWholeNumberOfFloatsOrNothing) {
    std::string bins(1024, '\0');
    for (int i = 0; i < 256; ++i) {
        const float value = static_cast<float>(i) / 256.0f;
        // The blob holds the floats as they lie in memory, four bytes each, so 256 of them fill
        // the 1024 bytes.
        std::memcpy(bins.data() + 4 * i, &value, 4);
    }
    // The second blob is bytes 4 to 7, which is bin 1 with the value 1/256. The third has room for
    // 255 floats and two bytes over; it must give nothing at all, not the 255 that fit.
    const std::vector<std::pair<std::string, std::string>> blobs = {
        {"256 bins", bins}, {"one bin", bins.substr(4, 4)}, {"1022 bytes", bins.substr(0, 1022)}, {"empty", ""}};
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        SourceRow s;
        // Sources take ids from 1 and records from 100, in the same order as the blobs, so record
        // 102 belongs to the blob of 1022 bytes.
        s.id = idOf(static_cast<int>(i + 1));
        s.path = "/library/" + std::to_string(i) + ".wav";
        s.waveform = blobs[i].second;
        seed.source(s);
        seed.record({idOf(static_cast<int>(100 + i)), s.id, "r", 0, 0, 44100, 0, 1.0, ""});
    }
    SampleLibrary library(database.string());
    const std::vector<float> full = library.waveform(idOf(100));
    ASSERT_EQ(full.size(), 256u);
    // Exact comparison works because a small whole number divided by 256 has no rounding in a
    // float.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(full[static_cast<std::size_t>(i)], static_cast<float>(i) / 256.0f);
    EXPECT_EQ(library.waveform(idOf(101)), std::vector<float>{1.0f / 256.0f});
    EXPECT_TRUE(library.waveform(idOf(102)).empty());
    EXPECT_TRUE(library.waveform(idOf(103)).empty());
    EXPECT_TRUE(library.waveform(idOf(999)).empty());
    // A blob of the wrong length, an empty blob and an unknown id all give an empty result without
    // counting as errors.
    EXPECT_EQ(library.lastError(), "");
}

TEST_F(RecordAccess, SetRecordKindStoresAnOverrideForTheSourceAndRange) {
    SourceRow s;
    s.id = idOf(1);
    s.path = "/library/a.wav";
    seed.source(s);
    // Two records over one range (cut as different kinds) share an override.
    seed.record({idOf(11), s.id, "a.wav", 4, 0, 44100, 0, 1.0, ""});
    seed.record({idOf(12), s.id, "a.wav", 1, 0, 44100, 0, 1.0, ""});
    seed.record({idOf(13), s.id, "a loop", 1, 0, 22050, 0, 0.5, ""});

    SampleLibrary library(database.string());
    EXPECT_FALSE(library.setRecordKind(idOf(99), SampleKind::Stem));
    EXPECT_EQ(library.lastError(), "sample record not found");
    // Out of range: refused before anything else, the last error stays.
    for (const int bad : {5, -1, 100, -2147483647 - 1}) {
        EXPECT_FALSE(library.setRecordKind(idOf(11), static_cast<SampleKind>(bad))) << bad;
        EXPECT_EQ(library.lastError(), "sample record not found") << bad;
    }
    // Neither the unknown id nor the bad kinds may leave a row behind.
    EXPECT_EQ(shell("SELECT count(*) FROM record_kind_overrides"), "0");

    // Taken in whole seconds on both sides of the writes, so that the stored time can be checked
    // as a range, whatever the clock does between two seconds.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(library.setRecordKind(idOf(11), SampleKind::Stem));
    // Success clears the error that the refused calls had left in place.
    EXPECT_EQ(library.lastError(), "");
    EXPECT_TRUE(library.setRecordKind(idOf(11), SampleKind::Stem)); // the same kind again still succeeds
    // Record 12 has the same source and range as 11, so this replaces the override just stored
    // instead of adding one.
    EXPECT_TRUE(library.setRecordKind(idOf(12), SampleKind::OneShot));
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    const std::string row = shell("SELECT source_id,start_frame,end_frame,kind,content_digest,typeof(updated) "
                                  "FROM record_kind_overrides");
    // A second row would add a second line to the output, so this comparison also proves that
    // three writes left a single row. Kind 2 is OneShot, the last one written.
    EXPECT_EQ(row, s.id + "|0|44100|2|" + s.digest + "|integer");
    const std::int64_t updated = std::stoll(shell("SELECT updated FROM record_kind_overrides"));
    EXPECT_GE(updated, before);
    EXPECT_LE(updated, after);
    EXPECT_EQ(library.record(idOf(11))->kind, SampleKind::OneShot);
    EXPECT_EQ(library.record(idOf(12))->kind, SampleKind::OneShot);
    // Record 13 has the same source but ends at frame 22050, so it keeps its own kind.
    EXPECT_EQ(library.record(idOf(13))->kind, SampleKind::Loop);

    // New content under the source: the override no longer applies.
    shell("UPDATE sources SET content_digest='" + std::string(64, 'c') + "'");
    EXPECT_EQ(library.record(idOf(11))->kind, SampleKind::Recording);
    EXPECT_TRUE(library.setRecordKind(idOf(11), SampleKind::Original));
    // Setting the kind again stores the current digest in the existing row, which makes the
    // override valid for the new content. There is still one row, and it serves both records of
    // the range.
    EXPECT_EQ(shell("SELECT kind,content_digest FROM record_kind_overrides"), "0|" + std::string(64, 'c'));
    EXPECT_EQ(library.record(idOf(12))->kind, SampleKind::Original);
}

TEST_F(RecordAccess, AFailedReadIsReportedNotTakenForAnUnknownId) {
    SourceRow s;
    s.id = idOf(1);
    s.path = "/library/a.wav";
    // Eight bytes make two floats, so an empty waveform below can only come from the failed read.
    s.waveform = std::string(8, '\0');
    seed.source(s);
    seed.record({idOf(11), s.id, "a.wav", 4, 0, 44100, 0, 1.0, ""});

    SampleLibrary library(database.string());
    // Shows that the handle works before the lock is taken, so the failures that follow are due to
    // the lock.
    ASSERT_TRUE(library.record(idOf(11)).has_value());
    {
        // The lock lasts to the end of this block. The reads after it use the same handle, to show
        // that a failure does not leave the library unusable.
        CatalogueLockedByRecovery locked(database);
        // Each read waits its whole bound for the recovery, then fails; the
        // write fails at once.
        InstantLockWaits waits;
        // Declared after waits, so it is destroyed first and never outlives the object it was
        // given.
        const tarq::platform::ScopedEnv scoped(waits);
        // The empty result looks the same as for an unknown id; only the text of lastError tells
        // the two apart.
        EXPECT_FALSE(library.record(idOf(11)).has_value());
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_FALSE(library.setRecordKind(idOf(11), SampleKind::Loop));
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_FALSE(library.fullSourceRecord(idOf(11)).has_value());
        EXPECT_EQ(library.lastError(), "database is locked");
        EXPECT_TRUE(library.waveform(idOf(11)).empty());
        EXPECT_EQ(library.lastError(), "database is locked");
    }
    EXPECT_EQ(library.waveform(idOf(11)).size(), 2u);
    EXPECT_TRUE(library.setRecordKind(idOf(11), SampleKind::Loop));
    EXPECT_EQ(library.lastError(), "");
}

TEST_F(RecordAccess, AStepThatFailsOnTheRowIsAFailureNotNoRecord) {
    SourceRow s;
    s.id = idOf(1);
    s.path = "/library/a.wav";
    seed.source(s);
    seed.record({idOf(11), s.id, "a.wav", 4, 0, 44100, 0, 1.0, ""});
    // The inventory row has to exist, because the failure is then planted in its reason, where a
    // read meets it only while stepping to the row.
    seed.inventory(s.path, 0);
    failInventoryReasonsAt(seed.catalogue(), s.path);
    SampleLibrary library(database.string());
    // Wrapping each read as a function that returns bool lets one loop check both in the same way.
    for (const auto& [name, read] : std::vector<std::pair<const char*, std::function<bool()>>>{
             {"record", [&] { return library.record(idOf(11)).has_value(); }},
             {"fullSourceRecord", [&] { return library.fullSourceRecord(idOf(11)).has_value(); }}}) {
        // Without this reset, the second pass could find the error text left by the first and pass
        // without having failed itself. The write succeeds although the inventory reason cannot be
        // read.
        ASSERT_TRUE(library.setRecordKind(idOf(11), SampleKind::Loop)); // clears the last error
        EXPECT_FALSE(read()) << name;
        EXPECT_EQ(library.lastError(), "integer overflow") << name;
    }
}

TEST_F(RecordAccess, AHandleWithoutStateAnswersNothing) {
    SampleLibrary library(database.string());
    // The move leaves library without its state. The calls below use it on purpose, and each must
    // answer with its empty value instead of reaching for what is gone.
    SampleLibrary taken(std::move(library));
    EXPECT_FALSE(library.record(idOf(1)).has_value());
    EXPECT_FALSE(library.fullSourceRecord(idOf(1)).has_value());
    EXPECT_TRUE(library.waveform(idOf(1)).empty());
    EXPECT_FALSE(library.setRecordKind(idOf(1), SampleKind::Loop));
    EXPECT_EQ(library.provenanceCount(AudioProvenance::Original), 0);
    EXPECT_TRUE(library.provenanceAudit(AudioProvenance::Original, 10).empty());
    EXPECT_TRUE(library.search("bass", 10, std::nullopt, true, true).empty());
    EXPECT_EQ(library.lastError(), "TARQ library is unavailable");
    // Export reports by throwing, unlike the calls above. EXPECT_THROW checks only the type, so
    // the message is compared in an inner catch.
    EXPECT_THROW(
        {
            try {
                library.exportRecord(idOf(1), dir.path.string(), true);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "TARQ library is unavailable");
                // Passes the exception on; if it ended here, EXPECT_THROW would see none and fail.
                throw;
            }
        },
        std::runtime_error);
}

} // namespace

} // namespace tarq::test
