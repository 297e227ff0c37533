#pragma once
// Audio containers (RIFF/RF64 WAV, AIFF, AIFC): header inspection, decoding of
// frame ranges to float clips or block by block, and the 32-bit float WAV
// writer, for a whole clip or block by block.
//
// Every call here throws std::runtime_error with a message naming the path
// (or the display path of a descriptor) when a file cannot be opened, is not
// a supported container, or its header is truncated or inconsistent. A
// failed read (of a path or a descriptor, in the header or the samples) is
// never taken for the end of the file: it throws std::system_error carrying
// the errno, "cannot read audio file: <path>" or "cannot read audio
// descriptor: <display path>" followed by the system's message; so does a
// failed write of a descriptor. Header sizes are claims: nothing is
// allocated for more samples than the file really holds.

#include "tarq/Export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

// What the header of a file says; dataOffset and dataSize locate the sample
// bytes, frameCount is the whole frames they hold.
struct TARQ_EXPORT WavMetadata {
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

    // A positive rate, channel count, frame count, block size and data size.
    bool valid() const;
};

// The header only; no sample is read. The ...WavFile forms accept RIFF and
// RF64 WAV alone, the ...AudioFile forms every supported container.
TARQ_EXPORT WavMetadata inspectWavFile(const std::string& path);
TARQ_EXPORT WavMetadata inspectAudioFile(const std::string& path);
// Reads the caller's descriptor with positioned reads: its offset is neither
// used nor moved and it stays open. A negative, write-only or path-only
// descriptor is refused. displayPath only names the file in messages.
TARQ_EXPORT WavMetadata inspectAudioFileDescriptor(int descriptor, const std::string& displayPath);

// Interleaved float samples, full scale at 1.0.

struct TARQ_EXPORT AudioClip {
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
    std::vector<float> samples;
    std::string sourcePath;

    std::uint64_t frameCount() const;
    // A positive rate and channel count and at least two frames.
    bool valid() const;
};

// frameCount frames from startFrame, fewer where the file ends first (a range
// beyond the end decodes to nothing). Integer PCM of 8, 16, 24 and 32 bits
// and 32- and 64-bit float are decoded; another encoding throws "unsupported
// ..." at its first sample. Every decoded sample is finite: a stored NaN or
// infinity decodes as 0, and a finite 64-bit float whose magnitude exceeds
// the largest 32-bit float throws "64-bit float sample beyond the 32-bit
// float range: <path>". A clip that is not valid() throws "empty WAV
// segment: <path>" or "empty audio segment: <path>". The descriptor form
// reads like inspectAudioFileDescriptor.

TARQ_EXPORT AudioClip readWavSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount);
TARQ_EXPORT AudioClip readAudioSegment(const std::string& path, std::uint64_t startFrame, std::uint64_t frameCount);
TARQ_EXPORT AudioClip readAudioSegmentDescriptor(int descriptor, const std::string& displayPath,
                                                 std::uint64_t startFrame, std::uint64_t frameCount);
// The whole file, with the same errors as a segment.
TARQ_EXPORT AudioClip readWavFile(const std::string& path);
TARQ_EXPORT AudioClip readAudioFile(const std::string& path);

// The frames readAudioSegmentDescriptor would return, decoded a block of at
// most blockFrames() at a time so that no length of range is ever held
// whole. The header is parsed and the first block decoded at construction,
// which throws what readAudioSegmentDescriptor throws for them, and "empty
// audio segment: <displayPath>" unless the range holds at least two frames
// of a positive rate and channel count. The descriptor must stay open while
// the reader lives; it is read as inspectAudioFileDescriptor reads it.
class TARQ_EXPORT AudioSegmentReader {
public:
    AudioSegmentReader(int descriptor, const std::string& displayPath, std::uint64_t startFrame,
                       std::uint64_t frameCount);
    ~AudioSegmentReader();
    AudioSegmentReader(AudioSegmentReader&&) noexcept;
    AudioSegmentReader& operator=(AudioSegmentReader&&) noexcept;

    double sampleRate() const;
    std::uint32_t channels() const;
    // Frames of the range that the file holds, as found at construction.
    std::uint64_t frameCount() const;
    std::uint64_t blockFrames() const;

    // The next block of the range, interleaved, in samples; false, with
    // samples empty, after the last. A failed read throws std::system_error;
    // a file that ends early ends the range early.
    bool read(std::vector<float>& samples);
    // Back to the first frame of the range.
    void rewind();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A 44-byte RIFF header and 32-bit float samples. A clip that is not valid()
// or does not fit the RIFF size fields throws "invalid or oversized clip for
// RIFF WAV output", one whose rate is below 1 Hz (the rate field holds whole
// hertz) "sample rate below 1 Hz refused for RIFF WAV output", and one
// holding a NaN or an infinity "non-finite sample refused for RIFF WAV
// output", before anything is written. The path form creates or
// truncates the file; the descriptor form truncates the caller's descriptor,
// writes from offset 0 with positioned writes, leaves it open and throws
// std::system_error when a write or truncation fails. Neither syncs.
TARQ_EXPORT void writeFloatWavFile(const std::string& path, const AudioClip& clip);
TARQ_EXPORT void writeFloatWavFileDescriptor(int descriptor, const AudioClip& clip);

// The file of writeFloatWavFileDescriptor written a block at a time, for a
// clip of sampleCount interleaved samples announced up front: the
// construction refuses what that call refuses, before anything is written,
// then truncates the descriptor and writes the header; append() adds
// samples with positioned writes (a block holding a NaN or an infinity
// throws "non-finite sample refused for RIFF WAV output" and writes none of
// it) and finish() checks that exactly
// sampleCount came and truncates the file to its end. Too many or too few
// samples throw "WAV output does not match its planned size". Nothing syncs.
class TARQ_EXPORT FloatWavDescriptorWriter {
public:
    FloatWavDescriptorWriter(int descriptor, double sampleRate, std::uint32_t channels, std::uint64_t sampleCount);
    FloatWavDescriptorWriter(const FloatWavDescriptorWriter&) = delete;
    FloatWavDescriptorWriter& operator=(const FloatWavDescriptorWriter&) = delete;

    void append(const float* samples, std::size_t count);
    void finish();

private:
    int descriptor_;
    std::uint64_t planned_;
    std::uint64_t written_ = 0;
    std::uint64_t offset_ = 0;
};

} // namespace tarq
