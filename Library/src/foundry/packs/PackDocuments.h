#pragma once
// The six documents of a sealed pack, built in memory from plain records.
// Their bytes are the contract: the review import and every re-export
// compare them, so they are formatted by hand, with LF line ends throughout.

#include "tarq/AudioClassification.h"
#include "tarq/Foundry.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::foundry {

// One exported item: the candidate, its asset, its recipe, the render that
// was copied and what the copy measured.
struct ManifestItem {
    std::string candidateId;
    std::string renderedAssetId;
    std::string relativePath;
    std::string sourcePath;
    std::string sourceSha256;
    std::string recipeText;
    std::string recipeSha256;
    std::string fileSha256;
    std::string rationale;
    CandidateType candidateType = CandidateType::OneShot;
    RightsState rightsState = RightsState::OwnedOriginal;
    AudioProvenance provenance = AudioProvenance::Original;
    std::uint64_t startFrame = 0;
    std::uint64_t endFrame = 0;
    std::uint64_t contextStartFrame = 0;
    std::int32_t bars = 0;
    double bpm = 0.0;
    double score = 0.0;
    double gestureConfidence = 0.0;
    double pitchChangeSemitones = 0.0;
    double renderedSampleRate = 0.0;
    double renderedDurationSeconds = 0.0;
    double renderedPeakDbfs = 0.0;
    double renderedActiveStartSeconds = 0.0;
    double renderedActiveEndSeconds = 0.0;
    double renderedAnalyzedSeconds = 0.0;
    std::uint32_t renderedChannels = 0;
    std::uint64_t renderedDistinctOnsets = 0;
};

// The pack's own texts and the export's mode, for the document headers.
struct PackDocumentHeader {
    std::string packId;
    std::string name;
    std::string artist;
    std::string project;
    std::string session;
    bool privateReview = false;
};

// One curation decision joined with its candidate and asset.
struct CurationLine {
    std::string candidateId;
    bool selected = false;
    double rankScore = 0.0;
    CandidateType candidateType = CandidateType::OneShot;
    double score = 0.0;
    double confidence = 0.0;
    double quality = 0.0;
    double seam = 0.0;
    double rhythmicStability = 0.0;
    double transientTail = 0.0;
    double isolation = 0.0;
    std::string sourcePath;
    std::string reason;
};

struct CurationDocument {
    std::string text;
    std::uint64_t selected = 0;
    std::uint64_t rejected = 0;
};

// JSON string content (no quotes): \t \n \r \" \\ and \u00xx for the other
// control bytes; every other byte, 0x7F and up included, unchanged.
std::string jsonEscape(std::string_view value);
// Always quoted, inner double quotes doubled.
std::string csvQuote(std::string_view value);

// The documents are UTF-8 text, as JSON must be, and a file name on Linux
// need not be. Throws "TARQ pack document text is not valid UTF-8: <field> of
// <owner> <id>" (owner "pack" or "candidate") when text is not: for the pack
// calls that take in a text the documents will carry, and for the export.
void requireUtf8Text(const std::string& text, const char* field, const char* owner, const std::string& id);

// Every text the documents would carry, checked first: throws as
// requireUtf8Text for the first that is not UTF-8.
void requireUtf8Texts(const PackDocumentHeader& header, const std::vector<ManifestItem>& items,
                      const std::vector<CurationLine>& lines);

// Lines in the order given (the stored order of the decisions).
CurationDocument curationCsv(const std::vector<CurationLine>& lines);
std::string manifestJson(const PackDocumentHeader& header, const std::vector<ManifestItem>& items,
                         std::uint64_t curationSelected, std::uint64_t curationRejected);
std::string manifestCsv(const std::vector<ManifestItem>& items);
std::string reviewTemplate(const std::vector<ManifestItem>& items);
std::string readme(const PackDocumentHeader& header, std::uint64_t itemCount, std::uint64_t curationSelected,
                   std::uint64_t curationRejected);
// "<digest>  <relative path>" per file, in byte order of the paths.
std::string sha256Sums(const std::map<std::string, std::string>& files);

} // namespace tarq::foundry
