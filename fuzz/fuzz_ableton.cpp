// Arbitrary bytes as a Live Set: as they are, gzip-wrapped, and inside a set
// skeleton so that the track, clip and tempo rules are reached quickly. Any
// crash, leak, sanitizer report or broken promise of the result is a finding.

#include "FuzzBounds.h"
#include "InputBound.h"
#include "Limits.h"
#include "Scratch.h"
#include "tarq/AbletonSession.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace {

// Room for one attribute past the reader's attribute bound beside the rest
// of a set, and for more reference batches than the builder's queue holds,
// whichever is larger, twice.
constexpr std::uint64_t kInputBound =
    2 * std::max(tarq::ableton::kAttributeLimit, (tarq::fuzz::kQueuedBatches + 1) * tarq::fuzz::kBatchBytes);

std::string folder;

void removeFolder() {
    for (const char* name : {"/plain.als", "/wrapped.als", "/skeleton.als"}) ::unlink((folder + name).c_str());
    ::rmdir(folder.c_str());
}

void writeAll(const std::string& path, const std::string& bytes) {
    ::close(tarq::fuzz::rewrite(path, bytes.data(), bytes.size()));
}

std::string gzipWrapped(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, uLong(size)), '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void check(const std::string& path) {
    try {
        const tarq::AbletonSessionMetadata set = tarq::inspectAbletonSession(path);
        if (set.path != path) std::abort();
        if (set.tempo != 0 && !(std::isfinite(set.tempo) && set.tempo >= 20 && set.tempo <= 400)) std::abort();
        std::set<std::string> keys;
        for (const auto& r : set.references) {
            if (r.path.empty() && r.relativePath.empty()) std::abort();
            if (!keys.insert(r.path + '\n' + r.relativePath + '\n' + r.trackName + '\n' + r.clipName).second)
                std::abort();
        }
    } catch (const std::runtime_error&) {
        // Refusing a broken set is the expected outcome for most inputs.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarq::fuzz::boundInputs(argc, argv, kInputBound, "twice the Live Set reader's attribute bound");
    folder = tarq::fuzz::scratchFolder("ableton");
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    writeAll(folder + "/plain.als", bytes);
    check(folder + "/plain.als");
    writeAll(folder + "/wrapped.als", gzipWrapped(data, size));
    check(folder + "/wrapped.als");
    writeAll(folder + "/skeleton.als",
             "<Ableton><LiveSet><Tracks><AudioTrack><Name><UserName Value=\"u\"/></Name><AudioClip>" + bytes +
                 "</AudioClip></AudioTrack></Tracks><MainTrack><Tempo>" + bytes +
                 "</Tempo></MainTrack></LiveSet></Ableton>");
    check(folder + "/skeleton.als");
    return 0;
}
