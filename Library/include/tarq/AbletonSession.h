#pragma once
// Reads one Ableton Live Set (gzip-compressed or plain XML) under fixed
// safety limits and returns its name, master tempo and the distinct sample
// references of its audio clips. One pure function: nothing is kept between
// calls and nothing is written.

#include "tarq/Export.h"

#include <string>
#include <vector>

namespace tarq {

struct AbletonSampleReference {
    std::string path;         // "Value" of the file reference's "Path", as stored; may be empty
    std::string relativePath; // "Value" of the file reference's "RelativePath", as stored; may be empty
    std::string trackName;    // the track's user name when useful, else its effective name
    std::string clipName;     // "Value" of the audio clip's "Name"; may be empty

    bool operator==(const AbletonSampleReference&) const = default;
};

struct AbletonSessionMetadata {
    std::string path;                               // exactly as passed
    std::string name;                               // the path's stem
    double tempo = 0;                               // master tempo in BPM, 20 to 400; 0 when none was plausible
    std::vector<AbletonSampleReference> references; // distinct, in first-seen document order
};

// Throws std::runtime_error (or a std::system_error derived from it when the
// file's status cannot be queried) on every failure; returns only a complete
// result. Each reference has a non-empty path or relative path.
TARQ_EXPORT AbletonSessionMetadata inspectAbletonSession(const std::string& path);

} // namespace tarq
