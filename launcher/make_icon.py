#!/usr/bin/env python3
"""Draws Pellorin's icon, a receipt printer with a receipt coming out, as a
Windows .ico (16, 32 and 48 pixels, 32-bit colour with alpha):

    make_icon.py OUT.ico

Drawn here from a few shapes, so the build needs no image file from anywhere
and the same script always gives the same bytes."""
import struct
import sys

BODY = (0x45, 0x4A, 0x52, 0xFF)      # printer body, dark slate
EDGE = (0x22, 0x25, 0x2A, 0xFF)
SLOT = (0x15, 0x16, 0x18, 0xFF)
PAPER = (0xFA, 0xFA, 0xF5, 0xFF)
INK = (0x7A, 0x80, 0x88, 0xFF)
LIGHT = (0x2E, 0xCC, 0x40, 0xFF)     # the online light
CLEAR = (0, 0, 0, 0)


def draw(size):
    """The picture on a grid of `size` pixels, rows from the top, RGBA."""
    s = size / 32.0
    px = [[CLEAR] * size for _ in range(size)]

    def box(x0, y0, x1, y1, colour):
        for y in range(int(round(y0 * s)), int(round(y1 * s))):
            for x in range(int(round(x0 * s)), int(round(x1 * s))):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = colour

    box(9, 1, 23, 18, PAPER)                 # the receipt
    for line in (4, 7, 10, 13):
        box(11, line, 21 if line != 10 else 17, line + 1, INK)
    box(2, 15, 30, 30, EDGE)                 # the printer
    box(3, 16, 29, 29, BODY)
    box(7, 17, 25, 19, SLOT)                 # the slot the paper leaves by
    box(23, 24, 26, 27, LIGHT)
    return px


def image(size):
    """One icon image: a BITMAPINFOHEADER (twice the height: colour and mask),
    the pixels bottom row first as BGRA, then the 1-bit AND mask."""
    px = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(px) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(px):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    sizes = (16, 32, 48)
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
