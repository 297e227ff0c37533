/*
 * Turns the headers of WAV, RF64, AIFF and AIFC streams into one WavMetadata that says how samples
 * are encoded and where their bytes lie. parseAudioMetadata picks a parser from the first 12
 * bytes, and that parser hops from chunk to chunk until it holds both a format and some audio
 * data. Only then are the fields judged together, the data size cut to whole frames and the frame
 * count derived. The inspect functions open a path or descriptor and pass the stream on; no sample
 * is decoded here, and bad input ends in an exception.
 */
#include "AudioInternal.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarq {

// Covers layout and size only. The format tag and the sample width are not tested, so each parser
// checks those itself before it calls this.
bool WavMetadata::valid() const {
    return sampleRate > 0.0 && channels > 0 && frameCount > 0 && blockAlign != 0 && dataSize > 0;
}

namespace {

using Id = std::array<char, 4>;

// seekTo casts its offset to a signed type, so a larger position would turn negative there.
constexpr std::uint64_t kMaxStreamOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// False on a short read as well as on none. The stream is then in a failed state until seekTo
// clears it.
bool readBytes(std::istream& stream, char* out, std::size_t size) {
    stream.read(out, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(stream.gcount()) == size;
}

bool readId(std::istream& stream, Id& id) { return readBytes(stream, id.data(), id.size()); }

bool chunkIs(const Id& id, const char* text) { return std::memcmp(id.data(), text, 4) == 0; }

template <std::size_t N>
std::array<unsigned char, N> readField(std::istream& stream, const char* truncatedMessage) {
    std::array<unsigned char, N> bytes{};
    if (!readBytes(stream, reinterpret_cast<char*>(bytes.data()), N)) throw std::runtime_error(truncatedMessage);
    return bytes;
}

// Runs from the last byte down so that the first ends up lowest: 44 AC (hex) gives 0xAC, then
// 0xAC44, which is 44100.
template <std::size_t N>
std::uint64_t littleEndian(const std::array<unsigned char, N>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = N; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// The first byte ends up highest: AC 44 (hex) gives 0xAC44, which is 44100.
template <std::size_t N>
std::uint64_t bigEndian(const std::array<unsigned char, N>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) value = (value << 8) | bytes[i];
    return value;
}

std::uint16_t readU16(std::istream& stream) {
    return static_cast<std::uint16_t>(littleEndian(readField<2>(stream, "truncated WAV header")));
}
std::uint32_t readU32(std::istream& stream) {
    return static_cast<std::uint32_t>(littleEndian(readField<4>(stream, "truncated WAV header")));
}
std::uint64_t readU64(std::istream& stream) { return littleEndian(readField<8>(stream, "truncated RF64 header")); }
std::uint16_t readU16BE(std::istream& stream) {
    return static_cast<std::uint16_t>(bigEndian(readField<2>(stream, "truncated AIFF header")));
}
std::uint32_t readU32BE(std::istream& stream) {
    return static_cast<std::uint32_t>(bigEndian(readField<4>(stream, "truncated AIFF header")));
}

// Reads the 80-bit extended float of AIFF: a sign bit and 15 exponent bits, then a 64-bit mantissa
// whose top bit is the integer part. The exponent bias is 16383, and 63 more is taken off because
// the mantissa is read as a whole number, hence 16446. For 44100 the word is 0x400E (16398) and
// the mantissa 0xAC44 shifted left by 48; 16398 - 16446 = -48 undoes that shift.
double readExtended80(std::istream& stream) {
    const std::uint16_t word = readU16BE(stream);
    const std::uint64_t mantissa = bigEndian(readField<8>(stream, "truncated AIFF sample rate"));
    const int exponent = word & 0x7FFF;
    if (exponent == 0 && mantissa == 0) return 0.0;
    // An exponent of all ones stands for infinity or NaN, neither of which is a rate.
    if (exponent == 0x7FFF) throw std::runtime_error("invalid AIFF sample rate");
    // Scaling by a power of two is exact, so this is the nearest double.
    double rate = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    if ((word & 0x8000) != 0) rate = -rate;
    // The 15-bit exponent reaches far beyond a double, so ldexp can overflow to infinity. A
    // negative rate does pass here and is refused by the parser's test for a rate above zero.
    if (!std::isfinite(rate)) throw std::runtime_error("invalid AIFF sample rate");
    return rate;
}

// The clear must come first: seekg does nothing on a stream whose last read failed.
void seekTo(std::istream& stream, std::uint64_t offset) {
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
}

// The caller has made sure that size is at least 16, the length of the fields read
// unconditionally. Tag 0xFFFE (extensible) keeps the real tag in the sub-format, which needs 16 +
// 2 + 2 + 4 + 16 = 40 bytes. In a shorter chunk the tag stays 0xFFFE and parseWavMetadata refuses
// it.
void readWavFormat(std::istream& stream, std::uint32_t size, WavMetadata& metadata) {
    metadata.formatTag = readU16(stream);
    metadata.channels = readU16(stream);
    metadata.sampleRate = static_cast<double>(readU32(stream));
    (void)readU32(stream); // byte rate
    metadata.blockAlign = readU16(stream);
    metadata.bitsPerSample = readU16(stream);
    if (metadata.formatTag == 0xFFFE && size >= 40) {
        (void)readU16(stream); // extension size
        (void)readU16(stream); // valid bits per sample
        (void)readU32(stream); // channel mask
        // A sub-format cut off by the end of the file reads as tag 0 and is
        // refused with the incomplete formats.
        std::array<unsigned char, 16> subFormat{};
        stream.read(reinterpret_cast<char*>(subFormat.data()), static_cast<std::streamsize>(subFormat.size()));
        // The first two bytes of the sub-format are the plain tag, low byte first: 03 00 gives 3,
        // float.
        metadata.formatTag = static_cast<std::uint16_t>(subFormat[0] | (subFormat[1] << 8));
    }
}

} // namespace

namespace detail {

WavMetadata parseAudioMetadata(std::istream& stream, const std::string& path) {
    std::array<char, 12> head{};
    if (!readBytes(stream, head.data(), head.size())) throw std::runtime_error("truncated audio header: " + path);
    // The chosen parser reads the magic again, and parseAiffMetadata starts wherever the stream
    // stands.
    seekTo(stream, 0);
    const auto at = [&](std::size_t offset, const char* text) {
        return std::memcmp(head.data() + offset, text, 4) == 0;
    };
    if ((at(0, "RIFF") || at(0, "RF64")) && at(8, "WAVE")) return parseWavMetadata(stream, path);
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return parseAiffMetadata(stream, path);
    throw std::runtime_error("unsupported audio container: " + path);
}

WavMetadata parseWavMetadata(std::istream& stream, const std::string& path) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    // A stream that cannot seek yields -1 and is refused, because the data chunk below is measured
    // against the file size.
    const std::streamoff end = stream.fail() ? std::streamoff(-1) : std::streamoff(stream.tellg());
    if (end < 0) throw std::runtime_error("cannot determine WAV size: " + path);
    const auto fileSize = static_cast<std::uint64_t>(end);
    seekTo(stream, 0);

    Id id{};
    const bool gotMagic = readId(stream, id);
    const bool rf64 = gotMagic && chunkIs(id, "RF64");
    if (!gotMagic || (!rf64 && !chunkIs(id, "RIFF"))) throw std::runtime_error("not a RIFF/RF64 WAV: " + path);
    (void)readU32(stream); // container size
    if (!readId(stream, id) || !chunkIs(id, "WAVE")) throw std::runtime_error("not a WAVE file: " + path);

    WavMetadata metadata;
    bool ds64Seen = false;
    std::uint64_t ds64DataSize = 0;
    // Format and data may come in either order, and chunks after the second of them are not read.
    // A data chunk of size 0 does not count as found, so the walk goes on past it.
    while (stream.good() && (metadata.formatTag == 0 || metadata.dataSize == 0)) {
        // Running out of chunks is not an error yet; the checks after the loop decide whether
        // enough was found.
        if (!readId(stream, id)) break;
        const std::uint32_t size = readU32(stream);
        const std::streamoff here = stream.tellg();
        if (here < 0) break;
        const auto position = static_cast<std::uint64_t>(here);
        std::uint64_t length = size;
        if (chunkIs(id, "ds64")) {
            // The four fields read below take 8 + 8 + 8 + 4 = 28 bytes.
            if (!rf64 || size < 28) throw std::runtime_error("invalid RF64 ds64 chunk: " + path);
            (void)readU64(stream); // RIFF size
            ds64DataSize = readU64(stream);
            (void)readU64(stream); // sample count
            (void)readU32(stream); // table length
            ds64Seen = true;
        } else if (chunkIs(id, "fmt ")) {
            if (size < 16) throw std::runtime_error("invalid WAV format chunk: " + path);
            readWavFormat(stream, size, metadata);
        } else if (chunkIs(id, "data")) {
            metadata.dataOffset = position;
            // This value marks a size too big for 32 bits. The real one comes from ds64, which
            // must therefore precede the data chunk.
            if (size == 0xFFFFFFFFu) {
                if (!rf64 || !ds64Seen || ds64DataSize == 0) {
                    throw std::runtime_error("RF64 data chunk lacks a valid ds64 size: " + path);
                }
                length = ds64DataSize;
            }
            // Also keeps the subtraction below from wrapping.
            if (position >= fileSize) throw std::runtime_error("WAV data chunk begins beyond the file: " + path);
            // A header may promise more than the file holds: 1000 bytes declared with 600 left
            // gives 600. length itself stays as declared, since it also locates the next chunk.
            metadata.dataSize = std::min(length, fileSize - position);
        }
        // The extra 1 leaves room for the pad byte, so the sum below cannot wrap. Only a ds64 size
        // can be large enough to matter.
        if (length > std::numeric_limits<std::uint64_t>::max() - position - 1) {
            throw std::runtime_error("WAV chunk size overflows its file offset: " + path);
        }
        // Chunks start at even distances: one of 5 bytes at position 20 is followed by a pad byte,
        // and the next begins at 26.
        const std::uint64_t next = position + length + (length % 2);
        if (next > kMaxStreamOffset) throw std::runtime_error("WAV chunk exceeds platform stream limits: " + path);
        // Seeking from the chunk's start makes it irrelevant how many of its bytes were read
        // above.
        seekTo(stream, next);
    }

    // Tag 1 is integer PCM and 3 is IEEE float.
    if ((metadata.formatTag != 1 && metadata.formatTag != 3) || metadata.channels == 0 ||
        !(metadata.sampleRate > 0.0) || metadata.blockAlign == 0 || metadata.dataSize == 0) {
        throw std::runtime_error("unsupported or incomplete WAV: " + path);
    }
    // Fewer than 8 bits gives 0 and is refused. A block may be larger than its samples need but
    // not smaller: 16-bit stereo takes at least 4 bytes.
    const std::uint64_t bytesPerSample = metadata.bitsPerSample / 8;
    if (bytesPerSample == 0 || metadata.blockAlign < std::uint64_t(metadata.channels) * bytesPerSample) {
        throw std::runtime_error("invalid WAV sample layout: " + path);
    }
    // Drops a partial last frame: 1003 bytes in blocks of 4 become 1000 bytes and 250 frames. Less
    // than one frame becomes 0, which valid() refuses.
    metadata.dataSize -= metadata.dataSize % metadata.blockAlign;
    metadata.frameCount = metadata.dataSize / metadata.blockAlign;
    if (!metadata.valid()) throw std::runtime_error("empty WAV: " + path);
    return metadata;
}

WavMetadata parseAiffMetadata(std::istream& stream, const std::string& path) {
    Id id{};
    if (!readId(stream, id) || !chunkIs(id, "FORM")) throw std::runtime_error("not an AIFF file: " + path);
    (void)readU32BE(stream); // form size
    const bool gotForm = readId(stream, id);
    const bool aifc = gotForm && chunkIs(id, "AIFC");
    if (!gotForm || (!aifc && !chunkIs(id, "AIFF"))) throw std::runtime_error("not an AIFF/AIFC file: " + path);

    WavMetadata metadata;
    metadata.bigEndian = true;
    // Eight-bit samples are signed in AIFF, unlike in WAV.
    metadata.unsignedEightBit = false;
    bool commSeen = false;
    std::uint32_t commFrames = 0;
    while (stream.good() && (!commSeen || metadata.dataSize == 0)) {
        if (!readId(stream, id)) break;
        const std::uint32_t size = readU32BE(stream);
        const std::streamoff here = stream.tellg();
        if (here < 0) break;
        const auto position = static_cast<std::uint64_t>(here);
        if (chunkIs(id, "COMM")) {
            // Channels, frame count, sample width and rate take 2 + 4 + 2 + 10 = 18 bytes; AIFC
            // adds a 4-byte compression type, hence 22 below.
            if (size < 18) throw std::runtime_error("invalid AIFF common chunk: " + path);
            metadata.channels = readU16BE(stream);
            commFrames = readU32BE(stream);
            metadata.bitsPerSample = readU16BE(stream);
            metadata.sampleRate = readExtended80(stream);
            metadata.formatTag = 1;
            metadata.bigEndian = true;
            if (aifc) {
                if (size < 22) throw std::runtime_error("invalid AIFC common chunk: " + path);
                Id compression{};
                if (!readId(stream, compression)) throw std::runtime_error("truncated AIFC compression type: " + path);
                if (chunkIs(compression, "NONE") || chunkIs(compression, "twos")) {
                    // big-endian integer PCM, as in AIFF
                } else if (chunkIs(compression, "sowt")) {
                    metadata.bigEndian = false;
                } else if (chunkIs(compression, "fl32") || chunkIs(compression, "FL32")) {
                    metadata.formatTag = 3;
                    // The compression type fixes the width, whatever the common chunk gave.
                    metadata.bitsPerSample = 32;
                } else if (chunkIs(compression, "fl64") || chunkIs(compression, "FL64")) {
                    metadata.formatTag = 3;
                    metadata.bitsPerSample = 64;
                } else {
                    throw std::runtime_error("unsupported AIFC compression: " + path);
                }
            }
            commSeen = true;
        } else if (chunkIs(id, "SSND")) {
            if (size < 8) throw std::runtime_error("invalid AIFF sound chunk: " + path);
            const std::uint32_t offset = readU32BE(stream);
            (void)readU32BE(stream); // block size
            // size is at least 8 here, so the subtraction cannot wrap. A chunk of 108 bytes with
            // offset 4 leaves 96 bytes of audio that begin 12 bytes into it.
            if (offset > size - 8) throw std::runtime_error("invalid AIFF sound offset: " + path);
            metadata.dataOffset = position + 8 + offset;
            metadata.dataSize = size - 8 - offset;
        }
        seekTo(stream, position + size + (size % 2));
    }

    if (!commSeen || (metadata.formatTag != 1 && metadata.formatTag != 3) || metadata.channels == 0 ||
        !(metadata.sampleRate > 0.0) || metadata.dataSize == 0 || metadata.bitsPerSample == 0 ||
        metadata.bitsPerSample % 8 != 0) {
        throw std::runtime_error("unsupported or incomplete AIFF: " + path);
    }
    // AIFF stores no block size, so it is worked out here, in 64 bits, and must fit the 16-bit
    // field.
    const std::uint64_t blockAlign = std::uint64_t(metadata.channels) * (metadata.bitsPerSample / 8);
    if (blockAlign == 0 || blockAlign > 65535) throw std::runtime_error("invalid AIFF sample layout: " + path);
    metadata.blockAlign = static_cast<std::uint16_t>(blockAlign);
    const std::uint64_t dataFrames = metadata.dataSize / blockAlign;
    // The smaller count wins: 1000 frames declared with data for 900 gives 900. A declared count
    // of 0 falls back to what the data chunk holds.
    metadata.frameCount = commFrames != 0 ? std::min<std::uint64_t>(commFrames, dataFrames) : dataFrames;
    metadata.dataSize = metadata.frameCount * blockAlign;
    if (!metadata.valid()) throw std::runtime_error("empty AIFF: " + path);
    return metadata;
}

} // namespace detail

// Takes RIFF and RF64 only; an AIFF file is refused as not being a WAV. inspectAudioFile accepts
// either container.
WavMetadata inspectWavFile(const std::string& path) {
    auto stream = detail::openPathStream(path, "cannot open WAV: ");
    return detail::parseWavMetadata(*stream, path);
}

WavMetadata inspectAudioFile(const std::string& path) {
    auto stream = detail::openPathStream(path, "cannot open audio file: ");
    return detail::parseAudioMetadata(*stream, path);
}

// displayPath serves only for error messages; the bytes come from the descriptor.
WavMetadata inspectAudioFileDescriptor(int descriptor, const std::string& displayPath) {
    auto stream = detail::openDescriptorStream(descriptor, displayPath);
    return detail::parseAudioMetadata(*stream, displayPath);
}

} // namespace tarq
