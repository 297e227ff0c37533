#pragma once
// The catalogue's enumerations and the one provenance classifier that every
// subsystem (catalogue, preflight, archive, foundry) applies to audio paths.

#include "tarq/Export.h"

#include <cstdint>
#include <string>

namespace tarq {

// Kind of a catalogue record. Stored as an INTEGER.
enum class SampleKind : std::int32_t {
    Original = 0,
    Loop = 1,
    OneShot = 2,
    Stem = 3,
    Recording = 4,
};

// Instrument class of a source. Stored as an INTEGER.
enum class InstrumentClass : std::int32_t {
    UnknownInstrument = 0,
    BassGuitar = 1,
    SynthBass = 2,
    Bass = 3,
    Drums = 4,
    Vocals = 5,
    Synth = 6,
    Guitar = 7,
    OtherInstrument = 8,
};

// Role of a source in a production. Stored as an INTEGER; 8 is the default.
enum class AudioAssetRole : std::int32_t {
    SourceRecording = 0,
    IsolatedTake = 1,
    InstrumentClip = 2,
    Stem = 3,
    LoopResample = 4,
    FullMix = 5,
    Master = 6,
    Reference = 7,
    UnknownAsset = 8,
};

// Display texts; a value outside the enumeration gets the first (SampleKind),
// the unknown (InstrumentClass, AudioAssetRole) text.
TARQ_EXPORT const char* sampleKindName(SampleKind kind);
TARQ_EXPORT const char* instrumentClassName(InstrumentClass instrumentClass);
TARQ_EXPORT const char* audioAssetRoleName(AudioAssetRole role);

// Provenance class of an audio file everywhere in the system.
enum class AudioProvenance : std::int32_t {
    Original = 0, // the user's own recording, bounce, stem or export
    Review = 1,   // uncertain; needs a person's review
    Imported = 2, // made by others: imported, bought or downloaded
};

// Which provenance classes an index run catalogues.
enum class ProvenancePolicy : std::int32_t {
    OriginalOnly = 0,
    OriginalAndReview = 1,
    All = 2,
};

// Any value outside the enumeration reads "Review".
TARQ_EXPORT const char* audioProvenanceName(AudioProvenance provenance);

struct ProvenanceAssessment {
    AudioProvenance provenance = AudioProvenance::Review;
    double confidence = 0.0;
    std::string reason;
};

// Classifies an audio file by its path text alone; never touches the file
// system and never fails. Same path, same answer.
TARQ_EXPORT ProvenanceAssessment assessAudioProvenance(const std::string& path);

} // namespace tarq
