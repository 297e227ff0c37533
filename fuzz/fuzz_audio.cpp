// Arbitrary bytes as an audio file: header inspection by path and by
// descriptor, and short segment reads, must either succeed or throw.

#include "FuzzBounds.h"
#include "InputBound.h"
#include "Scratch.h"
#include "tarq/AudioFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

namespace {

// The frames of the first read. A file of more frames meets this cap, and
// one whose frames are wider than kReadBlockBytes / kSegmentFrames bytes
// makes the read cross from one of the decoder's blocks into the next.
constexpr std::uint64_t kSegmentFrames = 4096;
// Two of the decoder's blocks: room for such a read and its header.
constexpr std::uint64_t kInputBound = 2 * tarq::fuzz::kReadBlockBytes;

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

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarq::fuzz::boundInputs(argc, argv, kInputBound, "two of the audio decoder's read blocks");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratchPath();
    const int fd = tarq::fuzz::rewrite(path, data, size);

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
        const tarq::AudioClip clip = tarq::readAudioSegment(path, 0, kSegmentFrames);
        check(inspected && clip.valid() && clip.frameCount() <= kSegmentFrames &&
              clip.frameCount() <= metadata.frameCount);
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
