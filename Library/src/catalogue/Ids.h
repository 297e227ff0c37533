#pragma once
// Catalogue identifiers and the one normal form of every path the catalogue
// stores or compares.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarq {

// 64-bit FNV-1a over the bytes of text. The offset basis is
// 0x14650fb0739d0383, not the usual one: every stored source id, record id and
// context signature depends on it, so it must never change.
std::uint64_t fnv1a(std::string_view text);

// fnv1a of text as exactly 16 lower-case hexadecimal digits.
std::string hexId(std::string_view text);

// Absolute, then weakly canonical (links, "." and ".." resolved in the part
// that exists, the rest kept as written), lexically normal, without a trailing
// separator. Falls back to the lexically normal absolute path when the file
// system cannot be asked. Never throws.
std::string normalizedPath(const std::filesystem::path& path) noexcept;

} // namespace tarq
