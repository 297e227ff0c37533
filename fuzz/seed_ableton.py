#!/usr/bin/env python3
"""Seeds for fuzz_ableton in the folder given: small Live Sets with audio and
MIDI tracks, clips that refer to audio files (by path, by relative path, both
kinds of track name) and a tempo, under the older and the newer name of the
master track. The target reads each input as it is and gzip-wrapped itself,
so the sets are plain XML; one is also written gzip-compressed, as the
application saves it, so that the bytes read as they are start as a real
compressed set. The body seed is a clip and tempo body for the target's
third reading, inside its own set skeleton. Then sets the reader must refuse
(a document type, an entity) and sets at its bounds, which the fuzzer could
not grow: one attribute exactly at the attribute bound and one a byte past
it, and references enough to fill the builder thread's queue of batches and
hand over more (the bounds read from the code that states them)."""
import gzip
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from seed_files import code_constant, write_seeds  # noqa: E402

ATTRIBUTE_LIMIT = code_constant("Library/src/ableton/Limits.h", "kAttributeLimit")
BATCH_BYTES = code_constant("Library/src/ableton/ReferenceBuilder.cpp", "kBatchBytes")
QUEUED_BATCHES = code_constant("Library/src/ableton/ReferenceBuilder.cpp", "kQueuedBatches")

HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n'


def file_ref(path, relative):
    parts = ["<FileRef>", '<RelativePathType Value="3" />']
    if relative is not None:
        parts.append('<RelativePath Value="%s" />' % relative)
    if path is not None:
        parts.append('<Path Value="%s" />' % path)
    parts += ['<Type Value="1" />', '<LivePackName Value="" />', "</FileRef>"]
    return "".join(parts)


def audio_clip(name, path, relative):
    return (
        '<AudioClip Id="0" Time="0">'
        '<LomId Value="0" /><CurrentStart Value="0" /><CurrentEnd Value="4" />'
        '<Name Value="%s" /><ColorIndex Value="3" />'
        '<SampleRef>%s<LastModDate Value="1700000000" /><DefaultDuration Value="96000" />'
        '<DefaultSampleRate Value="48000" /></SampleRef>'
        '<IsWarped Value="true" /></AudioClip>'
    ) % (name, file_ref(path, relative))


def audio_track(track_id, user, effective, clips):
    slots = "".join(
        '<ClipSlot Id="%d"><LomId Value="0" /><ClipSlot><Value>%s</Value></ClipSlot></ClipSlot>' % (i, clip)
        for i, clip in enumerate(clips)
    )
    return (
        '<AudioTrack Id="%d"><LomId Value="0" />'
        '<Name><EffectiveName Value="%s" /><UserName Value="%s" /><Annotation Value="" /></Name>'
        "<DeviceChain><MainSequencer><ClipSlotList>%s</ClipSlotList></MainSequencer></DeviceChain>"
        "</AudioTrack>"
    ) % (track_id, effective, user, slots)


def midi_track(track_id, name):
    return (
        '<MidiTrack Id="%d"><Name><EffectiveName Value="%s" /><UserName Value="" /></Name>'
        '<DeviceChain><MainSequencer><ClipSlotList><ClipSlot Id="0"><ClipSlot><Value>'
        '<MidiClip Id="0" Time="0"><Name Value="riff" /></MidiClip>'
        "</Value></ClipSlot></ClipSlot></ClipSlotList></MainSequencer></DeviceChain></MidiTrack>"
    ) % (track_id, name)


def live_set(tracks, master, tempo, creator):
    return (
        HEAD + '<Ableton MajorVersion="5" MinorVersion="11.0_433" SchemaChangeCount="3" Creator="%s" Revision="">'
        '<LiveSet><NextPointeeId Value="100" /><OverwriteProtectionNumber Value="2816" />'
        "<Tracks>%s</Tracks>"
        '<%s><LomId Value="0" /><Name><EffectiveName Value="Main" /><UserName Value="" /></Name>'
        "<DeviceChain><Mixer>"
        '<Tempo><LomId Value="0" /><Manual Value="%s" /><MidiControllerRange><Min Value="60" /><Max Value="200" />'
        "</MidiControllerRange></Tempo>"
        "</Mixer></DeviceChain></%s>"
        "</LiveSet></Ableton>\n"
    ) % (creator, "".join(tracks), master, tempo, master)


def seeds():
    home = "/home/player/Music/Session 12 Project"
    older = live_set(
        [
            audio_track(
                8,
                "Drums",
                "Drums",
                [
                    audio_clip("Kick loop", home + "/Samples/Recorded/kick.wav", "Samples/Recorded/kick.wav"),
                    audio_clip("Snare", home + "/Samples/Recorded/snare.aif", "Samples/Recorded/snare.aif"),
                ],
            ),
            # The default name: the effective name stands for the track.
            audio_track(9, "Audio", "2-Audio", [audio_clip("Take 3", None, "Samples/Recorded/take 3.wav")]),
            midi_track(10, "Keys"),
        ],
        "MasterTrack",
        "124.5",
        "Ableton Live 11.0.12",
    )
    newer = live_set(
        [
            audio_track(
                12,
                "",
                "Vocal",
                [
                    audio_clip("Verse", "/media/drive/Bounces/verse.wav", None),
                    audio_clip("Verse", "/media/drive/Bounces/verse.wav", None),  # a repeated reference
                ],
            ),
            audio_track(13, "Bass DI", "Bass DI", [audio_clip("Bass", home + "/Samples/bass.flac", "Samples/bass.flac")]),
        ],
        "MainTrack",
        "92",
        "Ableton Live 12.0",
    )
    body = (
        '<Name Value="clip" /><SampleRef>%s</SampleRef><LomId Value="0" /><Manual Value="120" />'
        % file_ref("/home/player/loop.wav", "loop.wav")
    )
    doctype = older.replace(HEAD, HEAD + '<!DOCTYPE Ableton [ <!ELEMENT Ableton ANY> ]>\n', 1)
    entity = older.replace(HEAD, HEAD + '<!DOCTYPE Ableton [ <!ENTITY take "Take 3"> ]>\n', 1).replace(
        '<Name Value="Take 3" />', '<Name Value="&take;" />', 1)

    def long_path(length):
        stem = "/home/player/Music/"
        return stem + "a" * (length - len(stem) - 4) + ".wav"

    at_bound = live_set(
        [audio_track(8, "Drums", "Drums", [audio_clip("Long", long_path(ATTRIBUTE_LIMIT), None)])],
        "MainTrack", "120", "Ableton Live 12.0")
    past_bound = live_set(
        [audio_track(8, "Drums", "Drums", [audio_clip("Long", long_path(ATTRIBUTE_LIMIT + 1), None)])],
        "MainTrack", "120", "Ableton Live 12.0")
    # Distinct references whose bytes fill every queued batch and two more.
    per_reference = 2 * 160 + len("Clip 0000") + len("Track 00")
    count = (QUEUED_BATCHES + 2) * BATCH_BYTES // per_reference + 1
    tracks = []
    for t in range(0, count, 100):
        clips = []
        for c in range(t, min(count, t + 100)):
            relative = "Samples/Recorded/take-%05d-" % c + "r" * 120 + ".wav"
            clips.append(audio_clip("Clip %04d" % c, home + "/" + relative, relative))
        tracks.append(audio_track(100 + t // 100, "Track %02d" % (t // 100), "Track", clips))
    batches = live_set(tracks, "MainTrack", "128", "Ableton Live 12.0")
    return {
        "doctype.xml": doctype.encode(),
        "entity.xml": entity.encode(),
        "attribute_bound.xml": at_bound.encode(),
        "attribute_past.xml": past_bound.encode(),
        "batches.xml": batches.encode(),
        "batches.als": gzip.compress(batches.encode(), mtime=0),
        "older.xml": older.encode(),
        "newer.xml": newer.encode(),
        "older.als": gzip.compress(older.encode(), mtime=0),
        "body.xml": body.encode(),
    }


if __name__ == "__main__":
    write_seeds(seeds())
