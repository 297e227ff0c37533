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

constexpr std::size_t kHeaderSize = 44;

struct Layout {
    std::uint32_t rate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint32_t dataBytes = 0;
};

// Every header field must hold its value; anything else is refused whole.
Layout checkedLayout(const AudioClip& clip) {
    const auto refuse = [] { throw std::runtime_error("invalid or oversized clip for RIFF WAV output"); };
    if (!clip.valid() || !(clip.sampleRate <= 4294967295.0) || clip.channels > 16383) refuse();
    const auto rate = static_cast<std::uint64_t>(clip.sampleRate);
    if (rate * clip.channels * 4 > 4294967295ull) refuse();
    if (clip.samples.size() > 1073741814ull) refuse();
    Layout layout;
    layout.rate = static_cast<std::uint32_t>(rate);
    layout.byteRate = static_cast<std::uint32_t>(rate * clip.channels * 4);
    layout.blockAlign = static_cast<std::uint16_t>(clip.channels * 4);
    layout.dataBytes = static_cast<std::uint32_t>(clip.samples.size() * 4);
    return layout;
}

void writeU16(std::ostream& out, std::uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

void writeU32(std::ostream& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

void appendU16(unsigned char* header, std::size_t& position, std::uint16_t value) {
    header[position++] = static_cast<unsigned char>(value & 0xFF);
    header[position++] = static_cast<unsigned char>(value >> 8);
}

void appendU32(unsigned char* header, std::size_t& position, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) header[position++] = static_cast<unsigned char>((value >> shift) & 0xFF);
}

void appendText(unsigned char* header, std::size_t& position, const char* text) {
    const std::size_t size = std::strlen(text);
    std::memcpy(header + position, text, size);
    position += size;
}

// The samples as little-endian IEEE singles: the clip's own memory on a
// little-endian machine, a swapped copy elsewhere.
class SampleBytes {
public:
    explicit SampleBytes(const std::vector<float>& samples) {
        if constexpr (std::endian::native == std::endian::little) {
            data_ = reinterpret_cast<const char*>(samples.data());
        } else {
            swapped_.resize(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                swapped_[i] = __builtin_bswap32(std::bit_cast<std::uint32_t>(samples[i]));
            }
            data_ = reinterpret_cast<const char*>(swapped_.data());
        }
        size_ = samples.size() * 4;
    }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint32_t> swapped_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

void writeDescriptorBytes(int descriptor, const char* bytes, std::size_t size, std::uint64_t& offset) {
    std::size_t written = 0;
    while (written < size) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            throw std::runtime_error("WAV output is too large for this platform");
        }
        ssize_t result = 0;
        do {
            result = ::pwrite(descriptor, bytes + written, size - written, static_cast<off_t>(offset));
        } while (result < 0 && errno == EINTR);
        if (result < 1) {
            // A write of nothing leaves errno as it was; say so rather than
            // report a stale cause.
            const int error = result == 0 ? EIO : errno;
            throw std::system_error(error, std::generic_category(), "cannot write WAV descriptor");
        }
        written += static_cast<std::size_t>(result);
        offset += static_cast<std::uint64_t>(result);
    }
}

} // namespace

void writeFloatWavFile(const std::string& path, const AudioClip& clip) {
    const Layout layout = checkedLayout(clip);
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("cannot create WAV: " + path);
    out.write("RIFF", 4);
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
    const SampleBytes samples(clip.samples);
    out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    if (out.fail()) throw std::runtime_error("failed writing WAV: " + path);
    // Buffered bytes reach the file only here; a failure now is a failed write too.
    out.close();
    if (out.fail()) throw std::runtime_error("failed writing WAV: " + path);
}

void writeFloatWavFileDescriptor(int descriptor, const AudioClip& clip) {
    if (descriptor < 0) throw std::runtime_error("invalid or oversized clip for RIFF WAV output");
    const Layout layout = checkedLayout(clip);
    std::array<unsigned char, kHeaderSize> header {};
    std::size_t position = 0;
    appendText(header.data(), position, "RIFF");
    appendU32(header.data(), position, layout.dataBytes + 36);
    appendText(header.data(), position, "WAVEfmt ");
    appendU32(header.data(), position, 16);
    appendU16(header.data(), position, 3);
    appendU16(header.data(), position, static_cast<std::uint16_t>(clip.channels));
    appendU32(header.data(), position, layout.rate);
    appendU32(header.data(), position, layout.byteRate);
    appendU16(header.data(), position, layout.blockAlign);
    appendU16(header.data(), position, 32);
    appendText(header.data(), position, "data");
    appendU32(header.data(), position, layout.dataBytes);
    if (position != kHeaderSize) throw std::runtime_error("internal WAV header error");

    if (::ftruncate(descriptor, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot truncate WAV descriptor");
    }
    std::uint64_t offset = 0;
    writeDescriptorBytes(descriptor, reinterpret_cast<const char*>(header.data()), header.size(), offset);
    const SampleBytes samples(clip.samples);
    writeDescriptorBytes(descriptor, samples.data(), samples.size(), offset);
    if (::ftruncate(descriptor, static_cast<off_t>(offset)) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot finalize WAV descriptor");
    }
}

} // namespace tarq
