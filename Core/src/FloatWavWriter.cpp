/*
 * Writes interleaved 32-bit float samples as a RIFF WAV with a fixed 44-byte header, either to a
 * path through a buffered stream or to a descriptor with positioned writes. checkedLayout first
 * proves that every size fits its header field, and requireFinite screens the samples.
 * FloatWavDescriptorWriter spreads the descriptor form over several calls: the constructor writes
 * the header for a planned sample count, append adds blocks at a running offset, and finish closes
 * the books. Since the header goes out first with its final sizes, the samples that follow must
 * match the plan exactly.
 */
#include "platform/os/SystemError.h"
#include "tarq/AudioFile.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tarq {

namespace {

// The RIFF and WAVE part takes 12 bytes, the format chunk 8 + 16 and the data chunk's own header
// 8.
constexpr std::size_t kHeaderSize = 44;

// Values already narrowed to the width of their header fields; checkedLayout tests the ranges
// before it casts.
struct Layout {
    std::uint32_t rate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint32_t dataBytes = 0;
};

[[noreturn]] void refuseClip() { throw std::runtime_error("invalid or oversized clip for RIFF WAV output"); }

// Every header field must hold its value; anything else is refused whole.
// The same tests as AudioClip::valid() on sampleCount samples.
Layout checkedLayout(double sampleRate, std::uint32_t channels, std::uint64_t sampleCount) {
    // The channel test stands before the division, which would otherwise divide by zero. At least
    // two whole frames are required.
    const bool valid = sampleRate > 0.0 && channels > 0 && sampleCount / channels > 1;
    // The negated comparison also refuses NaN, and an infinite rate exceeds the limit, so the cast
    // below is defined. 16383 channels make a block of 65532 bytes; one more would make 65536, too
    // much for 16 bits.
    if (!valid || !(sampleRate <= 4294967295.0) || channels > 16383) refuseClip();
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    // The rate field keeps whole hertz: a rate below 1 Hz would be written
    // as 0, a file no reader opens.
    if (rate == 0) throw std::runtime_error("sample rate below 1 Hz refused for RIFF WAV output");
    // Computed in 64 bits so that the test sees the true product. Stereo at 48000 Hz gives 384000
    // bytes a second.
    if (rate * channels * 4 > 4294967295ull) refuseClip();
    // The RIFF size is the data plus 36 bytes and must fit 32 bits: 1073741814 samples give
    // 4294967256 + 36 = 4294967292, and one sample more would reach 4294967296.
    if (sampleCount > 1073741814ull) refuseClip();
    Layout layout;
    layout.rate = static_cast<std::uint32_t>(rate);
    layout.byteRate = static_cast<std::uint32_t>(rate * channels * 4);
    layout.blockAlign = static_cast<std::uint16_t>(channels * 4);
    layout.dataBytes = static_cast<std::uint32_t>(sampleCount * 4);
    return layout;
}

Layout checkedLayout(const AudioClip& clip) {
    return checkedLayout(clip.sampleRate, clip.channels, clip.samples.size());
}

// A NaN or an infinity is never written: a reader would take it for audio.
// The exponent bits of every sample are tested without a branch a sample.
void requireFinite(const float* samples, std::size_t count) {
    // All eight exponent bits set means infinity or NaN. 1.0f is 0x3F800000, which lacks the top
    // exponent bit and passes.
    constexpr std::uint32_t exponent = 0x7F800000u;
    std::uint32_t nonFinite = 0;
    for (std::size_t i = 0; i < count; ++i)
        nonFinite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(samples[i]) & exponent) == exponent);
    if (nonFinite != 0) throw std::runtime_error("non-finite sample refused for RIFF WAV output");
}

// Shifting the bytes out gives little-endian order on any machine: 3 is written as 03 00.
void writeU16(std::ostream& out, std::uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

void writeU32(std::ostream& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

// The append helpers move position past what they store and do not check for room; the caller's
// header array must be large enough.
void appendU16(unsigned char* header, std::size_t& position, std::uint16_t value) {
    header[position++] = static_cast<unsigned char>(value & 0xFF);
    header[position++] = static_cast<unsigned char>(value >> 8);
}

void appendU32(unsigned char* header, std::size_t& position, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        header[position++] = static_cast<unsigned char>((value >> shift) & 0xFF);
}

void appendText(unsigned char* header, std::size_t& position, const char* text) {
    // The terminating zero is left out, as chunk names have none.
    const std::size_t size = std::strlen(text);
    std::memcpy(header + position, text, size);
    position += size;
}

// Samples as little-endian IEEE singles: their own memory on a
// little-endian machine, a swapped copy elsewhere.
class SampleBytes {
public:
    // On a little-endian machine data_ points into the caller's samples, so they must outlive this
    // object. Otherwise it points into swapped_, which is sized before the address is taken.
    SampleBytes(const float* samples, std::size_t count) {
        if constexpr (std::endian::native == std::endian::little) {
            data_ = reinterpret_cast<const char*>(samples);
        } else {
            swapped_.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                swapped_[i] = __builtin_bswap32(std::bit_cast<std::uint32_t>(samples[i]));
            }
            data_ = reinterpret_cast<const char*>(swapped_.data());
        }
        size_ = count * 4;
    }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint32_t> swapped_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// pwrite may take only part of the bytes, so the loop carries on from there: after 100 of 160, the
// next call passes the remaining 60. offset moves with each write and tells the caller where the
// next one goes. The descriptor's own file position is neither used nor changed.
void writeDescriptorBytes(int descriptor, const char* bytes, std::size_t size, std::uint64_t& offset) {
    std::size_t written = 0;
    while (written < size) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            throw std::runtime_error("WAV output is too large for this platform");
        }
        ssize_t result = 0;
        // A signal that interrupts the call before anything is written is no failure, so the same
        // write is tried again.
        do {
            result = ::pwrite(descriptor, bytes + written, size - written, static_cast<off_t>(offset));
        } while (result < 0 && errno == EINTR);
        if (result < 1) {
            // A write of nothing leaves errno as it was; say so rather than
            // report a stale cause.
            const int error = result == 0 ? EIO : errno;
            platform::throwSystemError(error, "cannot write WAV descriptor");
        }
        written += static_cast<std::size_t>(result);
        offset += static_cast<std::uint64_t>(result);
    }
}

// Checks the layout, truncates the descriptor and writes the header; the
// offset after it.
std::uint64_t beginDescriptorFile(int descriptor, double sampleRate, std::uint32_t channels,
                                  std::uint64_t sampleCount) {
    // Refusing a bad layout here, ahead of ftruncate, leaves the old contents in place.
    const Layout layout = checkedLayout(sampleRate, channels, sampleCount);
    std::array<unsigned char, kHeaderSize> header{};
    std::size_t position = 0;
    appendText(header.data(), position, "RIFF");
    // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36 on top of the data: 1000
    // samples give 4000 and 4036.
    appendU32(header.data(), position, layout.dataBytes + 36);
    appendText(header.data(), position, "WAVEfmt ");
    appendU32(header.data(), position, 16);
    // Tag 3 is IEEE float; the 32 further down is its bits per sample.
    appendU16(header.data(), position, 3);
    appendU16(header.data(), position, static_cast<std::uint16_t>(channels));
    appendU32(header.data(), position, layout.rate);
    appendU32(header.data(), position, layout.byteRate);
    appendU16(header.data(), position, layout.blockAlign);
    appendU16(header.data(), position, 32);
    appendText(header.data(), position, "data");
    appendU32(header.data(), position, layout.dataBytes);
    // Catches a field added or dropped above without a matching change to kHeaderSize.
    if (position != kHeaderSize) throw std::runtime_error("internal WAV header error");

    if (::ftruncate(descriptor, 0) != 0) {
        platform::throwSystemError(errno, "cannot truncate WAV descriptor");
    }
    std::uint64_t offset = 0;
    writeDescriptorBytes(descriptor, reinterpret_cast<const char*>(header.data()), header.size(), offset);
    return offset;
}

void writeDescriptorSamples(int descriptor, const float* samples, std::size_t count, std::uint64_t& offset) {
    const SampleBytes bytes(samples, count);
    writeDescriptorBytes(descriptor, bytes.data(), bytes.size(), offset);
}

// The file ends exactly after the data.
void endDescriptorFile(int descriptor, std::uint64_t offset) {
    if (::ftruncate(descriptor, static_cast<off_t>(offset)) != 0) {
        platform::throwSystemError(errno, "cannot finalize WAV descriptor");
    }
}

} // namespace

void writeFloatWavFile(const std::string& path, const AudioClip& clip) {
    // Both checks run before the file is opened, because opening truncates it: a refused clip
    // leaves an existing file as it was.
    const Layout layout = checkedLayout(clip);
    requireFinite(clip.samples.data(), clip.samples.size());
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("cannot create WAV: " + path);
    out.write("RIFF", 4);
    // The same fields in the same order as in beginDescriptorFile; a change to the format has to
    // be made in both places.
    writeU32(out, layout.dataBytes + 36);
    out.write("WAVEfmt ", 8);
    writeU32(out, 16);
    writeU16(out, 3);
    writeU16(out, static_cast<std::uint16_t>(clip.channels));
    writeU32(out, layout.rate);
    writeU32(out, layout.byteRate);
    writeU16(out, layout.blockAlign);
    writeU16(out, 32);
    out.write("data", 4);
    writeU32(out, layout.dataBytes);
    const SampleBytes samples(clip.samples.data(), clip.samples.size());
    out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    // Stream errors stick, so this one test covers all the writes above.
    if (out.fail()) throw std::runtime_error("failed writing WAV: " + path);
    // Buffered bytes reach the file only here; a failure now is a failed write too.
    out.close();
    if (out.fail()) throw std::runtime_error("failed writing WAV: " + path);
}

void writeFloatWavFileDescriptor(int descriptor, const AudioClip& clip) {
    // The whole clip is refused before the descriptor is truncated; a negative
    // descriptor first.
    if (descriptor < 0) refuseClip();
    // Called only for its refusals; beginDescriptorFile works the layout out again.
    checkedLayout(clip);
    requireFinite(clip.samples.data(), clip.samples.size());
    std::uint64_t offset = beginDescriptorFile(descriptor, clip.sampleRate, clip.channels, clip.samples.size());
    writeDescriptorSamples(descriptor, clip.samples.data(), clip.samples.size(), offset);
    endDescriptorFile(descriptor, offset);
}

// sampleCount counts single samples over all channels, not frames. The descriptor is truncated and
// its header written right here, before any sample has been seen.
FloatWavDescriptorWriter::FloatWavDescriptorWriter(int descriptor, double sampleRate, std::uint32_t channels,
                                                   std::uint64_t sampleCount)
    : descriptor_(descriptor), planned_(sampleCount) {
    if (descriptor < 0) refuseClip();
    offset_ = beginDescriptorFile(descriptor, sampleRate, channels, sampleCount);
}

void FloatWavDescriptorWriter::append(const float* samples, std::size_t count) {
    // written_ does not pass planned_, so the subtraction cannot wrap, while written_ + count
    // could. With 1000 planned and 900 written, a block of 200 is refused because only 100 remain.
    if (count > planned_ - written_) throw std::runtime_error("WAV output does not match its planned size");
    // Each block is tested before any of it is written, but earlier blocks are already in the file
    // when a later one is refused.
    requireFinite(samples, count);
    writeDescriptorSamples(descriptor_, samples, count, offset_);
    written_ += count;
}

void FloatWavDescriptorWriter::finish() {
    // Too few samples would leave the header promising more data than the file holds.
    if (written_ != planned_) throw std::runtime_error("WAV output does not match its planned size");
    endDescriptorFile(descriptor_, offset_);
}

} // namespace tarq
