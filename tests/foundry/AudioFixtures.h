#pragma once
// Signals the foundry tests write as WAV files: decaying tonal hits on a beat
// grid, noise, melodic lines whose bars differ, silence.

#include "tarq/AudioFile.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace tarq::test {

constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;
// 86.13 Hz repeats exactly every 512 frames at 44.1 kHz, so any two windows a
// multiple of 512 frames apart in one decaying hit differ only by the decay.
constexpr double kLockedHz = kRate / 512.0;

struct Signal {
    std::uint32_t channels = 1;
    std::vector<float> samples; // interleaved
    std::uint64_t frames() const { return samples.size() / channels; }
};

inline Signal silence(double seconds, std::uint32_t channels = 1) {
    Signal s;
    s.channels = channels;
    s.samples.assign(static_cast<std::size_t>(std::llround(seconds * kRate)) * channels, 0.0f);
    return s;
}

// Adds a decaying tone of the given amplitude at frame `at` (mono or the same
// on every channel). It starts at its crest, so its first frame is audible.
inline void addHit(Signal& s, std::uint64_t at, double amplitude, double hz, double decaySeconds,
                   double lengthSeconds) {
    const std::uint64_t frames = s.frames();
    const auto length = static_cast<std::uint64_t>(lengthSeconds * kRate);
    for (std::uint64_t n = 0; n < length && at + n < frames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double value = amplitude * std::exp(-t / decaySeconds) * std::cos(2.0 * kPi * hz * t);
        for (std::uint32_t c = 0; c < s.channels; ++c)
            s.samples[static_cast<std::size_t>((at + n) * s.channels + c)] += static_cast<float>(value);
    }
}

// Four hits per bar at the tempo, the first of each bar louder.
inline Signal drumGroove(double seconds, double bpm) {
    Signal s = silence(seconds);
    const double beat = 60.0 / bpm * kRate;
    for (int b = 0; static_cast<double>(b) * beat < static_cast<double>(s.frames()); ++b)
        addHit(s, static_cast<std::uint64_t>(std::llround(b * beat)), b % 4 == 0 ? 0.8 : 0.5, kLockedHz, 0.2, seconds);
    return s;
}

inline Signal whiteNoise(double seconds, double amplitude, std::uint32_t seed = 7) {
    Signal s = silence(seconds);
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& x : s.samples) x = static_cast<float>(amplitude) * uniform(generator);
    return s;
}

// A line of bars at the tempo; each bar has its own rhythm and pitch, so the
// bars do not recur.
inline Signal melodicLine(double seconds, double bpm) {
    Signal s = silence(seconds);
    const double bar = 240.0 / bpm * kRate;
    const double patterns[][4] = {{0.0, 0.25, 0.0, 0.0},
                                  {0.0, 0.375, 0.5, 0.875},
                                  {0.0, 0.125, 0.0, 0.0},
                                  {0.0, 0.625, 0.75, 0.0},
                                  {0.0, 0.5, 0.0, 0.0}};
    const double pitches[] = {220.0, 261.63, 329.63, 392.0, 293.66};
    for (int b = 0; static_cast<double>(b) * bar < static_cast<double>(s.frames()); ++b) {
        const auto& pattern = patterns[b % 5];
        for (int k = 0; k < 4; ++k) {
            if (k > 0 && pattern[k] == 0.0) continue;
            const auto at = static_cast<std::uint64_t>(std::llround((b + pattern[k]) * bar));
            addHit(s, at, 0.5, pitches[(b + k) % 5], 0.35, 1.5);
        }
    }
    return s;
}

inline void writeWav(const std::filesystem::path& path, const Signal& signal) {
    std::filesystem::create_directories(path.parent_path());
    tarq::AudioClip clip;
    clip.sampleRate = kRate;
    clip.channels = signal.channels;
    clip.samples = signal.samples;
    tarq::writeFloatWavFile(path.string(), clip);
}

} // namespace tarq::test
