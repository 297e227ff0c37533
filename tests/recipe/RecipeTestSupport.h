#pragma once
// Sources made and renders checked by tests/recipe/wav_tool.py (Python's
// wave and struct), so that the expected audio never comes from our code.

#include "support/TestSupport.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace tarq::test {

// The system's interpreter when there is one: a version manager's shim in
// front of it costs over a second a call.
inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::string wavTool() { return quoted(std::string(TARQ_SOURCE_DIR) + "/tests/recipe/wav_tool.py"); }

// A PCM WAV of frames frames: kind is sine, mix, clicks, step, half or silence.
inline void makeWav(const std::filesystem::path& path, int rate, int channels, int bytesPerSample, std::uint64_t frames,
                    const std::string& kind) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    commandOutput(python() + " " + wavTool() + " make " + quoted(path.string()) + " " + std::to_string(rate) + " " +
                  std::to_string(channels) + " " + std::to_string(bytesPerSample) + " " + std::to_string(frames) + " " +
                  kind);
}

} // namespace tarq::test
