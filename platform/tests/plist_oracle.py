#!/usr/bin/env python3
"""Python's plistlib as a second reader and writer of binary property lists, for the tests.

  plist_oracle.py dump FILE     prints the canonical form of the list in FILE
  plist_oracle.py sample FILE   writes a fixed list to FILE in binary form and prints its canonical form

The canonical form is the one the C++ tests print: true, false, i:<decimal>, r:<IEEE double bits
in hex>, d:<whole seconds since 2001>, x:<hex>, s:<hex of UTF-8>, u:<decimal>, [a,b], {key:value}
with keys as the hex of their UTF-8.
"""
import datetime
import math
import plistlib
import struct
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def canonical(value):
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, plistlib.UID):
        return "u:%d" % value.data
    if isinstance(value, int):
        return "i:%d" % value
    if isinstance(value, float):
        return "r:" + struct.pack(">d", value).hex()
    if isinstance(value, datetime.datetime):
        return "d:%d" % math.floor((value - EPOCH).total_seconds())
    if isinstance(value, bytes):
        return "x:" + value.hex()
    if isinstance(value, str):
        return "s:" + value.encode("utf-8").hex()
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(key.encode("utf-8").hex() + ":" + canonical(item) for key, item in value.items()) + "}"
    raise TypeError(type(value))


SAMPLE = {
    "flag": True,
    "off": False,
    "small": 7,
    "negative": -42,
    "wide": 2**40 + 3,
    "huge": 2**64 - 1,
    "ratio": 0.1,
    "when": datetime.datetime(2026, 12, 18, 12, 52, 28),
    "blob": bytes(range(40)),
    "ascii": "BuiltInSpeakerDevice",
    "text": "Gr\u00fc\u00dfe \u2014 \U0001F50A",
    "nul": "a\x00b",
    "uid": plistlib.UID(300),
    "list": ["x", 1, [2.5, {"deep": b""}]],
    "": "empty key",
}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "dump":
        with open(path, "rb") as file:
            print(canonical(plistlib.load(file, fmt=plistlib.FMT_BINARY)))
    elif mode == "sample":
        with open(path, "wb") as file:
            plistlib.dump(SAMPLE, file, fmt=plistlib.FMT_BINARY, sort_keys=False)
        print(canonical(SAMPLE))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
