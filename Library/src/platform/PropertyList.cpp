#include "platform/PropertyList.h"

#include <cstdint>
#include <limits>
#include <plist/plist.h>

namespace tarq::platform {
namespace {

// Frees the parsed tree on every path out.
struct PlistOwner {
    plist_t node = nullptr;
    ~PlistOwner() {
        if (node) plist_free(node);
    }
};

// libplist 2.2 returns nothing and reports a failure as a null tree; later
// versions return an error code and the format found. The build checks which
// form the installed header declares.
plist_t parse(std::string_view bytes) {
    plist_t root = nullptr;
#if TARQ_PLIST_FROM_MEMORY_HAS_FORMAT
    plist_format_t format{};
    if (plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root, &format) != PLIST_ERR_SUCCESS) {
        if (root) plist_free(root);
        return nullptr;
    }
#else
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
#endif
    return root;
}

} // namespace

std::optional<double> propertyListDictionaryNumber(std::string_view bytes, const char* key) {
    // The library takes a 32-bit length; an empty input is no list at all.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    PlistOwner owner;
    owner.node = parse(bytes);
    if (!owner.node || plist_get_node_type(owner.node) != PLIST_DICT) return std::nullopt;
    plist_t value = plist_dict_get_item(owner.node, key);
    if (!value) return std::nullopt;
    switch (plist_get_node_type(value)) {
    case PLIST_REAL: {
        double real = 0;
        plist_get_real_val(value, &real);
        return real;
    }
    case PLIST_UINT: {
        // Also the node type of signed integers; a negative one reads back as
        // its two's complement, far above any exactly convertible value.
        uint64_t integer = 0;
        plist_get_uint_val(value, &integer);
        constexpr uint64_t exactLimit = uint64_t{1} << 53;
        if (integer > exactLimit) return std::nullopt;
        return static_cast<double>(integer);
    }
    default: return std::nullopt;
    }
}

} // namespace tarq::platform
