// Arbitrary bytes as an audio file: header inspection by path and by
// descriptor, and short segment reads, must either succeed or throw.

#include "tarq/AudioFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const std::string& scratchPath() {
    static const std::string path = [] {
        std::string pattern = "/tmp/tarq-fuzz-audio-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        return pattern;
    }();
    return path;
}

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratchPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t got = ::write(fd, data + written, size - written);
        if (got <= 0) std::abort();
        written += static_cast<std::size_t>(got);
    }

    tarq::WavMetadata metadata;
    bool inspected = false;
    try {
        metadata = tarq::inspectAudioFile(path);
        inspected = true;
        check(metadata.valid());
        check(metadata.dataSize == metadata.frameCount * metadata.blockAlign);
    } catch (const std::exception&) {
    }
    try {
        const tarq::WavMetadata viaDescriptor = tarq::inspectAudioFileDescriptor(fd, "fuzz");
        check(inspected && viaDescriptor.frameCount == metadata.frameCount &&
              viaDescriptor.dataOffset == metadata.dataOffset);
    } catch (const std::exception&) {
        check(!inspected);
    }
    try {
        const tarq::AudioClip clip = tarq::readAudioSegment(path, 0, 4096);
        check(inspected && clip.valid() && clip.frameCount() <= 4096 && clip.frameCount() <= metadata.frameCount);
    } catch (const std::exception&) {
    }
    if (inspected && metadata.frameCount >= 2) {
        try {
            const tarq::AudioClip tail = tarq::readAudioSegmentDescriptor(fd, "fuzz", metadata.frameCount - 2, 100);
            check(tail.frameCount() == 2);
        } catch (const std::exception&) {
        }
    }
    ::close(fd);
    return 0;
}
