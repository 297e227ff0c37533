#pragma once
// Property lists (XML and binary) through libplist, behind one small call so
// that the rest of the code never sees the library's types or its API
// changes.

#include <optional>
#include <string_view>

namespace tarq::platform {

// The value of key in the root dictionary of a property list held in bytes,
// as a double, when the bytes parse, the root is a dictionary, the value is
// a number (integer or real) and it converts to a double without loss.
// Anything else, a parse failure included, gives no value. Never throws
// except for an allocation failure.
std::optional<double> propertyListDictionaryNumber(std::string_view bytes, const char* key);

} // namespace tarq::platform
