#pragma once
// Property lists (XML and binary) through libplist, behind one small call so
// that the rest of the code never sees the library's types or its API
// changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarq::platform {

// The bounds a list must keep before the parser sees it. Depth counts the
// levels of nested elements (XML) or of objects reached through references
// (binary), the root's level included; a real project file keeps to a
// handful. Nodes counts what a binary list expands into when every
// reference to a shared object becomes a node of its own.
inline constexpr std::size_t maximumPropertyListDepth = 256;
inline constexpr std::uint64_t maximumPropertyListNodes = std::uint64_t{1} << 20;

// The value of key in the root dictionary of a property list held in bytes,
// as a double, when the bytes parse, the root is a dictionary, the value is
// a number (integer or real) and it converts to a double without loss,
// the same in every locale. Only binary lists and XML lists are read, within
// the bounds above; an XML list whose reading could differ between readers
// (quotes other than double ones, markup left open, entities, declarations
// other than the document type) is refused. Anything else, a parse failure
// included, gives no value. Never throws except for an allocation failure.
std::optional<double> propertyListDictionaryNumber(std::string_view bytes, const char* key);

} // namespace tarq::platform
