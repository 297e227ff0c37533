// Index runs with Live Sets: the context each set gives its sources, what a
// changed, touched, malformed or removed set does to the next run.

#include "IndexRunSupport.h"
#include "tarq/AbletonSession.h"

#include <gtest/gtest.h>

namespace tarq::test {
namespace {

using tarq::IndexSummary;

// The context signature as an outside reader computes it: FNV-1a (the
// catalogue's offset basis) of the versioned header and one line per row.
std::string expectedSignature(const fs::path& set, const std::string& tempo, const std::string& track,
                              const std::string& clip) {
    const std::string script = R"py(
import os, sys
set_path, tempo, track, clip = sys.argv[1:5]
text = 'ableton-context-v3\n%s:%d:%.6f:%s:%s\n' % (set_path, os.stat(set_path).st_mtime_ns, float(tempo), track, clip)
h = 0x14650fb0739d0383
for b in text.encode():
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print('%016x' % h)
)py";
    return python(script, {set.string(), tempo, track, clip});
}

class IndexRunSessionTest : public ::testing::Test {
protected:
    SessionTempDir dir;
    fs::path database = dir.path / "catalogue.db";
    fs::path root = dir.path / "music";
    fs::path project = root / "Song Project";
    fs::path set = project / "Song.als";
    fs::path take = project / "Samples" / "Recorded" / "take.wav";
    fs::path other = project / "Samples" / "Recorded" / "other.wav";

    void writeSet(const std::string& clip) {
        writeGzip(set, liveSetXml({{"Bass DI", {{clip, "Samples/Recorded/take.wav", ""}}}}, "97"));
    }

    std::string sourceColumns(const fs::path& file, const std::string& columns) {
        return Catalogue(database).rows("SELECT " + columns + " FROM sources WHERE path = '" + file.string() + "'");
    }
    std::string wholeRecordId(const fs::path& file) {
        return Catalogue(database).rows("SELECT r.id FROM records r JOIN sources s ON s.id = r.source_id "
                                        "WHERE r.start_frame = 0 AND s.path = '" +
                                        file.string() + "'");
    }
};

TEST_F(IndexRunSessionTest, ASetNamesTheTrackAndClipOfItsRecordingAndIsReadOnlyWhenItChanges) {
    writeTone(take, 2.0, 110.0);
    writeTone(other, 1.0, 220.0);
    writeSet("Verse");

    const IndexSummary first = indexWith(database, root);
    EXPECT_TRUE(countersAre(
        first,
        {.found = 2, .original = 2, .indexed = 2, .records = 2, .sessions = 1, .sessionsParsed = 1, .sessionRefs = 1}));
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(sourceColumns(take, "track_name, clip_name, bpm, bpm_confidence, context_signature"),
              "Bass DI|Verse|97.0|0.98|" + expectedSignature(set, "97", "Bass DI", "Verse"));
    EXPECT_EQ(sourceColumns(other, "track_name, clip_name, context_signature"), "||");
    EXPECT_EQ(Catalogue(database).rows("SELECT count(*) FROM records r JOIN sources s ON s.id = r.source_id "
                                       "WHERE s.path = '" +
                                       take.string() + "' AND r.search_text LIKE '%verse%'"),
              "1")
        << "the clip name is searchable";

    const IndexSummary second = indexWith(database, root);
    EXPECT_TRUE(countersAre(
        second, {.found = 2, .original = 2, .unchanged = 2, .sessions = 1, .sessionsCached = 1, .sessionRefs = 1}));

    // New clip name: the set is read again, its source is analysed again with
    // a new signature, and its record keeps its id.
    const std::string recordId = wholeRecordId(take);
    writeSet("Chorus");
    touchLater(set, 2);
    const IndexSummary third = indexWith(database, root);
    EXPECT_TRUE(countersAre(third, {.found = 2,
                                    .original = 2,
                                    .indexed = 1,
                                    .unchanged = 1,
                                    .records = 1,
                                    .sessions = 1,
                                    .sessionsParsed = 1,
                                    .sessionRefs = 1}));
    EXPECT_EQ(sourceColumns(take, "clip_name, context_signature"),
              "Chorus|" + expectedSignature(set, "97", "Bass DI", "Chorus"));
    EXPECT_EQ(wholeRecordId(take), recordId);

    // Same bytes, later time: read again, and the signature follows the time.
    touchLater(set, 2);
    const IndexSummary fourth = indexWith(database, root);
    EXPECT_EQ(fourth.sessionsParsed, 1u);
    EXPECT_EQ(fourth.indexed, 1u);
    EXPECT_EQ(sourceColumns(take, "context_signature"), expectedSignature(set, "97", "Bass DI", "Chorus"));

    // The set is gone: its rows go after the complete walk, and its source
    // loses the context.
    fs::remove(set);
    const IndexSummary fifth = indexWith(database, root);
    EXPECT_TRUE(countersAre(fifth, {.found = 2, .original = 2, .indexed = 1, .unchanged = 1, .records = 1}));
    EXPECT_EQ(Catalogue(database).rows("SELECT count(*) FROM session_inventory"), "0");
    EXPECT_EQ(sourceColumns(take, "track_name, clip_name, context_signature"), "||");
}

TEST_F(IndexRunSessionTest, AMalformedSetFailsAndStaysFailedWithoutFailingAnyFile) {
    writeTone(take, 1.0, 110.0);
    const fs::path bad = root / "Broken" / "Broken.als";
    writeGzip(bad, "<Ableton><LiveSet><Tracks>");
    std::string readerMessage;
    try {
        tarq::inspectAbletonSession(bad.string());
    } catch (const std::exception& error) {
        readerMessage = error.what();
    }
    ASSERT_NE(readerMessage, "");

    for (int run = 0; run < 2; ++run) {
        const IndexSummary summary = indexWith(database, root);
        EXPECT_EQ(summary.sessions, 1u);
        EXPECT_EQ(summary.sessionsParsed, 0u);
        EXPECT_EQ(summary.sessionsCached, run == 0 ? 0u : 1u) << "a stored failure counts as cached";
        EXPECT_EQ(summary.sessionsFailed, 1u);
        EXPECT_EQ(summary.failed, 0u);
        EXPECT_EQ(summary.indexed + summary.unchanged, 1u);
        EXPECT_EQ(summary.error, bad.string() + ": " + readerMessage) << "run " << run;
    }

    // Once the set is good, the touched file is read again and succeeds.
    writeGzip(bad, liveSetXml({}));
    touchLater(bad, 2);
    const IndexSummary fixed = indexWith(database, root);
    EXPECT_EQ(fixed.sessionsParsed, 1u);
    EXPECT_EQ(fixed.sessionsFailed, 0u);
    EXPECT_EQ(fixed.error, "");
}

TEST_F(IndexRunSessionTest, TheErrorIsTheLastFailureInRunOrder) {
    // Sets are handled before files, so a file's failure comes last even
    // when the set sorts after it.
    const fs::path junk = root / "A" / "Recordings" / "junk.wav";
    writeFile(junk, "not audio");
    writeGzip(root / "Z" / "Broken.als", "<Ableton>");
    const IndexSummary summary = indexWith(database, root);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.sessionsFailed, 1u);
    EXPECT_EQ(summary.error.rfind(junk.string() + ": ", 0), 0u) << summary.error;
}

} // namespace
} // namespace tarq::test
