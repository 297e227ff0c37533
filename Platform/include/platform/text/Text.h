#pragma once
// Byte-wise text helpers shared by the classifiers, search and the stores'
// folded names, and the one owner of numbers written or read as text.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::platform {

// ASCII A-Z become a-z; every other byte (UTF-8 included) is kept as is.
// Only the C locale's capitals change; std::tolower would consult the global
// locale, which a library must not depend on.
constexpr char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view text);

// true when one of the words occurs in text as a run of bytes; case-sensitive,
// so callers lower-case the text and pass lower-case words.
bool containsAny(std::string_view text, std::span<const std::string_view> words);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

// The C locale's digit and white-space classes of one byte; std::isdigit and
// std::isspace would consult the global locale.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool isTokenByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#'; }

// Calls visit with each maximal run of ASCII letters, digits and '#' of text,
// in order, as views into it; text is already lower-case.
template <typename Visit>
void forEachFoldedToken(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isTokenByte(text[i])) continue;
        if (i > start) visit(text.substr(start, i - start));
        start = i + 1;
    }
}

// Lower-cased maximal runs of ASCII letters, digits and '#', in order.
std::vector<std::string> tokens(std::string_view text);

// Whether some token of text equals one of the words (or the word) exactly. A
// word holding a separator byte can never match.
bool hasAnyToken(std::string_view text, std::span<const std::string_view> words);
bool hasToken(std::string_view text, std::string_view word);

// Whether text is well-formed UTF-8: no stray or missing continuation byte,
// no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view text);

// Numbers as text. Every document, report, recipe and key the library writes
// or reads formats and parses numbers here, with std::to_chars and
// std::from_chars, which read no locale: printf, strtod and the streams
// follow the process locale, which the calling program may set to one that
// writes a decimal comma.

// Exactly what printf's "%.<decimals>f" writes in the C locale (correctly
// rounded); a NaN or an infinity as printf writes it ("nan", "-inf").
// decimals is 0 to 30; any other value throws std::invalid_argument.
std::string fixedNumber(double value, int decimals);

// Exactly what printf's "%.<digits>g" writes in the C locale; the default is
// plain "%g". digits is 1 to 17; any other value throws
// std::invalid_argument.
std::string generalNumber(double value, int digits = 6);

// The whole of text as an unsigned decimal: ASCII digits only, no sign, no
// blanks, within the range; nullopt for anything else.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

} // namespace tarq::platform
