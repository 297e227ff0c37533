#pragma once
// The preflight tables as other code reads them. The archive keeps its tables
// in the same file and joins these; the catalogue's export reads the scanned
// roots (preflight_roots) to refuse a destination below one, the one read
// from a lower subsystem. This header owns the names those readers use, the
// stored numbers of the preflight's enumerations, tied to the public ones,
// their checked reads, and the audio-file conditions written once.

#include "CatalogueTables.h"
#include "platform/store/StoredEnum.h"
#include "tarq/Preflight.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarq::preflight::tables {

// Names read outside the preflight's own code.
inline constexpr char scans[] = "preflight_scans";
inline constexpr char roots[] = "preflight_roots";
inline constexpr char rootPath[] = "root_path";
inline constexpr char entries[] = "preflight_entries";

// preflight_entries.kind
inline constexpr platform::StoredValue<PreflightEntryKind> storedEntryKinds[] = {
    {PreflightEntryKind::Other, 0},
    {PreflightEntryKind::SupportedAudio, 1},
    {PreflightEntryKind::UnsupportedAudio, 2},
    {PreflightEntryKind::Session, 3},
    {PreflightEntryKind::SessionPackage, 4},
    {PreflightEntryKind::DawAsset, 5},
};
static_assert(platform::storedAsDeclared(storedEntryKinds));

// preflight_matches.match_kind
inline constexpr platform::StoredValue<PreflightMatchKind> storedMatchKinds[] = {
    {PreflightMatchKind::SameFileIdentity, 0},
    {PreflightMatchKind::ExactCatalogPath, 1},
    {PreflightMatchKind::RelativePathAndSize, 2},
    {PreflightMatchKind::BasenameAndSize, 3},
};
static_assert(platform::storedAsDeclared(storedMatchKinds));

// preflight_entries.provenance of an entry that is no audio file; an audio
// file's is a stored AudioProvenance.
inline constexpr std::int64_t noProvenance = -1;

inline PreflightEntryKind entryKindFromStored(std::int64_t number) {
    return platform::fromStored(storedEntryKinds, number, "preflight entry kind");
}

inline PreflightMatchKind matchKindFromStored(std::int64_t number) {
    return platform::fromStored(storedMatchKinds, number, "preflight match kind");
}

// "e.kind": a column of the alias given, or unqualified when it is empty.
inline std::string column(std::string_view alias, std::string_view name) {
    std::string text(alias);
    if (!text.empty()) text += '.';
    return text.append(name);
}

// "e.kind=1"
inline std::string kindIs(std::string_view alias, PreflightEntryKind kind) {
    return column(alias, "kind") + "=" + platform::sqlNumber(kind);
}

// "e.kind IN (3,4)"
inline std::string kindIn(std::string_view alias, std::initializer_list<PreflightEntryKind> kinds) {
    std::string text = column(alias, "kind") + " IN (";
    for (const PreflightEntryKind kind : kinds) {
        if (text.back() != '(') text += ',';
        text += platform::sqlNumber(kind);
    }
    return text + ")";
}

// An audio file with content, supported or not: what the archive hashes,
// plans and reports on.
inline std::string audioFileCondition(std::string_view alias) {
    return kindIn(alias, {PreflightEntryKind::SupportedAudio, PreflightEntryKind::UnsupportedAudio}) + " AND " +
           column(alias, "logical_bytes") + ">0";
}

// A supported audio file with content: what a project's audio counts.
inline std::string supportedAudioFileCondition(std::string_view alias) {
    return kindIs(alias, PreflightEntryKind::SupportedAudio) + " AND " + column(alias, "logical_bytes") + ">0";
}

} // namespace tarq::preflight::tables
