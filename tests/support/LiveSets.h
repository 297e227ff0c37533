#pragma once
// Live Sets for the tests. A small set in the structure the application saves,
// which the tests write themselves, serves every test that only needs a set
// to read or edit; the set the application saved itself lives in the outside
// fixtures folder, which a clone alone lacks, and only the tests about that
// very file read it (skipping where it is absent).

#include "support/TestSupport.h"

#include <filesystem>
#include <string>

namespace tarq::test {

namespace fs = std::filesystem;

// The empty set the application saved itself (version 12, tempo 120, two
// MIDI, two audio and two return tracks), in the outside fixtures folder.
inline fs::path outsideLiveSet() { return outsideFixture("ableton/DefaultLiveSet.als"); }

// The XML of a small set laid out as the application saves one: tab-indented,
// empty elements written "<Name />", two audio tracks with the application's
// effective names "3-Audio" and "4-Audio" and empty user names, each with
// eight empty session clip slots (MainSequencer > ClipSlotList > ClipSlot >
// ClipSlot > "<Value />") and an empty arrangement (MainSequencer > Sample >
// ArrangerAutomation > "<Events />"), and a main track whose tempo is
// "<Manual Value=\"120\" />".
inline std::string smallLiveSetXml() {
    const auto audioTrack = [](const std::string& id, const std::string& effectiveName) {
        std::string xml = "\t\t\t<AudioTrack Id=\"" + id +
                          "\">\n"
                          "\t\t\t\t<LomId Value=\"0\" />\n"
                          "\t\t\t\t<Name>\n"
                          "\t\t\t\t\t<EffectiveName Value=\"" +
                          effectiveName +
                          "\" />\n"
                          "\t\t\t\t\t<UserName Value=\"\" />\n"
                          "\t\t\t\t\t<Annotation Value=\"\" />\n"
                          "\t\t\t\t\t<MemorizedFirstClipName Value=\"\" />\n"
                          "\t\t\t\t</Name>\n"
                          "\t\t\t\t<DeviceChain>\n"
                          "\t\t\t\t\t<MainSequencer>\n"
                          "\t\t\t\t\t\t<ClipSlotList>\n";
        for (int slot = 0; slot < 8; ++slot) {
            xml += "\t\t\t\t\t\t\t<ClipSlot Id=\"" + std::to_string(slot) +
                   "\">\n"
                   "\t\t\t\t\t\t\t\t<LomId Value=\"0\" />\n"
                   "\t\t\t\t\t\t\t\t<ClipSlot>\n"
                   "\t\t\t\t\t\t\t\t\t<Value />\n"
                   "\t\t\t\t\t\t\t\t</ClipSlot>\n"
                   "\t\t\t\t\t\t\t\t<HasStop Value=\"true\" />\n"
                   "\t\t\t\t\t\t\t</ClipSlot>\n";
        }
        return xml + "\t\t\t\t\t\t</ClipSlotList>\n"
                     "\t\t\t\t\t\t<Sample>\n"
                     "\t\t\t\t\t\t\t<ArrangerAutomation>\n"
                     "\t\t\t\t\t\t\t\t<Events />\n"
                     "\t\t\t\t\t\t\t</ArrangerAutomation>\n"
                     "\t\t\t\t\t\t</Sample>\n"
                     "\t\t\t\t\t</MainSequencer>\n"
                     "\t\t\t\t</DeviceChain>\n"
                     "\t\t\t</AudioTrack>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Ableton MajorVersion=\"5\" MinorVersion=\"12.0_12117\" SchemaChangeCount=\"10\">\n"
           "\t<LiveSet>\n"
           "\t\t<Tracks>\n" +
           audioTrack("8", "3-Audio") + audioTrack("14", "4-Audio") +
           "\t\t</Tracks>\n"
           "\t\t<MainTrack>\n"
           "\t\t\t<Name>\n"
           "\t\t\t\t<EffectiveName Value=\"Main\" />\n"
           "\t\t\t\t<UserName Value=\"\" />\n"
           "\t\t\t</Name>\n"
           "\t\t\t<DeviceChain>\n"
           "\t\t\t\t<Mixer>\n"
           "\t\t\t\t\t<Tempo>\n"
           "\t\t\t\t\t\t<LomId Value=\"0\" />\n"
           "\t\t\t\t\t\t<Manual Value=\"120\" />\n"
           "\t\t\t\t\t</Tempo>\n"
           "\t\t\t\t</Mixer>\n"
           "\t\t\t</DeviceChain>\n"
           "\t\t</MainTrack>\n"
           "\t</LiveSet>\n"
           "</Ableton>\n";
}

// Writes xml to path gzip-compressed as the application saves a set (by the
// gzip tool, with no name or time in the header), making the parent folders;
// a failure throws.
inline void writeCompressedLiveSet(const fs::path& path, const std::string& xml = smallLiveSetXml()) {
    TempDir scratch("tarq-live-set");
    writeFile(scratch / "set.xml", xml);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    commandOutput("gzip -nc " + quoted((scratch / "set.xml").string()) + " > " + quoted(path.string()));
}

} // namespace tarq::test
