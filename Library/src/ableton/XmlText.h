#pragma once
// Small, bounded accessors for the current node of a libxml2 text reader.

#include <libxml/xmlreader.h>
#include <string>
#include <string_view>

namespace tarq::ableton {

// The current node's name without namespace prefix; empty when none. The
// view points into the reader's dictionary and is valid until the next read.
std::string_view localName(xmlTextReaderPtr reader);

// The named attribute of the current element, empty when absent. Throws when
// the value is above the attribute limit; the reader's copy is always freed.
std::string attribute(xmlTextReaderPtr reader, const char* name);

} // namespace tarq::ableton
