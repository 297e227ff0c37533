#pragma once
// Builders and runners shared by the Live Set reader tests: temporary folders,
// plain and gzip set files, synthetic set XML, the application's own set with
// clips added, and a call that captures standard error and the message.

#include "support/LiveSets.h"
#include "support/TestSupport.h"
#include "tarq/AbletonSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// Compressed by the gzip tool, not by the zlib the reader uses.
void writeGzipFile(const fs::path& path, const std::string& bytes);
std::string gzipBytes(const std::string& bytes);
// The decompressed XML of the set the application saved (outsideLiveSet:
// a test that reads it skips where it is absent).
std::string defaultLiveSetXml();

// One audio clip as the application writes it (name, sample and file
// references with their relative path type, relative path and path).
std::string audioClipXml(const std::string& name, const std::string& path, const std::string& relativePath);
// Puts clips into the arrangement of the n-th (0-based) audio track of the
// application's set, an optional clip into its first session clip slot, and
// sets that track's user name.
std::string withAudioTrackClips(std::string xml, int track, const std::string& userName,
                                const std::vector<std::string>& clips, const std::string& sessionClip = "");

// Compact synthetic sets.
std::string syntheticSet(const std::string& tracks, const std::string& afterTracks = "");
std::string syntheticTrack(const std::string& userName, const std::string& effectiveName, const std::string& clips);
std::string syntheticClip(const std::string& name, const std::string& path, const std::string& relativePath);
std::string syntheticMain(const std::vector<std::string>& manualValues, const std::string& element = "MainTrack");

struct Outcome {
    std::optional<tarq::AbletonSessionMetadata> result;
    std::string error; // what() of the exception, if one was thrown
    std::string stderrText;
    int openDescriptorsDelta = 0;
};
// Runs the reader with standard error captured and the process's open
// descriptors counted before and after.
Outcome inspect(const std::string& path);

// Runs body in a forked child and returns the text it produced; a child that
// does not finish within the given seconds is stopped and reports "timed out".
std::string inChild(const std::function<std::string()>& body, unsigned seconds = 60);
// The same as the unprivileged user 65534.
std::string asNobody(const std::function<std::string()>& body);

std::string describe(const std::vector<tarq::AbletonSampleReference>& references);

} // namespace tarq::test
