// 64-bit float sources holding a value no 32-bit float sample can be: the
// index run fails such a file by name when its analysed stretch holds the
// value, and export refuses a record whose range holds it (raw or
// normalised, wherever in the range), leaving nothing in the destination.

#include "IndexRunSupport.h"
#include "support/SynthSources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarq::test {
namespace {

using tarq::SampleLibrary;

const std::string kRefused = "64-bit float sample beyond the 32-bit float range: ";

struct ExportFloatRange : ::testing::Test {
    SessionTempDir dir;
    fs::path root = dir.path / "Music" / "Takes";
    fs::path database = dir.path / "catalogue.sqlite";

    tarq::IndexSummary index(double analysisSeconds) {
        SampleLibrary indexer(database.string());
        tarq::IndexOptions options;
        options.policy = tarq::ProvenancePolicy::All;
        options.maximumAnalysisSeconds = analysisSeconds;
        return indexer.indexDirectory((dir.path / "Music").string(), options);
    }

    // The record of the whole file.
    std::string wholeRecordOf(const fs::path& path) {
        return sqliteShell(database, "SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id WHERE s.path='" +
                                         path.string() + "' AND r.start_frame=0 ORDER BY r.end_frame DESC LIMIT 1");
    }
};

TEST_F(ExportFloatRange, IndexingFailsTheFileThatHoldsTheValueAndKeepsTheOthers) {
    const SynthSource take{SynthEncoding::Float64, 1, 44100, 50000, "music"};
    writeSynthWav(root / "good.wav", take);
    writeSynthWav(root / "bad.wav", take);
    plantSynthSample(root / "bad.wav", take, 20000, 0, 1e300);
    const tarq::IndexSummary summary = index(1800.0);
    EXPECT_EQ(summary.indexed, 1u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_NE(summary.error.find(kRefused + (root / "bad.wav").string()), std::string::npos) << summary.error;
    EXPECT_EQ(sqliteShell(database, "SELECT path FROM sources ORDER BY path"), (root / "good.wav").string());
}

TEST_F(ExportFloatRange, AnExportOfTheValueIsRefusedAndLeavesNothing) {
    const SynthSource take{SynthEncoding::Float64, 2, 44100, 200000, "music"};
    const double justAbove = std::nextafter(double(std::numeric_limits<float>::max()), HUGE_VAL);
    struct Source {
        fs::path path;
        std::uint64_t frame;
    };
    std::vector<Source> sources;
    // Past the one analysed second, so that the files are indexed; in the
    // export's first block of 65,536 stereo frames, and in a later one.
    for (const std::uint64_t frame : {std::uint64_t{50000}, std::uint64_t{150000}}) {
        for (const double value : {1e300, -1e300, justAbove}) {
            const fs::path path = root / ("take " + std::to_string(sources.size()) + ".wav");
            writeSynthWav(path, take);
            plantSynthSample(path, take, frame, 1, value);
            sources.push_back({path, frame});
        }
    }
    const tarq::IndexSummary summary = index(1.0);
    ASSERT_EQ(summary.failed, 0u) << summary.error;
    SampleLibrary library(database.string());
    int n = 0;
    for (const Source& source : sources) {
        const std::string id = wholeRecordOf(source.path);
        ASSERT_FALSE(id.empty()) << source.path;
        for (const bool normalize : {false, true}) {
            const std::string label = source.path.filename().string() + (normalize ? " norm" : " raw");
            const fs::path out = dir.path / ("out" + std::to_string(n++));
            EXPECT_EQ(errorOf([&] { library.exportRecord(id, out.string(), normalize); }),
                      kRefused + source.path.string())
                << label;
            EXPECT_EQ(folderListing(out), std::vector<std::string>{}) << label;
            // Only a raw export meets a later block while writing: its
            // partial was begun and is gone again.
            EXPECT_EQ(fs::exists(out), !normalize && source.frame >= 65536) << label;
        }
    }
}

} // namespace
} // namespace tarq::test
