/*
 * Turns one analysed source into the records to be stored for it. makeRecords infers a kind for
 * the whole file, adds that record, then walks the active region in steps of one loop length,
 * adding a record for each step. Every record goes through one RecordCutter, which derives the id,
 * duration and search text and drops empty or repeated ranges. The results depend on the source
 * and the options alone, so cutting the same input again gives the same ids.
 */
#include "Records.h"

#include "ArrangementRole.h"
#include "Ids.h"
#include "platform/text/Text.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>

namespace tarq::catalogue {

using platform::containsAny;
using platform::lower;
namespace {

// These lists are matched against a lower-cased path, so entries must be lower case. The blank in
// " hit" keeps words such as "white" from counting.
constexpr std::string_view oneShotWords[] = {"one shot", "oneshot", "one-shot", " hit",
                                             "kick",     "snare",   "clap",     "stab"};
constexpr std::string_view stemWords[] = {"stem", "bounce", "print", "multitrack", "trackout"};
constexpr std::string_view loopWords[] = {"loop", "groove"};

// Whole 4/4 bars of a duration at a tempo, rounded half away from zero and
// clamped into the stored 32-bit range (a NaN gives 0).
std::uint32_t wholeBars(double duration, double bpm) {
    if (!(bpm > 0.0)) return 0;
    // A 4/4 bar lasts 240 / bpm seconds, so 8 seconds at 120 bpm are 4 bars.
    const double bars = std::round(duration * bpm / 240.0);
    if (!(bars > 0.0)) return 0;
    if (bars >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(bars);
}

// Holds a reference to the source, which must outlive the cutter.
class RecordCutter {
public:
    explicit RecordCutter(const SourceData& source) : source_(source) {}

    void add(const std::string& displayName, SampleKind kind, std::uint64_t start, std::uint64_t end,
             std::uint32_t bars) {
        if (end <= start) return;
        // Changing any part of this text, or its order, changes the ids of all records.
        const std::string id = hexId(source_.id + ":" + source_.contentDigest + ":" + std::to_string(start) + ":" +
                                     std::to_string(end) + ":" + std::to_string(static_cast<std::int32_t>(kind)));
        // A file of kind Loop whose active region is the whole file and exactly one loop long
        // would yield the same range and kind twice. The whole-file record was added first, so it
        // stays and the loop is dropped.
        for (const RecordData& existing : records_)
            if (existing.id == id) return;

        RecordData record;
        record.id = id;
        record.displayName = displayName;
        record.kind = kind;
        record.startFrame = start;
        record.endFrame = end;
        record.bars = bars;
        const double rate = source_.analysis.metadata.sampleRate;
        record.duration = rate > 0.0 ? static_cast<double>(end - start) / rate : 0.0;
        record.searchText = searchText(displayName);
        records_.push_back(std::move(record));
    }

    std::vector<RecordData> take() { return std::move(records_); }

private:
    std::string searchText(const std::string& displayName) const {
        std::string text = lower(source_.path);
        text += ' ';
        text += lower(displayName);
        text += ' ';
        text += lower(source_.project);
        text += ' ';
        text += source_.instrument;
        text += ' ';
        text += lower(source_.musicalKey);
        text += ' ';
        text += lower(source_.aliases);
        // The tempo is searchable as a whole number: 127.6 becomes "128 bpm".
        if (source_.bpm > 0.0 && std::isfinite(source_.bpm)) {
            text += ' ';
            text += std::to_string(std::llround(source_.bpm));
            text += " bpm";
        }
        return normalizeApostrophes(std::move(text));
    }

    const SourceData& source_;
    std::vector<RecordData> records_;
};

// Loop length in frames: loopBars 4/4 bars at the tempo in the source's own
// frames; 0 when it cannot be a usable length.
std::uint64_t loopLengthFrames(std::uint32_t loopBars, double sampleRate, double bpm) {
    // 16 bars at 120 bpm and 48000 Hz give 16 * 4 * 60 * 48000 / 120 = 1536000 frames.
    const double frames = static_cast<double>(loopBars) * 4.0 * 60.0 * sampleRate / bpm;
    // Beyond 2^62 no real file holds a single loop; it also keeps llround defined.
    if (!std::isfinite(frames) || frames < 0.0 || frames >= 4.0e18) return 0;
    return static_cast<std::uint64_t>(std::llround(frames));
}

} // namespace

std::string normalizeApostrophes(std::string text) {
    static constexpr std::string_view rightQuote = "\xE2\x80\x99";
    std::string::size_type position = 0;
    while ((position = text.find(rightQuote, position)) != std::string::npos) {
        text.replace(position, rightQuote.size(), 1, '\'');
        position += 1;
    }
    return text;
}

SampleKind inferKind(const std::string& path, double duration, double bpm) {
    const std::string p = lower(path);
    // The order of the tests decides: a 4-second "kick loop" is a OneShot, because one-shot words
    // are tried before loop words.
    if (containsAny(p, oneShotWords) && duration < 12.0) return SampleKind::OneShot;
    if (containsAny(p, stemWords) || duration >= 90.0) return SampleKind::Stem;
    if (containsAny(p, loopWords)) return SampleKind::Loop;
    if (bpm > 0.0) {
        const double x = duration * bpm / 240.0;
        const double b = std::round(x);
        // 7.5 seconds at 128 bpm are exactly 4 bars, hence a Loop; 7.6 seconds give about 4.05
        // bars, outside the tolerance, hence a Recording.
        if (b >= 1.0 && b <= 64.0 && std::fabs(x - b) < 0.04) return SampleKind::Loop;
    }
    return duration < 2.0 ? SampleKind::OneShot : SampleKind::Recording;
}

std::vector<RecordData> makeRecords(const SourceData& source, const RecordCutOptions& options) {
    const WavAnalysis& analysis = source.analysis;
    RecordCutter cutter(source);

    const SampleKind kind = inferKind(source.path, analysis.duration, source.bpm);
    cutter.add(source.name, kind, 0, analysis.metadata.frameCount, wholeBars(analysis.duration, source.bpm));

    if (isWholeArrangementRole(source.assetRole) || !(source.bpm > 0.0) || options.loopBars == 0) return cutter.take();
    const std::uint64_t length = loopLengthFrames(options.loopBars, analysis.metadata.sampleRate, source.bpm);
    // The ends are compared before they are subtracted, since the unsigned difference would wrap.
    if (length < 2 || analysis.activeEnd <= analysis.activeStart || analysis.activeEnd - analysis.activeStart < length)
        return cutter.take();

    const std::string stem = std::filesystem::path(source.name).stem().string();
    std::uint64_t start = analysis.activeStart;
    for (std::uint64_t i = 0; i < options.maximumLoopsPerSource; ++i) {
        // start never passes activeEnd, so this difference cannot wrap. A remainder shorter than
        // one loop gets no record.
        if (analysis.activeEnd - start < length) break;
        const std::uint64_t end = start + length;
        // Bars are counted from the start of the active region, not of the file: with 16-bar
        // loops, i = 2 is named bars 33 to 48.
        const std::uint64_t firstBar = i * options.loopBars + 1;
        const std::uint64_t lastBar = firstBar + options.loopBars - 1;
        cutter.add(stem + " \xC2\xB7 bars " + std::to_string(firstBar) + "\xE2\x80\x93" + std::to_string(lastBar),
                   SampleKind::Loop, start, end, options.loopBars);
        start = end;
    }
    return cutter.take();
}

} // namespace tarq::catalogue
