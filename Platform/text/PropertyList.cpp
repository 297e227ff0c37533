#include "platform/text/PropertyList.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <plist/plist.h>
#include <vector>

namespace tarq::platform {
namespace {

// ---- Bounds checked before libplist sees the bytes ----------------------
// libplist recurses once per level of nesting (a list 100,000 levels deep
// overflows the stack), tests every level against every level above it, and
// builds a separate node for each reference to a shared binary object (a
// list of 200 bytes can expand into 2^60 nodes). Neither check below
// recurses; each is linear in the bytes. Where a reading is in doubt, the
// list is refused: that is safe, and no real list comes near it.

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// An XML list, in the plain form real lists take: markup never holds '<'
// (but in comments and character data) or a single quote, declarations hold
// no internal subset, closing tags hold a name only. Depth counts elements:
// every opening tag that is not empty ("<x/>"), and even one inside a comment
// or character data, which another reading might take for markup; only a
// closing tag in plain content takes a level off. So any reader ending each
// piece of markup where this one does sees no deeper nesting.
class XmlNesting {
public:
    XmlNesting(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    bool within() {
        std::size_t at = 0;
        while (ok_ && (at = text_.find('<', at)) != std::string_view::npos) at = markup(at);
        return ok_;
    }

private:
    std::size_t markup(std::size_t at) {
        if (startsWith(text_, at, "<!--")) return opaque(at + 4, "-->");
        if (startsWith(text_, at, "<![CDATA[")) return opaque(at + 9, "]]>");
        if (startsWith(text_, at, "<?")) return plain(at + 2, "?>");
        if (startsWith(text_, at, "<!")) return declaration(at + 2);
        if (startsWith(text_, at, "</")) return closing(at + 2);
        return opening(at + 1);
    }

    // Text that may hold anything up to its end marker.
    std::size_t opaque(std::size_t from, std::string_view end) {
        const std::size_t stop = std::min(text_.find(end, from), text_.size());
        for (std::size_t i = from; ok_ && i < stop; ++i) {
            if (text_[i] == '<' && i + 1 < stop && text_[i + 1] != '/' && text_[i + 1] != '!' && text_[i + 1] != '?') {
                deeper();
            }
        }
        return stop == text_.size() ? stop : stop + end.size();
    }

    // Markup without '<' up to its end marker.
    std::size_t plain(std::size_t from, std::string_view end) {
        const std::size_t stop = text_.find(end, from);
        if (stop == std::string_view::npos || text_.substr(from, stop - from).find('<') != std::string_view::npos) {
            ok_ = false;
            return text_.size();
        }
        return stop + end.size();
    }

    // The end of a tag or declaration: the first '>' outside double quotes;
    // npos (and refused) when it holds '<' or a single quote first.
    std::size_t tagEnd(std::size_t from) {
        bool quoted = false;
        for (std::size_t i = from; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '<' || c == '\'') break;
            if (c == '"') quoted = !quoted;
            else if (c == '>' && !quoted) return i;
        }
        ok_ = false;
        return std::string_view::npos;
    }

    std::size_t declaration(std::size_t from) {
        const std::size_t end = tagEnd(from);
        if (end == std::string_view::npos) return text_.size();
        if (text_.substr(from, end - from).find('[') != std::string_view::npos) ok_ = false;
        return end + 1;
    }

    std::size_t closing(std::size_t from) {
        std::size_t i = from;
        while (i < text_.size() && nameChar(text_[i])) ++i;
        while (i < text_.size() && space(text_[i])) ++i;
        if (i == from || i == text_.size() || text_[i] != '>') {
            ok_ = false;
            return text_.size();
        }
        if (depth_ > 0) --depth_;
        return i + 1;
    }

    std::size_t opening(std::size_t from) {
        const std::size_t end = tagEnd(from);
        if (end == std::string_view::npos) return text_.size();
        const std::string_view tag = text_.substr(from, end - from);
        const bool empty = !tag.empty() && tag.back() == '/' && tag.find('"') == std::string_view::npos;
        if (!empty) deeper();
        return end + 1;
    }

    void deeper() {
        if (++depth_ > limit_) ok_ = false;
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool nameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t depth_ = 0;
    bool ok_ = true;
};

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool supportedWidth(std::uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// A binary list ("bplist00"): its objects form a graph through the
// references of arrays, sets and dictionaries (keys and values). The walk
// visits each object once, with a stack of its own, and finds the longest
// chain of references from the root (the depth) and the number of nodes the
// tree would have with every reference expanded. A cycle, an object or
// reference outside the file, or a width other than 1, 2, 4 or 8 bytes
// refuses the list.
class BinaryNesting {
public:
    BinaryNesting(std::string_view bytes, std::size_t depthLimit, std::uint64_t nodeLimit)
        : bytes_(bytes), depthLimit_(depthLimit), nodeLimit_(nodeLimit) {}

    bool within() { return readTrailer() && walk(); }

private:
    struct Container {
        bool valid = false;
        std::uint64_t refsAt = 0;
        std::uint64_t refs = 0; // 0 for any other object
    };
    struct Frame {
        std::uint64_t object;
        std::uint64_t next; // the next reference to follow
    };
    enum : std::uint8_t { unvisited, open, done };

    static constexpr std::size_t trailerSize = 32;
    static constexpr std::size_t headerSize = 8;

    bool readTrailer() {
        if (bytes_.size() < headerSize + trailerSize || !startsWith(bytes_, 0, "bplist00")) return false;
        const std::size_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objects_ = bigEndian(bytes_, trailer + 8, 8);
        root_ = bigEndian(bytes_, trailer + 16, 8);
        table_ = bigEndian(bytes_, trailer + 24, 8);
        if (!supportedWidth(offsetSize_) || !supportedWidth(refSize_)) return false;
        if (objects_ == 0 || objects_ > bytes_.size() || root_ >= objects_) return false;
        return table_ >= headerSize && table_ <= trailer && (trailer - table_) / offsetSize_ >= objects_;
    }

    // The object's references when it is a container; invalid when it or
    // they lie outside the objects' part of the file.
    Container container(std::uint64_t object) const {
        Container result;
        const auto entry = static_cast<std::size_t>(table_ + object * offsetSize_);
        const std::uint64_t at = bigEndian(bytes_, entry, offsetSize_);
        if (at < headerSize || at >= table_) return result;
        const auto marker = static_cast<unsigned char>(bytes_[at]);
        const unsigned type = marker >> 4;
        result.valid = true;
        if (type != 0xA && type != 0xC && type != 0xD) return result;
        std::uint64_t count = marker & 0x0F;
        std::uint64_t refsAt = at + 1;
        if (count == 0x0F) {
            const auto sizeMarker = refsAt < table_ ? static_cast<unsigned char>(bytes_[refsAt]) : 0;
            const std::uint64_t width = std::uint64_t{1} << (sizeMarker & 0x0F);
            if ((sizeMarker & 0xF0) != 0x10 || width > 8 || table_ - refsAt - 1 < width) {
                result.valid = false;
                return result;
            }
            count = bigEndian(bytes_, static_cast<std::size_t>(refsAt + 1), static_cast<std::size_t>(width));
            refsAt += 1 + width;
        }
        const std::uint64_t refs = type == 0xD ? 2 * count : count;
        if (count > table_ || refsAt > table_ || (table_ - refsAt) / refSize_ < refs) {
            result.valid = false;
            return result;
        }
        result.refsAt = refsAt;
        result.refs = refs;
        return result;
    }

    bool walk() {
        std::vector<std::uint8_t> state(static_cast<std::size_t>(objects_), unvisited);
        std::vector<std::uint32_t> depth(static_cast<std::size_t>(objects_), 0);
        // Counts stop at the node bound, far below 2^31.
        std::vector<std::uint32_t> nodes(static_cast<std::size_t>(objects_), 0);
        std::vector<Frame> stack{{root_, 0}};
        state[static_cast<std::size_t>(root_)] = open;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const Container here = container(frame.object);
            if (!here.valid) return false;
            const auto self = static_cast<std::size_t>(frame.object);
            if (frame.next < here.refs) {
                const std::uint64_t child =
                    bigEndian(bytes_, static_cast<std::size_t>(here.refsAt + frame.next * refSize_), refSize_);
                ++frame.next;
                if (child >= objects_) return false;
                const auto index = static_cast<std::size_t>(child);
                if (state[index] == open) return false;
                if (state[index] == unvisited) {
                    if (stack.size() >= depthLimit_) return false;
                    state[index] = open;
                    stack.push_back({child, 0});
                    continue;
                }
                depth[self] = std::max(depth[self], depth[index]);
                nodes[self] += nodes[index];
                if (nodes[self] > nodeLimit_) return false;
                continue;
            }
            depth[self] += 1;
            nodes[self] += 1;
            if (depth[self] > depthLimit_ || nodes[self] > nodeLimit_) return false;
            state[self] = done;
            stack.pop_back();
            if (!stack.empty()) {
                const auto parent = static_cast<std::size_t>(stack.back().object);
                depth[parent] = std::max(depth[parent], depth[self]);
                nodes[parent] += nodes[self];
                if (nodes[parent] > nodeLimit_) return false;
            }
        }
        return true;
    }

    std::string_view bytes_;
    std::size_t depthLimit_;
    std::uint64_t nodeLimit_;
    std::uint64_t offsetSize_ = 0;
    std::uint64_t refSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t root_ = 0;
    std::uint64_t table_ = 0;
};

// True when the bytes are a list in one of the two forms read here, within
// the bounds: binary ("bplist" first) or XML ('<' after leading white
// space). Other text (JSON, OpenStep, which later libplist versions would
// also parse) is no list for us.
bool withinBounds(std::string_view bytes) {
    if (startsWith(bytes, 0, "bplist")) {
        return BinaryNesting(bytes, maximumPropertyListDepth, maximumPropertyListNodes).within();
    }
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || bytes[first] != '<') return false;
    return XmlNesting(bytes, maximumPropertyListDepth).within();
}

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
    if (!withinBounds(bytes)) return std::nullopt;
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
    default:
        return std::nullopt;
    }
}

} // namespace tarq::platform
