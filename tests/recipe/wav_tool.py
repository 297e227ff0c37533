# Test helper, independent of the code under test: makes PCM WAV sources with
# Python's wave module, and checks a rendered file against a render computed
# here from the source and the recipe's numbers.
#   wav_tool.py make PATH RATE CHANNELS BYTES FRAMES KIND
#   wav_tool.py check SOURCE OUTPUT START END FADE_IN FADE_OUT GAIN_DB RATIO REPEATS
#   wav_tool.py check-lines < lines of the same nine fields, tab-separated
import math
import struct
import sys
import wave


def make(path, rate, channels, width, frames, kind):
    scale = float(1 << (8 * width - 1))
    data = bytearray()
    state = 12345
    for i in range(frames):
        for c in range(channels):
            if kind == 'sine':  # 100 Hz, crossing zero every rate/200 frames
                v = 0.8 * math.sin(2 * math.pi * 100.0 * i / rate + c * 0.0)
            elif kind == 'mix':  # a different signal per channel
                v = 0.6 * math.sin(2 * math.pi * (220.0 + 110 * c) * i / rate) + 0.2 * math.sin(i * 0.37)
            elif kind == 'clicks':  # decaying clicks at 10000, 20000, 30000
                k = i % 10000
                v = 0.9 * math.exp(-k / 50.0) if i >= 10000 else 0.0
            elif kind == 'step':  # negative before frame 3000, positive after
                v = -0.5 if i < 3000 else 0.5
            elif kind == 'half':  # a constant 0.5
                v = 0.5
            elif kind == 'silence':
                v = 0.0
            else:
                raise SystemExit('unknown kind ' + kind)
            s = max(-scale, min(scale - 1, int(round(v * scale))))
            data += int(s).to_bytes(width, 'little', signed=True)
    with wave.open(path, 'wb') as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def check(source, output, start, end, fade_in, fade_out, gain_db, ratio, repeats):
    with wave.open(source, 'rb') as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        raw = w.readframes(w.getnframes())
    scale = float(1 << (8 * width - 1))
    frames = []
    for i in range(start, end):
        frame = []
        for c in range(channels):
            at = (i * channels + c) * width
            frame.append(int.from_bytes(raw[at:at + width], 'little', signed=True) / scale)
        frames.append(frame)
    n = len(frames)
    gain = f32(10 ** (gain_db / 20.0))
    fi, fo = min(fade_in, n // 2), min(fade_out, n // 2)
    for i in range(n):
        e = 1.0
        if fi > 0 and i < fi:
            e = min(e, i / fi)
        if fo > 0 and i >= n - fo:
            e = min(e, (n - 1 - i) / fo)
        frames[i] = [max(-1.0, min(1.0, s * gain * e)) for s in frames[i]]
    if abs(ratio - 1.0) > 1e-12:
        m = int(math.floor(n * ratio + 0.5))
        out = []
        for i in range(m):
            pos = i / ratio
            i0 = min(int(pos), n - 1)
            i1 = min(i0 + 1, n - 1)
            t = pos - i0
            out.append([a + (b - a) * t for a, b in zip(frames[i0], frames[i1])])
        frames = out
    frames = frames * repeats

    data = open(output, 'rb').read()
    fields = struct.unpack('<4sI4s4sIHHIIHH4sI', data[:44])
    expected = (b'RIFF', len(data) - 8, b'WAVE', b'fmt ', 16, 3, channels, rate, rate * channels * 4,
                channels * 4, 32, b'data', len(data) - 44)
    if fields != expected:
        raise SystemExit('header %r, expected %r' % (fields, expected))
    samples = struct.unpack('<%df' % ((len(data) - 44) // 4), data[44:])
    if len(samples) != len(frames) * channels:
        raise SystemExit('%d samples, expected %d' % (len(samples), len(frames) * channels))
    worst = 0.0
    for i, frame in enumerate(frames):
        for c, v in enumerate(frame):
            got = samples[i * channels + c]
            if not math.isfinite(got) or abs(got) > 1.0:
                raise SystemExit('sample %d out of range: %r' % (i, got))
            worst = max(worst, abs(got - v))
    if worst > 2e-6:
        raise SystemExit('largest difference %g' % worst)
    print(len(frames))


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
    elif sys.argv[1] == 'check':
        a = sys.argv[2:]
        check(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), int(a[5]), float(a[6]), float(a[7]), int(a[8]))
    elif sys.argv[1] == 'check-lines':
        failed = 0
        for line in sys.stdin.read().splitlines():
            a = line.split('\t')
            try:
                check(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), int(a[5]), float(a[6]), float(a[7]), int(a[8]))
            except SystemExit as error:
                print('%s: %s' % (a[1], error))
                failed = 1
        sys.exit(failed)
    else:
        raise SystemExit('usage')
