// Peak and RMS levels checked against an independent measurement: sox's
// `stats` effect on files that sox itself generated, across containers,
// sample formats, rates and channel counts.

#include "AnalysisTestSupport.h"
#include "tarq/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarq::test {
namespace {

// The first (overall) figure of a `sox FILE -n stats` line such as "Pk lev dB".
double soxStat(const std::string& report, const std::string& label) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(label, 0) == 0) return std::stod(line.substr(label.size()));
    }
    ADD_FAILURE() << "no '" << label << "' in sox stats:\n" << report;
    return 0.0;
}

TEST(AnalysisSox, LevelsAgreeWithSoxStats) {
    ScratchDir dir;
    const struct {
        const char* file;
        const char* options;
        const char* synth;
    } cases[] = {
        {"stereo16.wav", "-r 44100 -c 2 -b 16", "synth 3 sine 440 pinknoise vol 0.5"},
        {"mono24.aiff", "-r 48000 -c 1 -b 24", "synth 2 sine 1000 vol 0.3"},
        {"float32.wav", "-r 96000 -c 2 -e floating-point -b 32", "synth 2 whitenoise vol 0.8"},
        {"float64.wav", "-r 44100 -c 2 -e floating-point -b 64", "synth 1.5 sine 200 sine 300 vol 0.6"},
        {"unsigned8.wav", "-r 22050 -c 1 -b 8 -e unsigned-integer", "synth 2 square 100 vol 0.7"},
        {"signed32.wav", "-r 44100 -c 1 -b 32 -e signed-integer", "synth 2 sawtooth 55 vol 0.9"},
        {"quiet16.aifc", "-r 32000 -c 3 -b 16", "synth 2 brownnoise vol 0.01"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.file);
        shell(std::string("sox -n ") + c.options + " " + quoted(path) + " " + c.synth + " 2>&1");
        const std::string report = shell("sox " + quoted(path) + " -n stats 2>&1");
        const WavAnalysis a = analyzeAudioFile(path, 32, 0);
        EXPECT_NEAR(a.peakDbfs, soxStat(report, "Pk lev dB"), 0.01) << c.file << "\n" << report;
        EXPECT_NEAR(a.rmsDbfs, soxStat(report, "RMS lev dB"), 0.01) << c.file << "\n" << report;
        EXPECT_EQ(a.analyzedFrames, a.metadata.frameCount) << c.file;
    }
}

} // namespace
} // namespace tarq::test
