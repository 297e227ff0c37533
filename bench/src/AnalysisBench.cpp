// analysis FILE [BINS [SECONDS]]: one analysis pass over a file, printing the
// figures a reference tool can be compared with.

#include "Bench.h"

#include "tarq/AudioAnalysis.h"

#include <cstdio>
#include <string>

namespace {

int analysisRow(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: tarq_bench analysis FILE [BINS [SECONDS]]\n");
        return 2;
    }
    const std::uint64_t bins = args.size() > 1 ? std::stoull(args[1]) : 256;
    const double seconds = args.size() > 2 ? std::stod(args[2]) : 0.0;
    const tarq::WavAnalysis a = tarq::analyzeAudioFile(args[0], bins, seconds);
    std::printf("frames=%llu peak_dbfs=%.2f rms_dbfs=%.2f tempo=%.2f confidence=%.3f\n",
                static_cast<unsigned long long>(a.analyzedFrames), a.peakDbfs, a.rmsDbfs, a.tempo, a.tempoConfidence);
    return 0;
}

const tarq::bench::Register registered("analysis", analysisRow);

} // namespace
