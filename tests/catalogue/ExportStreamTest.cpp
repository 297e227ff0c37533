// Exports of long and odd ranges, every encoding and each edge of the gain
// rule give the very bytes the former whole-clip export wrote: their digests
// were recorded from it in fixtures/export-stream-digests.txt (those of the
// source at the edge of the float range from the build before values beyond
// it were refused). And an export holds little memory however long its
// record.

#include "IndexRunSupport.h"
#include "SearchTestSupport.h"
#include "platform/os/Env.h"
#include "support/SynthSources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace tarq::test {
namespace {

using tarq::SampleLibrary;

// Frames chosen to span several decoding blocks, none of them whole.
const NamedSource sources[] = {
    {"music-16-stereo", {SynthEncoding::Pcm16, 2, 44100, 300001, "music"}},
    {"music-24-mono", {SynthEncoding::Pcm24, 1, 48000, 400003, "music"}},
    {"music-8-mono", {SynthEncoding::Pcm8, 1, 22050, 140000, "music"}},
    {"music-f64-mono", {SynthEncoding::Float64, 1, 44100, 150000, "music"}},
    {"hot-f32-stereo", {SynthEncoding::Float32, 2, 48000, 200000, "hot"}},
    {"quiet-16-stereo", {SynthEncoding::Pcm16, 2, 44100, 160000, "quiet"}},
    {"faint-f32-mono", {SynthEncoding::Float32, 1, 44100, 140000, "faint"}},
    {"silence-16-stereo", {SynthEncoding::Pcm16, 2, 44100, 140000, "silence"}},
    {"clicks-24-stereo", {SynthEncoding::Pcm24, 2, 48000, 150000, "clicks"}},
    {"full-16-mono", {SynthEncoding::Pcm16, 1, 44100, 150000, "full"}},
    {"edge-f64-stereo", {SynthEncoding::Float64, 2, 44100, 150000, "edge"}},
};

struct Range {
    const char* source;
    std::uint64_t start;
    std::uint64_t end; // may lie beyond the file: the export stops at its end
};

const Range ranges[] = {
    {"music-16-stereo", 0, 300001},  {"music-16-stereo", 12345, 299002}, {"music-16-stereo", 230000, 305000},
    {"music-16-stereo", 1001, 1003}, {"music-24-mono", 0, 400003},       {"music-24-mono", 65537, 327681},
    {"music-8-mono", 3, 139999},     {"music-f64-mono", 0, 150000},      {"music-f64-mono", 77, 131149},
    {"hot-f32-stereo", 0, 200000},   {"hot-f32-stereo", 65535, 131073},  {"quiet-16-stereo", 0, 160000},
    {"quiet-16-stereo", 9, 140009},  {"faint-f32-mono", 0, 140000},      {"silence-16-stereo", 5, 139000},
    {"clicks-24-stereo", 0, 150000}, {"clicks-24-stereo", 700, 65636},   {"full-16-mono", 0, 150000},
    {"full-16-mono", 776, 778},      {"edge-f64-stereo", 0, 150000},     {"edge-f64-stereo", 5, 4006},
};

std::string fixtureText(const char* name) {
    return readFile(fs::path(TARQ_SOURCE_DIR) / "tests" / "catalogue" / "fixtures" / name);
}

// One record per source, indexed once; each case moves the record's range.
struct ExportStream : ::testing::Test {
    SessionTempDir dir;
    fs::path root = dir.path / "Music" / "Streams";
    fs::path database = dir.path / "catalogue.sqlite";

    std::string recordOf(const std::string& name) {
        return sqliteShell(database, "SELECT r.id FROM records r JOIN sources s ON s.id=r.source_id WHERE s.path=" +
                                         sqlText((root / (name + ".wav")).string()) +
                                         " ORDER BY r.start_frame LIMIT 1");
    }

    static std::string sqlText(const std::string& text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    void index() {
        SampleLibrary indexer(database.string());
        tarq::IndexOptions options;
        options.policy = tarq::ProvenancePolicy::All;
        const tarq::IndexSummary summary = indexer.indexDirectory((dir.path / "Music").string(), options);
        ASSERT_EQ(summary.failed, 0u) << summary.error;
    }
};

TEST_F(ExportStream, BytesEqualTheWholeClipExport) {
    std::string digests;
    for (const NamedSource& named : sources) {
        writeSynthWav(root / (std::string(named.name) + ".wav"), named.source);
        digests +=
            std::string("source ") + named.name + " " + sha256sum(root / (std::string(named.name) + ".wav")) + "\n";
    }
    index();
    int n = 0;
    for (const Range& range : ranges) {
        const std::string id = recordOf(range.source);
        ASSERT_FALSE(id.empty()) << range.source;
        sqliteShell(database, "UPDATE records SET start_frame=" + std::to_string(range.start) +
                                  ",end_frame=" + std::to_string(range.end) + " WHERE id=" + sqlText(id));
        SampleLibrary library(database.string());
        for (const bool normalize : {false, true}) {
            const std::string label = std::string(range.source) + " " + std::to_string(range.start) + "-" +
                                      std::to_string(range.end) + (normalize ? " norm" : " raw");
            const fs::path out = dir.path / ("out" + std::to_string(n++));
            std::string path;
            const std::string error = errorOf([&] { path = library.exportRecord(id, out.string(), normalize); });
            digests += label + " " + (error.empty() ? sha256sum(path) : error) + "\n";
        }
    }
    const std::string expected = fixtureText("export-stream-digests.txt");
    EXPECT_EQ(digests, expected);
    if (digests != expected) std::printf("digests of this build:\n%s", digests.c_str());
}

TEST_F(ExportStream, ResidentMemoryStaysSmallForALongRecord) {
    // 200 s of 48 kHz stereo: 77 MB of float samples if held whole.
    const SynthSource take{SynthEncoding::Pcm16, 2, 48000, 9600000, "music"};
    writeSparseSynthWav(root / "long take.wav", take, 48000, 1000000);
    index();
    const std::string id = recordOf("long take");
    ASSERT_FALSE(id.empty());
    sqliteShell(database, "UPDATE records SET start_frame=0,end_frame=9600000 WHERE id=" + sqlText(id));
    for (const bool normalize : {false, true}) {
        const fs::path out = dir.path / (normalize ? "norm" : "raw");
        const ChildOutcome child = runChild([&](int) {
            SampleLibrary library(database.string());
            const std::string path = library.exportRecord(id, out.string(), normalize);
            return fs::file_size(path) == 44 + 9600000ull * 2 * 4 ? 0 : 2;
        });
        ASSERT_TRUE(child.exited());
        EXPECT_EQ(child.exitCode(), 0);
        expectPeakResidentBelow(child, 32 * 1024, normalize ? "the norm child" : "the raw child");
        fs::remove_all(out);
    }
}

// A read of the second block fails: by then the source has been hashed and
// the partial file is being written. The partial goes; nothing is installed.
TEST_F(ExportStream, AReadThatFailsWhileWritingLeavesNothing) {
    const SynthSource take{SynthEncoding::Pcm16, 2, 44100, 300000, "music"};
    writeSynthWav(root / "take.wav", take);
    index();
    const std::string id = recordOf("take");
    ASSERT_FALSE(id.empty());
    sqliteShell(database, "UPDATE records SET start_frame=0,end_frame=300000 WHERE id=" + sqlText(id));
    SampleLibrary library(database.string());
    const off_t secondBlock = 44 + 131072 * 2; // bytes of the first block of 65,536 stereo frames
    FakeEnv failing;
    failing.onPread = [=](tarq::platform::Env& system, int fd, void* buffer, std::size_t size, off_t offset) {
        if (offset >= secondBlock && offset < secondBlock + 4096) return static_cast<ssize_t>(FakeEnv::fail(EIO));
        return system.pread(fd, buffer, size, offset);
    };
    tarq::platform::ScopedEnv scoped(failing);
    const fs::path out = dir.path / "out";
    const std::string error = errorOf([&] { library.exportRecord(id, out.string(), false); });
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out));
}

} // namespace
} // namespace tarq::test
