#include "Bench.h"

#include "tarq/AudioFile.h"

#include <cstdio>
#include <limits>

namespace {

// decode-write IN OUT [START COUNT]: decodes a frame range (the whole file by
// default) of any supported container and writes it as a 32-bit float WAV.
const tarq::bench::Register decodeWriteRow("decode-write", [](const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 4) {
        std::fprintf(stderr, "usage: tarq_bench decode-write IN OUT [START COUNT]\n");
        return 2;
    }
    const std::uint64_t start = args.size() == 4 ? std::stoull(args[2]) : 0;
    const std::uint64_t count = args.size() == 4 ? std::stoull(args[3]) : std::numeric_limits<std::uint64_t>::max();
    const tarq::AudioClip clip = tarq::readAudioSegment(args[0], start, count);
    tarq::writeFloatWavFile(args[1], clip);
    std::printf("%llu\n", static_cast<unsigned long long>(clip.frameCount()));
    return 0;
});

} // namespace
