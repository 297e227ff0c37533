#include "AudioInternal.h"

#include "platform/PreadStream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace tarq {

std::uint64_t AudioClip::frameCount() const { return channels == 0 ? 0 : samples.size() / channels; }

bool AudioClip::valid() const { return sampleRate > 0.0 && channels > 0 && frameCount() > 1; }

namespace {

enum class Encoding { Float32, Float64, Pcm8, Pcm16, Pcm24, Pcm32 };

// Chooses the conversion for a layout; the same order of tests as a sample
// by sample decode, so the messages match.
Encoding encodingOf(const WavMetadata& metadata) {
    if (metadata.formatTag == 3 && metadata.bitsPerSample == 32) return Encoding::Float32;
    if (metadata.formatTag == 3 && metadata.bitsPerSample == 64) return Encoding::Float64;
    if (metadata.formatTag != 1) throw std::runtime_error("unsupported WAV encoding");
    switch (metadata.bitsPerSample) {
    case 8: return Encoding::Pcm8;
    case 16: return Encoding::Pcm16;
    case 24: return Encoding::Pcm24;
    case 32: return Encoding::Pcm32;
    default: throw std::runtime_error("unsupported audio PCM bit depth");
    }
}

inline std::uint16_t assemble16(const unsigned char* p, bool big) {
    return big ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

inline std::uint32_t assemble32(const unsigned char* p, bool big) {
    return big ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
               : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

inline std::uint64_t assemble64(const unsigned char* p, bool big) {
    const std::uint64_t first = assemble32(p, big);
    const std::uint64_t second = assemble32(p + 4, big);
    return big ? (first << 32) | second : (second << 32) | first;
}

// The nearest float to a finite double, infinite beyond the float range,
// without the undefined out-of-range conversion.
inline float narrow(double value) {
    // Halfway between the largest float and the next power of two: at and
    // beyond it, round-to-nearest-even gives infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

inline float decodeAs(Encoding encoding, const unsigned char* p, const WavMetadata& metadata) {
    const bool big = metadata.bigEndian;
    switch (encoding) {
    case Encoding::Float32: {
        const float value = std::bit_cast<float>(assemble32(p, big));
        return std::isfinite(value) ? value : 0.0f;
    }
    case Encoding::Float64: {
        const double value = std::bit_cast<double>(assemble64(p, big));
        return std::isfinite(value) ? narrow(value) : 0.0f;
    }
    case Encoding::Pcm8:
        return metadata.unsignedEightBit ? (static_cast<float>(p[0]) - 128.0f) / 128.0f
                                         : static_cast<float>(static_cast<std::int8_t>(p[0])) / 128.0f;
    case Encoding::Pcm16:
        return static_cast<float>(static_cast<std::int16_t>(assemble16(p, big))) / 32768.0f;
    case Encoding::Pcm24: {
        const std::uint32_t raw = big ? (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]
                                      : (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
        const std::int32_t value = static_cast<std::int32_t>(raw << 8) >> 8; // sign from bit 23
        return static_cast<float>(value) / 8388608.0f;
    }
    case Encoding::Pcm32:
        return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(assemble32(p, big))) / 2147483648.0);
    }
    return 0.0f;
}

template <Encoding E>
void convert(const unsigned char* bytes, std::uint64_t frames, const WavMetadata& metadata, float* out) {
    const std::uint32_t channels = metadata.channels;
    const std::size_t step = metadata.bitsPerSample / 8;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const unsigned char* frame = bytes + f * metadata.blockAlign;
        for (std::uint32_t c = 0; c < channels; ++c) *out++ = decodeAs(E, frame + c * step, metadata);
    }
}

void convertFrames(Encoding encoding, const unsigned char* bytes, std::uint64_t frames, const WavMetadata& metadata,
                   float* out) {
    switch (encoding) {
    case Encoding::Float32: return convert<Encoding::Float32>(bytes, frames, metadata, out);
    case Encoding::Float64: return convert<Encoding::Float64>(bytes, frames, metadata, out);
    case Encoding::Pcm8: return convert<Encoding::Pcm8>(bytes, frames, metadata, out);
    case Encoding::Pcm16: return convert<Encoding::Pcm16>(bytes, frames, metadata, out);
    case Encoding::Pcm24: return convert<Encoding::Pcm24>(bytes, frames, metadata, out);
    case Encoding::Pcm32: return convert<Encoding::Pcm32>(bytes, frames, metadata, out);
    }
}

// Bytes from offset to the end of the stream, or nothing when the end cannot
// be found.
std::optional<std::uint64_t> bytesAfter(std::istream& stream, std::uint64_t offset) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    if (stream.fail()) return std::nullopt;
    const std::streamoff end = stream.tellg();
    if (end < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end);
    return size > offset ? size - offset : 0;
}

// Reads up to size bytes at the current position, growing the buffer only as
// data arrives, for streams whose length is unknown.
std::size_t readGrowing(std::istream& stream, std::uint64_t size, std::unique_ptr<unsigned char[]>& buffer) {
    constexpr std::uint64_t chunk = 16u << 20;
    std::vector<unsigned char> gathered;
    while (gathered.size() < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - gathered.size()));
        const std::size_t before = gathered.size();
        gathered.resize(before + want);
        stream.read(reinterpret_cast<char*>(gathered.data() + before), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(stream.gcount());
        gathered.resize(before + got);
        if (got < want) break;
    }
    buffer = std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(gathered.size(), 1));
    std::memcpy(buffer.get(), gathered.data(), gathered.size());
    return gathered.size();
}

} // namespace

namespace detail {

void decodeFrames(std::istream& stream, const WavMetadata& metadata, std::uint64_t startFrame,
                  std::uint64_t frameCount, std::vector<float>& out) {
    out.clear();
    if (metadata.blockAlign == 0 || metadata.channels == 0 || startFrame >= metadata.frameCount) return;
    std::uint64_t count = std::min(frameCount, metadata.frameCount - startFrame);
    if (count > std::numeric_limits<std::uint64_t>::max() / metadata.blockAlign) {
        throw std::runtime_error("audio segment is too large");
    }
    if (std::uint64_t(metadata.channels) * (metadata.bitsPerSample / 8) > metadata.blockAlign) {
        throw std::runtime_error("invalid audio sample layout");
    }
    const std::uint64_t start = metadata.dataOffset + startFrame * metadata.blockAlign;

    // Header sizes are claims: allocate only for what the file can hold, so a
    // tiny file with a huge header cannot exhaust memory.
    const std::optional<std::uint64_t> present = bytesAfter(stream, start);
    if (present) count = std::min(count, *present / metadata.blockAlign);
    const std::uint64_t wanted = count * metadata.blockAlign;
    if (wanted > std::numeric_limits<std::size_t>::max() ||
        wanted > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max())) {
        throw std::runtime_error("audio segment is too large");
    }

    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t got = 0;
    if (wanted > 0 && !stream.fail()) {
        if (present) {
            buffer = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(wanted));
            stream.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(wanted));
            got = static_cast<std::size_t>(stream.gcount());
        } else {
            got = readGrowing(stream, wanted, buffer);
        }
    }
    // A descriptor read that failed must not pass for a short file.
    if (const auto* pread = dynamic_cast<const platform::PreadIStream*>(&stream); pread && pread->lastError() != 0) {
        throw std::system_error(pread->lastError(), std::generic_category(), "cannot read audio descriptor");
    }

    const std::uint64_t frames = got / metadata.blockAlign;
    if (frames == 0) return;
    const Encoding encoding = encodingOf(metadata);
    out.resize(static_cast<std::size_t>(frames * metadata.channels));
    convertFrames(encoding, buffer.get(), frames, metadata, out.data());
}

} // namespace detail

namespace {

AudioClip readSegment(std::istream& stream, const WavMetadata& metadata, const std::string& path,
                      std::uint64_t startFrame, std::uint64_t frameCount, const char* emptyMessage) {
    AudioClip clip;
    detail::decodeFrames(stream, metadata, startFrame, frameCount, clip.samples);
    clip.sampleRate = metadata.sampleRate;
    clip.channels = metadata.channels;
    clip.sourcePath = path;
    if (!clip.valid()) throw std::runtime_error(emptyMessage + path);
    return clip;
}

} // namespace

AudioClip readWavSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount) {
    auto stream = detail::openPathStream(path, "cannot open WAV: ");
    const WavMetadata metadata = detail::parseWavMetadata(*stream, path);
    return readSegment(*stream, metadata, path, startFrame, frameCount, "empty WAV segment: ");
}

AudioClip readAudioSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount) {
    auto stream = detail::openPathStream(path, "cannot open audio file: ");
    const WavMetadata metadata = detail::parseAudioMetadata(*stream, path);
    return readSegment(*stream, metadata, path, startFrame, frameCount, "empty audio segment: ");
}

AudioClip readAudioSegmentDescriptor(int descriptor, const std::string& displayPath, std::uint64_t startFrame,
                                     std::uint64_t frameCount) {
    auto stream = detail::openDescriptorStream(descriptor, displayPath);
    const WavMetadata metadata = detail::parseAudioMetadata(*stream, displayPath);
    return readSegment(*stream, metadata, displayPath, startFrame, frameCount, "empty audio segment: ");
}

AudioClip readWavFile(const std::string& path) {
    const WavMetadata metadata = inspectWavFile(path);
    return readWavSegment(path, 0, metadata.frameCount);
}

AudioClip readAudioFile(const std::string& path) {
    const WavMetadata metadata = inspectAudioFile(path);
    return readAudioSegment(path, 0, metadata.frameCount);
}

} // namespace tarq
