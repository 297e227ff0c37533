#include "platform/text/PropertyList.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <locale.h>
#include <new>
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

// An XML list, read as an XML reader reads it wherever the nesting could
// depend on the reading: a comment, a character data section (inside an
// element) or a processing instruction ends at its first end marker and holds
// no markup; the document type declaration, before the root and once, ends
// after its internal subset; values and literals are in double quotes;
// elements nest by name, and a closing tag closes the element opened last.
// Where libplist reads otherwise, or another reader might, the list is
// refused: a single quote in a tag or declaration (libplist ends them at the
// first '>'), a '[' or ']' in the internal subset but at its ends (libplist
// ends it at the first "]>", even in a comment), entity declarations and
// parameter entities (an expanding reader would see their text), any other
// declaration, a '<' in a tag, and markup that never ends. Depth counts the
// open elements; the names kept are at most the limit, views into the text.
class XmlNesting {
public:
    XmlNesting(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    bool within() {
        std::size_t at = 0;
        while (ok_ && (at = text_.find('<', at)) != npos) at = markup(at);
        return ok_;
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t markup(std::size_t at) {
        if (startsWith(text_, at, "<!--")) return past(at + 4, "-->");
        if (startsWith(text_, at, "<![CDATA[")) return open_.empty() ? refuse() : past(at + 9, "]]>");
        if (startsWith(text_, at, "<?")) return past(at + 2, "?>");
        if (startsWith(text_, at, "<!DOCTYPE")) return doctype(at + 9);
        if (startsWith(text_, at, "<!")) return refuse();
        if (startsWith(text_, at, "</")) return closing(at + 2);
        return opening(at + 1);
    }

    // Ends the reading; the position to go on from is the end of the text.
    std::size_t refuse() {
        ok_ = false;
        return text_.size();
    }

    // Just past the first end marker from from.
    std::size_t past(std::size_t from, std::string_view end) {
        const std::size_t stop = text_.find(end, from);
        return stop == npos ? refuse() : stop + end.size();
    }

    std::size_t nameEnd(std::size_t from) const {
        while (from < text_.size() && nameChar(text_[from])) ++from;
        return from;
    }

    // A start tag or an empty element ("<x/>"), attributes and all.
    std::size_t opening(std::size_t from) {
        const std::size_t name = nameEnd(from);
        if (name == from || name == text_.size()) return refuse();
        if (!space(text_[name]) && text_[name] != '/' && text_[name] != '>') return refuse();
        bool quoted = false;
        std::size_t end = name;
        for (; end < text_.size(); ++end) {
            const char c = text_[end];
            if (c == '<' || (c == '\'' && !quoted)) return refuse();
            if (c == '"') quoted = !quoted;
            else if (c == '>' && !quoted) break;
        }
        if (end == text_.size()) return refuse();
        seenElement_ = true;
        if (text_[end - 1] != '/') {
            if (open_.size() >= limit_) return refuse();
            open_.push_back(text_.substr(from, name - from));
        }
        return end + 1;
    }

    std::size_t closing(std::size_t from) {
        const std::size_t name = nameEnd(from);
        std::size_t end = name;
        while (end < text_.size() && space(text_[end])) ++end;
        if (name == from || end == text_.size() || text_[end] != '>') return refuse();
        if (open_.empty() || open_.back() != text_.substr(from, name - from)) return refuse();
        open_.pop_back();
        return end + 1;
    }

    // The name, an external identifier, an internal subset and '>'.
    std::size_t doctype(std::size_t from) {
        if (seenElement_ || seenDoctype_ || from == text_.size() || !space(text_[from])) return refuse();
        seenDoctype_ = true;
        std::size_t at = from;
        while (at < text_.size()) {
            const char c = text_[at];
            if (c == '>') return at + 1;
            if (c == '"') {
                at = literal(at);
            } else if (c == '[') {
                at = subset(at + 1);
                while (at < text_.size() && space(text_[at])) ++at;
                return at < text_.size() && text_[at] == '>' ? at + 1 : refuse();
            } else if (c == '<' || c == ']' || c == '\'') {
                return refuse();
            } else {
                ++at;
            }
        }
        return refuse();
    }

    // Just past the double-quoted literal at at, which holds no '<', '[' or
    // ']'.
    std::size_t literal(std::size_t at) {
        const std::size_t end = text_.find('"', at + 1);
        if (end == npos) return refuse();
        return holdsAny(at + 1, end, "<[]") ? refuse() : end + 1;
    }

    // Declarations of elements, attributes and notations, comments and
    // processing instructions, up to the ']' that ends the subset.
    std::size_t subset(std::size_t from) {
        std::size_t at = from;
        while (ok_ && at < text_.size()) {
            if (space(text_[at])) {
                ++at;
            } else if (text_[at] == ']') {
                return at + 1;
            } else if (startsWith(text_, at, "<!--")) {
                at = bracketFree(at, past(at + 4, "-->"));
            } else if (startsWith(text_, at, "<?")) {
                at = bracketFree(at, past(at + 2, "?>"));
            } else if (startsWith(text_, at, "<!ELEMENT") || startsWith(text_, at, "<!ATTLIST") ||
                       startsWith(text_, at, "<!NOTATION")) {
                at = declaration(at + 2);
            } else {
                return refuse();
            }
        }
        return refuse();
    }

    // end, or refused when the text from from to end holds '[' or ']'.
    std::size_t bracketFree(std::size_t from, std::size_t end) {
        return ok_ && holdsAny(from, end, "[]") ? refuse() : end;
    }

    std::size_t declaration(std::size_t from) {
        std::size_t at = from;
        while (at < text_.size()) {
            const char c = text_[at];
            if (c == '>') return at + 1;
            if (c == '"') at = literal(at);
            else if (c == '<' || c == '[' || c == ']' || c == '\'' || c == '%') return refuse();
            else ++at;
        }
        return refuse();
    }

    bool holdsAny(std::size_t from, std::size_t end, std::string_view characters) const {
        return text_.substr(from, end - from).find_first_of(characters) != npos;
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool nameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    }

    std::string_view text_;
    std::size_t limit_;
    std::vector<std::string_view> open_;
    bool seenElement_ = false;
    bool seenDoctype_ = false;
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

// The C locale, in force on the calling thread while this lives: libplist
// converts the text of XML reals with strtod, which follows the thread's
// locale. Other threads keep theirs; the one before comes back on every way
// out.
class CLocaleScope {
public:
    CLocaleScope() : previous_(::uselocale(cLocale())) {}
    ~CLocaleScope() { ::uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    // Made once and kept; newlocale fails for want of memory only, and a
    // later call tries again.
    static locale_t cLocale() {
        static const locale_t c = [] {
            const locale_t made = ::newlocale(LC_ALL_MASK, "C", locale_t{});
            if (made == locale_t{}) throw std::bad_alloc();
            return made;
        }();
        return c;
    }

    locale_t previous_;
};

// libplist 2.2 returns nothing and reports a failure as a null tree; later
// versions return an error code and the format found. The build checks which
// form the installed header declares. Numbers read the same in every locale.
plist_t parse(std::string_view bytes) {
    const CLocaleScope inCLocale;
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
