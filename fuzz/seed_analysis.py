#!/usr/bin/env python3
"""Seeds for fuzz_analysis in the folder given: sounds the candidate
proposals take (a kick, a drum groove at 120 BPM, a bass stem pulsing at
128, a synth line, a take whose tone glides after a soft lead-in), and the
same sounds under header values far from any real file's: AIFF rates of
2^1000, 2^1023, 2^16000, a fraction of a hertz and a subnormal one, WAV
rates of 1 Hz and 2^32 - 1, frame counts and data sizes that claim far more
than the file holds, samples beyond full scale, many channels. The target
picks a file name (and so the proposals tried) by the input's last byte,
which each seed sets in a chunk after the sound."""
import math
import random
import struct
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from seed_audio import chunk, extended80, extended80_power, fmt_body, float_samples, integer_samples, riff  # noqa: E402
from seed_files import write_seeds  # noqa: E402

# The target's sources, by index: take, kick, drum groove, bass stem, synth.
TAKE, KICK, GROOVE, STEM, SYNTH = range(5)


def kick(rate):
    """Half a second: 20 ms of silence, then a decaying 60 Hz thump."""
    lead = int(0.02 * rate)
    return [0.0] * lead + [0.9 * math.exp(-i / (0.08 * rate)) * math.sin(2 * math.pi * 60 * i / rate)
                           for i in range(int(0.48 * rate))]


def clicks(rate, seconds, bpm, seed=1):
    """A decaying noise burst on every beat."""
    noise = random.Random(seed)
    beat = 60.0 / bpm * rate
    out = [0.0] * int(seconds * rate)
    for n in range(int(seconds * bpm / 60.0)):
        start = int(n * beat)
        for i in range(min(int(0.03 * rate), len(out) - start)):
            out[start + i] = 0.8 * math.exp(-i / (0.006 * rate)) * (noise.random() * 2 - 1)
    return out


def pulses(rate, seconds, bpm, frequency):
    """A tone whose level swells on every beat."""
    beat = 60.0 / bpm
    return [(0.2 + 0.6 * math.exp(-((i / rate) % beat) / 0.08)) * math.sin(2 * math.pi * frequency * i / rate)
            for i in range(int(seconds * rate))]


def notes(rate, seconds, bpm):
    """A note of its own on every beat."""
    beat = 60.0 / bpm
    scale = [220.0, 261.6, 293.7, 329.6, 392.0]
    return [0.5 * math.exp(-((i / rate) % beat) / 0.3) *
            math.sin(2 * math.pi * scale[int(i / rate / beat) % len(scale)] * i / rate)
            for i in range(int(seconds * rate))]


def glide(rate):
    """A quiet lead-in of noise, then a tone rising a fifth."""
    noise = random.Random(2)
    lead = [0.01 * (noise.random() * 2 - 1) for _ in range(int(0.3 * rate))]
    phase, out = 0.0, []
    for i in range(int(1.2 * rate)):
        frequency = 220.0 * 1.5 ** (i / (1.2 * rate))
        phase += 2 * math.pi * frequency / rate
        out.append(0.6 * min(1.0, i / (0.01 * rate)) * math.sin(phase))
    return lead + out


def pick(source, big=False):
    """The chunk after the sound whose last byte picks the target's source."""
    return chunk(b"APPL" if big else b"JUNK", bytes([0, source]), big=big)


def wav(values, source, channels=1, bits=16, rate=48000, tag=1, data_size=None):
    data = float_samples(values, bits) if tag == 3 else integer_samples(values, bits)
    size = len(data) if data_size is None else data_size
    data_chunk = b"data" + struct.pack("<I", size) + data + (b"\0" if len(data) % 2 else b"")
    return riff([chunk(b"fmt ", fmt_body(tag, channels, bits, rate=rate)), data_chunk, pick(source)])


def aiff(values, source, rate_bytes, channels=1, frames=None):
    data = integer_samples(values, 16, big=True)
    frames = len(values) // channels if frames is None else frames
    comm = struct.pack(">HIH", channels, frames, 16) + rate_bytes
    chunks = [chunk(b"COMM", comm, big=True), chunk(b"SSND", bytes(8) + data, big=True), pick(source, big=True)]
    body = b"AIFF" + b"".join(chunks)
    return b"FORM" + struct.pack(">I", len(body)) + body


def seeds():
    # Loops are proposed for 4 seconds of sound and more; the analysed
    # tempo needs 32 of the analysis's hops of 1,024 frames.
    groove = clicks(16000, 4.5, 120.0)
    stem = pulses(8000, 4.5, 128.0, 110.0)
    synth = notes(8000, 4.5, 120.0)
    thump = kick(44100)
    take = glide(22050)
    stereo_loud = [v * 3.0 for pair in zip(synth, synth[::-1]) for v in pair][: 2 * 32000]
    return {
        "kick.wav": wav(thump, KICK, rate=44100),
        "groove.wav": wav(groove, GROOVE, rate=16000),
        "stem.aiff": aiff(stem, STEM, extended80(8000)),
        "synth.wav": wav(synth, SYNTH, rate=8000),
        "glide.wav": wav(take, TAKE, rate=22050),
        "glide_as_synth.wav": wav(take, SYNTH, rate=22050),
        # Rates no recording has, on the same sounds.
        "rate_2e1000.aiff": aiff(groove, GROOVE, extended80_power(1000)),
        "rate_2e1023.aiff": aiff(thump, KICK, extended80_power(1023)),
        "rate_2e16000.aiff": aiff(stem, STEM, extended80_power(16000)),
        "rate_half.aiff": aiff(thump, KICK, extended80_power(-1)),
        "rate_subnormal.aiff": aiff(take, TAKE, extended80_power(-1070)),
        "rate_one.wav": wav(groove, GROOVE, rate=1),
        "rate_max.wav": wav(synth, SYNTH, rate=0xFFFFFFFF),
        # Claims far past what the file holds.
        "frames_claimed.aiff": aiff(groove, GROOVE, extended80(16000), frames=0xFFFFFFFF),
        "data_claimed.wav": wav(thump[:4000], KICK, rate=44100, data_size=0xFFFFFFF0),
        # Beyond full scale, and many channels.
        "loud_float.wav": wav(stereo_loud, SYNTH, channels=2, bits=32, rate=8000, tag=3),
        "eight_channels.wav": wav([v for v in stem[:16000] for _ in range(8)], STEM, channels=8, rate=8000),
    }


if __name__ == "__main__":
    write_seeds(seeds())
