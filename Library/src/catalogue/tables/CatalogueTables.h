#pragma once
// The catalogue's tables as other code reads and writes them: the stored
// numbers of the catalogue's enumerations, tied to the public ones, their
// checked reads, and the versions the index run writes. Every store above
// the catalogue sees this header.

#include "platform/store/StoredEnum.h"
#include "tarq/AudioClassification.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

// The stored numbers as SQL text, for the statements, index expressions and
// triggers written as string literals: an index on an expression serves only
// a statement with the same expression, and a partial index only a statement
// whose condition names its value literally, so these are spelt into the text
// rather than bound. Each is checked against its enumerator below.
#define TARQ_SQL_ROLE_SOURCE_RECORDING "0"
#define TARQ_SQL_ROLE_ISOLATED_TAKE "1"
#define TARQ_SQL_ROLE_INSTRUMENT_CLIP "2"
#define TARQ_SQL_ROLE_STEM "3"
#define TARQ_SQL_ROLE_LOOP_RESAMPLE "4"
#define TARQ_SQL_ROLE_FULL_MIX "5"
#define TARQ_SQL_ROLE_MASTER "6"
#define TARQ_SQL_ROLE_REFERENCE "7"
#define TARQ_SQL_ROLE_UNKNOWN "8"
#define TARQ_SQL_INSTRUMENT_UNKNOWN "0"
#define TARQ_SQL_PROVENANCE_ORIGINAL "0"
#define TARQ_SQL_PROVENANCE_REVIEW "1"
#define TARQ_SQL_KEY_TITLE "0"
#define TARQ_SQL_KEY_FOLDER "1"

namespace tarq::catalogue::tables {

// Schema versions the index run writes; rows with other values are redone.
inline constexpr int classificationVersion = 3;
inline constexpr int sessionParserVersion = 3;

// records.kind and record_kind_overrides.kind
inline constexpr platform::StoredValue<SampleKind> storedSampleKinds[] = {
    {SampleKind::Original, 0}, {SampleKind::Loop, 1},      {SampleKind::OneShot, 2},
    {SampleKind::Stem, 3},     {SampleKind::Recording, 4},
};
static_assert(platform::storedAsDeclared(storedSampleKinds));

// sources.instrument_class
inline constexpr platform::StoredValue<InstrumentClass> storedInstrumentClasses[] = {
    {InstrumentClass::UnknownInstrument, 0},
    {InstrumentClass::BassGuitar, 1},
    {InstrumentClass::SynthBass, 2},
    {InstrumentClass::Bass, 3},
    {InstrumentClass::Drums, 4},
    {InstrumentClass::Vocals, 5},
    {InstrumentClass::Synth, 6},
    {InstrumentClass::Guitar, 7},
    {InstrumentClass::OtherInstrument, 8},
};
static_assert(platform::storedAsDeclared(storedInstrumentClasses));
static_assert(platform::spellsStored(TARQ_SQL_INSTRUMENT_UNKNOWN, InstrumentClass::UnknownInstrument));

// sources.asset_role
inline constexpr platform::StoredValue<AudioAssetRole> storedAssetRoles[] = {
    {AudioAssetRole::SourceRecording, 0}, {AudioAssetRole::IsolatedTake, 1},
    {AudioAssetRole::InstrumentClip, 2},  {AudioAssetRole::Stem, 3},
    {AudioAssetRole::LoopResample, 4},    {AudioAssetRole::FullMix, 5},
    {AudioAssetRole::Master, 6},          {AudioAssetRole::Reference, 7},
    {AudioAssetRole::UnknownAsset, 8},
};
static_assert(platform::storedAsDeclared(storedAssetRoles));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_SOURCE_RECORDING, AudioAssetRole::SourceRecording));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_ISOLATED_TAKE, AudioAssetRole::IsolatedTake));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_INSTRUMENT_CLIP, AudioAssetRole::InstrumentClip));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_STEM, AudioAssetRole::Stem));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_LOOP_RESAMPLE, AudioAssetRole::LoopResample));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_FULL_MIX, AudioAssetRole::FullMix));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_MASTER, AudioAssetRole::Master));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_REFERENCE, AudioAssetRole::Reference));
static_assert(platform::spellsStored(TARQ_SQL_ROLE_UNKNOWN, AudioAssetRole::UnknownAsset));

// provenance_inventory.provenance, and the provenance the preflight and the
// archive store beside their entries. A path without an inventory row reads
// as Review.
inline constexpr platform::StoredValue<AudioProvenance> storedProvenances[] = {
    {AudioProvenance::Original, 0},
    {AudioProvenance::Review, 1},
    {AudioProvenance::Imported, 2},
};
static_assert(platform::storedAsDeclared(storedProvenances));
static_assert(platform::spellsStored(TARQ_SQL_PROVENANCE_ORIGINAL, AudioProvenance::Original));
static_assert(platform::spellsStored(TARQ_SQL_PROVENANCE_REVIEW, AudioProvenance::Review));

// source_title_order.key_kind: which key of a source a row orders it under.
enum class SearchKeyKind : std::int32_t {
    Title = 0,
    Folder = 1,
};
static_assert(platform::spellsStored(TARQ_SQL_KEY_TITLE, SearchKeyKind::Title));
static_assert(platform::spellsStored(TARQ_SQL_KEY_FOLDER, SearchKeyKind::Folder));

inline SampleKind sampleKindFromStored(std::int64_t number) {
    return platform::fromStored(storedSampleKinds, number, "sample kind");
}

inline InstrumentClass instrumentClassFromStored(std::int64_t number) {
    return platform::fromStored(storedInstrumentClasses, number, "instrument class");
}

inline AudioAssetRole assetRoleFromStored(std::int64_t number) {
    return platform::fromStored(storedAssetRoles, number, "asset role");
}

// A record's role as the search reads it. A role no enumerator names (a file
// written by another version) is not refused: the searches rank it after
// every named role and show it as an unknown one. Only a number that no role
// could be is.
inline AudioAssetRole searchedAssetRole(std::int64_t number) {
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("stored asset role is out of range: " + std::to_string(number));
    }
    return static_cast<AudioAssetRole>(number);
}

inline AudioProvenance provenanceFromStored(std::int64_t number) {
    return platform::fromStored(storedProvenances, number, "audio provenance");
}

} // namespace tarq::catalogue::tables
