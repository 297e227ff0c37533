#!/usr/bin/env python3
"""Seeds for fuzz_audio in the folder given: one short file (96 frames, 2 ms
at 48 kHz) of every container and sample layout the reader takes, so that the
fuzzer starts inside the chunk walks and the decoders instead of having to
find a RIFF file with both its format and its data chunks; and longer ones
that the fuzzer could not grow: past the target's first read of 4,096
frames, and with frames wide enough that this read crosses from one of the
decoder's blocks (256 KiB, Core/src/AudioDecode.cpp) into the next. The
analysis target reads the same module's builders."""
import math
import struct
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from seed_files import write_seeds  # noqa: E402

RATE = 48000
FRAMES = 96


def wave_values(channels, frames=FRAMES):
    """A quiet sine per channel, as floats in [-1, 1], frame by frame."""
    return [0.5 * math.sin(2 * math.pi * 1000 * (i / RATE) + c) for i in range(frames) for c in range(channels)]


def integer_samples(values, bits, big=False, unsigned=False):
    """Two's complement (or offset binary for unsigned 8-bit) samples."""
    peak = (1 << (bits - 1)) - 1
    out = bytearray()
    for v in values:
        n = int(round(v * peak))
        if unsigned:
            n += 1 << (bits - 1)
        raw = (n & ((1 << bits) - 1)).to_bytes(bits // 8, "big" if big else "little")
        out += raw
    return bytes(out)


def float_samples(values, bits, big=False):
    code = (">" if big else "<") + ("f" if bits == 32 else "d")
    return b"".join(struct.pack(code, v) for v in values)


def chunk(ident, body, big=False):
    """A chunk with its size and, after an odd body, the pad byte."""
    size = struct.pack(">I" if big else "<I", len(body))
    return ident + size + body + (b"\0" if len(body) % 2 else b"")


def fmt_body(tag, channels, bits, container_bits=None, align=None, rate=RATE):
    """A format chunk's body; align above channels x bytes pads each frame."""
    container_bits = container_bits or bits
    align = align or channels * container_bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, (rate * align) & 0xFFFFFFFF, align, container_bits)


def extensible_fmt(sub_tag, channels, bits, valid_bits):
    guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    mask = {1: 0x4, 2: 0x3}.get(channels, (1 << channels) - 1)
    return fmt_body(0xFFFE, channels, bits) + struct.pack("<HHI", 22, valid_bits, mask) + struct.pack("<H", sub_tag) + guid_tail


def riff(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def wav(tag, channels, bits, data):
    return riff([chunk(b"fmt ", fmt_body(tag, channels, bits)), chunk(b"data", data)])


def rf64(fmt, data, sized_data=False):
    """RF64 whose ds64 holds the sizes and whose RIFF and data sizes say so
    (0xFFFFFFFF); sized_data keeps a real 32-bit data size instead."""
    data_chunk = b"data" + struct.pack("<I", len(data) if sized_data else 0xFFFFFFFF) + data
    fmt_chunk = chunk(b"fmt ", fmt)
    riff_size = 4 + 36 + len(fmt_chunk) + len(data_chunk)
    ds64 = b"ds64" + struct.pack("<I", 28) + struct.pack("<QQQI", riff_size, len(data), FRAMES, 0)
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + fmt_chunk + data_chunk


def extended80(rate):
    """An integer rate as the 80-bit extended float of an AIFF common chunk."""
    shift = rate.bit_length() - 1
    return struct.pack(">HQ", 16383 + shift, rate << (63 - shift))


def extended80_power(exponent):
    """2 ** exponent as an 80-bit extended float, whatever its size."""
    return struct.pack(">HQ", 16383 + exponent, 1 << 63)


def aiff(channels, bits, data, compression=None, name=b"", ssnd_offset=0, frames=FRAMES, rate=None, after=b""):
    """AIFF, or AIFC with compression (its type and Pascal-string name);
    rate is the common chunk's 10 bytes (48 kHz by default), after the
    chunks that follow the sound chunk."""
    comm = struct.pack(">HIH", channels, frames, bits) + (rate or extended80(RATE))
    chunks = []
    if compression is not None:
        chunks.append(chunk(b"FVER", struct.pack(">I", 0xA2805140), big=True))
        pstring = bytes([len(name)]) + name
        comm += compression + pstring + (b"\0" if len(pstring) % 2 else b"")
    chunks.append(chunk(b"COMM", comm, big=True))
    chunks.append(chunk(b"SSND", struct.pack(">II", ssnd_offset, 0) + bytes(ssnd_offset) + data, big=True))
    chunks.append(after)
    body = (b"AIFC" if compression is not None else b"AIFF") + b"".join(chunks)
    return b"FORM" + struct.pack(">I", len(body)) + body


def padded(samples, sample_bytes, channels, align):
    """Frames of channels samples, each frame padded with zeros to align."""
    width = sample_bytes * channels
    return b"".join(samples[i:i + width] + bytes(align - width) for i in range(0, len(samples), width))


# Longer than the target's first read.
LONG = 6000
# Frames of 9 doubles (72 bytes): 4,096 of them cross one decoder block.
WIDE_CHANNELS, WIDE_FRAMES = 9, 4200


def seeds():
    mono, stereo = wave_values(1), wave_values(2)
    pcm16 = integer_samples(stereo, 16)
    long_stereo = wave_values(2, LONG)
    wide = wave_values(WIDE_CHANNELS, WIDE_FRAMES)
    return {
        "pcm8.wav": wav(1, 1, 8, integer_samples(mono, 8, unsigned=True)),
        "pcm16.wav": wav(1, 2, 16, pcm16),
        "pcm24.wav": wav(1, 2, 24, integer_samples(stereo, 24)),
        "pcm32.wav": wav(1, 1, 32, integer_samples(mono, 32)),
        # Float as most writers store it: a format chunk with an empty
        # extension and a fact chunk.
        "float32.wav": riff(
            [
                chunk(b"fmt ", fmt_body(3, 2, 32) + struct.pack("<H", 0)),
                chunk(b"fact", struct.pack("<I", FRAMES)),
                chunk(b"data", float_samples(stereo, 32)),
            ]
        ),
        "float64.wav": wav(3, 1, 64, float_samples(mono, 64)),
        "extensible16.wav": riff([chunk(b"fmt ", extensible_fmt(1, 2, 16, 16)), chunk(b"data", pcm16)]),
        "extensible24in32.wav": riff(
            [chunk(b"fmt ", extensible_fmt(1, 2, 32, 24)), chunk(b"data", integer_samples(stereo, 32))]
        ),
        "extensible_float.wav": riff(
            [chunk(b"fmt ", extensible_fmt(3, 2, 32, 32)), chunk(b"data", float_samples(stereo, 32))]
        ),
        # Chunks the reader must step over: an odd-sized one with its pad
        # byte before the format, and a list after the data.
        "chunks.wav": riff(
            [
                chunk(b"JUNK", b"odd"),
                chunk(b"fmt ", fmt_body(1, 2, 16)),
                chunk(b"data", pcm16),
                chunk(b"LIST", b"INFOINAM" + struct.pack("<I", 5) + b"take\0\0"),
            ]
        ),
        # The data chunk before the format chunk.
        "data_first.wav": riff([chunk(b"data", pcm16), chunk(b"fmt ", fmt_body(1, 2, 16))]),
        "rf64_pcm24.wav": rf64(fmt_body(1, 2, 24), integer_samples(stereo, 24)),
        "rf64_float32.wav": rf64(fmt_body(3, 1, 32), float_samples(mono, 32)),
        "rf64_sized.wav": rf64(fmt_body(1, 2, 16), pcm16, sized_data=True),
        "pcm8.aiff": aiff(1, 8, integer_samples(mono, 8, big=True)),
        "pcm16.aiff": aiff(2, 16, integer_samples(stereo, 16, big=True)),
        "pcm24.aiff": aiff(2, 24, integer_samples(stereo, 24, big=True)),
        "pcm32.aiff": aiff(1, 32, integer_samples(mono, 32, big=True)),
        "offset.aiff": aiff(1, 16, integer_samples(mono, 16, big=True), ssnd_offset=4),
        "none16.aifc": aiff(2, 16, integer_samples(stereo, 16, big=True), b"NONE", b"not compressed"),
        "twos24.aifc": aiff(1, 24, integer_samples(mono, 24, big=True), b"twos", b""),
        "sowt16.aifc": aiff(2, 16, pcm16, b"sowt", b"little-endian"),
        "fl32.aifc": aiff(2, 32, float_samples(stereo, 32, big=True), b"fl32", b"32-bit floating point"),
        "fl64.aifc": aiff(1, 64, float_samples(mono, 64, big=True), b"fl64", b"64-bit floating point"),
        # The tags in capitals, as other writers spell them.
        "FL32.aifc": aiff(1, 32, float_samples(mono, 32, big=True), b"FL32", b"Float 32"),
        "FL64.aifc": aiff(2, 64, float_samples(stereo, 64, big=True), b"FL64", b"Float 64"),
        "sowt8.aifc": aiff(1, 8, integer_samples(mono, 8), b"sowt", b""),
        "sowt24.aifc": aiff(2, 24, integer_samples(stereo, 24), b"sowt", b"little-endian"),
        "sowt32.aifc": aiff(1, 32, integer_samples(mono, 32), b"sowt", b"little-endian"),
        # Padded frames: a block align above channels x bytes.
        "padded16.wav": wav_padded(2, 16, 6, padded(pcm16, 2, 2, 6)),
        "padded24.wav": wav_padded(1, 24, 4, padded(integer_samples(mono, 24), 3, 1, 4)),
        "extensible_float64.wav": riff(
            [chunk(b"fmt ", extensible_fmt(3, 1, 64, 64)), chunk(b"data", float_samples(mono, 64))]
        ),
        # Past the first read's 4,096 frames.
        "long16.wav": wav(1, 2, 16, integer_samples(long_stereo, 16)),
        "long24.aiff": aiff(2, 24, integer_samples(long_stereo, 24, big=True), frames=LONG),
        # The first read crosses into the decoder's second block: 9 channels
        # of 64-bit float, and padded frames of 80 bytes.
        "wide_float64.wav": riff(
            [chunk(b"fmt ", extensible_fmt(3, WIDE_CHANNELS, 64, 64)), chunk(b"data", float_samples(wide, 64))]
        ),
        "wide_padded16.wav": wav_padded(2, 16, 80, padded(integer_samples(wave_values(2, WIDE_FRAMES), 16), 2, 2, 80)),
    }


def wav_padded(channels, bits, align, data):
    return riff([chunk(b"fmt ", fmt_body(1, channels, bits, align=align)), chunk(b"data", data)])


if __name__ == "__main__":
    write_seeds(seeds())
