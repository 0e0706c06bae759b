#!/usr/bin/env python3
"""Saves a rectangle of an X display's root window as a PNG once it has
settled: two grabs in a row alike and not all one colour (a window still
starting up is blank), or the last grab after TIMEOUT seconds.
   grab.py DISPLAY X Y WIDTH HEIGHT OUT.png [TIMEOUT]"""
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "rfb"))
import vtx11  # noqa: E402


def write_png(path, rgb, width, height):
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    display, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    timeout = float(sys.argv[7]) if len(sys.argv) > 7 else 20.0
    conn = vtx11.XConnection(display)
    deadline = time.monotonic() + timeout
    last = conn.get_image(x, y, w, h)
    while time.monotonic() < deadline:
        time.sleep(0.4)
        now = conn.get_image(x, y, w, h)
        blank = now.count(now[:3]) * 3 == len(now)

        if now == last and not blank:
            break
        last = now
    write_png(out, last, w, h)
    conn.close()


if __name__ == "__main__":
    main()
