/*
 * Turns one file's analysis into a ranked list of clips worth offering. Words in the file name and
 * the measured onsets decide which kinds are tried: one-shot, drum slices, loops, stem, then the
 * complete recording. The order matters, because the complete recording depends on what the
 * earlier steps produced. One-shots and slices are decoded again around their region and
 * standardized, then checked for a single onset and the expected peak before they are accepted.
 * Positions are absolute frames of the source file, apart from onset envelope indices, which count
 * hops.
 */
#include "analysis/CandidateProposals.h"

#include "platform/text/Text.h"
#include "store/FixedText.h"

#include "tarq/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tarq::foundry {

using platform::containsAny;
using platform::lower;

namespace {

// The lists overlap but differ on purpose of use: "drum" marks drum material without making it a
// one-shot, which opens the slicing step, while "rim" makes a one-shot without the drum isolation
// bonus. Entries must be lower case, as the file name is lowered before matching.
constexpr std::string_view kDrumWords[] = {"drum", "kick", "snare", "hat", "clap", "tom", "perc", "cymbal"};
constexpr std::string_view kOneShotWords[] = {"kick", "snare", "hat", "clap", "rim", "tom", "cymbal", "perc"};
constexpr std::string_view kStemWords[] = {"stem", "print", "bus"};
constexpr std::string_view kMelodicWords[] = {"bass", "sub", "synth", "guitar", "piano", "keys", "string", "violin"};

// Limits how much audio a peak scan holds at once: 1,000,000 frames are read as fifteen full
// pieces and one of 16,960 frames.
constexpr std::uint64_t kPeakPieceFrames = 65536;
constexpr std::size_t kMaximumSlices = 16;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

std::uint64_t roundedFrames(double value) {
    // Halves round away from zero, and results of zero or less become 0 so that no negative value
    // wraps when made unsigned.
    const long long rounded = std::llround(value);
    return rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
}

// Reads both neighbours, so i must lie between 1 and env.size() - 2. Equal neighbours pass, so a
// flat top reports several peaks; thinning them is left to the minimum gap in the callers.
bool onsetPeakAt(const std::vector<float>& env, std::size_t i) {
    return env[i] >= 0.55f && env[i] >= env[i - 1] && env[i] >= env[i + 1];
}

// The clip of [start, start + count), decoded in one call. A single frame
// cannot be decoded alone (a clip has at least two), so it is read with its
// neighbour and only its own samples are used.
struct DecodedRange {
    AudioClip clip;
    std::size_t firstSample = 0;
    std::size_t sampleCount = 0;
};

DecodedRange decodeRange(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t count) {
    DecodedRange range;
    if (count >= 2) {
        range.clip = readAudioSegmentDescriptor(fd, sourcePath, start, count);
        range.sampleCount = range.clip.samples.size();
        return range;
    }
    // The neighbour is the frame before, or the one after when start is 0. For stereo frame 10,
    // frames 9 and 10 are read and firstSample is 2.
    const std::uint64_t from = start > 0 ? start - 1 : start;
    range.clip = readAudioSegmentDescriptor(fd, sourcePath, from, 2);
    const std::size_t channels = range.clip.channels;
    range.firstSample = static_cast<std::size_t>(start - from) * channels;
    // If the decoder returned too few samples, the count becomes 0, so a caller's loop does not
    // run past the buffer.
    range.sampleCount = range.firstSample + channels <= range.clip.samples.size() ? channels : 0;
    return range;
}

// Copies only what standardization determined. The scores, confidence and rationale stay at their
// defaults for the caller to fill in.
CandidateProposal oneShotFields(const OneShotStandard& st) {
    CandidateProposal p;
    p.candidateType = CandidateType::OneShot;
    p.startFrame = st.startFrame;
    p.endFrame = st.endFrame;
    p.contextStartFrame = st.attackFrame;
    p.gestureConfidence = st.gestureConfidence;
    p.pitchChangeSemitones = st.pitchChangeSemitones;
    p.fadeInFrames = st.fadeInFrames;
    p.fadeOutFrames = st.fadeOutFrames;
    p.gainDb = st.gainDb;
    return p;
}

} // namespace

OneShotStandard standardizedRegion(int fd, const std::string& sourcePath, const WavAnalysis& analysis,
                                   std::uint64_t start, std::uint64_t end, OneShotEnvelope envelope) {
    const std::uint64_t frameCount = analysis.metadata.frameCount;
    if (!(start < end) || end > frameCount) throw std::runtime_error("invalid TARQ one-shot standardization region");
    // A quarter second of audio on each side lets standardization place bounds outside the
    // requested region. At 48000 Hz, a region of 20000 to 50000 is decoded as 8000 to 62000. Near
    // the file start the context begins at 0, which also avoids unsigned underflow.
    const std::uint64_t margin = roundedFrames(0.25 * analysis.metadata.sampleRate);
    const std::uint64_t contextStart = start <= margin ? 0 : start - margin;
    const std::uint64_t contextEnd = std::min(frameCount, end + margin);
    const AudioClip clip = readAudioSegmentDescriptor(fd, sourcePath, contextStart, contextEnd - contextStart);
    OneShotStandard st = standardizeOneShot(clip, envelope, -1.0);
    // Results are relative to the decoded context, so all three positions are shifted back to file
    // frames. With a context start of 8000, a local start of 12500 becomes 20500.
    st.startFrame += contextStart;
    st.endFrame += contextStart;
    st.attackFrame += contextStart;
    return st;
}

double segmentPeakDbfs(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t count) {
    if (count == 0) return -120.0;
    double peak = 0.0;
    for (std::uint64_t done = 0; done < count;) {
        // The last piece may be a single frame, as with 65537 frames; decodeRange handles that
        // case.
        const std::uint64_t piece = std::min(kPeakPieceFrames, count - done);
        const DecodedRange range = decodeRange(fd, sourcePath, start + done, piece);
        const float* sample = range.clip.samples.data() + range.firstSample;
        for (std::size_t i = 0; i < range.sampleCount; ++i) peak = std::max(peak, std::fabs(static_cast<double>(sample[i])));
        done += piece;
    }
    return peak > 1e-12 ? 20.0 * std::log10(peak) : -120.0;
}

double percussiveDecayScore(int fd, const std::string& sourcePath, std::uint64_t start, std::uint64_t end,
                            double sampleRate, double peakDbfs) {
    if (end <= start || !(sampleRate > 0.0) || peakDbfs <= -119.0) return 0.0;
    const std::uint64_t length = end - start;
    // The tail window is 20 ms, at least 64 frames, but no more than a quarter of the clip, so a
    // short hit is not compared with its own attack. At 48000 Hz a 2000-frame clip uses 500 frames
    // instead of 960.
    const std::uint64_t n = std::min({length, std::max<std::uint64_t>(64, roundedFrames(0.02 * sampleRate)),
                                      std::max<std::uint64_t>(1, length / 4)});
    const double tail = segmentPeakDbfs(fd, sourcePath, end - n, n);
    // A drop of 12 dB or less from peak to tail scores 0, 26 dB scores 0.5, and 40 dB or more
    // scores 1.
    return clamp01((peakDbfs - tail - 12.0) / 28.0);
}

// Counts envelope peaks in the range, keeping those at least 80 ms after the last counted one. An
// unusable envelope also yields 0, so callers testing for at most one onset accept it.
std::uint64_t distinctOnsetCount(const WavAnalysis& analysis, std::uint64_t start, std::uint64_t end) {
    const std::vector<float>& env = analysis.onsetEnvelope;
    const std::uint64_t hop = analysis.onsetHopFrames;
    const double rate = analysis.metadata.sampleRate;
    if (env.size() < 3 || hop == 0 || !(rate > 0.0) || end <= start) return 0;
    // The gap is in hops: 48000 Hz with a hop of 512 gives 7.5, rounded to 8. The floor of 1
    // covers large hops.
    const std::uint64_t gap = std::max<std::uint64_t>(1, roundedFrames(0.08 * rate / static_cast<double>(hop)));
    const std::uint64_t first = std::max<std::uint64_t>(1, start / hop);
    // The end is rounded up so a partly covered hop is still examined, then limited so that
    // reading the following envelope value stays in bounds.
    const std::uint64_t last = std::min<std::uint64_t>(env.size() - 1, end / hop + (end % hop != 0 ? 1 : 0));
    std::uint64_t count = 0;
    bool counted = false;
    std::uint64_t previous = 0;
    for (std::uint64_t i = first; i < last; ++i) {
        if (!onsetPeakAt(env, static_cast<std::size_t>(i))) continue;
        if (counted && i - previous < gap) continue;
        ++count;
        counted = true;
        previous = i;
    }
    return count;
}

// Picks the strongest peak of each cluster, then cuts from that peak to the next one, to the
// region end, or to 1.5 seconds, whichever comes first. Slices are in time order, and the limit of
// kMaximumSlices keeps the earliest rather than the strongest.
std::vector<TransientSlice> isolatedTransientSlices(const WavAnalysis& analysis, std::uint64_t start,
                                                    std::uint64_t end) {
    std::vector<TransientSlice> slices;
    const std::vector<float>& env = analysis.onsetEnvelope;
    const std::uint64_t hop = analysis.onsetHopFrames;
    const double rate = analysis.metadata.sampleRate;
    if (hop == 0 || env.size() < 3 || !(rate > 0.0)) return slices;
    const std::uint64_t first = start / hop;
    const std::uint64_t last = std::min<std::uint64_t>(env.size() - 1, end / hop);
    if (!(last > first + 2)) return slices;
    const std::uint64_t gap = std::max<std::uint64_t>(1, roundedFrames(0.18 * rate / static_cast<double>(hop)));

    std::vector<std::uint64_t> peaks;
    for (std::uint64_t i = first + 1; i < last; ++i) {
        if (!onsetPeakAt(env, static_cast<std::size_t>(i))) continue;
        if (!peaks.empty() && i - peaks.back() < gap) {
            // A louder peak replaces the previous one, and the gap is then measured from its
            // position. With a gap of 17 hops, peaks at 100 (0.6) and 110 (0.9) leave only 110.
            if (env[static_cast<std::size_t>(i)] > env[static_cast<std::size_t>(peaks.back())]) peaks.back() = i;
        } else {
            peaks.push_back(i);
        }
    }

    const auto minimum = static_cast<std::uint64_t>(0.06 * rate);
    const std::uint64_t longest = roundedFrames(1.5 * rate);
    for (std::size_t k = 0; k < peaks.size() && slices.size() < kMaximumSlices; ++k) {
        const std::uint64_t s = std::max(start, peaks[k] * hop);
        const std::uint64_t next = k + 1 < peaks.size() ? peaks[k + 1] * hop : end;
        const std::uint64_t e = std::min({end, next, s + longest});
        // Testing e > s first keeps the unsigned subtraction from wrapping. Pieces shorter than
        // about 60 ms are dropped.
        if (e > s && e - s >= minimum) slices.push_back({s, e, static_cast<double>(env[static_cast<std::size_t>(peaks[k])])});
    }
    return slices;
}

// Accepts a number at the start of the name only when it stands alone and lies between 40 and 240.
// "120 Song" and "98_mix" give 120 and 98, while "120bpm" is refused because a letter follows.
std::optional<double> leadingProjectTempo(const std::string& projectName) {
    std::size_t i = 0;
    while (i < projectName.size() && platform::isAsciiSpace(projectName[i])) ++i;
    int value = 0;
    std::size_t digits = 0;
    // Stopping after three digits keeps value small; for "1200" the fourth digit then fails the
    // alphanumeric test below.
    while (i < projectName.size() && digits < 3 && platform::isAsciiDigit(projectName[i])) {
        value = value * 10 + (projectName[i] - '0');
        ++digits;
        ++i;
    }
    if (digits == 0) return std::nullopt;
    if (i < projectName.size() && platform::isAsciiAlnum(projectName[i])) return std::nullopt;
    if (value < 40 || value > 240) return std::nullopt;
    return static_cast<double>(value);
}

// Collects proposals from one set of shared measures and returns them best first. The descriptor
// is used to decode audio again for one-shots and slices, and is passed on for loops.
std::vector<CandidateProposal> proposeCandidates(int fd, const AssetWork& work, const WavAnalysis& analysis) {
    std::vector<CandidateProposal> proposals;
    const std::string& path = work.sourcePath;
    const double rate = analysis.metadata.sampleRate;
    const std::uint64_t frameCount = analysis.metadata.frameCount;

    // 1. Shared measures.
    const std::string name = lower(std::filesystem::path(path).filename().string());
    const bool drumName = containsAny(name, kDrumWords);
    const bool oneShotName = containsAny(name, kOneShotWords);
    const bool stemName = containsAny(name, kStemWords);
    const bool melodicName = containsAny(name, kMelodicWords);

    const std::uint64_t aS = std::min(analysis.activeStart, frameCount);
    // The end is moved to at least one frame past the start, then capped at the file length. An
    // active start at or beyond the end of the file therefore gives a length of 0, and the steps
    // that need audio are skipped.
    const std::uint64_t aE = std::min(std::max(analysis.activeEnd, aS + 1), frameCount);
    const std::uint64_t len = aE - aS;
    const double secs = static_cast<double>(len) / rate;

    // Loudness maps an RMS of -70 to 0 and -15 to 1. A peak above -0.05 costs 0.35 before
    // clamping, so an RMS of -42.5 falls from 0.5 to 0.15.
    const double quality = clamp01((analysis.rmsDbfs + 70.0) / 55.0 - (analysis.peakDbfs > -0.05 ? 0.35 : 0.0));
    const double isolation = clamp01((drumName ? 0.82 : 0.55) + (analysis.metadata.channels == 1 ? 0.08 : 0.0));
    const std::uint64_t activeOnsets = distinctOnsetCount(analysis, aS, aE);
    // The route to a one-shot for files without a telling name: some transient energy, at most six
    // seconds and no second onset.
    const bool transientShape = !oneShotName && analysis.transientScore > 0.035 && secs <= 6.0 && activeOnsets <= 1;

    // 2. One-shot.
    if ((oneShotName || transientShape) && secs >= 0.03 && secs <= 12.0) {
        const OneShotStandard st = standardizedRegion(
            fd, path, analysis, aS, aE, oneShotName ? OneShotEnvelope::Percussive : OneShotEnvelope::Sustained);
        const double rs = static_cast<double>(st.endFrame - st.startFrame) / rate;
        const std::uint64_t ro = distinctOnsetCount(analysis, st.startFrame, st.endFrame);
        // Standardization may have moved the bounds, so onsets and length are checked again. The
        // peak must land between -1.1 and -0.9 dBFS; a region that misses it yields no one-shot.
        if (ro <= 1 && (oneShotName || rs <= 3.5) && std::fabs(1.0 + st.outputPeakDbfs) <= 0.1) {
            const double t = clamp01(10.0 * analysis.transientScore);
            double tail = 0.0;
            if (oneShotName) {
                const double decay =
                    percussiveDecayScore(fd, path, st.startFrame, st.endFrame, rate, st.sourcePeakDbfs);
                tail = clamp01(0.72 * decay + 0.28 * t);
            } else {
                tail = clamp01(t + std::min(0.35, secs / 20.0));
            }
            const double tc = oneShotName ? 0.96 : 0.72;
            CandidateProposal p = oneShotFields(st);
            p.transientTailScore = tail;
            p.isolationScore = isolation;
            p.qualityScore = quality;
            p.completenessScore = 0.9;
            p.typeConfidence = tc;
            // The weights add up to 1. Tail 0.64, isolation 0.9, quality 0.8 and type confidence
            // 0.96 give 0.793.
            p.usefulnessScore = clamp01(0.35 * tail + 0.25 * isolation + 0.25 * quality + 0.15 * tc);
            p.score = p.usefulnessScore;
            p.confidence = std::min(tc, 0.5 * quality + 0.5);
            p.rationale = oneShotName ? "drum one-shot label; selected-event decay measured"
                                      : "bounded sustained transient evidence";
            p.rationale += "; attack-aligned; one event isolated; peak standardized to -1 dBFS non-destructively";
            if (st.gestureStart) {
                p.rationale += "; focused sustained gesture after contextual lead-in; pitch change " +
                               fixedText(st.pitchChangeSemitones, 2) + " semitones; confidence " +
                               fixedText(st.gestureConfidence, 2);
            }
            proposals.push_back(std::move(p));
        }
    }

    // 3. Isolated drum slices.
    if (drumName && !oneShotName && secs > 2.0) {
        // Each slice is standardized with audio from around it, which can bring a neighbouring hit
        // into the clip, hence the second onset check below.
        for (const TransientSlice& slice : isolatedTransientSlices(analysis, aS, aE)) {
            const OneShotStandard st =
                standardizedRegion(fd, path, analysis, slice.start, slice.end, OneShotEnvelope::Percussive);
            if (distinctOnsetCount(analysis, st.startFrame, st.endFrame) > 1 ||
                std::fabs(1.0 + st.outputPeakDbfs) > 0.1)
                continue;
            const double tail = clamp01(slice.strength);
            // Longer slices count as better separated: half a second gives about 0.75, and the
            // score reaches 1 at 1.26 seconds.
            const double sliceIsolation =
                clamp01(static_cast<double>(slice.end - slice.start) / std::max(1.0, 3.0 * rate) + 0.58);
            CandidateProposal p = oneShotFields(st);
            p.gestureConfidence = 0.0;
            p.pitchChangeSemitones = 0.0;
            p.transientTailScore = tail;
            p.isolationScore = sliceIsolation;
            p.qualityScore = quality;
            p.completenessScore = 0.72;
            p.typeConfidence = 0.72;
            p.usefulnessScore = clamp01(0.38 * tail + 0.24 * sliceIsolation + 0.22 * quality + 0.16 * 0.72);
            // The factor ranks a slice below a proposal of equal usefulness; even with perfect
            // inputs it scores only about 0.78.
            p.score = 0.82 * p.usefulnessScore;
            p.confidence = std::clamp(0.34 * tail + 0.34 + 0.2 * sliceIsolation, 0.0, 0.78);
            p.rationale =
                "isolated drum transient slice; attack-aligned; peak standardized to -1 dBFS; audition isolation";
            proposals.push_back(std::move(p));
        }
    }

    // 4. Tempo, shared by loops, stem and complete recording.
    LoopContext loop;
    loop.activeStart = aS;
    loop.activeEnd = aE;
    loop.quality = quality;
    loop.isolation = isolation;
    loop.drumName = drumName;
    loop.stemName = stemName;
    loop.melodicName = melodicName;
    // Tempo sources are tried in order of trust: session, project name, measurement. A missing
    // project tempo is 0 and fails the range test, so it falls through. The measured value is
    // taken unchecked here, which is why inRange is tested afterwards.
    if (work.projectTempo >= 40.0 && work.projectTempo <= 240.0) {
        loop.tempo = work.projectTempo;
        loop.tempoConfidence = 0.98;
        loop.tempoSource = TempoSource::Session;
    } else if (const std::optional<double> named = leadingProjectTempo(work.projectName)) {
        loop.tempo = *named;
        loop.tempoConfidence = 0.9;
        loop.tempoSource = TempoSource::ProjectName;
    } else {
        loop.tempo = analysis.tempo;
        loop.tempoConfidence = analysis.tempoConfidence;
        loop.tempoSource = TempoSource::Analysis;
    }
    const bool inRange = loop.tempo >= 40.0 && loop.tempo <= 240.0;
    const bool strongTempo = inRange && loop.tempoConfidence >= 0.2;
    const bool usableTempo = inRange && loop.tempoConfidence >= 0.05;
    // Drum material needs the firmest tempo. A name with both stem and melodic words follows the
    // stem limit of 0.2. Session and project-name tempos pass all three limits.
    const double loopRequirement = stemName ? 0.2 : (melodicName ? 0.05 : 0.65);
    const bool loopTempo = usableTempo && loop.tempoConfidence >= loopRequirement;

    // 5. Loops.
    bool phraseFound = false;
    if (!oneShotName && (drumName || stemName || melodicName) && loopTempo && secs >= 4.0)
        phraseFound = proposeLoops(fd, path, analysis, loop, proposals);

    // A weak tempo may still support melodic loops but is not stored as the bpm of a whole region.
    // At confidence 0.1 the bpm is 0, while the confidence itself is kept.
    const double regionBpm = strongTempo ? loop.tempo : 0.0;

    // 6. Stem.
    if (stemName && len >= 2) {
        CandidateProposal p;
        p.candidateType = CandidateType::Stem;
        p.startFrame = aS;
        p.endFrame = aE;
        p.bpm = regionBpm;
        p.bpmConfidence = loop.tempoConfidence;
        p.isolationScore = isolation;
        p.qualityScore = quality;
        p.completenessScore = 0.94;
        p.typeConfidence = 0.97;
        p.usefulnessScore = clamp01(0.4 * 0.94 + 0.25 * isolation + 0.2 * quality + 0.15 * 0.97);
        p.score = p.usefulnessScore;
        p.confidence = 0.9;
        p.rationale = "source name and session path identify an isolated stem; active bounds retained";
        proposals.push_back(std::move(p));
    }

    // 7. Complete recording.
    if (len >= 2 && (proposals.empty() || phraseFound)) {
        // When analysis covered only part of the file, its active bounds cannot speak for the
        // rest, so the whole file is offered. With 2,880,000 frames analysed at 48000 Hz, the
        // rationale names a 60.00-second window.
        const bool bounded = analysis.analyzedFrames < frameCount;
        CandidateProposal p;
        p.candidateType = CandidateType::CompleteRecording;
        p.startFrame = bounded ? 0 : aS;
        p.endFrame = bounded ? frameCount : aE;
        p.bpm = regionBpm;
        p.bpmConfidence = loop.tempoConfidence;
        p.isolationScore = isolation;
        p.qualityScore = quality;
        p.completenessScore = 0.85;
        p.typeConfidence = 0.65;
        p.usefulnessScore = clamp01(0.35 * isolation + 0.45 * quality + 0.2 * 0.65);
        p.score = p.usefulnessScore;
        p.confidence = 0.58;
        p.rationale = bounded ? "full source retained as a complete recording; quality metrics cover a bounded " +
                                    fixedText(static_cast<double>(analysis.analyzedFrames) / rate, 2) +
                                    "-second analysis window; loop evidence is insufficient"
                              : "usable active region retained as a complete source recording; loop evidence is "
                                "insufficient";
        proposals.push_back(std::move(p));
    }

    // 8. Order.
    std::stable_sort(proposals.begin(), proposals.end(), [](const CandidateProposal& a, const CandidateProposal& b) {
        // Equal scores fall back to type and then start frame, and the stable sort keeps insertion
        // order for what is still tied, so the same proposals come out in the same order.
        if (a.score != b.score) return a.score > b.score;
        if (a.candidateType != b.candidateType) return a.candidateType < b.candidateType;
        return a.startFrame < b.startFrame;
    });
    return proposals;
}

} // namespace tarq::foundry
