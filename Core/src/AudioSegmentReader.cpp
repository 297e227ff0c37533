// A frame range decoded block by block, for callers that must not hold a
// whole recording: the same decoder, header checks and limits as a whole
// segment read.

#include "AudioInternal.h"

#include <algorithm>
#include <stdexcept>

namespace tarq {
namespace {

// 512 KiB of floats a block, whatever the channel count.
constexpr std::uint64_t kBlockSamples = std::uint64_t{1} << 17;

} // namespace

struct AudioSegmentReader::State {
    std::unique_ptr<std::istream> stream;
    WavMetadata metadata;
    std::string displayPath;
    std::uint64_t startFrame = 0;
    std::uint64_t frames = 0;
    std::uint64_t blockFrames = 1;
    std::uint64_t position = 0; // frames handed out
    std::vector<float> first;   // the block decoded at construction, until read
    bool firstPending = false;

    // Decodes the block at position into samples; false at the end of the
    // range or of the file.
    bool decodeNext(std::vector<float>& samples) {
        samples.clear();
        if (position >= frames) return false;
        const std::uint64_t wanted = std::min(blockFrames, frames - position);
        detail::decodeFrames(*stream, metadata, displayPath, startFrame + position, wanted, samples);
        const std::uint64_t got = samples.size() / metadata.channels;
        // A file that ends early ends the range there.
        if (got < wanted) frames = position + got;
        position += got;
        return got > 0;
    }
};

AudioSegmentReader::AudioSegmentReader(int descriptor, const std::string& displayPath, std::uint64_t startFrame,
                                       std::uint64_t frameCount)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.stream = detail::openDescriptorStream(descriptor, displayPath);
    s.metadata = detail::parseAudioMetadata(*s.stream, displayPath);
    s.displayPath = displayPath;
    s.startFrame = startFrame;
    s.frames = detail::segmentSpan(*s.stream, s.metadata, startFrame, frameCount).frames;
    s.blockFrames = std::max<std::uint64_t>(1, kBlockSamples / std::max<std::uint32_t>(1, s.metadata.channels));
    // The first block now: its errors come before anything else is done,
    // where a whole read would raise them.
    s.decodeNext(s.first);
    s.firstPending = true;
    if (!(s.metadata.sampleRate > 0.0) || s.metadata.channels == 0 || s.frames < 2)
        throw std::runtime_error("empty audio segment: " + displayPath);
}

AudioSegmentReader::~AudioSegmentReader() = default;
AudioSegmentReader::AudioSegmentReader(AudioSegmentReader&&) noexcept = default;
AudioSegmentReader& AudioSegmentReader::operator=(AudioSegmentReader&&) noexcept = default;

double AudioSegmentReader::sampleRate() const { return state_->metadata.sampleRate; }

std::uint32_t AudioSegmentReader::channels() const { return state_->metadata.channels; }

std::uint64_t AudioSegmentReader::frameCount() const { return state_->frames; }

std::uint64_t AudioSegmentReader::blockFrames() const { return state_->blockFrames; }

bool AudioSegmentReader::read(std::vector<float>& samples) {
    State& s = *state_;
    if (s.firstPending) {
        s.firstPending = false;
        samples.swap(s.first);
        s.first = {};
        return !samples.empty();
    }
    return s.decodeNext(samples);
}

void AudioSegmentReader::rewind() {
    state_->position = 0;
    state_->firstPending = false;
    state_->first = {};
}

} // namespace tarq
