/*
 * Assembles WAV and AIFF images in memory, with enough control over individual fields to describe
 * malformed or unusual files. A chainable byte builder produces chunk bodies, the chunk function
 * wraps a body with its id, size and padding, and the riff and form functions wrap the joined
 * chunks into a whole file. Nothing checks that the fields agree with each other, so a caller may
 * declare sizes or formats that the data does not match. The finished string reaches disk through
 * the temporary folder type at the end.
 */
#pragma once
// Builds audio container bytes field by field for the audio tests, and the
// temporary folders and files they live in.

#include "support/TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {

// An append-only buffer whose writers return the object itself, so fields are chained in file
// order. The plain number writers are little-endian and those ending in "be" are big-endian.
class Bytes {
public:
    Bytes() = default;
    Bytes(const std::string& data) : data_(data) {} // NOLINT: implicit on purpose

    Bytes& text(const std::string& value) { return raw(value); }
    Bytes& raw(const std::string& value) {
        data_ += value;
        return *this;
    }
    Bytes& u8(unsigned value) { return le(value, 1); }
    Bytes& u16(std::uint64_t value) { return le(value, 2); }
    Bytes& u24(std::uint64_t value) { return le(value, 3); }
    Bytes& u32(std::uint64_t value) { return le(value, 4); }
    Bytes& u64(std::uint64_t value) { return le(value, 8); }
    Bytes& u16be(std::uint64_t value) { return be(value, 2); }
    Bytes& u24be(std::uint64_t value) { return be(value, 3); }
    Bytes& u32be(std::uint64_t value) { return be(value, 4); }
    Bytes& u64be(std::uint64_t value) { return be(value, 8); }
    // Keeps the low 8 bits of each value, so entries are meant to lie between 0x00 and 0xFF.
    Bytes& list(std::initializer_list<unsigned> values) {
        for (unsigned value : values) data_.push_back(static_cast<char>(value));
        return *this;
    }
    Bytes& zeros(std::size_t count) {
        data_.append(count, '\0');
        return *this;
    }
    Bytes& f32(float value) {
        std::uint32_t bits = 0;
        // Moving the bits into an integer lets the shifts in le and be decide the byte order,
        // whatever the host's own order is. NaN and infinity pass through unchanged.
        std::memcpy(&bits, &value, 4);
        return u32(bits);
    }
    Bytes& f32be(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        return u32be(bits);
    }
    Bytes& f64(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        return u64(bits);
    }
    Bytes& f64be(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        return u64be(bits);
    }
    // An 80-bit extended number from its sign-and-exponent word and mantissa.
    Bytes& ext80(std::uint16_t word, std::uint64_t mantissa) { return u16be(word).u64be(mantissa); }

    // The reference points into this object, so the result of a temporary chain must be copied
    // before the full expression ends. The functions below do so by returning std::string by
    // value.
    const std::string& str() const { return data_; }
    std::size_t size() const { return data_.size(); }
    // Lets a chain be passed or returned directly where a std::string is expected, as the body
    // builders below do.
    operator const std::string&() const { return data_; } // NOLINT

private:
    // Values wider than count bytes lose their high part without an error, so u16(0x12345) stores
    // 45 23.
    Bytes& le(std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& be(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    std::string data_;
};

// 80-bit rates as stored by common writers.
inline constexpr std::uint16_t kRateWord44100 = 0x400E;
// The mantissa is 0xAC44, which is 44100, moved to the top of 64 bits. Its leading bit stands for
// 2^15, which matches the exponent word: 0x400E is 16383 + 15.
inline constexpr std::uint64_t kRateMantissa44100 = 0xAC44000000000000ull;

// A chunk: id, size field (the body's size unless given), body, and a pad
// byte after an odd body.
inline std::string chunk(const std::string& id, const std::string& body, bool bigEndian = false,
                         std::int64_t sizeField = -1) {
    // A negative sizeField means "use the real length". Any other value is written as given, even
    // if it disagrees with the body, which is how tests make truncated chunks and RF64's
    // 0xFFFFFFFF marker.
    const std::uint64_t size = sizeField < 0 ? body.size() : static_cast<std::uint64_t>(sizeField);
    Bytes out;
    out.text(id);
    if (bigEndian) {
        out.u32be(size);
    } else {
        out.u32(size);
    }
    out.raw(body);
    // Padding follows the body's real length, not the declared size, and is not counted in the
    // size field.
    if (body.size() % 2 == 1) out.u8(0);
    return out.str();
}

inline std::string chunkBE(const std::string& id, const std::string& body, std::int64_t sizeField = -1) {
    return chunk(id, body, true, sizeField);
}

// Produces the 16-byte basic format body. The rate is widened before the multiplication so that
// the byte rate does not wrap early.
inline std::string fmtBody(unsigned tag, unsigned channels, std::uint32_t rate, unsigned blockAlign, unsigned bits) {
    return Bytes().u16(tag).u16(channels).u32(rate).u32(std::uint64_t(rate) * blockAlign).u16(blockAlign).u16(bits);
}

// A WAVE_FORMAT_EXTENSIBLE body of 40 bytes whose sub-format begins with tag.
inline std::string extensibleBody(unsigned subTag, unsigned channels, std::uint32_t rate, unsigned blockAlign,
                                  unsigned bits) {
    // The basic 16 bytes come first. The 22 counts the bytes after its own field: 2 for valid
    // bits, 4 for the channel mask and 16 for the sub-format, which makes 40 in total.
    return Bytes(fmtBody(0xFFFE, channels, rate, blockAlign, bits))
        .u16(22)
        .u16(bits)
        .u32(0)
        .u16(subTag)
        .list({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        .str();
}

// The size counts the 4 bytes of WAVE plus the chunks, which must already carry their own headers
// and padding. A different magic gives an RF64 file with the same layout.
inline std::string riff(const std::string& chunks, const std::string& magic = "RIFF") {
    return Bytes().text(magic).u32(chunks.size() + 4).text("WAVE").raw(chunks);
}

inline std::string wavPcm16(unsigned channels, std::uint32_t rate, const std::string& data) {
    return riff(chunk("fmt ", fmtBody(1, channels, rate, channels * 2, 16)) + chunk("data", data));
}

// An 18-byte body: channels, frames, bits and the 10-byte rate. The frame count is independent of
// any sound data, so a test may declare zero or too many.
inline std::string commBody(unsigned channels, std::uint32_t frames, unsigned bits,
                            std::uint16_t rateWord = kRateWord44100, std::uint64_t rateMantissa = kRateMantissa44100) {
    return Bytes().u16be(channels).u32be(frames).u16be(bits).ext80(rateWord, rateMantissa);
}

inline std::string aifcCommBody(unsigned channels, std::uint32_t frames, unsigned bits, const std::string& type) {
    return Bytes(commBody(channels, frames, bits)).text(type).u8(0).u8(0); // empty compression name, padded
}

// The offset is declared and then filled with that many zero bytes, so the samples start where the
// field says they do.
inline std::string ssndBody(const std::string& data, std::uint32_t offset = 0) {
    return Bytes().u32be(offset).u32be(0).zeros(offset).raw(data);
}

inline std::string form(const std::string& type, const std::string& chunks) {
    return Bytes().text("FORM").u32be(chunks.size() + 4).text(type).raw(chunks);
}

// A temporary folder whose files are named by their leaf.
struct AudioDir : TempDir {
    AudioDir() : TempDir("tarq-audio") {}
    // Writes a fixture file and answers its path.
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string target = at(name);
        writeFile(target, bytes);
        return target;
    }
    // Names a path without creating it, which also serves tests that need a file that does not
    // exist.
    std::string at(const std::string& name) const { return (path / name).string(); }
};

} // namespace tarq::test
