#pragma once
// Fixture trees for the index-run tests: WAV files written by the audio core,
// Live Sets from SessionFixtures.h, an independent Python reader of the
// catalogue file, and a child process that runs as an unprivileged user.

#include "SessionFixtures.h"
#include "tarq/AudioFile.h"
#include "tarq/Catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace tarq::test {

// A decaying tone with a little noise: it has onsets, a level and a tempo the
// analysis can measure. Different frequencies give different bytes.
inline void writeTone(const fs::path& path, double seconds, double frequency, std::uint32_t channels = 1,
                      double rate = 44100.0) {
    fs::create_directories(path.parent_path());
    tarq::AudioClip clip;
    clip.sampleRate = rate;
    clip.channels = channels;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    clip.samples.resize(frames * channels);
    std::uint32_t noise = 12345;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double beat = std::fmod(t, 0.5); // an onset every half second
        noise = noise * 1664525u + 1013904223u;
        const double value = 0.6 * std::exp(-beat * 12.0) * std::sin(2.0 * M_PI * frequency * t) +
                             0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
        for (std::uint32_t c = 0; c < channels; ++c) clip.samples[n * channels + c] = static_cast<float>(value);
    }
    tarq::writeFloatWavFile(path.string(), clip);
}

inline tarq::IndexSummary indexWith(const fs::path& database, const fs::path& root,
                                    tarq::ProvenancePolicy policy = tarq::ProvenancePolicy::OriginalOnly) {
    tarq::SampleLibrary library(database.string());
    tarq::IndexOptions options;
    options.policy = policy;
    return library.indexDirectory(root.string(), options);
}

// The counters of an index run's summary, without its error text, so that
// an expectation names only the counters it expects to be other than 0:
// IndexCounts{.found = 2, .indexed = 1}.
struct IndexCounts {
    std::uint64_t found = 0;
    std::uint64_t original = 0;
    std::uint64_t review = 0;
    std::uint64_t imported = 0;
    std::uint64_t indexed = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t removed = 0;
    std::uint64_t failed = 0;
    std::uint64_t records = 0;
    std::uint64_t sessions = 0;
    std::uint64_t sessionsParsed = 0;
    std::uint64_t sessionsCached = 0;
    std::uint64_t sessionsFailed = 0;
    std::uint64_t sessionRefs = 0;
};

// Each counter with the name the tool prints it by.
struct IndexCounter {
    const char* name;
    std::uint64_t tarq::IndexSummary::*summary;
    std::uint64_t IndexCounts::*counts;
};
inline constexpr IndexCounter indexCounters[] = {
    {"found", &tarq::IndexSummary::found, &IndexCounts::found},
    {"original", &tarq::IndexSummary::original, &IndexCounts::original},
    {"review", &tarq::IndexSummary::review, &IndexCounts::review},
    {"imported", &tarq::IndexSummary::imported, &IndexCounts::imported},
    {"indexed", &tarq::IndexSummary::indexed, &IndexCounts::indexed},
    {"unchanged", &tarq::IndexSummary::unchanged, &IndexCounts::unchanged},
    {"removed", &tarq::IndexSummary::removed, &IndexCounts::removed},
    {"failed", &tarq::IndexSummary::failed, &IndexCounts::failed},
    {"records", &tarq::IndexSummary::records, &IndexCounts::records},
    {"sessions", &tarq::IndexSummary::sessions, &IndexCounts::sessions},
    {"sessions_parsed", &tarq::IndexSummary::sessionsParsed, &IndexCounts::sessionsParsed},
    {"sessions_cached", &tarq::IndexSummary::sessionsCached, &IndexCounts::sessionsCached},
    {"sessions_failed", &tarq::IndexSummary::sessionsFailed, &IndexCounts::sessionsFailed},
    {"session_refs", &tarq::IndexSummary::sessionRefs, &IndexCounts::sessionRefs},
};

// Every counter of a summary against the expected ones; the failure names
// each counter that differs.
inline ::testing::AssertionResult countersAre(const tarq::IndexSummary& actual, const IndexCounts& expected) {
    std::string differences;
    for (const IndexCounter& counter : indexCounters) {
        const std::uint64_t got = actual.*counter.summary;
        const std::uint64_t wanted = expected.*counter.counts;
        if (got != wanted) {
            differences += std::string(" ") + counter.name + "=" + std::to_string(got) + " (expected " +
                           std::to_string(wanted) + ")";
        }
    }
    if (differences.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "counters differ:" << differences << "; error: " << actual.error;
}

// Output of a Python script run with the arguments given (each quoted).
inline std::string python(const std::string& script, const std::vector<std::string>& arguments) {
    std::string command = "python3 -c " + quoted(script);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return commandText(command);
}

// Runs body in a child process as uid/gid 65534 and returns its exit status
// (0 when body returned true). Root bypasses permissions, so permission cases
// need an unprivileged process.
inline int asNobodyPasses(const std::function<bool()>& body) {
    return asNobody([&] { return body() ? 0 : 1; });
}

} // namespace tarq::test
