#include "XmlText.h"

#include "Limits.h"

#include <memory>
#include <stdexcept>

namespace tarq::ableton {

namespace {
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
} // namespace

std::string_view localName(xmlTextReaderPtr reader) {
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    if (name == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(name));
}

std::string attribute(xmlTextReaderPtr reader, const char* name) {
    std::unique_ptr<xmlChar, XmlFree> value(
        xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return {};
    const int length = xmlStrlen(value.get());
    if (length < 0 || static_cast<std::uint64_t>(length) > kAttributeLimit)
        throw std::runtime_error(kAttributeExceeded);
    return std::string(reinterpret_cast<const char*>(value.get()), static_cast<std::size_t>(length));
}

} // namespace tarq::ableton
