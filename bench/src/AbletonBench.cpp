// Rows for the Live Set reader: a generator for a large set in the structure
// the application writes, and one read of it.

#include "Bench.h"

#include "tarq/AbletonSession.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace {

// Builds a synthetic Live Set as gzip-compressed XML and, as a separate row, reads such a file
// back and prints two figures. The generator collects text in one string and hands it to zlib in
// large chunks, so memory stays modest for big sets. The reader needs an existing file, so
// generation comes first. Failures are thrown as exceptions instead of returned as codes.
int generate(const std::vector<std::string>& args) {
    if (args.size() != 3) throw std::runtime_error("usage: ableton-generate PATH TRACKS CLIPS_PER_TRACK");
    const int tracks = std::stoi(args[1]);
    const int clips = std::stoi(args[2]);
    gzFile out = gzopen(args[0].c_str(), "wb6");
    if (out == nullptr) throw std::runtime_error("cannot create " + args[0]);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" MinorVersion=\"12.0_12117\">\n"
        "\t<LiveSet>\n\t\t<Tracks>\n";
    // Empties the buffer after a full write, so the caller can go on appending. A short count from
    // gzwrite throws, since continuing would leave a gap in the XML.
    const auto flush = [&] {
        if (!xml.empty() && gzwrite(out, xml.data(), unsigned(xml.size())) != int(xml.size()))
            throw std::runtime_error("cannot write " + args[0]);
        xml.clear();
    };
    const std::string in = "\t\t\t\t\t\t\t\t\t";
    // snprintf silently cuts text that does not fit, so each clip is formatted in two parts.
    // Longer paths or extra elements must still fit in 512 bytes per call.
    char line[512];
    for (int t = 0; t < tracks; ++t) {
        // Tracks 0, 3, 6 and so on get an empty UserName, leaving only the EffectiveName, such as
        // 1-Audio for track 0.
        std::snprintf(
            line, sizeof line,
            "\t\t\t<AudioTrack Id=\"%d\">\n\t\t\t\t<Name>\n\t\t\t\t\t<EffectiveName Value=\"%d-Audio\" />\n"
            "\t\t\t\t\t<UserName Value=\"%s\" />\n\t\t\t\t</Name>\n\t\t\t\t<DeviceChain>\n\t\t\t\t\t<MainSequencer>\n"
            "\t\t\t\t\t\t<Sample>\n\t\t\t\t\t\t\t<ArrangerAutomation>\n\t\t\t\t\t\t\t\t<Events>\n",
            t, t + 1, t % 3 == 0 ? "" : ("Track " + std::to_string(t)).c_str());
        xml += line;
        // With 9 clips, clips 0 to 5 name files 0 to 5 and clips 6 to 8 name files 0 to 2 again.
        // The track number is part of the file name, so no two tracks share a file.
        for (int c = 0; c < clips; ++c) {
            // A third of the clips repeat an earlier file of the track.
            const int file = c % (clips - clips / 3 > 0 ? clips - clips / 3 : 1);
            std::snprintf(
                line, sizeof line,
                "%s<AudioClip Id=\"%d\" Time=\"%d\">\n%s\t<LomId Value=\"0\" />\n%s\t<Name Value=\"Take %d\" />\n"
                "%s\t<SampleRef>\n%s\t\t<FileRef>\n%s\t\t\t<RelativePathType Value=\"3\" />\n"
                "%s\t\t\t<RelativePath Value=\"Samples/Recorded/%d-%d.wav\" />\n",
                in.c_str(), c, c * 4, in.c_str(), in.c_str(), file, in.c_str(), in.c_str(), in.c_str(), in.c_str(), t,
                file);
            xml += line;
            std::snprintf(
                line, sizeof line,
                "%s\t\t\t<Path Value=\"/Users/me/Music/Large Project/Samples/Recorded/%d-%d.wav\" />\n"
                "%s\t\t\t<Type Value=\"1\" />\n%s\t\t\t<OriginalFileSize Value=\"1411244\" />\n%s\t\t</FileRef>\n"
                "%s\t\t<DefaultSampleRate Value=\"44100\" />\n%s\t</SampleRef>\n%s</AudioClip>\n",
                in.c_str(), t, file, in.c_str(), in.c_str(), in.c_str(), in.c_str(), in.c_str(), in.c_str());
            xml += line;
            // Checked after each clip, so even a single track with very many clips is written in
            // pieces of about 1 MiB.
            if (xml.size() > (1 << 20)) flush();
        }
        xml += "\t\t\t\t\t\t\t\t</Events>\n\t\t\t\t\t\t\t</ArrangerAutomation>\n\t\t\t\t\t\t</Sample>\n"
               "\t\t\t\t\t</MainSequencer>\n\t\t\t\t</DeviceChain>\n\t\t\t</AudioTrack>\n";
    }
    xml += "\t\t</Tracks>\n\t\t<MainTrack>\n\t\t\t<DeviceChain>\n\t\t\t\t<Mixer>\n\t\t\t\t\t<Tempo>\n"
           "\t\t\t\t\t\t<Manual Value=\"124\" />\n\t\t\t\t\t</Tempo>\n\t\t\t\t</Mixer>\n\t\t\t</DeviceChain>\n"
           "\t\t</MainTrack>\n\t</LiveSet>\n</Ableton>\n";
    // Writes the remainder, including the closing tags, and must run before the stream is closed.
    flush();
    // gzclose writes out what zlib still holds, so a full disk may show up only here.
    if (gzclose(out) != Z_OK) throw std::runtime_error("cannot finish " + args[0]);
    return 0;
}

int inspect(const std::vector<std::string>& args) {
    if (args.size() != 1) throw std::runtime_error("usage: ableton-inspect PATH");
    const auto set = tarq::inspectAbletonSession(args[0]);
    std::printf("references=%zu tempo=%g\n", set.references.size(), set.tempo);
    return 0;
}

// Construction adds the row to the shared map during static initialization; a second row of the
// same name would replace the first.
const tarq::bench::Register generateRow("ableton-generate", generate);
const tarq::bench::Register inspectRow("ableton-inspect", inspect);

} // namespace
