/*
 * Folds ASCII capitals and tests text in two ways: whether a word occurs anywhere as bytes, or
 * whether it equals a whole token. The token tests fold and split the text first, while
 * containsAny takes it as given.
 */
#include "platform/Text.h"

namespace tarq::platform {

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lowerByte(c);
    return result;
}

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
    // The folded temporary lives until this call ends, and each view is copied out before then.
    forEachFoldedToken(lower(text), [&](std::string_view token) { result.emplace_back(token); });
    return result;
}

bool hasAnyToken(std::string_view text, std::span<const std::string_view> words) {
    for (const std::string& token : tokens(text)) {
        // Only the text is folded, so a word holding a capital never matches.
        for (std::string_view word : words) {
            if (token == word) return true;
        }
    }
    return false;
}

bool hasToken(std::string_view text, std::string_view word) {
    return hasAnyToken(text, std::span<const std::string_view>(&word, 1));
}

} // namespace tarq::platform
