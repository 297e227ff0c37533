/*
 * Maps the values of two preflight enums to fixed lowercase words; the TSV report prints the entry
 * kind's word in its kind column.
 */
#include "tarq/Preflight.h"

namespace tarq {

const char* preflightEntryKindName(PreflightEntryKind kind) {
    switch (kind) {
    case PreflightEntryKind::Other:
        return "other";
    case PreflightEntryKind::SupportedAudio:
        return "supported_audio";
    case PreflightEntryKind::UnsupportedAudio:
        return "unsupported_audio";
    case PreflightEntryKind::Session:
        return "session";
    case PreflightEntryKind::SessionPackage:
        return "session_package";
    case PreflightEntryKind::DawAsset:
        return "daw_asset";
    }
    // Reached by a value that no case names. With no default label, a compiler can warn when a new
    // kind lacks its case.
    return "unknown";
}

const char* preflightMatchKindName(PreflightMatchKind kind) {
    switch (kind) {
    case PreflightMatchKind::SameFileIdentity:
        return "same_file_identity";
    case PreflightMatchKind::ExactCatalogPath:
        return "exact_catalog_path";
    case PreflightMatchKind::RelativePathAndSize:
        return "relative_path_and_size";
    case PreflightMatchKind::BasenameAndSize:
        return "basename_and_size";
    }
    return "unknown";
}

} // namespace tarq
