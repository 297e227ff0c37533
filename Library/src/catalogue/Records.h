#pragma once
// Record cutting: the whole-file record of a source and the back-to-back loop
// records taken from its active region, with their ids, kinds, display names
// and search texts.

#include "tarq/AudioAnalysis.h"
#include "tarq/AudioClassification.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq::catalogue {

// One `sources` row as the index run builds it.
struct SourceData {
    std::string id;
    std::string rootPath;
    std::string path; // normalized source path
    std::string name; // file name with extension
    std::string project;
    std::string instrument; // instrument label
    std::string musicalKey;
    std::string trackName;
    std::string clipName;
    std::string aliases; // alias words of the source context; starts with a blank when not empty
    std::string contextSignature;
    AudioAssetRole assetRole = AudioAssetRole::UnknownAsset;
    double assetConfidence = 0.0;
    std::string assetReason;
    InstrumentClass instrumentClass = InstrumentClass::UnknownInstrument;
    double instrumentConfidence = 0.0;
    std::string instrumentReason;
    double bpm = 0.0;
    double bpmConfidence = 0.0;
    WavAnalysis analysis;
    std::int64_t sizeBytes = 0;
    std::int64_t modified = 0; // nanoseconds since the epoch
    std::int64_t device = 0;
    std::int64_t changedNs = 0;
    std::uint64_t inode = 0;
    std::string contentDigest;
};

// One `records` row before it is written. Frames are half-open.
struct RecordData {
    std::string id;
    std::string displayName;
    SampleKind kind = SampleKind::Original;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint32_t bars = 0;
    double duration = 0.0;
    std::string searchText;
};

// Kind of a whole-file record from its normalized path, whole-file duration
// in seconds and chosen tempo (0 when unknown). Never Original.
SampleKind inferKind(const std::string& path, double duration, double bpm);

// The two index-run options that shape the loop records.
struct RecordCutOptions {
    std::uint32_t loopBars = 16;               // loop length in 4/4 bars; 0 cuts no loops
    std::uint32_t maximumLoopsPerSource = 512; // most loop records of one source
};

// The whole-file record first, then the loop records in time order. Pure:
// neither fails nor touches the database.
std::vector<RecordData> makeRecords(const SourceData& source, const RecordCutOptions& options);

// Every U+2019 RIGHT SINGLE QUOTATION MARK becomes an ASCII apostrophe, so
// typographic and typed apostrophes search alike.
std::string normalizeApostrophes(std::string text);

} // namespace tarq::catalogue
