// Arbitrary bytes as an audio file through the analysis of its decoded
// samples: the pass the index and the foundry run (levels, onsets, tempo),
// the candidate proposals that follow it (one-shots and their gestures, drum
// slices, loops, stems) and a one-shot proposal of the file's start. The
// values of the header (a rate of 2^1000 or of a fraction of a hertz, a
// frame count far past the data) drive them all. Nothing may crash, hang or
// take memory the file's own size does not account for; every result must
// keep its promises.

#include "FuzzBounds.h"
#include "InputBound.h"
#include "Scratch.h"
#include "analysis/CandidateProposals.h"
#include "tarq/AudioAnalysis.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

namespace {

// Two of the decoder's blocks, as for the audio target: eight of the
// analysis pass's blocks of 16-bit mono.
constexpr std::uint64_t kInputBound = 2 * tarq::fuzz::kReadBlockBytes;
// As the foundry's analysis run asks.
constexpr std::uint64_t kWaveformBins = 512;
constexpr double kAnalysisSeconds = 1800.0;
// The one-shot proposal's clip: the file's first 8,192 frames. Its pitch
// tracking takes time in proportion to the clip's length, and at the lower
// rates hundreds of operations a frame: a longer clip would slow every run
// for no new path (the proposals' own one-shots reach up to 12 seconds).
constexpr std::uint64_t kOneShotFrames = 1 << 13;

// The file name and the project decide which proposals are tried: a plain
// take, a drum one-shot, a drum loop at the session's tempo, a stem whose
// project name carries a tempo, a melodic part with the analysed tempo.
struct Source {
    const char* name;
    const char* projectName;
    double projectTempo;
};
constexpr Source kSources[] = {{"take.wav", "", 0.0},
                               {"kick.wav", "", 0.0},
                               {"drum groove.wav", "Session", 120.0},
                               {"bass stem.wav", "128 Night Drive", 0.0},
                               {"synth line.wav", "", 0.0}};

std::string folder;

void removeFolder() {
    for (const Source& source : kSources) ::unlink((folder + "/" + source.name).c_str());
    ::rmdir(folder.c_str());
}

void check(bool condition) {
    if (!condition) std::abort();
}

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

void checkAnalysis(const tarq::WavAnalysis& analysis) {
    const std::uint64_t frames = analysis.metadata.frameCount;
    check(analysis.analyzedFrames <= frames);
    check(analysis.activeStart <= analysis.activeEnd && analysis.activeEnd <= frames);
    check(analysis.waveform.size() == kWaveformBins);
    for (float cell : analysis.waveform) check(std::isfinite(cell) && cell >= 0.0f);
    for (float value : analysis.onsetEnvelope) check(std::isfinite(value));
    check(std::isfinite(analysis.peakDbfs) && std::isfinite(analysis.rmsDbfs));
    check(analysis.tempo == 0.0 || within(analysis.tempo, 80.0, 160.0));
    check(within(analysis.tempoConfidence, 0.0, 1.0));
}

void checkProposals(const std::vector<tarq::foundry::CandidateProposal>& proposals, std::uint64_t frames) {
    for (const tarq::foundry::CandidateProposal& p : proposals) {
        check(p.startFrame < p.endFrame && p.endFrame <= frames && p.contextStartFrame <= p.startFrame);
        check(std::isfinite(p.score) && std::isfinite(p.confidence) && std::isfinite(p.gainDb));
        check(std::isfinite(p.bpm) && p.bpm >= 0.0);
    }
}

void checkOneShot(const tarq::OneShotStandard& shot, std::uint64_t frames) {
    // A gesture found after the attack moves the start past it.
    check(shot.attackFrame <= shot.startFrame && shot.startFrame < shot.endFrame && shot.endFrame <= frames);
    check(shot.fadeInFrames + shot.fadeOutFrames <= shot.endFrame - shot.startFrame);
    check(std::isfinite(shot.gainDb) && std::isfinite(shot.outputPeakDbfs));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarq::fuzz::boundInputs(argc, argv, kInputBound, "two of the audio decoder's read blocks");
    folder = tarq::fuzz::scratchFolder("analysis");
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last byte picks the source: sample data or a trailing chunk's,
    // which the header's values do not depend on.
    const Source& source = kSources[size == 0 ? 0 : data[size - 1] % std::size(kSources)];
    const std::string path = folder + "/" + source.name;
    const int fd = tarq::fuzz::rewrite(path, data, size);

    try {
        const tarq::WavAnalysis analysis = tarq::analyzeAudioFileDescriptor(fd, path, kWaveformBins, kAnalysisSeconds);
        checkAnalysis(analysis);
        // The foundry proposes candidates only for a file with an active
        // region and some level.
        if (analysis.metadata.valid() && analysis.activeEnd > analysis.activeStart && analysis.rmsDbfs >= -75.0) {
            tarq::foundry::AssetWork work;
            work.sourcePath = path;
            work.projectName = source.projectName;
            work.projectTempo = source.projectTempo;
            checkProposals(tarq::foundry::proposeCandidates(fd, work, analysis), analysis.metadata.frameCount);
        }
    } catch (const std::exception&) {
        // Refusing a broken file is the expected outcome for most inputs.
    }

    try {
        const tarq::AudioClip clip = tarq::readAudioSegmentDescriptor(fd, path, 0, kOneShotFrames);
        for (const tarq::OneShotEnvelope envelope :
             {tarq::OneShotEnvelope::Percussive, tarq::OneShotEnvelope::Sustained}) {
            try {
                checkOneShot(tarq::standardizeOneShot(clip, envelope, -1.0), clip.frameCount());
            } catch (const std::runtime_error&) {
                // A silent clip has no one-shot.
            }
        }
    } catch (const std::exception&) {
    }
    ::close(fd);
    return 0;
}
