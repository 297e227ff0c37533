// The file-name parts and the loudness gain of an export.

#include "ExportFiles.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace tarq::test {

namespace {

using tarq::AudioClip;
using tarq::LibraryRecord;
using tarq::catalogue::applyExportGain;
using tarq::catalogue::exportFileName;
using tarq::catalogue::safeFilePart;

TEST(ExportParts, SafeFileParts) {
    const std::pair<std::string, std::string> cases[] = {
        {"Night Drive (take 2)", "Night-Drive-take-2"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {"!!!", "untitled"},
        {"", "untitled"},
        {"\xC3\x9C"
         "ber \xC3\xA9t\xC3\xA9",
         "ber-t"}, // every byte of a multi-byte character is a separator
        {"\xE2\x80\x99\xE2\x80\x99", "untitled"},
        {"  a -- b  ", "a-b"},
        {std::string(47, 'y') + " z", std::string(47, 'y')}, // the 48th byte is a dash, then trimmed
        {std::string(48, 'y') + "z", std::string(48, 'y')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safeFilePart(in), out) << in;
}

TEST(ExportParts, FileNames) {
    LibraryRecord r;
    r.id = "0123456789abcdef";
    r.project = "Night Drive";
    r.instrument = "synth bass";
    const std::string digest(64, 'd');
    struct Case {
        double bpm;
        std::uint32_t bars;
        bool normalize;
        std::string middle;
    };
    const Case cases[] = {
        {119.5, 4, true, "__120BPM__4bar__norm"}, {120.49, 0, false, "__120BPM__raw"},  {0.0, 0, true, "__norm"},
        {-90.0, 2, true, "__2bar__norm"},         {0.5, 1, false, "__1BPM__1bar__raw"}, {NAN, 0, true, "__norm"},
    };
    for (const Case& c : cases) {
        r.bpm = c.bpm;
        r.bars = c.bars;
        EXPECT_EQ(exportFileName(r, c.normalize, digest),
                  "TARQ__Night-Drive__synth-bass" + c.middle + "__0123456789abcdef__" + digest + ".wav")
            << c.bpm;
    }
    // The longest name fits in a file name.
    r.project = std::string(300, 'p');
    r.instrument = std::string(300, 'i');
    r.bpm = 1e300;
    r.bars = UINT32_MAX;
    EXPECT_LT(exportFileName(r, true, digest).size(), 255u);
}

AudioClip clipOf(std::vector<float> samples) {
    AudioClip clip;
    clip.sampleRate = 44100.0;
    clip.channels = 1;
    clip.samples = std::move(samples);
    return clip;
}

TEST(ExportParts, GainTakesTheSmallestOfItsThreeLimits) {
    // RMS 0.01 and peak 0.05: 12.589 for the RMS, 17.825 for the peak, so the cap of 4 wins.
    std::vector<float> quiet(100, static_cast<float>(std::sqrt((100 * 1e-4 - 0.0025) / 99)));
    quiet[0] = 0.05f;
    // A loud square of 0.5: turned down to -18 dBFS RMS.
    const std::vector<float> loud = {0.5f, -0.5f, 0.5f, -0.5f};
    // A sparse click: the peak ceiling of -1 dBFS decides.
    std::vector<float> click(10000, 0.0f);
    click[5000] = 0.5f;
    struct Case {
        const char* name;
        std::vector<float> samples;
        double gain;
    };
    const Case cases[] = {
        {"quiet", quiet, 4.0},
        {"loud", loud, std::pow(10.0, -0.9) / 0.5},
        {"click", click, std::pow(10.0, -0.05) / 0.5},
        {"silence", std::vector<float>(64, 0.0f), 1.0},
        {"near silence", std::vector<float>(64, 1e-9f), 1.0},
        {"empty", {}, 1.0},
        // A float64 source beyond the float range decodes to infinities: no
        // gain is finite, so the run is left as decoded instead of 0 x inf.
        {"infinite peak", {std::numeric_limits<float>::infinity(), 0.25f, -0.25f, 0.5f}, 1.0},
    };
    for (const Case& c : cases) {
        AudioClip clip = clipOf(c.samples);
        applyExportGain(clip);
        ASSERT_EQ(clip.samples.size(), c.samples.size()) << c.name;
        for (std::size_t i = 0; i < c.samples.size(); ++i)
            ASSERT_EQ(clip.samples[i], static_cast<float>(static_cast<double>(c.samples[i]) * c.gain))
                << c.name << " #" << i;
    }
}

} // namespace

} // namespace tarq::test
