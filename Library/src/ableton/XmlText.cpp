/*
 * Lends out the current node's name as a view and copies an attribute into the caller's string,
 * reading a missing one as empty.
 */
#include "XmlText.h"

#include "Limits.h"

#include <stdexcept>

namespace tarq::ableton {

std::string_view localName(xmlTextReaderPtr reader) {
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    if (name == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(name));
}

void readAttribute(xmlTextReaderPtr reader, const char* name, std::string& out) {
    out.clear();
    if (xmlTextReaderMoveToAttribute(reader, reinterpret_cast<const xmlChar*>(name)) != 1) return;
    const xmlChar* value = xmlTextReaderConstValue(reader);
    // Done before the checks below, so that a null or over-long value also leaves the reader on
    // the element.
    xmlTextReaderMoveToElement(reader);
    if (value == nullptr) return;
    const int length = xmlStrlen(value);
    if (length < 0 || static_cast<std::uint64_t>(length) > kAttributeLimit)
        throw std::runtime_error(kAttributeExceeded);
    out.assign(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
}

} // namespace tarq::ableton
