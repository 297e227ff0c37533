/*
 * Holds one open-addressed table of list indexes, in which two references count as one when their
 * fields join to the same text. insert hashes the newest reference, takes the upper half of the
 * hash as a tag and probes from the slot the tag names until it meets an equal key or an empty
 * slot. Hash and equality both walk the seven pieces that keyPieces gives, so they agree on where
 * one key ends and what it holds. reserve and insert enlarge the table through resize, which
 * places old entries by their tags alone.
 */
#include "ReferenceKeys.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tarq::ableton {

namespace {

using KeyPieces = std::array<std::string_view, 7>;

// The views point into the reference's own strings, so they may not outlive a change to it or a
// reallocation of the list.
KeyPieces keyPieces(const AbletonSampleReference& reference) {
    return {reference.path, "\n", reference.relativePath, "\n", reference.trackName, "\n", reference.clipName};
}

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// Multiplication carries a change only towards the higher bits; the rotation by 31 brings the high
// bits down again before the second multiplication.
std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash ^= word * kMultiplier;
    return ((hash << 31) | (hash >> 33)) * 0xC2B2AE3D27D4EB4Full;
}

// A hash of the pieces' concatenation, eight bytes at a time: where the
// pieces are cut makes no difference to it.
class JoinedHash {
public:
    void add(std::string_view piece) {
        const char* at = piece.data();
        std::size_t left = piece.size();
        length_ += left;
        // After a first piece of 5 bytes pending_ is 5: the newline makes it 6, and two bytes of
        // the next piece complete the word before whole words are loaded again.
        while (left > 0 && pending_ != 0) { // finish the word begun by the last piece
            takeByte(static_cast<unsigned char>(*at++));
            --left;
        }
        for (; left >= 8; at += 8, left -= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            hash_ = mix(hash_, word);
        }
        while (left-- > 0) takeByte(static_cast<unsigned char>(*at++));
    }

    std::uint64_t finish() const {
        // The length tells apart keys that differ only in trailing zero bytes, which leave word_
        // unchanged.
        std::uint64_t hash = mix(hash_, word_ ^ (length_ << 8));
        hash ^= hash >> 33; // the finaliser of MurmurHash3
        hash *= 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 33;
        hash *= 0xC4CEB9FE1A85EC53ull;
        return hash ^ (hash >> 33);
    }

private:
    // Bytes fill a word in the order a little-endian load would.
    void takeByte(unsigned char byte) {
        word_ |= std::uint64_t(byte) << (8 * pending_);
        if (++pending_ == 8) {
            hash_ = mix(hash_, word_);
            word_ = 0;
            pending_ = 0;
        }
    }

    std::uint64_t hash_ = 0;
    std::uint64_t word_ = 0;
    unsigned pending_ = 0;
    std::uint64_t length_ = 0;
};

constexpr std::size_t kFirstSlots = 1024;

} // namespace

std::uint64_t ReferenceKeyHash::operator()(std::size_t index) const {
    JoinedHash hash;
    for (const std::string_view piece : keyPieces((*references)[index])) hash.add(piece);
    return hash.finish();
}

// With the other fields empty, path "a\nb" equals path "a", relative path "b" and track "\n": both
// join to a, b and four newlines in the same order.
bool ReferenceKeyEqual::operator()(std::size_t left, std::size_t right) const {
    const KeyPieces a = keyPieces((*references)[left]);
    const KeyPieces b = keyPieces((*references)[right]);
    std::size_t i = 0, j = 0, at = 0, bt = 0; // piece and offset within it
    while (true) {
        while (i < a.size() && at == a[i].size()) ++i, at = 0;
        while (j < b.size() && bt == b[j].size()) ++j, bt = 0;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        // Finished and empty pieces were skipped above, so run is at least 1 and the loop always
        // advances.
        const std::size_t run = std::min(a[i].size() - at, b[j].size() - bt);
        if (a[i].compare(at, run, b[j].substr(bt, run)) != 0) return false;
        at += run;
        bt += run;
    }
}

ReferenceKeys::ReferenceKeys(const std::vector<AbletonSampleReference>& references)
    : hash_{&references}, equal_{&references} {}

bool ReferenceKeys::insert(std::size_t index) {
    // At most three quarters full, so that every probe ends at an empty slot.
    if (4 * (held_ + 1) > 3 * slots_.size()) resize(std::max(kFirstSlots, 2 * slots_.size()));
    const std::uint64_t tag = hash_(index) >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = slots_[slot];
        if (held == 0) {
            // Adding 1 keeps the entry for index 0 from looking empty; index + 1 has to fit in 32
            // bits or it would spill into the tag.
            slots_[slot] = (tag << 32) | (index + 1);
            ++held_;
            return true;
        }
        if ((held >> 32) == tag && equal_((held & 0xFFFFFFFFu) - 1, index)) return false;
    }
}

// For 3000 keys the count doubles from 1024 to 4096, since 12000 exceeds 3 * 2048 but not 3 *
// 4096. The table never shrinks.
void ReferenceKeys::reserve(std::size_t keys) {
    std::size_t slots = std::max(kFirstSlots, slots_.size());
    while (4 * keys > 3 * slots) slots *= 2;
    if (slots > slots_.size()) resize(slots);
}

// A power of two, so that a slot is the hash's low bits.
void ReferenceKeys::resize(std::size_t count) {
    std::vector<std::uint64_t> slots(count, 0);
    const std::size_t mask = slots.size() - 1;
    // Held keys are already distinct, so no fields are compared; the new table needs only an empty
    // slot for each.
    for (const std::uint64_t held : slots_) {
        if (held == 0) continue;
        std::size_t slot = (held >> 32) & mask;
        while (slots[slot] != 0) slot = (slot + 1) & mask;
        slots[slot] = held;
    }
    slots_ = std::move(slots);
}

} // namespace tarq::ableton
