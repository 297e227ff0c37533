#pragma once
// Stream-level pieces shared by the container parsers, the decoder and the
// analysis pass. Not part of the public interface.

#include "tarq/AudioFile.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace tarq::detail {

// Header parsers on a seekable binary stream positioned anywhere.
WavMetadata parseAudioMetadata(std::istream& stream, const std::string& path);
WavMetadata parseWavMetadata(std::istream& stream, const std::string& path);
WavMetadata parseAiffMetadata(std::istream& stream, const std::string& path);

// "/dev/fd/N": how a descriptor is named in messages of the descriptor forms.
std::string descriptorPath(int descriptor);

// Opens a regular file (a final link followed) for reading untranslated
// bytes; throws openMessage + path, also for a FIFO, device or folder. A read
// that fails later throws the std::system_error "cannot read audio file: " +
// path with the errno: a read error never passes for the end of the file.
std::unique_ptr<std::istream> openPathStream(const std::string& path, const char* openMessage);
// A read-only positioned-read stream over the caller's descriptor, rewound to
// offset 0. Throws "invalid audio file descriptor", "cannot open audio
// descriptor: " or "cannot rewind audio descriptor: " + displayPath; a read
// that fails later throws the std::system_error "cannot read audio
// descriptor: " + displayPath with the errno.
std::unique_ptr<std::istream> openDescriptorStream(int descriptor, const std::string& displayPath);

// Where frames [startFrame, startFrame + frameCount) lie and how many of them
// the stream holds; bounded is false when its end cannot be found (nothing
// then limits the count but the header). Throws "audio segment is too large"
// or "invalid audio sample layout".
struct SegmentSpan {
    std::uint64_t frames = 0;
    std::uint64_t firstByte = 0;
    bool bounded = false;
};
SegmentSpan segmentSpan(std::istream& stream, const WavMetadata& metadata, std::uint64_t startFrame,
                        std::uint64_t frameCount);

// Decodes frames [startFrame, startFrame + frameCount) into interleaved floats;
// fewer frames when the file ends early. Every decoded sample is finite:
// stored NaN and infinities become 0, and a finite 64-bit float beyond the
// 32-bit range throws "64-bit float sample beyond the 32-bit float range: "
// + path, leaving out empty. Throws "unsupported ..." for an encoding it
// cannot decode, at the first whole frame.
void decodeFrames(std::istream& stream, const WavMetadata& metadata, const std::string& path, std::uint64_t startFrame,
                  std::uint64_t frameCount, std::vector<float>& out);

} // namespace tarq::detail
