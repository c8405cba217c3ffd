#!/usr/bin/env python3
"""Prints one field of a Windows shortcut (.lnk, the Shell Link format):
working_dir, arguments, description or target (the local path it points at).

    lnk_fields.py FILE FIELD
"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, IS_UNICODE = 0x1, 0x2, 0x80
STRINGS = ((0x4, "description"), (0x8, "relative_path"), (0x10, "working_dir"),
           (0x20, "arguments"), (0x40, "icon"))


def fields(data):
    flags = struct.unpack_from("<I", data, 0x14)[0]
    pos = 0x4C
    out = {}
    if flags & HAS_ID_LIST:
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    if flags & HAS_LINK_INFO:
        size, header, info_flags, _, base = struct.unpack_from("<5I", data, pos)
        if info_flags & 1:  # a volume and a local base path
            if header >= 0x24:
                at = pos + struct.unpack_from("<I", data, pos + 0x1C)[0]
                end = at
                while data[end:end + 2] not in (b"\0\0", b""):
                    end += 2
                out["target"] = data[at:end].decode("utf-16-le")
            else:
                at = pos + base
                out["target"] = data[at:data.index(b"\0", at)].decode("latin-1")
        pos += size
    for bit, name in STRINGS:
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            width = 2 if flags & IS_UNICODE else 1
            raw = data[pos:pos + width * count]
            pos += width * count
            # Some writers count the closing NUL as a character.
            out[name] = raw.decode("utf-16-le" if width == 2 else "latin-1").rstrip("\0")
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        value = fields(f.read()).get(sys.argv[2])
    if value is None:
        sys.exit(1)
    print(value)
