/*
 * Builds audio test inputs from float samples and serialises them to disk without going through
 * the audio library. The generators return mono sample vectors, and the WAV and AIFF writers take
 * interleaved samples, convert them to file bytes in a string and write that string in one go. WAV
 * output goes through the little-endian helper and a shared header writer, while AIFF output uses
 * the big-endian helper. The functions share no state, and a failed write is reported by an
 * exception, so a test cannot continue on a half-written fixture.
 */
#pragma once
// Fixtures for the analysis and one-shot tests: a scratch folder, a small WAV
// writer of our own (independent of the library's), signal generators and a
// way to run the outside tools used as oracles.

#include "support/TestSupport.h"
#include "tarq/AudioFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarq::test {

// A scratch folder whose files are named by their leaf.
struct ScratchDir : TempDir {
    ScratchDir() : TempDir("tarq-analysis") {}
    // Joins the path and touches nothing on disk, so the name may belong to a file that is yet to
    // be written.
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Selects both the sample width and the WAV format tag in writeTestWav: Float32 gives 4 bytes and
// tag 3, Pcm16 gives 2 bytes and tag 1.
enum class Encoding { Float32, Pcm16 };

// Appends the low bytes of value, least significant first, and drops anything above the requested
// count. With value 0xAC44 and 2 bytes it appends 44 and then AC.
inline void putLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical 44-byte-header WAV around raw sample bytes.
inline void writeRawWav(const std::string& path, std::uint16_t formatTag, std::uint32_t rate, std::uint16_t channels,
                        std::uint16_t bitsPerSample, std::uint16_t blockAlign, const std::string& data) {
    std::string header = "RIFF";
    // The RIFF size leaves out its own 8-byte header. The 36 is 4 for WAVE, 24 for the fmt chunk
    // with its header, and 8 for the data chunk's header.
    putLe(header, data.size() + 36, 4);
    header += "WAVEfmt ";
    putLe(header, 16, 4);
    putLe(header, formatTag, 2);
    putLe(header, channels, 2);
    putLe(header, rate, 4);
    // Widening the rate first keeps the product from wrapping in 32-bit arithmetic; the field then
    // stores its low 32 bits.
    putLe(header, std::uint64_t{rate} * blockAlign, 4);
    putLe(header, blockAlign, 2);
    putLe(header, bitsPerSample, 2);
    header += "data";
    putLe(header, data.size(), 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << data;
    // Closing flushes the buffered bytes, so the check below also sees errors that surface only at
    // the flush.
    out.close();
    if (!out) throw std::runtime_error("cannot write test WAV " + path);
}

// Interleaved samples as 32-bit float or 16-bit PCM.
inline void writeTestWav(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                         const std::vector<float>& samples, Encoding encoding = Encoding::Float32) {
    const std::uint16_t bytes = encoding == Encoding::Float32 ? 4 : 2;
    std::string data;
    data.reserve(samples.size() * bytes);
    for (float s : samples) {
        if (encoding == Encoding::Float32) {
            std::uint32_t bits;
            // Copying the bit pattern keeps the float exactly as given, including NaN, infinity
            // and negative zero.
            std::memcpy(&bits, &s, 4);
            putLe(data, bits, 4);
        } else {
            // Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768. A sample of 1.0
            // would give 32768, which does not fit in 16 bits, and is clamped to 32767.
            const long v = std::lrint(std::clamp(static_cast<double>(s) * 32768.0, -32768.0, 32767.0));
            putLe(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
        }
    }
    writeRawWav(path, encoding == Encoding::Float32 ? 3 : 1, rate, channels, static_cast<std::uint16_t>(bytes * 8),
                static_cast<std::uint16_t>(channels * bytes), data);
}

// The mirror of putLe, with the most significant of the kept bytes first: 0xAC44 with 2 bytes
// appends AC and then 44.
inline void putBe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit AIFF with any positive rate, written as the 80-bit extended value.
inline void writeTestAiff(const std::string& path, double rate, std::uint16_t channels,
                          const std::vector<float>& samples) {
    int exponent = 0;
    const double fraction = std::frexp(rate, &exponent); // rate = fraction x 2^exponent, fraction in [0.5, 1)
    std::string comm;
    putBe(comm, channels, 2);
    // This field counts frames, not samples, so the channel count must not be zero.
    putBe(comm, samples.size() / channels, 4);
    putBe(comm, 16, 2);
    // The extended format keeps its leading 1 bit explicitly, so its significand lies in [1, 2)
    // and the exponent is one less than the one frexp gives. For 44100, frexp gives 16, and 15 +
    // 16383 is 16398, or 0x400E.
    putBe(comm, static_cast<std::uint64_t>(exponent - 1 + 16383), 2);
    // A fraction of at least 0.5 sets the top bit of the 64-bit mantissa, and one below 1 keeps
    // the product within 64 bits. For 44100 the result is 0xAC44 followed by zeros.
    putBe(comm, static_cast<std::uint64_t>(std::ldexp(fraction, 64)), 8);
    // The sound chunk opens with two 4-byte fields, offset and block size, both zero here, so
    // samples follow directly.
    std::string sound(8, '\0');
    for (float v : samples)
        putBe(sound,
              static_cast<std::uint16_t>(
                  static_cast<std::int16_t>(std::lrint(std::clamp(v * 32768.0, -32768.0, 32767.0)))),
              2);
    std::string body = "AIFF";
    body += "COMM";
    putBe(body, comm.size(), 4);
    body += comm;
    body += "SSND";
    putBe(body, sound.size(), 4);
    body += sound;
    std::string file = "FORM";
    // The body already begins with the AIFF type, so its length is exactly what the FORM size must
    // count. Both chunks have even lengths, so neither needs a pad byte.
    putBe(file, body.size(), 4);
    file += body;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file;
    out.close();
    if (!out) throw std::runtime_error("cannot write test AIFF " + path);
}

// Computes each sample from its index rather than adding up phase steps, so rounding error does
// not build up along the signal. The phase is in radians.
inline std::vector<float> sine(double frequency, double amplitude, double rate, std::size_t frames,
                               double phase = 0.0) {
    std::vector<float> out(frames);
    for (std::size_t n = 0; n < frames; ++n)
        out[n] = static_cast<float>(
            amplitude * std::sin(phase + 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    return out;
}

// Deterministic white noise in [-amplitude, amplitude].
inline std::vector<float> noise(double amplitude, std::size_t frames, std::uint32_t seed = 12345) {
    std::vector<float> out(frames);
    std::uint32_t state = seed;
    for (auto& v : out) {
        // The unsigned arithmetic wraps modulo 2^32 by definition, so one seed gives the same
        // sequence on each platform. The state advances before its first use.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits run from 0 to 16777215; dividing by 8388607.5 maps them to 0 to 2, and
        // subtracting 1 centres them on zero. The low bits are discarded because they repeat with
        // short periods in this kind of generator.
        v = static_cast<float>(amplitude * (static_cast<double>(state >> 8) / 8388607.5 - 1.0));
    }
    return out;
}

} // namespace tarq::test
