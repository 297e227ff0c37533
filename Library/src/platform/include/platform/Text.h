#pragma once
// Byte-wise text helpers shared by the classifiers, search and the stores'
// folded names.

#include <initializer_list>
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

} // namespace tarq::platform
