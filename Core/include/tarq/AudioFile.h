#pragma once
// Audio containers (RIFF/RF64 WAV, AIFF, AIFC): header inspection, decoding of
// frame ranges to float clips, and the 32-bit float WAV writer.

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

struct WavMetadata {
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
    std::uint64_t frameCount = 0;
    std::uint16_t formatTag = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t blockAlign = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    bool bigEndian = false;
    bool unsignedEightBit = true;

    bool valid() const;
};

WavMetadata inspectWavFile(const std::string& path);
WavMetadata inspectAudioFile(const std::string& path);
WavMetadata inspectAudioFileDescriptor(int descriptor, const std::string& displayPath);

struct AudioClip {
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
    std::vector<float> samples;
    std::string sourcePath;

    std::uint64_t frameCount() const;
    bool valid() const;
};

AudioClip readWavSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount);
AudioClip readAudioSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount);
AudioClip readAudioSegmentDescriptor(int descriptor, const std::string& displayPath, std::uint64_t startFrame,
                                     std::uint64_t frameCount);
AudioClip readWavFile(const std::string& path);
AudioClip readAudioFile(const std::string& path);

void writeFloatWavFile(const std::string& path, const AudioClip& clip);
void writeFloatWavFileDescriptor(int descriptor, const AudioClip& clip);

} // namespace tarq
