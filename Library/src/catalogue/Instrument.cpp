/*
 * Turns name labels and, failing those, measured sound into an instrument class with a confidence
 * and a reason. Evidence is tried from strongest to weakest: track and clip names, folder names,
 * the file stem, then thresholds on the audio analysis; the first step that yields a known class
 * ends the search. The text steps share one ordered set of word rules and differ in confidence and
 * source wording. UnknownInstrument is the signal to go on to the next step.
 */
#include "Instrument.h"

#include "ArrangementRole.h"
#include "PathInfo.h"
#include "platform/files/Paths.h"
#include "platform/text/Text.h"

#include <array>
#include <string>
#include <vector>

namespace tarq {

using platform::containsAny;
using platform::hasAnyToken;
using platform::hasToken;
using platform::lower;
using platform::tokens;

namespace {

using namespace std::string_view_literals;

// Next to "bass" these words mean a synth bass. Without it they mean a plain synth, and then only
// after the drum, vocal and guitar words have failed: "808 bass" is synth bass, "808 kick" is
// drums.
constexpr std::array synthWords{"synth"sv, "synthesizer"sv, "moog"sv, "juno"sv, "sub"sv, "808"sv};
constexpr std::array synthBassPhrases{"synth bass"sv, "bass synth"sv, "sub bass"sv, "sub-bass"sv};
// Consulted only once "bass" has been found, so "jazz" or "electric" alone decides nothing.
constexpr std::array bassGuitarWords{"guitar"sv,    "electric"sv, "acoustic"sv, "upright"sv,
                                     "precision"sv, "jazz"sv,     "pbass"sv};
constexpr std::array bassGuitarPhrases{"bass guitar"sv, "p-bass"sv, "j-bass"sv};
constexpr std::array drumWords{"kick"sv,   "snare"sv,  "hihat"sv,      "hat"sv,  "clap"sv, "tom"sv,
                               "cymbal"sv, "shaker"sv, "percussion"sv, "perc"sv, "drum"sv, "drums"sv};
constexpr std::array vocalWords{"vocal"sv, "vocals"sv, "vox"sv, "voice"sv, "acapella"sv, "singer"sv};
constexpr std::array guitarWords{"guitar"sv, "gtr"sv};
// Kept apart from synthWords so that they don't turn a bass into a synth bass: "lead bass" stays
// plain bass.
constexpr std::array synthExtraWords{"pad"sv, "lead"sv, "arp"sv};
constexpr std::array stringWords{"violin"sv, "viola"sv, "cello"sv, "string"sv, "strings"sv, "orchestra"sv};
constexpr std::array keysWords{"piano"sv,     "keys"sv,   "keyboard"sv, "wurli"sv,
                               "wurlitzer"sv, "rhodes"sv, "organ"sv,    "clav"sv};

InstrumentDecision unknownInstrument() {
    return InstrumentDecision{InstrumentClass::UnknownInstrument, 0.0, "unclassified",
                              "instrument content is uncertain"};
}

// The reason is source and suffix joined as they are, so a suffix must bring its own leading
// space.
InstrumentDecision found(InstrumentClass instrumentClass, double confidence, const char* label, std::string_view source,
                         const char* suffix) {
    std::string reason(source);
    reason += suffix;
    return InstrumentDecision{instrumentClass, confidence, label, std::move(reason)};
}

// Comparisons with NaN are false, so an unmeasured value matches no rule.
InstrumentDecision acousticProfile(const WavAnalysis& analysis) {
    // Distance in dB between peak and RMS level: a peak of -6 and an RMS of -18 give 12, enough
    // for the percussive rule below.
    const double crest = analysis.peakDbfs - analysis.rmsDbfs;
    // The lower bound keeps a zero-crossing value of exactly 0 out of the bass rule; such a source
    // can still match a later one.
    if (analysis.zeroCrossing > 0.0 && analysis.zeroCrossing < 0.015 && analysis.highFrequency < 0.18) {
        return InstrumentDecision{InstrumentClass::Bass, 0.58, "bass (audio)",
                                  "bass instrument detected from a low-frequency acoustic profile \u2014 verify"};
    }
    if (analysis.transientScore > 0.16 && crest > 9.0) {
        return InstrumentDecision{InstrumentClass::Drums, 0.56, "percussion (audio)",
                                  "percussive transient profile detected \u2014 verify"};
    }
    if (analysis.zeroCrossing < 0.12 && analysis.highFrequency < 0.32) {
        return InstrumentDecision{InstrumentClass::OtherInstrument, 0.42, "melodic (audio)",
                                  "melodic acoustic profile detected; instrument is uncertain"};
    }
    if (analysis.highFrequency >= 0.32) {
        return InstrumentDecision{InstrumentClass::OtherInstrument, 0.40, "texture/fx (audio)",
                                  "broadband texture profile detected; instrument is uncertain"};
    }
    // Reached, for instance, with a zero-crossing value of 0.2 and high frequency of 0.1 when the
    // transient rule has not matched either.
    return unknownInstrument();
}

} // namespace

// Runs the word rules on the lower-cased text, and the first match wins, so their order is part of
// the result. The bass rules come first, from specific to general: "bass guitar" never reaches the
// guitar rule, and "bass drum" is bass, not drums. The confidence is passed through unchanged on a
// match and dropped for 0 when nothing matches.
InstrumentDecision classifyInstrumentText(std::string_view text, double confidence, std::string_view source) {
    const std::string t = lower(std::string(text));
    if (t.empty()) return unknownInstrument();
    const bool bass = hasToken(t, "bass");
    const bool synth = hasAnyToken(t, synthWords);
    if ((bass && synth) || containsAny(t, synthBassPhrases) || hasToken(t, "subbass")) {
        return found(InstrumentClass::SynthBass, confidence, "synth bass", source, " indicates synth bass");
    }
    if (bass && (hasAnyToken(t, bassGuitarWords) || containsAny(t, bassGuitarPhrases))) {
        return found(InstrumentClass::BassGuitar, confidence, "bass guitar", source, " indicates bass guitar");
    }
    if (bass || hasToken(t, "lowend")) {
        return found(InstrumentClass::Bass, confidence, "bass", source, " indicates bass; subtype uncertain");
    }
    if (hasAnyToken(t, drumWords)) {
        return found(InstrumentClass::Drums, confidence, "drums", source, " indicates drums");
    }
    if (hasAnyToken(t, vocalWords)) {
        return found(InstrumentClass::Vocals, confidence, "vocals", source, " indicates vocals");
    }
    if (hasAnyToken(t, guitarWords)) {
        return found(InstrumentClass::Guitar, confidence, "guitar", source, " indicates guitar");
    }
    if (synth || hasAnyToken(t, synthExtraWords)) {
        return found(InstrumentClass::Synth, confidence, "synth", source, " indicates synth");
    }
    if (hasAnyToken(t, stringWords)) {
        return found(InstrumentClass::OtherInstrument, confidence, "strings", source, " indicates strings");
    }
    if (hasAnyToken(t, keysWords)) {
        return found(InstrumentClass::OtherInstrument, confidence, "keys", source, " indicates keys");
    }
    return unknownInstrument();
}

InstrumentDecision classifyInstrument(const std::filesystem::path& file, const std::filesystem::path& rootPath,
                                      const std::string& project, const std::string& trackName,
                                      const std::string& clipName, AudioAssetRole role, const WavAnalysis& analysis) {
    // Both names are judged as one text, so a track "Bass" with a clip "Synth" gives synth bass.
    // Two empty names leave a single blank, which matches no rule.
    InstrumentDecision decision = classifyInstrumentText(trackName + " " + clipName, 0.97, "source track/clip label");
    if (decision.instrumentClass != InstrumentClass::UnknownInstrument) return decision;

    const std::string projectText = lower(project);
    // With a trailing separator, parent_path would return the root folder itself; the walk would
    // then stop before looking at the root and never find folder equal to it.
    const std::filesystem::path root = platform::withoutTrailingSeparator(rootPath);
    const std::filesystem::path rootParent = root.parent_path();
    std::filesystem::path folder = file.parent_path();
    // Walks upwards from the file's own folder, so the nearest telling name wins. The root is
    // examined too if it lies within four levels: for root/A/B/C/D/x.wav only D, C, B and A are
    // tried.
    for (int level = 0; level < 4; ++level) {
        if (folder.empty() || folder == rootParent) break;
        // The project comparison uses the cleaned name: "Bass Project" is skipped when the project
        // is "Bass".
        const std::string name = folder.filename().string();
        // A folder named like the project says nothing of the instrument, and
        // a long name is a description rather than a label.
        if (lower(cleanProjectName(name)) != projectText && tokens(name).size() <= 3) {
            decision = classifyInstrumentText(name, 0.9, "instrument folder");
            if (decision.instrumentClass != InstrumentClass::UnknownInstrument) return decision;
        }
        if (folder == root) break;
        folder = folder.parent_path();
    }

    // A whole-arrangement role rules out the file name and the sound as evidence, but not the
    // labels and folders tried above.
    const bool wholeArrangement = isWholeArrangementRole(role);
    const std::string stem = file.stem().string();
    if (!wholeArrangement && lower(cleanProjectName(stem)) != projectText) {
        decision = classifyInstrumentText(stem, 0.64, "filename only");
        if (decision.instrumentClass != InstrumentClass::UnknownInstrument) {
            decision.reason += " \u2014 uncertain without track or acoustic confirmation";
            return decision;
        }
    }

    // Below -70 dBFS the profile is not consulted. A NaN level passes this test and is left to the
    // profile's own comparisons.
    if (wholeArrangement || analysis.rmsDbfs < -70.0) return unknownInstrument();
    return acousticProfile(analysis);
}

} // namespace tarq
