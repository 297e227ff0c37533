#!/usr/bin/env python3
"""Seeds for fuzz_review_sheet in the folder given: the blank template a pack
ships, as the export writes it, and responses a reviewer hands back (line
feeds and a spreadsheet's carriage returns, every decision and rating, notes,
blank lines), read by the target as they are, with sheets at the row limit
and one row past it (the limit read from the code that states it); and the
target's own built sheets with lines that pass, and lines that each fail
one rule: the sheet's own (seven fields, a repeated candidate) or, in a
sheet the parser accepts, a line's (its decision, each rating)."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from fuzzed_data import FuzzedDataWriter  # noqa: E402
from seed_files import code_constant, write_seeds  # noqa: E402

ROW_LIMIT = code_constant("Library/src/foundry/review/ReviewSheet.h", "reviewSheetRowLimit")

HEADER = "candidate_id\trelative_path\tkeep_or_reject\tusefulness_1_to_5\tquality_1_to_5\toptional_note"
ITEMS = [
    ("3f9c0a51d2e84b7760a1c2d3", "Drums/kick_take_1.wav"),
    ("8b21e04c77a9d5f3e1b06a48", "Loops/groove_124bpm.wav"),
    ("c45d9e3a0b1f26874d5e9a10", "Textures/pad_swell.wav"),
]
DECISIONS = ["keep", "Reject", " KEEP ", "", "maybe"]
RATINGS = ["1", " 5 ", "0", "6", "04", ""]


def template():
    return HEADER + "\n" + "".join("%s\t%s\t\t\t\t\n" % item for item in ITEMS)


def response(end="\n"):
    rows = [
        (ITEMS[0], "Keep", "5", "4", "tight, use for the intro"),
        (ITEMS[1], "reject", "2", "3", ""),
        (ITEMS[2], " keep ", " 3", "5 ", "long tail; trim the last bar"),
    ]
    lines = [HEADER] + ["\t".join([cid, path, d, u, q, note]) for (cid, path), d, u, q, note in rows]
    return end.join(lines[:2]) + end + end + end.join(lines[2:]) + end


def rows(count):
    """A response of count distinct kept lines."""
    return HEADER + "\n" + "".join("c%05d\tDrums/%05d.wav\tkeep\t3\t4\t\n" % (i, i) for i in range(count))


def raw(text):
    """Read as it is: the target's first choice, then the whole text."""
    w = FuzzedDataWriter()
    w.boolean(True)
    w.remaining(text)
    return w.bytes()


def built(is_template, lines, crlf=False):
    """The target's own sheet: each line is (id, path, decision, usefulness,
    quality, note, trailing tab), the id a number for "cand-N"."""
    w = FuzzedDataWriter()
    w.boolean(False)
    w.boolean(is_template)
    w.boolean(crlf)
    w.integral_in_range(0, 8, len(lines), 4)
    for i, (cid, path, decision, usefulness, quality, note, trailing) in enumerate(lines):
        w.boolean(i == 1)  # one blank line before the second line
        if i == 1:
            w.boolean(True)
        w.boolean(isinstance(cid, int))
        if isinstance(cid, int):
            w.integral_in_range(0, 4, cid, 4)
        else:
            w.string(cid, 12)
        w.string(path, 16)
        w.integral_in_range(0, 4, DECISIONS.index(decision), 4)
        w.integral_in_range(0, 5, RATINGS.index(usefulness), 4)
        w.integral_in_range(0, 5, RATINGS.index(quality), 4)
        w.string(note, 32)
        w.boolean(trailing)
        w.boolean(crlf)
    return w.bytes()


def seeds():
    return {
        "template.tsv": raw(template()),
        "response.tsv": raw(response()),
        "response_crlf.tsv": raw(response("\r\n")),
        "built_response": built(
            False,
            [(0, "Drums/a.wav", "keep", "1", " 5 ", "fine", False), (1, "Loops/b.wav", "Reject", " 5 ", "1", "", False),
             ("take 3", "Pads/c.wav", " KEEP ", "1", "1", "with a note", False)],
        ),
        "built_template": built(True, [(0, "Drums/a.wav", "", "", "", "", False), (2, "Loops/b.wav", "", "", "", "", False)],
                                crlf=True),
        # Accepted as a sheet; each line then fails one of the line's rules.
        "built_refused_lines": built(
            False,
            [(0, "Drums/a.wav", "maybe", "1", " 5 ", "x", False), (1, "Loops/b.wav", "keep", "04", "1", "", False),
             (2, "Pads/c.wav", "Reject", "1", "6", "", False), (3, "Keys/d.wav", " KEEP ", "", "1", "", False)],
        ),
        # Refused as a sheet: its second line repeats the first's candidate,
        # or carries a seventh field.
        "built_repeated": built(
            False, [(0, "Drums/a.wav", "keep", "1", "1", "", False), (0, "Drums/a.wav", "keep", "1", "1", "", False)]
        ),
        "built_seven_fields": built(
            False, [(0, "Drums/a.wav", "keep", "1", "1", "", False), (1, "Loops/b.wav", "keep", "1", "1", "", True)]
        ),
        "rows_at_limit.tsv": raw(rows(ROW_LIMIT)),
        "rows_past_limit.tsv": raw(rows(ROW_LIMIT + 1)),
    }


if __name__ == "__main__":
    write_seeds(seeds())
