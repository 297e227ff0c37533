/*
 * Searches text for words, checks UTF-8 and converts between numbers and text independently of the
 * locale. The token checks go through tokens(), which lower-cases the text and compares whole
 * tokens, while containsAny also matches inside a longer word. Both number writers bound their
 * precision before calling one helper that formats into a fixed stack buffer. No function here
 * keeps state between calls.
 */
#include "platform/text/Text.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace tarq::platform {

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lowerByte(c);
    return result;
}

// An empty word matches any text, since find returns 0 for it; an empty list matches nothing.
bool containsAny(std::string_view text, std::span<const std::string_view> words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    return containsAny(text, std::span<const std::string_view>(words.begin(), words.size()));
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> result;
    // Each token is copied into its own string, because the lowered text is a temporary that ends
    // with this statement.
    forEachFoldedToken(lower(text), [&](std::string_view token) { result.emplace_back(token); });
    return result;
}

// Only the text is folded, so the words must already be in the folded form.
bool hasAnyToken(std::string_view text, std::span<const std::string_view> words) {
    for (const std::string& token : tokens(text)) {
        for (std::string_view word : words) {
            if (token == word) return true;
        }
    }
    return false;
}

bool hasToken(std::string_view text, std::string_view word) {
    return hasAnyToken(text, std::span<const std::string_view>(&word, 1));
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The allowed range of the second byte narrows for the leads whose
        // sequences could be overlong, surrogates or past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the refusal, as
        // stray continuation bytes do.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // For example, E0 9F BF would spell U+07FF, which fits in two bytes; 0x9F is below
            // 0xA0, so it is refused.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must precede the reads below: a sequence cut off at the end of the text is refused, not
        // read past.
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

namespace {

// The largest fixed form: 309 integer digits of the largest double, a sign,
// a point and the decimals.
constexpr int maximumDecimals = 30;
// At most 1 + 309 + 1 + 30 = 341 characters are needed.
constexpr std::size_t numberBuffer = 400;

std::string charsOf(double value, std::chars_format format, int precision) {
    char buffer[numberBuffer];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (result.ec != std::errc()) throw std::logic_error("number text buffer is too small");
    // to_chars writes no terminating null, so the length comes from result.ptr.
    return std::string(buffer, result.ptr);
}

} // namespace

std::string fixedNumber(double value, int decimals) {
    if (decimals < 0 || decimals > maximumDecimals) throw std::invalid_argument("fixed number decimals out of range");
    return charsOf(value, std::chars_format::fixed, decimals);
}

// Here digits counts significant digits, not decimals: 1234.5 with 3 gives 1.23e+03.
std::string generalNumber(double value, int digits) {
    if (digits < 1 || digits > 17) throw std::invalid_argument("general number digits out of range");
    return charsOf(value, std::chars_format::general, digits);
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (!isAsciiDigit(c)) return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow ends here: 18446744073709551616, one past the maximum, gives nullopt, while leading
    // zeros are accepted.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace tarq::platform
