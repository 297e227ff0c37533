#!/usr/bin/env python3
"""Seeds for fuzz_recipe in the folder given: the target builds its recipe
from the input's values, so each seed is the bytes from which it reads one
recipe that renders from its 300-frame source (every rate mode and snap mode,
tempo and pitch changes, loops and a render job), followed by a snap request
inside the source. Random bytes rarely give a range inside the source and
every parameter within its bounds at once."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from fuzzed_data import FuzzedDataWriter  # noqa: E402
from seed_files import write_seeds  # noqa: E402

# Indexes into the target's table of extreme doubles.
TABLE = {0.0: 0, 1.0: 2, -1.0: 3, 12.0: 4, 24.0: 7, 120.0: 9}
SNAP = {"none": 0, "zero-crossing": 1, "transient": 2, "beat": 3, "bar": 4}
RATE = {"half": 0, "normal": 1, "double": 2}


def frame(w, value):
    """someFrame: a small frame (two bytes) where it fits."""
    small = value <= 400
    w.boolean(small)
    if small:
        w.integral_in_range(0, 400, value, 8)
    else:
        w.integral(value, 8)


def double(w, value):
    """extremeDouble: from the table, from [-40, 40], or as raw bits."""
    if value in TABLE:
        w.integral_in_range(0, 2, 0, 4)
        w.integral_in_range(0, 17, TABLE[value], 8)
    elif -40.0 <= value <= 40.0:
        w.integral_in_range(0, 2, 1, 4)
        w.floating_in_range(-40.0, 40.0, value)
    else:
        w.integral_in_range(0, 2, 2, 4)
        w.double_bits(value)


def recipe(pcm_source=True, source_id="take-1", start=20, end=260, fade_in=16, fade_out=32, gain=-6.0,
           source_bpm=0.0, target_bpm=0.0, transpose=0.0, rate="normal", snap="zero-crossing", loop=False,
           repeat=1, render=False, snap_range=(0, 299), snap_frame=150, snap_bpm=120.0):
    w = FuzzedDataWriter()
    w.boolean(pcm_source)
    w.integral_in_range(0, 15, 1, 4)  # not 0: version 1
    w.string(source_id, 16)
    for value in (start, end, fade_in, fade_out):
        frame(w, value)
    for value in (gain, source_bpm, target_bpm, transpose):
        double(w, value)
    w.integral_in_range(0, 3, RATE[rate], 4)
    w.integral_in_range(-1, 5, SNAP[snap], 4)
    w.boolean(loop)
    small = repeat <= 130
    w.boolean(small)
    if small:
        w.integral_in_range(0, 130, repeat, 4)
    else:
        w.integral(repeat, 4)
    w.integral_in_range(0, 7, 0 if render else 1, 4)
    for value in (*snap_range, snap_frame):
        frame(w, value)
    double(w, snap_bpm)
    return w.bytes()


def seeds():
    return {
        "plain": recipe(),
        "render": recipe(render=True, gain=1.0, snap="none"),
        "tempo": recipe(source_bpm=120.0, target_bpm=128.5, transpose=3.0, snap="beat", snap_bpm=128.5),
        "half_loop": recipe(rate="half", loop=True, repeat=3, snap="bar", fade_in=0, fade_out=0),
        "double_pitch": recipe(rate="double", transpose=-12.0, snap="transient", start=0, end=300, render=True),
        "long_fades": recipe(start=250, end=300, fade_in=400, fade_out=400, gain=-120.0, snap_range=(250, 299),
                             snap_frame=275),
        "float_source": recipe(pcm_source=False, start=0, end=64, gain=0.0, snap="zero-crossing",
                               snap_range=(0, 63), snap_frame=32, render=True),
        "many_repeats": recipe(start=100, end=110, repeat=128, loop=True, transpose=24.0, gain=24.0),
    }


if __name__ == "__main__":
    write_seeds(seeds())
