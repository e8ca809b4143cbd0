#!/usr/bin/env python3
"""Draws the window icon group (a light quill on an indigo tile) as PNG files NxN.png.

Run from this folder: python3 make_icons.py. Pure Python; the images are committed, so the
build needs nothing but the PNG files.
"""
import math
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4
TILE = (30, 27, 75)
QUILL = (245, 243, 255)
NIB = (250, 204, 21)


def inside_tile(x, y):
    # A rounded square covering the unit square, corner radius 0.2.
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def quill(x, y):
    # The feather: a slim ellipse along the diagonal from bottom-left to top-right, its lower
    # end cut by the nib; the nib a short stroke beyond it.
    u = (x - 0.5 + y - 0.5) / math.sqrt(2)   # across the feather
    v = (x - 0.5 - (y - 0.5)) / math.sqrt(2)  # along it, top-right positive
    if (v / 0.42) ** 2 + (u / 0.11) ** 2 <= 1 and v > -0.26:
        # The vane's split: a thin dark line along the shaft.
        if abs(u - 0.01 * v) < 0.012 and v > -0.2:
            return TILE
        return QUILL
    if -0.40 <= v <= -0.26 and abs(u) <= 0.025 * (v + 0.42) / 0.16 + 0.004:
        return NIB
    return None


def pixel(size, px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not inside_tile(x, y):
                continue
            colour = quill(x, y) or TILE
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return tuple(round(c / acc[3]) for c in acc[:3]) + (round(255 * acc[3] / n),)


def png(size):
    rows = bytearray()
    for py in range(size):
        rows.append(0)
        for px in range(size):
            rows.extend(pixel(size, px, py))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    for s in SIZES:
        with open(f"{s}x{s}.png", "wb") as f:
            f.write(png(s))
