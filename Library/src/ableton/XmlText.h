#pragma once
// Small, bounded accessors for the current node of a libxml2 text reader.

#include <libxml/xmlreader.h>
#include <string>
#include <string_view>

namespace tarq::ableton {

// The current node's name without namespace prefix; empty when none. The
// view points into the reader's dictionary and is valid until the next read.
std::string_view localName(xmlTextReaderPtr reader);

// Sets out to the named attribute of the current element, empty when absent,
// reusing out's storage (no copy is made by the reader for a plain value).
// The reader stays on the element. Throws when the value is above the
// attribute limit.
void readAttribute(xmlTextReaderPtr reader, const char* name, std::string& out);

} // namespace tarq::ableton
