#!/usr/bin/env python3
"""Writes the 32x32 RGBA application icon (manifest/icons/32x32.png): a teal disc with a white
microphone. Run it again only to change the artwork; the PNG is committed."""
import math
import struct
import sys
import zlib

SIZE = 32


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    d = math.hypot(x - cx, y - cy)
    if d > 15.5:
        return (0, 0, 0, 0)
    edge = max(0.0, min(1.0, 15.5 - d))
    alpha = int(round(255 * edge))
    # Microphone: a capsule, a stand and a base.
    capsule = abs(x - cx) <= 3.5 and 7 <= y <= 18 and (abs(x - cx) <= 2.5 or 8 <= y <= 17)
    stand = abs(x - cx) <= 0.6 and 21 <= y <= 24
    arc = 5.5 <= math.hypot(x - cx, y - 14) <= 6.6 and y >= 14
    base = abs(x - cx) <= 4 and 24 <= y <= 25
    if capsule or stand or arc or base:
        return (255, 255, 255, alpha)
    return (20, 140, 150, alpha)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "manifest/icons/32x32.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
