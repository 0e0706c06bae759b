#!/usr/bin/env python3
"""Types text the way scripts and auto-type tools do with plain Xlib: each
character's key found by XKeysymToKeycode, Shift held where the keysym is not
the key's first, every press and release sent through XTest and flushed once
at the end (so they reach the server as one burst).

    xtest_type.py TEXT [--display D]

Exit code 1 when a character has no key on the display's keymap."""
import ctypes
import ctypes.util
import sys

XK_Shift_L = 0xFFE1


def keysym_of(ch):
    cp = ord(ch)
    if ch == "\n":
        return 0xFF0D
    if 0x20 <= cp <= 0x7E or 0xA0 <= cp <= 0xFF:
        return cp
    return 0x1000000 + cp


def main():
    args = sys.argv[1:]
    display = None
    if "--display" in args:
        i = args.index("--display")
        display = args[i + 1].encode()
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeycodeToKeysym.restype = ctypes.c_ulong
    x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        print("xtest_type: cannot open the display", file=sys.stderr)
        return 2
    shift = x11.XKeysymToKeycode(dpy, XK_Shift_L)
    events = []
    for ch in args[0]:
        sym = keysym_of(ch)
        code = x11.XKeysymToKeycode(dpy, sym)
        if code == 0:
            print("xtest_type: no key for %r" % ch, file=sys.stderr)
            return 1
        shifted = x11.XKeycodeToKeysym(dpy, code, 0) != sym
        if shifted:
            events.append((shift, 1))
        events += [(code, 1), (code, 0)]
        if shifted:
            events.append((shift, 0))
    for code, down in events:
        xtst.XTestFakeKeyEvent(dpy, code, down, 0)
    x11.XFlush(dpy)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)
    return 0


if __name__ == "__main__":
    sys.exit(main())
