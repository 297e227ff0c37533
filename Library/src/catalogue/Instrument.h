#pragma once
// Which instrument a source holds, from its track and clip names, its folders,
// its file name and, last, its sound.

#include "tarq/AudioAnalysis.h"
#include "tarq/AudioClassification.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarq {

struct InstrumentDecision {
    InstrumentClass instrumentClass = InstrumentClass::UnknownInstrument;
    double confidence = 0.0; // 0 with UnknownInstrument
    std::string label;       // "bass guitar", "percussion (audio)", ...
    std::string reason;      // the evidence's source label and what it indicates
};

// Classifies one label text; the reason is source followed by the finding.
InstrumentDecision classifyInstrumentText(std::string_view text, double confidence, std::string_view source);

// Track and clip first, then up to four folders, then the file name (not for
// a whole-arrangement role), then the acoustic profile.
InstrumentDecision classifyInstrument(const std::filesystem::path& file, const std::filesystem::path& root,
                                      const std::string& project, const std::string& trackName,
                                      const std::string& clipName, AudioAssetRole role, const WavAnalysis& analysis);

} // namespace tarq
