#!/usr/bin/env python3
"""Seeds for fuzz_plist_tempo in the folder given: real lists of both forms
and lists that nest or expand far past what the reader accepts, so that the
fuzzer starts at the depth bound instead of having to grow towards it."""
import plistlib
import struct
import sys

sys.dont_write_bytecode = True  # nothing written beside the script
from seed_files import write_seeds  # noqa: E402


def binary(objects, root):
    """A binary list of encoded objects; references and offsets 4 bytes."""
    out = bytearray(b"bplist00")
    offsets = bytearray()
    for obj in objects:
        offsets += struct.pack(">I", len(out))
        out += obj
    table = len(out)
    out += offsets
    out += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", len(objects), root, table)
    return bytes(out)


def array(refs):
    head = bytes([0xA0 | len(refs)]) if len(refs) < 15 else bytes([0xAF, 0x12]) + struct.pack(">I", len(refs))
    return head + b"".join(struct.pack(">I", r) for r in refs)


def deep_binary(levels):
    key, tempo, deep = b"\x5eBeatsPerMinute", b"\x23" + struct.pack(">d", 100.0), b"\x54Deep"
    root = bytes([0xD2]) + struct.pack(">IIII", 1, 3, 2, 4)
    objects = [root, key, tempo, deep]
    objects += [array([len(objects) + i + 1]) for i in range(levels - 1)]
    objects.append(array([]))
    return binary(objects, 0)


def deep_xml(levels):
    return (b'<?xml version="1.0"?><plist version="1.0"><dict><key>BeatsPerMinute</key><real>100</real>'
            b"<key>Deep</key>" + b"<array>" * levels + b"</array>" * levels + b"</dict></plist>")


def skipped_markup():
    """A list whose comments, character data, instructions and internal
    subset hold markup that is no nesting."""
    return (b'<?xml version="1.0"?><!DOCTYPE plist [ <!ELEMENT plist (dict)> <!-- <dict> --> <?a <b> ?> ]>'
            b'<plist version="1.0"><dict><!-- <key>Old</key><string>x</string> --><key>Note</key>'
            b'<string><![CDATA[<b>loud</b>]]></string><?app <array> ?><key>BeatsPerMinute</key><real>96.5</real>'
            b"</dict></plist>")


def doubling(levels):
    objects = [array([])] + [array([k - 1, k - 1]) for k in range(1, levels)]
    return binary(objects, levels - 1)


def seeds():
    return {
        "real.xml": plistlib.dumps({"BeatsPerMinute": 120.0, "Name": "Take"}, fmt=plistlib.FMT_XML),
        "real.bin": plistlib.dumps({"BeatsPerMinute": 96, "Tracks": [{"Name": "A"}]}, fmt=plistlib.FMT_BINARY),
        "deep.bin": deep_binary(100000),
        "deep.xml": deep_xml(100000),
        "bound.bin": deep_binary(300),
        "bound.xml": deep_xml(300),
        "doubling.bin": doubling(60),
        "skipped.xml": skipped_markup(),
    }


if __name__ == "__main__":
    write_seeds(seeds())
