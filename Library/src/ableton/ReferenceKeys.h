#pragma once
// The identity of a sample reference (its four fields joined by newlines)
// and the set of identities already emitted by one read.

#include "tarq/AbletonSession.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarq::ableton {

// Hash and equality of references held in a list, by index, on the fields
// joined by newlines. No joined copy is made: fields that hold newlines join
// the same way as the text would.
struct ReferenceKeyHash {
    const std::vector<AbletonSampleReference>* references;
    std::uint64_t operator()(std::size_t index) const;
};
struct ReferenceKeyEqual {
    const std::vector<AbletonSampleReference>* references;
    bool operator()(std::size_t left, std::size_t right) const;
};

// An open-addressed set of indexes into the reference list. Each slot holds
// an index and 32 bits of its key's hash, so that a probe compares fields
// only for a likely match and growing never rehashes a key. Compact on
// purpose: a large set holds a few hundred thousand keys, and every page a
// read first touches costs it time.
class ReferenceKeys {
public:
    explicit ReferenceKeys(const std::vector<AbletonSampleReference>& references);

    // Adds the key of references[index] (which must be the newest reference)
    // unless an equal key is held; true when it was added.
    bool insert(std::size_t index);
    // Makes room for this many keys at once, as the reference list does.
    void reserve(std::size_t keys);

private:
    void resize(std::size_t slots);

    ReferenceKeyHash hash_;
    ReferenceKeyEqual equal_;
    // (hash bits << 32) | (index + 1); 0 is an empty slot.
    std::vector<std::uint64_t> slots_;
    std::size_t held_ = 0;
};

} // namespace tarq::ableton
