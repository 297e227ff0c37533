#pragma once
// The catalogue's tables as other code reads and writes them: the stored
// numbers of the catalogue's enumerations, tied to the public ones, and their
// checked reads. Every store above the catalogue sees this header.

#include "platform/store/StoredEnum.h"
#include "tarq/AudioClassification.h"

#include <cstdint>

namespace tarq::catalogue::tables {

// provenance_inventory.provenance, and the provenance the preflight and the
// archive store beside their entries.
inline constexpr platform::StoredValue<AudioProvenance> storedProvenances[] = {
    {AudioProvenance::Original, 0},
    {AudioProvenance::Review, 1},
    {AudioProvenance::Imported, 2},
};
static_assert(platform::storedAsDeclared(storedProvenances));

inline AudioProvenance provenanceFromStored(std::int64_t number) {
    return platform::fromStored(storedProvenances, number, "audio provenance");
}

} // namespace tarq::catalogue::tables
