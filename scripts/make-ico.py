#!/usr/bin/env python3
"""Makes the Windows program's icon file from its 256 x 256 picture.

    make-ico.py ICON-256.PNG OUT.ICO

The 256 x 256 image is the PNG itself, byte for byte, so the largest image of
the program's icon resource is the very picture the window shows. The smaller
sizes (those Explorer, the taskbar and the title bar ask for at 100 % to
250 %) are scaled down from it by ImageMagick and stored as 32-bit bitmaps
with an alpha channel, the form every Windows icon reader takes."""
import struct
import subprocess
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64)


def png_size(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        sys.exit("make-ico: %s is not a PNG" % sys.argv[1])
    return struct.unpack(">II", png[16:24])


def scaled_rgba(path, n):
    """The picture scaled to n x n as 8-bit RGBA rows, top row first."""
    out = subprocess.run(["convert", path, "-filter", "Lanczos", "-resize", "%dx%d!" % (n, n), "-depth", "8",
                          "rgba:-"], check=True, stdout=subprocess.PIPE).stdout
    if len(out) != n * n * 4:
        sys.exit("make-ico: ImageMagick gave %d bytes for %d x %d" % (len(out), n, n))
    return out


def bitmap(rgba, n):
    """An icon bitmap: header (twice the height: colour and mask), BGRA rows
    bottom up, then the 1-bit mask (set where fully transparent), rows padded
    to 32 bits."""
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(n - 1, -1, -1):
        row = bytearray()
        for x in range(n):
            r, g, b, a = rgba[(y * n + x) * 4:(y * n + x) * 4 + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    stride = (n + 31) // 32 * 4
    mask = []
    for y in range(n - 1, -1, -1):
        bits = bytearray(stride)
        for x in range(n):
            if rgba[(y * n + x) * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask.append(bytes(bits))
    return header + b"".join(rows) + b"".join(mask)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make-ico.py ICON-256.PNG OUT.ICO")
    src, dst = sys.argv[1], sys.argv[2]
    png = open(src, "rb").read()
    if png_size(png) != (256, 256):
        sys.exit("make-ico: %s is not 256 x 256" % src)
    images = [(n, bitmap(scaled_rgba(src, n), n)) for n in SIZES] + [(256, png)]
    # ICONDIR, one ICONDIRENTRY per image (a size of 256 is written as 0),
    # then the images in the same order.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(dst, "wb") as f:
        f.write(out)


main()
