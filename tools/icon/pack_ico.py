#!/usr/bin/env python3
"""Packs PNG images into one Windows .ico file (PNG-compressed entries, 32 bits per pixel)."""

import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main():
    target, sources = sys.argv[1], sys.argv[2:]
    images = [open(source, "rb").read() for source in sources]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, bodies = b"", b""
    for data in images:
        width, height = png_size(data)
        # 256 is written as 0 in the byte-sized fields
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        bodies += data
        offset += len(data)
    with open(target, "wb") as out:
        out.write(header + directory + bodies)


if __name__ == "__main__":
    main()
