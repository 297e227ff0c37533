// Each safety limit at its boundary and one past it. The largest cases (512
// MiB of XML, 5 million nodes, 250,000 references) are in the slow suite.

#include "LiveSetFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace tarq::test {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string readError(const std::string& path) {
    const Outcome outcome = inspect(path);
    EXPECT_EQ(outcome.stderrText, "");
    EXPECT_EQ(outcome.openDescriptorsDelta, 0);
    return outcome.result ? std::string() : outcome.error;
}

// Streams generated XML to a file, plain or through zlib, without holding
// the whole document in memory.
class SetWriter {
public:
    SetWriter(const std::string& path, bool gzip) : gzip_(gzip) {
        if (gzip_) {
            gz_ = gzopen(path.c_str(), "wb1");
            if (gz_ == nullptr) throw std::runtime_error("gzopen failed");
        } else {
            file_ = std::fopen(path.c_str(), "wb");
            if (file_ == nullptr) throw std::runtime_error("fopen failed");
        }
    }
    void write(const std::string& text) {
        buffer_ += text;
        if (buffer_.size() >= 4 * kMiB) flush();
    }
    std::uint64_t written() const { return written_ + buffer_.size(); }
    void close() {
        flush();
        const bool ok = gzip_ ? gzclose(gz_) == Z_OK : std::fclose(file_) == 0;
        if (!ok) throw std::runtime_error("cannot finish generated set");
    }

private:
    void flush() {
        if (buffer_.empty()) return;
        const bool ok = gzip_ ? gzwrite(gz_, buffer_.data(), unsigned(buffer_.size())) == int(buffer_.size())
                              : std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
        if (!ok) throw std::runtime_error("cannot write generated set");
        written_ += buffer_.size();
        buffer_.clear();
    }
    bool gzip_;
    gzFile gz_ = nullptr;
    FILE* file_ = nullptr;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

} // namespace

TEST(AbletonLimits, EveryAttributeReadIsBoundedAtOneMebibyte) {
    const std::string atLimit(kMiB, 'x');
    const std::string pastLimit(kMiB + 1, 'x');
    const auto setWith = [](const std::string& user, const std::string& effective, const std::string& clip,
                            const std::string& path, const std::string& relative, const std::string& tempo) {
        return syntheticSet(syntheticTrack(user, effective, syntheticClip(clip, path, relative)),
                            syntheticMain({tempo}));
    };
    TempDir dir;
    const std::string path = (dir.path / "set.als").string();

    writeFile(path, setWith(atLimit, "E", atLimit, atLimit, atLimit, "120" + std::string(kMiB - 3, ' ')));
    const Outcome outcome = inspect(path);
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->tempo, 120);
    ASSERT_EQ(outcome.result->references.size(), 1u);
    const auto& reference = outcome.result->references[0];
    EXPECT_EQ(reference.path.size(), kMiB);
    EXPECT_EQ(reference.relativePath.size(), kMiB);
    EXPECT_EQ(reference.trackName.size(), kMiB);
    EXPECT_EQ(reference.clipName.size(), kMiB);

    const struct {
        const char* which;
        std::string xml;
    } cases[] = {
        {"user name", setWith(pastLimit, "E", "c", "/a.wav", "", "120")},
        {"effective name", setWith("", pastLimit, "c", "/a.wav", "", "120")},
        {"clip name", setWith("U", "E", pastLimit, "/a.wav", "", "120")},
        {"path", setWith("U", "E", "c", pastLimit, "", "120")},
        {"relative path", setWith("U", "E", "c", "/a.wav", pastLimit, "120")},
        {"tempo", setWith("U", "E", "c", "/a.wav", "", "120" + std::string(kMiB - 2, ' '))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        writeFile(path, c.xml);
        EXPECT_EQ(readError(path), "Ableton XML attribute exceeds the safety limit");
    }

    // An attribute the reader never reads is not its concern.
    writeFile(path, syntheticSet("<Pad Value=\"" + std::string(2 * kMiB, 'x') + "\"/>"));
    EXPECT_EQ(readError(path), "");
}

TEST(AbletonLimits, FileSizeOnDiskIsCheckedBeforeOpening) {
    TempDir dir;
    const fs::path own = dir.path / "nobody";
    fs::create_directory(own);
    const std::string path = (own / "big.als").string();
    // zlib ignores what follows the gzip member, so a valid set padded with
    // (sparse) zeros is still a valid set of any size.
    writeFile(path, gzipBytes(syntheticSet(syntheticTrack("T", "", syntheticClip("c", "/a.wav", "")))));
    ASSERT_EQ(::truncate(path.c_str(), 134'217'728), 0);
    const Outcome atLimit = inspect(path);
    ASSERT_TRUE(atLimit.result) << atLimit.error;
    EXPECT_EQ(atLimit.result->references.size(), 1u);

    ASSERT_EQ(::truncate(path.c_str(), 134'217'729), 0);
    EXPECT_EQ(readError(path), "Ableton session exceeds the compressed safety limit: " + path);
    // Unreadable to its owner: the size is refused before any open is tried.
    for (const auto& p : {dir.path, own, fs::path(path)}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(path, fs::perms::none);
    const auto attempt = [&] {
        try {
            tarq::inspectAbletonSession(path);
            return std::string("read");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(asNobody(attempt), "Ableton session exceeds the compressed safety limit: " + path);
    ASSERT_EQ(::truncate(path.c_str(), 134'217'728), 0);
    EXPECT_EQ(asNobody(attempt), "cannot open Ableton session: " + path);
}

TEST(AbletonLimits, BytesHeldInReferencesAreBounded) {
    // One mebibyte of track name is copied into every reference of the track
    // (and into its key): a small set must not make the reader hold gigabytes.
    // Each reference with an 11-byte path, no relative path and no clip name
    // holds its four texts plus its key (the texts and three line feeds):
    // 2 * 11 + 2 * name + 3 bytes.
    const std::uint64_t limit = 268'435'456;
    const std::uint64_t bigName = kMiB;
    const std::uint64_t perBig = 2 * 11 + 2 * bigName + 3;
    const int bigCount = int(limit / perBig); // 127
    const std::uint64_t lastName = (limit - bigCount * perBig - 2 * 11 - 3) / 2;
    ASSERT_EQ(bigCount * perBig + 2 * 11 + 2 * lastName + 3, limit);

    const auto build = [&](std::uint64_t lastNameSize) {
        std::string clips;
        char path[32];
        for (int i = 0; i < bigCount; ++i) {
            std::snprintf(path, sizeof path, "/%06d.wav", i);
            clips += syntheticClip("", path, "");
        }
        return syntheticSet(syntheticTrack(std::string(bigName, 'n'), "", clips) +
                            syntheticTrack(std::string(lastNameSize, 'm'), "", syntheticClip("", "/last00.wav", "")));
    };
    TempDir dir;
    const std::string path = (dir.path / "names.als").string();
    writeGzipFile(path, build(lastName));
    const Outcome atLimit = inspect(path);
    ASSERT_TRUE(atLimit.result) << atLimit.error;
    EXPECT_EQ(atLimit.result->references.size(), std::size_t(bigCount + 1));
    EXPECT_EQ(atLimit.result->references.back().trackName.size(), lastName);

    writeGzipFile(path, build(lastName + 1));
    EXPECT_EQ(readError(path), "Ableton session exceeds the sample-reference safety limit");

    // The refused reference stays the read's error when the set breaks only
    // after it: references are kept behind the parser, not at its pace. The
    // break comes well after it, beyond what the reader parses ahead of the
    // node it reports (a failure there would be reported first).
    std::string filler;
    for (int i = 0; i < 20000; ++i) filler += "<MidiTrack Id=\"" + std::to_string(i) + "\"/>";
    std::string refused = build(lastName + 1);
    refused.insert(refused.rfind("</Tracks>"), filler);
    const std::string open = refused.substr(0, refused.rfind("</Tracks>"));
    const struct {
        const char* what;
        std::string xml;
    } laterFailures[] = {
        {"unclosed elements", open},
        {"a malformed tail", open + "<Broken"},
        {"an attribute above its limit", open + "</Tracks><MainTrack><Tempo><Manual Value=\"" +
                                             std::string(kMiB + 1, '1') +
                                             "\"/></Tempo></MainTrack></LiveSet></Ableton>"},
        {"no Live Set element",
         "<Ableton>" +
             refused.substr(refused.find("<Tracks>"), refused.rfind("</LiveSet>") - refused.find("<Tracks>")) +
             "</Ableton>"},
    };
    for (const auto& c : laterFailures) {
        SCOPED_TRACE(c.what);
        writeGzipFile(path, c.xml);
        EXPECT_EQ(readError(path), "Ableton session exceeds the sample-reference safety limit");
    }
    const std::string gzip = gzipBytes(refused);
    writeFile(path, gzip.substr(0, gzip.size() - 4)); // a cut trailer
    EXPECT_EQ(readError(path), "Ableton session exceeds the sample-reference safety limit");
}

TEST(AbletonSlow, ExpandedXmlIsBoundedAt512MiBWithAOneByteProbe) {
    // 128-byte elements keep the node count below its own limit.
    const auto build = [](const std::string& path, std::uint64_t total) {
        SetWriter out(path, true);
        const std::string head = "<Ableton><LiveSet/>", tail = "</Ableton>";
        out.write(head);
        const std::string element = "<a v=\"" + std::string(128 - 9, 'x') + "\"/>";
        const std::uint64_t middle = total - head.size() - tail.size();
        for (std::uint64_t i = 0; i < middle / 128 - 1; ++i) out.write(element);
        const std::uint64_t last = middle - (middle / 128 - 1) * 128; // 9 + attribute bytes
        out.write("<a v=\"" + std::string(last - 9, 'x') + "\"/>");
        out.write(tail);
        if (out.written() != total) throw std::runtime_error("generator miscounted");
        out.close();
    };
    TempDir dir;
    const std::string path = (dir.path / "expanded.als").string();
    build(path, 536'870'912);
    ASSERT_LE(fs::file_size(path), 134'217'728u);
    EXPECT_EQ(readError(path), "");
    build(path, 536'870'913);
    EXPECT_EQ(readError(path), "Ableton session exceeds the expanded XML safety limit: " + path);
}

TEST(AbletonSlow, ReaderNodesAreBoundedAtFiveMillion) {
    // No blank text: the root start, the LiveSet, the fillers and the root end
    // are the only nodes.
    const auto build = [](const std::string& path, std::uint64_t nodes) {
        SetWriter out(path, false);
        out.write("<Ableton><LiveSet/>");
        for (std::uint64_t i = 0; i < nodes - 3; ++i) out.write("<a/>");
        out.write("</Ableton>");
        out.close();
    };
    TempDir dir;
    const std::string path = (dir.path / "nodes.als").string();
    build(path, 5'000'000);
    EXPECT_EQ(readError(path), "");
    build(path, 5'000'001);
    EXPECT_EQ(readError(path), "Ableton session exceeds the XML-node safety limit: " + path);
}

TEST(AbletonSlow, DistinctReferencesAreBoundedAt250000) {
    const auto build = [](const std::string& path, int references) {
        SetWriter out(path, true);
        out.write("<Ableton><LiveSet><Tracks><AudioTrack><Name><UserName Value=\"Big\"/></Name>");
        char clip[192];
        for (int i = 0; i < references; ++i) {
            std::snprintf(
                clip, sizeof clip,
                "<AudioClip><SampleRef><FileRef><Path Value=\"/s/%06d.wav\"/></FileRef></SampleRef></AudioClip>", i);
            out.write(clip);
            // Repeats are not counted against the limit.
            if (i % 1000 == 0) out.write(clip);
        }
        out.write("</AudioTrack></Tracks></LiveSet></Ableton>");
        out.close();
    };
    TempDir dir;
    const std::string path = (dir.path / "refs.als").string();
    build(path, 250'000);
    const Outcome atLimit = inspect(path);
    ASSERT_TRUE(atLimit.result) << atLimit.error;
    ASSERT_EQ(atLimit.result->references.size(), 250'000u);
    EXPECT_EQ(atLimit.result->references.front().path, "/s/000000.wav");
    EXPECT_EQ(atLimit.result->references.back().path, "/s/249999.wav");
    EXPECT_EQ(atLimit.result->references.back().trackName, "Big");
    build(path, 250'001);
    EXPECT_EQ(readError(path), "Ableton session exceeds the sample-reference safety limit");
}

} // namespace tarq::test
