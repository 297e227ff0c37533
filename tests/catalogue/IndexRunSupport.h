#pragma once
// Fixture trees for the index-run tests: WAV files written by the audio core,
// Live Sets from SessionFixtures.h, an independent Python reader of the
// catalogue file, and a child process that runs as an unprivileged user.

#include "SessionFixtures.h"
#include "tarq/AudioFile.h"
#include "tarq/Catalogue.h"

#include <cmath>
#include <functional>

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

// The fourteen counters in their order, for whole-summary comparisons.
inline std::vector<std::uint64_t> counters(const tarq::IndexSummary& s) {
    return {s.found,   s.original, s.review,   s.imported,       s.indexed,        s.unchanged,      s.removed,
            s.failed,  s.records,  s.sessions, s.sessionsParsed, s.sessionsCached, s.sessionsFailed, s.sessionRefs};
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
