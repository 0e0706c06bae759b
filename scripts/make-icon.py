#!/usr/bin/env python3
"""Draws the program's 256 x 256 icon (apps/vantrel-desktop/assets/icon-256.png):
a dark rounded tile with a screen outline and a "V" chevron, anti-aliased by
coverage sampling. Plain Python (zlib only), so it runs anywhere."""
import math, struct, sys, zlib

N = 256
SS = 4  # samples per axis


def rounded_box(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r and x0 <= px <= x1 and y0 <= py <= y1


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def shade(px, py):
    """Premultiplied-free RGBA (floats 0..1) of one sample."""
    if not rounded_box(px, py, 8, 8, 248, 248, 56):
        return (0, 0, 0, 0)
    # tile: dark grey, slightly lighter at the top
    g = 0.16 - 0.08 * (py / N)
    col = (g, g, g + 0.01, 1.0)
    # screen outline
    inner = rounded_box(px, py, 52, 60, 204, 168, 18)
    inner2 = rounded_box(px, py, 62, 70, 194, 158, 10)
    if inner and not inner2:
        col = (0.96, 0.96, 0.97, 1.0)
    # stand
    if rounded_box(px, py, 108, 176, 148, 188, 6):
        col = (0.6, 0.6, 0.62, 1.0)
    # chevron "V" inside the screen
    d = min(seg_dist(px, py, 96, 92, 128, 140), seg_dist(px, py, 128, 140, 160, 92))
    if d <= 9:
        col = (1.0, 1.0, 1.0, 1.0)
    return col


rows = []
for y in range(N):
    row = bytearray([0])
    for x in range(N):
        acc = [0.0, 0.0, 0.0, 0.0]
        for sy in range(SS):
            for sx in range(SS):
                r, g, b, a = shade(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                acc[0] += r * a; acc[1] += g * a; acc[2] += b * a; acc[3] += a
        a = acc[3] / (SS * SS)
        if a > 0:
            r, g, b = (acc[i] / acc[3] for i in range(3))
        else:
            r = g = b = 0
        row += bytes(int(round(v * 255)) for v in (r, g, b, a))
    rows.append(bytes(row))


def chunk(tag, data):
    c = struct.pack(">I", len(data)) + tag + data
    return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[1] if len(sys.argv) > 1 else "icon-256.png", "wb").write(png)
