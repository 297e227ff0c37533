#pragma once
// The fixed safety limits of the Live Set reader and the texts it fails with.
// Sets come from archives and other people's drives, so every one of these is
// hostile input until proven otherwise.

#include <cstdint>

namespace tarq::ableton {

inline constexpr std::uint64_t kCompressedLimit = 134'217'728; // file size on disk
inline constexpr std::uint64_t kExpandedLimit = 536'870'912;   // decompressed XML bytes
inline constexpr std::uint64_t kNodeLimit = 5'000'000;         // reader nodes of any type
inline constexpr std::uint64_t kAttributeLimit = 1'048'576;    // bytes of one attribute value read
inline constexpr std::uint64_t kReferenceLimit = 250'000;      // distinct sample references
// Track and clip names are copied into every reference of a clip, so a small
// set could otherwise make the reader hold far more than the limits above
// suggest. Counts every byte of the held references and of their keys.
inline constexpr std::uint64_t kReferenceBytesLimit = 268'435'456;

inline constexpr const char* kNotRegularFile = "Ableton session is not a regular file: ";
inline constexpr const char* kCannotSize = "cannot size Ableton session: ";
inline constexpr const char* kCompressedExceeded = "Ableton session exceeds the compressed safety limit: ";
inline constexpr const char* kCannotOpen = "cannot open Ableton session: ";
inline constexpr const char* kCannotCreateReader = "cannot read Ableton session XML: ";
inline constexpr const char* kNodesExceeded = "Ableton session exceeds the XML-node safety limit: ";
inline constexpr const char* kForbiddenContent = "Ableton session contains forbidden DTD/entity content: ";
inline constexpr const char* kNotLiveSet = "file is not an Ableton Live Set: ";
inline constexpr const char* kExpandedExceeded = "Ableton session exceeds the expanded XML safety limit: ";
inline constexpr const char* kInvalidXml = "invalid Ableton session XML: ";
inline constexpr const char* kAttributeExceeded = "Ableton XML attribute exceeds the safety limit";
inline constexpr const char* kReferencesExceeded = "Ableton session exceeds the sample-reference safety limit";

} // namespace tarq::ableton
