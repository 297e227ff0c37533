#include "Instrument.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarq::test {

using platform::hasAnyToken;
using platform::hasToken;
namespace {

// U+2014 EM DASH, spelled as its UTF-8 bytes.
#define EM_DASH "\xe2\x80\x94"

constexpr const char* uncertain = "instrument content is uncertain";

TEST(Instrument, ClassifyInstrumentText) {
    using C = InstrumentClass;
    struct Case {
        std::string text;
        C instrumentClass;
        const char* label;
        const char* suffix;
    };
    const std::vector<Case> cases = {
        {"Sub Bass 808", C::SynthBass, "synth bass", " indicates synth bass"},
        {"Bass Synth", C::SynthBass, "synth bass", " indicates synth bass"},
        {"subbass", C::SynthBass, "synth bass", " indicates synth bass"},
        {"my synth bass line", C::SynthBass, "synth bass", " indicates synth bass"},
        {"Jazz Bass", C::BassGuitar, "bass guitar", " indicates bass guitar"},
        {"P-Bass", C::BassGuitar, "bass guitar", " indicates bass guitar"},
        {"Bass Guitar", C::BassGuitar, "bass guitar", " indicates bass guitar"},
        {"Bass DI", C::Bass, "bass", " indicates bass; subtype uncertain"},
        {"LowEnd", C::Bass, "bass", " indicates bass; subtype uncertain"},
        {"Kick", C::Drums, "drums", " indicates drums"},
        {"hi hat 2", C::Drums, "drums", " indicates drums"},
        {"Lead Vox", C::Vocals, "vocals", " indicates vocals"},
        {"GTR", C::Guitar, "guitar", " indicates guitar"},
        {"Moog", C::Synth, "synth", " indicates synth"},
        {"Pad", C::Synth, "synth", " indicates synth"},
        {"Cello", C::OtherInstrument, "strings", " indicates strings"},
        {"Rhodes", C::OtherInstrument, "keys", " indicates keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const InstrumentDecision d = classifyInstrumentText(c.text, 0.5, "label");
        EXPECT_EQ(d.instrumentClass, c.instrumentClass);
        EXPECT_EQ(d.confidence, 0.5);
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.reason, std::string("label") + c.suffix);
    }
    // whole tokens only, and nothing for empty text
    for (const char* text : {"bassline", "", " ", "kicks", "synthetic", "hattrick#1"}) {
        SCOPED_TRACE(text);
        const InstrumentDecision d = classifyInstrumentText(text, 0.5, "label");
        EXPECT_EQ(d.instrumentClass, C::UnknownInstrument);
        EXPECT_EQ(d.confidence, 0.0);
        EXPECT_EQ(d.label, "unclassified");
        EXPECT_EQ(d.reason, uncertain);
    }
}

WavAnalysis profile(double zeroCrossing, double highFrequency, double transient, double peak, double rms) {
    WavAnalysis analysis;
    analysis.duration = 10;
    analysis.metadata.channels = 1;
    analysis.zeroCrossing = zeroCrossing;
    analysis.highFrequency = highFrequency;
    analysis.transientScore = transient;
    analysis.peakDbfs = peak;
    analysis.rmsDbfs = rms;
    return analysis;
}

const WavAnalysis bassSound = profile(0.01, 0.1, 0, -6, -20);

struct InstrumentCase {
    const char* what;
    std::string file;
    std::string root;
    std::string project;
    std::string track;
    std::string clip;
    AudioAssetRole role;
    WavAnalysis analysis;
    InstrumentClass instrumentClass;
    double confidence;
    const char* label;
    const char* reason;
};

TEST(Instrument, StepsInOrder) {
    using C = InstrumentClass;
    using R = AudioAssetRole;
    const WavAnalysis quiet = profile(0.01, 0.1, 0, -60, -80);
    const std::vector<InstrumentCase> cases = {
        {"track wins over everything", "/Lib/Song/Bass/Kick.wav", "/Lib", "Song", "Drums", "", R::UnknownAsset,
         bassSound, C::Drums, 0.97, "drums", "source track/clip label indicates drums"},
        {"clip name counts", "/Lib/Song/x.wav", "/Lib", "Song", "Audio 3", "Vox Double", R::UnknownAsset, bassSound,
         C::Vocals, 0.97, "vocals", "source track/clip label indicates vocals"},
        {"instrument folder", "/Lib/Song/Bass/x.wav", "/Lib", "Song", "", "", R::UnknownAsset, quiet, C::Bass, 0.9,
         "bass", "instrument folder indicates bass; subtype uncertain"},
        {"fourth folder up", "/Lib/Bass/a/b/c/x.wav", "/Lib", "", "", "", R::UnknownAsset, quiet, C::Bass, 0.9, "bass",
         "instrument folder indicates bass; subtype uncertain"},
        {"fifth folder up is out of reach", "/Lib/Bass/a/b/c/d/x.wav", "/Lib", "", "", "", R::UnknownAsset, quiet,
         C::UnknownInstrument, 0, "unclassified", uncertain},
        {"the root itself is read", "/Bass/x.wav", "/Bass", "", "", "", R::UnknownAsset, quiet, C::Bass, 0.9, "bass",
         "instrument folder indicates bass; subtype uncertain"},
        {"nothing above the root", "/Bass/Song/x.wav", "/Bass/Song", "", "", "", R::UnknownAsset, quiet,
         C::UnknownInstrument, 0, "unclassified", uncertain},
        {"folder named like the project", "/Lib/Synth Pop 120/x.wav", "/Lib", "synth pop", "", "", R::UnknownAsset,
         quiet, C::UnknownInstrument, 0, "unclassified", uncertain},
        {"folder of four tokens", "/Lib/Bass Take Two Final/x.wav", "/Lib", "", "", "", R::UnknownAsset, quiet,
         C::UnknownInstrument, 0, "unclassified", uncertain},
        {"folder of three tokens", "/Lib/Bass Take Two/x.wav", "/Lib", "", "", "", R::UnknownAsset, quiet, C::Bass, 0.9,
         "bass", "instrument folder indicates bass; subtype uncertain"},
        {"file name", "/Lib/Song/Kick 01.wav", "/Lib", "Song", "", "", R::UnknownAsset, bassSound, C::Drums, 0.64,
         "drums", "filename only indicates drums " EM_DASH " uncertain without track or acoustic confirmation"},
        {"file name named like the project", "/Lib/Song/Kick Song v2.wav", "/Lib", "kick song", "", "", R::UnknownAsset,
         bassSound, C::Bass, 0.58, "bass (audio)",
         "bass instrument detected from a low-frequency acoustic profile " EM_DASH " verify"},
        {"no name or sound for a full mix", "/Lib/Song/Kick 01.wav", "/Lib", "Song", "", "", R::FullMix, bassSound,
         C::UnknownInstrument, 0, "unclassified", uncertain},
        {"a master folder still counts", "/Lib/Song/Drums/x.wav", "/Lib", "Song", "", "", R::Master, bassSound,
         C::Drums, 0.9, "drums", "instrument folder indicates drums"},
        {"a quiet file has no sound profile", "/Lib/Song/x.wav", "/Lib", "Song", "", "", R::UnknownAsset, quiet,
         C::UnknownInstrument, 0, "unclassified", uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const InstrumentDecision d = classifyInstrument(c.file, c.root, c.project, c.track, c.clip, c.role, c.analysis);
        EXPECT_EQ(d.instrumentClass, c.instrumentClass);
        EXPECT_DOUBLE_EQ(d.confidence, c.confidence);
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(Instrument, AcousticProfile) {
    using C = InstrumentClass;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        WavAnalysis analysis;
        C instrumentClass;
        double confidence;
        const char* label;
        const char* reason;
    };
    const char* bassReason = "bass instrument detected from a low-frequency acoustic profile " EM_DASH " verify";
    const char* drumReason = "percussive transient profile detected " EM_DASH " verify";
    const char* melodicReason = "melodic acoustic profile detected; instrument is uncertain";
    const char* textureReason = "broadband texture profile detected; instrument is uncertain";
    const std::vector<Case> cases = {
        {"low and dull", profile(0.01, 0.1, 0.5, 0, -20), C::Bass, 0.58, "bass (audio)", bassReason},
        {"no zero crossings is no bass", profile(0.0, 0.1, 0, -6, -20), C::OtherInstrument, 0.42, "melodic (audio)",
         melodicReason},
        {"transient with crest above 9 dB", profile(0.2, 0.2, 0.2, -5, -15), C::Drums, 0.56, "percussion (audio)",
         drumReason},
        {"crest of exactly 9 dB", profile(0.2, 0.2, 0.2, -6, -15), C::UnknownInstrument, 0, "unclassified", uncertain},
        {"melodic", profile(0.05, 0.3, 0, -6, -20), C::OtherInstrument, 0.42, "melodic (audio)", melodicReason},
        {"broadband", profile(0.2, 0.32, 0, -6, -20), C::OtherInstrument, 0.40, "texture/fx (audio)", textureReason},
        {"nothing fits", profile(0.2, 0.2, 0, -6, -20), C::UnknownInstrument, 0, "unclassified", uncertain},
        {"-80 dBFS is too quiet", profile(0.01, 0.1, 0, -60, -80), C::UnknownInstrument, 0, "unclassified", uncertain},
        {"-70 dBFS is not", profile(0.01, 0.1, 0, -60, -70), C::Bass, 0.58, "bass (audio)", bassReason},
        {"NaN zero crossings", profile(nan, 0.1, 0, -6, -20), C::UnknownInstrument, 0, "unclassified", uncertain},
        {"NaN high frequency", profile(0.01, nan, 0, -6, -20), C::UnknownInstrument, 0, "unclassified", uncertain},
        {"NaN transient", profile(0.2, 0.2, nan, -5, -15), C::UnknownInstrument, 0, "unclassified", uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const InstrumentDecision d =
            classifyInstrument("/Lib/Song/x.wav", "/Lib", "Song", "", "", AudioAssetRole::UnknownAsset, c.analysis);
        EXPECT_EQ(d.instrumentClass, c.instrumentClass);
        EXPECT_DOUBLE_EQ(d.confidence, c.confidence);
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(Instrument, TokenTests) {
    const std::string_view words[] = {"kick", "snare"};
    EXPECT_TRUE(hasAnyToken("Big_KICK-01", words));
    EXPECT_FALSE(hasAnyToken("kicks", words));
    EXPECT_FALSE(hasAnyToken("kick", std::span<const std::string_view>()));
    EXPECT_TRUE(hasToken("loop#2 bass", "bass"));
    EXPECT_FALSE(hasToken("p-bass", "p-bass")); // a separator inside a word never matches
}

// 100,000-byte labels are classified (a super-linear matcher would not finish).
TEST(Instrument, LongInputs) {
    std::string label;
    for (int i = 0; i < 25000; ++i) label += "xyz ";
    EXPECT_EQ(classifyInstrumentText(label + "bass", 0.9, "x").instrumentClass, InstrumentClass::Bass);
    EXPECT_EQ(classifyInstrument("/Lib/" + label + "/x.wav", "/Lib", "", label, label, AudioAssetRole::UnknownAsset,
                                 bassSound)
                  .instrumentClass,
              InstrumentClass::Bass);
}

} // namespace
} // namespace tarq::test
