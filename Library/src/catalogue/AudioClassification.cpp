/*
 * Turns sample kinds, instrument classes, asset roles and provenance values into fixed English
 * names. The functions share no state and return string literals, which live as long as the
 * program and must not be freed.
 */
#include "tarq/AudioClassification.h"

namespace tarq {

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The return
// after it catches numbers outside the enumeration, such as one cast from an integer.
const char* sampleKindName(SampleKind kind) {
    switch (kind) {
    case SampleKind::Original:
        return "Original";
    case SampleKind::Loop:
        return "Loop";
    case SampleKind::OneShot:
        return "One-shot";
    case SampleKind::Stem:
        return "Stem";
    case SampleKind::Recording:
        return "Recording";
    }
    return "Original";
}

// These names are lower case throughout, unlike those of the other three functions.
const char* instrumentClassName(InstrumentClass instrumentClass) {
    switch (instrumentClass) {
    case InstrumentClass::UnknownInstrument:
        return "unknown instrument";
    case InstrumentClass::BassGuitar:
        return "bass guitar";
    case InstrumentClass::SynthBass:
        return "synth bass";
    case InstrumentClass::Bass:
        return "bass";
    case InstrumentClass::Drums:
        return "drums";
    case InstrumentClass::Vocals:
        return "vocals";
    case InstrumentClass::Synth:
        return "synth";
    case InstrumentClass::Guitar:
        return "guitar";
    case InstrumentClass::OtherInstrument:
        return "other instrument";
    }
    return "unknown instrument";
}

// A value outside the enumeration gets the same name as UnknownAsset.
const char* audioAssetRoleName(AudioAssetRole role) {
    switch (role) {
    case AudioAssetRole::SourceRecording:
        return "Source recording";
    case AudioAssetRole::IsolatedTake:
        return "Isolated take";
    case AudioAssetRole::InstrumentClip:
        return "Instrument clip";
    case AudioAssetRole::Stem:
        return "Stem";
    case AudioAssetRole::LoopResample:
        return "Loop / resample";
    case AudioAssetRole::FullMix:
        return "Full mix";
    case AudioAssetRole::Master:
        return "Master";
    case AudioAssetRole::Reference:
        return "Reference";
    case AudioAssetRole::UnknownAsset:
        return "Unknown asset";
    }
    return "Unknown asset";
}

// A value outside the enumeration reads as "Review", so it is never presented as original or
// imported.
const char* audioProvenanceName(AudioProvenance provenance) {
    switch (provenance) {
    case AudioProvenance::Original:
        return "Original";
    case AudioProvenance::Review:
        return "Review";
    case AudioProvenance::Imported:
        return "Imported";
    }
    return "Review";
}

} // namespace tarq
