/*
 * Builds Live Set XML as plain strings, packs it with the gzip program and runs the reader on it
 * under observation. The synthetic pieces nest, clips inside a track and tracks inside a set,
 * while withAudioTrackClips edits the XML of an existing set. Values are inserted without
 * escaping, so callers can plant entity references and must escape anything meant literally.
 * inspect redirects stderr for the whole process, so its calls must not overlap. Work that may
 * hang or needs fewer rights goes through inChild or asNobody, which hand back only text.
 */
#include "LiveSetFiles.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {

void writeGzipFile(const fs::path& path, const std::string& bytes) {
    const fs::path plain = path.string() + ".plain";
    writeFile(plain, bytes);
    // With -n gzip stores neither file name nor time, so equal input gives equal bytes and the
    // temporary name does not leak into the fixture.
    const std::string command = "gzip -c -n " + quoted(plain.string()) + " > " + quoted(path.string());
    // The status is that of the shell, so a failed redirection is caught as well as a failed gzip.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gzip failed");
    fs::remove(plain);
}

std::string gzipBytes(const std::string& bytes) {
    // This has to be a writable array, because mkstemp replaces the X characters in place and the
    // resulting name is used below.
    char pattern[] = "/tmp/tarq-ableton-gz-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // Only the unique name is needed, so the descriptor is already closed. The uncompressed copy
    // gets the same name with a suffix and is unique through it.
    writeGzipFile(pattern, bytes);
    std::string compressed = readFile(pattern);
    fs::remove(pattern);
    return compressed;
}

std::string defaultLiveSetXml() {
    const std::string path = outsideLiveSet().string();
    const CommandResult result = runShell("gzip -dc " + quoted(path));
    // Empty output counts as a failure even when gzip reports success.
    if (result.status != 0 || result.output.empty()) throw std::runtime_error("cannot decompress " + path);
    return result.output;
}

std::string audioClipXml(const std::string& name, const std::string& path, const std::string& relativePath) {
    // The indentation continues that of the Events list the clips are placed in by
    // withAudioTrackClips.
    std::string t = "\t\t\t\t\t\t\t\t\t";
    std::string xml;
    xml += t + "<AudioClip Id=\"0\" Time=\"0\">\n";
    xml += t + "\t<LomId Value=\"0\" />\n";
    xml += t + "\t<LomIdView Value=\"0\" />\n";
    xml += t + "\t<CurrentStart Value=\"0\" />\n";
    xml += t + "\t<CurrentEnd Value=\"8\" />\n";
    xml += t + "\t<Loop>\n" + t + "\t\t<LoopStart Value=\"0\" />\n" + t + "\t\t<LoopEnd Value=\"8\" />\n" + t +
           "\t\t<LoopOn Value=\"false\" />\n" + t + "\t</Loop>\n";
    xml += t + "\t<Name Value=\"" + name + "\" />\n";
    xml += t + "\t<Annotation Value=\"\" />\n";
    xml += t + "\t<Color Value=\"16\" />\n";
    xml += t + "\t<SampleRef>\n";
    xml += t + "\t\t<FileRef>\n";
    xml += t + "\t\t\t<RelativePathType Value=\"3\" />\n";
    xml += t + "\t\t\t<RelativePath Value=\"" + relativePath + "\" />\n";
    xml += t + "\t\t\t<Path Value=\"" + path + "\" />\n";
    xml += t + "\t\t\t<Type Value=\"1\" />\n";
    xml += t + "\t\t\t<LivePackName Value=\"\" />\n";
    xml += t + "\t\t\t<LivePackId Value=\"\" />\n";
    xml += t + "\t\t\t<OriginalFileSize Value=\"1411244\" />\n";
    xml += t + "\t\t\t<OriginalCrc Value=\"48879\" />\n";
    xml += t + "\t\t</FileRef>\n";
    xml += t + "\t\t<LastModDate Value=\"1700000000\" />\n";
    xml += t + "\t\t<SourceContext />\n";
    xml += t + "\t\t<SampleUsageHint Value=\"0\" />\n";
    xml += t + "\t\t<DefaultDuration Value=\"352800\" />\n";
    xml += t + "\t\t<DefaultSampleRate Value=\"44100\" />\n";
    xml += t + "\t</SampleRef>\n";
    xml += t + "\t<WarpMarkers>\n" + t + "\t\t<WarpMarker Id=\"0\" SecTime=\"0\" BeatTime=\"0\" />\n" + t +
           "\t</WarpMarkers>\n";
    xml += t + "\t<IsWarped Value=\"true\" />\n";
    xml += t + "</AudioClip>\n";
    return xml;
}

namespace {
// Throwing here lets callers use the position in replace without checking for npos, and the
// message names the text that was not found.
std::size_t findOrThrow(const std::string& xml, const std::string& needle, std::size_t from) {
    const std::size_t at = xml.find(needle, from);
    if (at == std::string::npos) throw std::runtime_error("fixture lacks " + needle);
    return at;
}
} // namespace

std::string withAudioTrackClips(std::string xml, int track, const std::string& userName,
                                const std::vector<std::string>& clips, const std::string& sessionClip) {
    std::size_t at = 0;
    // Starting one past the last match moves on to the next track, so track 0 takes one search and
    // track 2 takes three. The space in the needle keeps it from matching longer element names.
    for (int i = 0; i <= track; ++i) at = findOrThrow(xml, "<AudioTrack ", at + 1);
    // This offset is valid only until the first replacement below moves the text, so it is used
    // before that. The start of the track stays valid, as all edits come after it.
    const std::size_t end = findOrThrow(xml, "</AudioTrack>", at);
    // The first UserName of a track is the one in its Name element.
    const std::string emptyUser = "<UserName Value=\"\" />";
    const std::size_t user = findOrThrow(xml, emptyUser, at);
    // If this track's name is already filled, the search can run on into a later track, and that
    // match is refused here.
    if (user > end) throw std::runtime_error("track without user name");
    xml.replace(user, emptyUser.size(), "<UserName Value=\"" + userName + "\" />");
    // A session clip: MainSequencer > ClipSlotList > ClipSlot > ClipSlot > Value.
    if (!sessionClip.empty()) {
        const std::size_t slot = findOrThrow(xml, "<ClipSlot>", at);
        const std::size_t value = findOrThrow(xml, "<Value />", slot);
        // 9 is the length of "<Value />". The empty element becomes a pair of tags around the
        // clip.
        xml.replace(value, 9, "<Value>\n" + sessionClip + "\t\t\t\t\t\t\t\t\t</Value>");
    }
    // The arrangement's clip list: MainSequencer > Sample > ArrangerAutomation > Events.
    const std::size_t sample = findOrThrow(xml, "<Sample>", at);
    const std::string emptyEvents = "<Events />";
    const std::size_t events = findOrThrow(xml, emptyEvents, sample);
    // The clips keep the order of the vector, and an empty vector leaves an Events element without
    // clips.
    std::string filled = "<Events>\n";
    for (const auto& clip : clips) filled += clip;
    filled += "\t\t\t\t\t\t\t\t</Events>";
    xml.replace(events, emptyEvents.size(), filled);
    return xml;
}

std::string syntheticSet(const std::string& tracks, const std::string& afterTracks) {
    // No white space separates the elements, so the reader meets no blank text between them. The
    // second argument becomes a sibling after Tracks, which is where syntheticMain belongs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" MinorVersion=\"12.0_12117\">"
           "<LiveSet><Tracks>" +
           tracks + "</Tracks>" + afterTracks + "</LiveSet></Ableton>\n";
}

std::string syntheticTrack(const std::string& userName, const std::string& effectiveName, const std::string& clips) {
    return "<AudioTrack Id=\"1\"><Name><EffectiveName Value=\"" + effectiveName + "\"/><UserName Value=\"" + userName +
           "\"/><Annotation Value=\"\"/></Name><DeviceChain><MainSequencer><Sample><ArrangerAutomation><Events>" +
           clips + "</Events></ArrangerAutomation></Sample></MainSequencer></DeviceChain></AudioTrack>";
}

// An empty relative path or name still produces its element with an empty value, so this helper
// cannot build a clip that lacks one.
std::string syntheticClip(const std::string& name, const std::string& path, const std::string& relativePath) {
    return "<AudioClip Id=\"0\" Time=\"0\"><Name Value=\"" + name +
           "\"/><SampleRef><FileRef><RelativePathType Value=\"3\"/><RelativePath Value=\"" + relativePath +
           "\"/><Path Value=\"" + path + "\"/></FileRef></SampleRef></AudioClip>";
}

std::string syntheticMain(const std::vector<std::string>& manualValues, const std::string& element) {
    std::string xml = "<" + element + "><DeviceChain><Mixer><Tempo><LomId Value=\"0\"/>";
    // Several values give several Manual elements in one Tempo, and an empty list gives a Tempo
    // with none.
    for (const auto& value : manualValues) xml += "<Manual Value=\"" + value + "\"/>";
    return xml + "</Tempo></Mixer></DeviceChain></" + element + ">";
}

Outcome inspect(const std::string& path) {
    Outcome outcome;
    // Text still buffered from earlier code has to leave before the redirection, or it would be
    // counted as the reader's output.
    std::fflush(stderr);
    char pattern[] = "/tmp/tarq-ableton-stderr-XXXXXX";
    const int capture = ::mkstemp(pattern);
    if (capture < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(pattern);
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    // The capture file and the saved stderr are already open here and still open at the second
    // count, so they cancel out and only the call's own descriptors show.
    const std::size_t before = openDescriptorCount();
    try {
        outcome.result = tarq::inspectAbletonSession(path);
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    // Both counts are converted before subtracting, so a call that closes too many gives a
    // negative number instead of an unsigned wrap.
    outcome.openDescriptorsDelta = static_cast<int>(openDescriptorCount()) - static_cast<int>(before);
    // Buffered text must reach the capture file before descriptor 2 is restored. Both descriptors
    // share one file offset, which then stands at the end, hence the seek to the start before
    // reading.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::lseek(capture, 0, SEEK_SET);
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(capture, buffer, sizeof buffer)) > 0) outcome.stderrText.append(buffer, std::size_t(count));
    ::close(capture);
    return outcome;
}

std::string inChild(const std::function<std::string()>& body, unsigned seconds) {
    // The alarm is set in the child, where SIGALRM's default action ends the process, so the
    // parent is not touched. Anything the body changes in memory is lost, and only the reported
    // string comes back.
    const ChildOutcome child = runChild([&](int report) {
        ::alarm(seconds);
        (void)writeReport(report, body());
        return 0;
    });
    if (child.status == -1) return "fork failed";
    if (child.killedBy(SIGALRM)) return "timed out";
    return child.report;
}

std::string asNobody(const std::function<std::string()>& body) {
    // Privileges are dropped inside the child, so the test process keeps its own. A failed drop
    // returns a text that no expected message matches, so the body never runs with full rights by
    // accident.
    return inChild([&] {
        if (!dropToNobody()) return std::string("cannot drop privileges");
        return body();
    });
}

std::string describe(const std::vector<tarq::AbletonSampleReference>& references) {
    std::string text;
    for (const auto& r : references)
        text += "[" + r.path + "|" + r.relativePath + "|" + r.trackName + "|" + r.clipName + "]";
    return text;
}

} // namespace tarq::test
