#pragma once
// The archive tables as other code reads them. They live in the preflight's
// file and join its entries (PreflightTables.h); the foundry's project import
// reads projects, their sessions and audio, and the digests. The archive
// stores no enumeration of its own as a number: a plan row's
// content_provenance is the catalogue's AudioProvenance (CatalogueTables.h),
// and the statuses of runs, digests and copies are words.

namespace tarq::archive::tables {

// Names read outside the archive's own code.
inline constexpr char projects[] = "archive_projects";
inline constexpr char projectSessions[] = "archive_project_sessions";
inline constexpr char projectAudio[] = "archive_project_audio";
inline constexpr char hashes[] = "archive_hashes";

// archive_hashes.status of a digest taken from the file the scan recorded;
// the digest index holds only these rows, so a statement that wants the index
// spells the word out in its text.
inline constexpr char verifiedDigest[] = "ok";

} // namespace tarq::archive::tables
