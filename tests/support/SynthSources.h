#pragma once
// Deterministic WAV sources of any length, encoding and level, written with
// plain bytes (no audio code of ours) and only exact or correctly rounded
// arithmetic, so that every machine makes the same bytes: the expected
// digests of exports and renders stay valid wherever the tests run.

#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarq::test {

enum class SynthEncoding { Pcm8, Pcm16, Pcm24, Float32, Float64 };

// What a source holds, by sample value:
//   music    a triangle per channel and noise, peak about 0.65: the RMS decides a gain
//   quiet    music at 1/250: the cap of four decides
//   faint    music at 1e-9 (float encodings only): too quiet for any gain
//   silence  zeros
//   clicks   a click of 0.9 every 20,000 frames: the peak decides
//   hot      music at 2.5 (float encodings only): above full scale
//   full     clicks at -1.0, full scale
//   huge     music with values beyond the float range and NaNs (Float64 only)
//   edge     music with the largest floats, infinities and NaNs: values at the
//            very edge of the float range (Float64 only)
struct SynthSource {
    SynthEncoding encoding = SynthEncoding::Pcm16;
    std::uint32_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint64_t frames = 0;
    std::string shape = "music";
};

inline double synthValue(const std::string& shape, std::uint64_t frame, std::uint32_t channel) {
    const std::uint64_t period = 97 + 38 * channel;
    const double phase = static_cast<double>(frame % period) / static_cast<double>(period);
    const double triangle = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    std::uint64_t state = (frame * 2862933555777941757ULL + channel * 3037000493ULL) ^ 0x9E3779B97F4A7C15ULL;
    state ^= state >> 29;
    state *= 0xBF58476D1CE4E5B9ULL;
    state ^= state >> 32;
    const double noise = static_cast<double>(state >> 40) / 8388608.0 - 1.0; // [-1, 1)
    const double music = 0.45 * triangle + 0.2 * noise;
    const bool click = frame % 20000 == 777;
    if (shape == "music") return music;
    if (shape == "quiet") return music / 250.0;
    if (shape == "faint") return music * 1e-9;
    if (shape == "silence") return 0.0;
    if (shape == "clicks") return click ? 0.9 : 0.0;
    if (shape == "hot") return music * 2.5;
    if (shape == "full") return click ? -1.0 : 0.0;
    if (shape == "huge") {
        if (frame % 5003 == 11) return 1e300;
        if (frame % 7001 == 0) return -1e39;
        if (frame % 6007 == 5) return std::nan("");
        return music;
    }
    if (shape == "edge") {
        const double largest = 0x1.fffffep127; // the largest float
        if (frame % 5003 == 11) return largest;
        if (frame % 7001 == 0) return -largest;
        if (frame % 6007 == 5) return std::nan("");
        if (frame % 4001 == 3) return frame % 2 == 0 ? HUGE_VAL : -HUGE_VAL;
        return music;
    }
    throw std::runtime_error("unknown synthetic shape " + shape);
}

inline void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void appendSynthSample(std::string& out, SynthEncoding encoding, double value) {
    const auto integer = [&](int bits) {
        const double scale = std::ldexp(1.0, bits - 1);
        return static_cast<std::int64_t>(std::clamp(std::nearbyint(value * scale), -scale, scale - 1.0));
    };
    switch (encoding) {
    case SynthEncoding::Pcm8:
        out.push_back(static_cast<char>(integer(8) + 128));
        break;
    case SynthEncoding::Pcm16:
        appendLittleEndian(out, static_cast<std::uint64_t>(integer(16)), 2);
        break;
    case SynthEncoding::Pcm24:
        appendLittleEndian(out, static_cast<std::uint64_t>(integer(24)), 3);
        break;
    case SynthEncoding::Float32: {
        const auto narrow = static_cast<float>(value);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &narrow, 4);
        appendLittleEndian(out, bits, 4);
        break;
    }
    case SynthEncoding::Float64: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        appendLittleEndian(out, bits, 8);
        break;
    }
    }
}

inline int synthBytesPerSample(SynthEncoding encoding) {
    switch (encoding) {
    case SynthEncoding::Pcm8:
        return 1;
    case SynthEncoding::Pcm16:
        return 2;
    case SynthEncoding::Pcm24:
        return 3;
    case SynthEncoding::Float32:
        return 4;
    case SynthEncoding::Float64:
        return 8;
    }
    return 0;
}

inline std::string synthHeader(const SynthSource& source) {
    const int width = synthBytesPerSample(source.encoding);
    const bool floating = source.encoding == SynthEncoding::Float32 || source.encoding == SynthEncoding::Float64;
    const std::uint64_t dataBytes = source.frames * source.channels * static_cast<std::uint64_t>(width);
    std::string bytes = "RIFF";
    appendLittleEndian(bytes, dataBytes + 36, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(bytes, 16, 4);
    appendLittleEndian(bytes, floating ? 3 : 1, 2);
    appendLittleEndian(bytes, source.channels, 2);
    appendLittleEndian(bytes, source.rate, 4);
    appendLittleEndian(bytes, static_cast<std::uint64_t>(source.rate) * source.channels * width, 4);
    appendLittleEndian(bytes, source.channels * width, 2);
    appendLittleEndian(bytes, 8 * width, 2);
    bytes += "data";
    appendLittleEndian(bytes, dataBytes, 4);
    return bytes;
}

inline std::string synthFrames(const SynthSource& source, std::uint64_t first, std::uint64_t count) {
    std::string bytes;
    bytes.reserve(count * source.channels * static_cast<std::size_t>(synthBytesPerSample(source.encoding)));
    for (std::uint64_t frame = first; frame < first + count; ++frame)
        for (std::uint32_t c = 0; c < source.channels; ++c)
            appendSynthSample(bytes, source.encoding, synthValue(source.shape, frame, c));
    return bytes;
}

// A canonical 44-byte header and the samples.
inline void writeSynthWav(const fs::path& path, const SynthSource& source) {
    writeFile(path, synthHeader(source) + synthFrames(source, 0, source.frames));
}

// A long source made quickly: silent (a hole in the file) but for a run of
// `run` frames every `stride` frames.
inline void writeSparseSynthWav(const fs::path& path, const SynthSource& source, std::uint64_t run,
                                std::uint64_t stride) {
    writeFile(path, synthHeader(source));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open fixture " + path.string());
    const std::uint64_t frameBytes = source.channels * static_cast<std::uint64_t>(synthBytesPerSample(source.encoding));
    bool ok = ::ftruncate(fd, static_cast<off_t>(44 + source.frames * frameBytes)) == 0;
    for (std::uint64_t first = 0; ok && first < source.frames; first += stride) {
        const std::string bytes = synthFrames(source, first, std::min(run, source.frames - first));
        ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(44 + first * frameBytes)) ==
             static_cast<ssize_t>(bytes.size());
    }
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write fixture " + path.string());
}

// Overwrites one sample of a file writeSynthWav made: channel of frame now
// holds value, in the source's encoding.
inline void plantSynthSample(const fs::path& path, const SynthSource& source, std::uint64_t frame,
                             std::uint32_t channel, double value) {
    std::string bytes;
    appendSynthSample(bytes, source.encoding, value);
    const std::uint64_t width = bytes.size();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open fixture " + path.string());
    const auto offset = static_cast<off_t>(44 + (frame * source.channels + channel) * width);
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write fixture " + path.string());
}

// A source of a table of cases, by the name the cases use.
struct NamedSource {
    const char* name;
    SynthSource source;
};

} // namespace tarq::test
