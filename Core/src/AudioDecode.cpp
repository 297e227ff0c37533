#include "AudioInternal.h"

#include "platform/os/Memory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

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
    case 8:
        return Encoding::Pcm8;
    case 16:
        return Encoding::Pcm16;
    case 24:
        return Encoding::Pcm24;
    case 32:
        return Encoding::Pcm32;
    default:
        throw std::runtime_error("unsupported audio PCM bit depth");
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

// Thrown from the conversion loop by a finite 64-bit value beyond the float
// range, which no 32-bit float sample can hold; decodeFrames turns it into
// the message that names the file.
struct SampleBeyondFloatRange {};

// A finite double in the float range, as the nearest float; NaN and the
// infinities as 0. Beyond the range nothing is decoded: a rounded value
// would be the float maximum or an infinity that reaches every writer.
inline float narrow(double value) {
    if (!std::isfinite(value)) return 0.0f;
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) throw SampleBeyondFloatRange{};
    return static_cast<float>(value);
}

template <Encoding E, bool Big, bool UnsignedBytes>
inline float decodeAs(const unsigned char* p) {
    if constexpr (E == Encoding::Float32) {
        const float value = std::bit_cast<float>(assemble32(p, Big));
        return std::isfinite(value) ? value : 0.0f;
    } else if constexpr (E == Encoding::Float64) {
        return narrow(std::bit_cast<double>(assemble64(p, Big)));
    } else if constexpr (E == Encoding::Pcm8) {
        return UnsignedBytes ? (static_cast<float>(p[0]) - 128.0f) / 128.0f
                             : static_cast<float>(static_cast<std::int8_t>(p[0])) / 128.0f;
    } else if constexpr (E == Encoding::Pcm16) {
        return static_cast<float>(static_cast<std::int16_t>(assemble16(p, Big))) / 32768.0f;
    } else if constexpr (E == Encoding::Pcm24) {
        const std::uint32_t raw = Big ? (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]
                                      : (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
        const std::int32_t value = static_cast<std::int32_t>(raw << 8) >> 8; // sign from bit 23
        return static_cast<float>(value) / 8388608.0f;
    } else {
        return static_cast<float>(static_cast<std::int32_t>(assemble32(p, Big))) / 2147483648.0f;
    }
}

// Channel c of frame f starts f * blockAlign + c * (bits / 8) bytes in; bytes
// beyond the channels at the end of a frame are skipped.
template <Encoding E, bool Big, bool UnsignedBytes>
void convert(const unsigned char* bytes, std::uint64_t frames, const WavMetadata& metadata, float* out) {
    const std::size_t channels = metadata.channels;
    const std::size_t step = metadata.bitsPerSample / 8;
    const std::size_t blockAlign = metadata.blockAlign;
    if (blockAlign == channels * step) {
        // Packed frames: one run of samples.
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        for (std::size_t i = 0; i < count; ++i) out[i] = decodeAs<E, Big, UnsignedBytes>(bytes + i * step);
        return;
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
        const unsigned char* frame = bytes + f * blockAlign;
        for (std::size_t c = 0; c < channels; ++c) *out++ = decodeAs<E, Big, UnsignedBytes>(frame + c * step);
    }
}

template <Encoding E>
void convertOrdered(const unsigned char* bytes, std::uint64_t frames, const WavMetadata& metadata, float* out) {
    if (metadata.bigEndian) return convert<E, true, false>(bytes, frames, metadata, out);
    if constexpr (E == Encoding::Pcm8) {
        if (metadata.unsignedEightBit) return convert<E, false, true>(bytes, frames, metadata, out);
    }
    return convert<E, false, false>(bytes, frames, metadata, out);
}

void convertFrames(Encoding encoding, const unsigned char* bytes, std::uint64_t frames, const WavMetadata& metadata,
                   float* out) {
    switch (encoding) {
    case Encoding::Float32:
        return convertOrdered<Encoding::Float32>(bytes, frames, metadata, out);
    case Encoding::Float64:
        return convertOrdered<Encoding::Float64>(bytes, frames, metadata, out);
    case Encoding::Pcm8:
        return convertOrdered<Encoding::Pcm8>(bytes, frames, metadata, out);
    case Encoding::Pcm16:
        return convertOrdered<Encoding::Pcm16>(bytes, frames, metadata, out);
    case Encoding::Pcm24:
        return convertOrdered<Encoding::Pcm24>(bytes, frames, metadata, out);
    case Encoding::Pcm32:
        return convertOrdered<Encoding::Pcm32>(bytes, frames, metadata, out);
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

// Large clips are faulted in 2 MiB pages rather than 4 KiB ones: on virtual
// machines the page faults of a fresh buffer otherwise cost more than the
// decoding. Advice only; the contents are untouched.
void adviseHugePages(void* data, std::size_t bytes) {
    if (bytes >= 4 * platform::hugePageBytes) platform::adviseHugePages(data, bytes);
}

constexpr std::size_t kReadBlockBytes = 256u << 10;

} // namespace

namespace detail {

SegmentSpan segmentSpan(std::istream& stream, const WavMetadata& metadata, std::uint64_t startFrame,
                        std::uint64_t frameCount) {
    SegmentSpan span;
    if (metadata.blockAlign == 0 || metadata.channels == 0 || startFrame >= metadata.frameCount) return span;
    span.frames = std::min(frameCount, metadata.frameCount - startFrame);
    if (span.frames > std::numeric_limits<std::uint64_t>::max() / metadata.blockAlign) {
        throw std::runtime_error("audio segment is too large");
    }
    if (std::uint64_t(metadata.channels) * (metadata.bitsPerSample / 8) > metadata.blockAlign) {
        throw std::runtime_error("invalid audio sample layout");
    }
    span.firstByte = metadata.dataOffset + startFrame * metadata.blockAlign;

    // Header sizes are claims: count only what the file holds, so a tiny file
    // with a huge header cannot exhaust memory.
    const std::optional<std::uint64_t> present = bytesAfter(stream, span.firstByte);
    if (present) span.frames = std::min(span.frames, *present / metadata.blockAlign);
    span.bounded = present.has_value();
    if (span.frames > std::numeric_limits<std::size_t>::max() / 4 / metadata.channels) {
        throw std::runtime_error("audio segment is too large");
    }
    return span;
}

void decodeFrames(std::istream& stream, const WavMetadata& metadata, const std::string& path, std::uint64_t startFrame,
                  std::uint64_t frameCount, std::vector<float>& out) {
    out.clear();
    const SegmentSpan span = segmentSpan(stream, metadata, startFrame, frameCount);
    if (span.frames == 0) return;
    const std::uint64_t count = span.frames;
    const std::uint64_t start = span.firstByte;
    const std::size_t channels = metadata.channels;
    if (span.bounded) {
        out.reserve(static_cast<std::size_t>(count) * channels);
        adviseHugePages(out.data(), out.capacity() * sizeof(float));
    }

    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    // Whole frames are read a block at a time and converted into a small
    // buffer that stays in cache, then appended: the output is written once,
    // never zero-filled first.
    const std::uint64_t blockFrames = std::max<std::uint64_t>(1, kReadBlockBytes / metadata.blockAlign);
    std::vector<unsigned char> block;
    std::vector<float> decoded;
    std::optional<Encoding> encoding;
    std::uint64_t done = 0;
    while (done < count && !stream.fail()) {
        const std::uint64_t frames = std::min(blockFrames, count - done);
        const std::size_t bytes = static_cast<std::size_t>(frames * metadata.blockAlign);
        if (block.size() < bytes) block.resize(bytes);
        stream.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(bytes));
        const auto got = static_cast<std::uint64_t>(stream.gcount());
        const std::uint64_t whole = got / metadata.blockAlign;
        if (whole > 0) {
            // An unsupported encoding is refused at the first decoded sample.
            if (!encoding) encoding = encodingOf(metadata);
            decoded.resize(static_cast<std::size_t>(whole * channels));
            try {
                convertFrames(*encoding, block.data(), whole, metadata, decoded.data());
            } catch (const SampleBeyondFloatRange&) {
                out.clear();
                throw std::runtime_error("64-bit float sample beyond the 32-bit float range: " + path);
            }
            out.insert(out.end(), decoded.begin(), decoded.end());
            done += whole;
        }
        if (got < bytes) break;
    }
}

} // namespace detail

namespace {

AudioClip readSegment(std::istream& stream, const WavMetadata& metadata, const std::string& path,
                      std::uint64_t startFrame, std::uint64_t frameCount, const char* emptyMessage) {
    AudioClip clip;
    detail::decodeFrames(stream, metadata, path, startFrame, frameCount, clip.samples);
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
