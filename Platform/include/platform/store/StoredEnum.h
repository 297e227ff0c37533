#pragma once
// An enumeration as a store keeps it: the integer each value is written as,
// which must never change once rows carry it, and the checked way back from
// a column. Each store's table owner lists its enumerations with these.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarq::platform {

template <typename Enum>
struct StoredValue {
    Enum value;
    std::int64_t stored;
};

template <typename Enum>
constexpr std::int64_t storedNumber(Enum value) {
    return static_cast<std::int64_t>(static_cast<std::underlying_type_t<Enum>>(value));
}

// true when every listed value is stored as its own enumerator's number, so
// that a renumbered enumeration fails to build instead of reading old rows
// as other values.
template <typename Enum, std::size_t N>
constexpr bool storedAsDeclared(const StoredValue<Enum> (&values)[N]) {
    for (const StoredValue<Enum>& entry : values) {
        if (storedNumber(entry.value) != entry.stored) return false;
    }
    return true;
}

// The value stored as number, or a refusal naming what was read: a row
// written by another program or a newer version is not guessed at.
template <typename Enum, std::size_t N>
Enum fromStored(const StoredValue<Enum> (&values)[N], std::int64_t number, const char* what) {
    for (const StoredValue<Enum>& entry : values) {
        if (entry.stored == number) return entry.value;
    }
    throw std::runtime_error(std::string("stored ") + what + " is out of range: " + std::to_string(number));
}

// The stored number as SQL text, for a value that a statement spells out
// (a partial index's condition must be matched literally).
template <typename Enum>
std::string sqlNumber(Enum value) {
    return std::to_string(storedNumber(value));
}

// true when text, a decimal SQL literal such as a macro spells into a
// statement at compile time, is value's stored number.
template <typename Enum>
constexpr bool spellsStored(std::string_view text, Enum value) {
    if (text.empty()) return false;
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    std::int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return (negative ? -number : number) == storedNumber(value);
}

} // namespace tarq::platform
