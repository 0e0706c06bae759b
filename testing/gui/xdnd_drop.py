#!/usr/bin/env python3
"""Drops files on an X window the way a file manager does: an XDND drag
source (protocol version 5) that owns XdndSelection, enters the target at a
point, waits for its XdndStatus, drops, hands over the files as
"text/uri-list" when the target converts the selection, and waits for
XdndFinished. Exit code 0 when the target accepted and finished the drop.
With --hover-until PATH the drag only hovers: once the target accepted it,
it stays over the window until PATH exists (or the time-out), then leaves
without dropping; exit code 0 when the target accepted the drag.
   xdnd_drop.py DISPLAY TARGET_WINDOW ROOT_X ROOT_Y FILE... [--timeout S] [--hover-until PATH]"""
import os
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "rfb"))
import vtx11  # noqa: E402

CLIENT_MESSAGE = 33
SELECTION_REQUEST = 30


class Source:
    def __init__(self, display):
        self.x = vtx11.XConnection(display)
        self.atoms = {}
        # An unmapped input-only window: the source's identity in the protocol.
        self.window = self.x.new_id()
        self.x._request(struct.pack("<BBHIIhhHHHHII", 1, 0, 8, self.window, self.x.root, 0, 0, 1, 1, 0, 2, 0, 0))

    def atom(self, name):
        if name not in self.atoms:
            raw = name.encode()
            n = len(raw)
            self.x._request(struct.pack("<BBHHxx", 16, 0, 2 + (n + vtx11._pad(n)) // 4, n) + raw +
                            b"\0" * vtx11._pad(n))
            self.atoms[name] = struct.unpack_from("<I", self.x._reply(), 8)[0]
        return self.atoms[name]

    def property_card32(self, window, name):
        self.x._request(struct.pack("<BBHIIIII", 20, 0, 6, window, self.atom(name), 0, 0, 1))
        reply = self.x._reply()
        fmt, length = reply[1], struct.unpack_from("<I", reply, 16)[0]
        return struct.unpack_from("<I", reply, 32)[0] if fmt == 32 and length >= 1 else None

    def client_message(self, target, name, data):
        data = list(data) + [0] * (5 - len(data))
        event = struct.pack("<BBHII5I", CLIENT_MESSAGE, 32, 0, target, self.atom(name), *data)
        self.x._request(struct.pack("<BBHII", 25, 0, 11, target, 0) + event)

    def next_event(self, deadline):
        while True:
            if self.x.pending_events:
                return self.x.pending_events.pop(0)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.x.sock.settimeout(left)
            try:
                return self.x._recv_exact(32)
            except (OSError, vtx11.XError):
                return None
            finally:
                self.x.sock.settimeout(None)  # requests wait for their replies

    def wait_message(self, name, deadline, on_request=None):
        """The next ClientMessage `name` to the source window; selection
        requests met on the way are answered by `on_request`."""
        want = self.atom(name)
        while True:
            ev = self.next_event(deadline)
            if ev is None:
                return None
            kind = ev[0] & 0x7F
            if kind == SELECTION_REQUEST and on_request:
                on_request(ev)
            elif kind == CLIENT_MESSAGE and struct.unpack_from("<I", ev, 8)[0] == want:
                return struct.unpack_from("<5I", ev, 12)

    def answer(self, ev, uri_list):
        time_, _owner, requestor, selection, target, prop = struct.unpack_from("<6I", ev, 4)
        if prop == 0:
            prop = target
        if target == self.atom("text/uri-list"):
            n = len(uri_list)
            self.x._request(struct.pack("<BBHIIIBxxxI", 18, 0, 6 + (n + vtx11._pad(n)) // 4, requestor, prop, target,
                                        8, n) + uri_list + b"\0" * vtx11._pad(n))
        else:
            prop = 0  # refused: only the file list is offered
        notify = struct.pack("<BxHIIIII8x", 31, 0, time_, requestor, selection, target, prop)
        self.x._request(struct.pack("<BBHII", 25, 0, 11, requestor, 0) + notify)
        self.x.sync()


def main():
    args = sys.argv[1:]
    timeout = 20.0
    if "--timeout" in args:
        i = args.index("--timeout")
        timeout = float(args[i + 1])
        del args[i:i + 2]
    hover_until = None
    if "--hover-until" in args:
        i = args.index("--hover-until")
        hover_until = args[i + 1]
        del args[i:i + 2]
    display, target, x, y, files = args[0], int(args[1], 0), int(args[2]), int(args[3]), args[4:]
    uri_list = "".join("file://" + urllib.parse.quote(os.path.abspath(f)) + "\r\n" for f in files).encode()
    src = Source(display)
    deadline = time.monotonic() + timeout
    version = src.property_card32(target, "XdndAware")
    if version is None:
        print("xdnd_drop: the window takes no drops (no XdndAware)", file=sys.stderr)
        return 1
    version = min(version, 5)
    uri_type = src.atom("text/uri-list")
    src.x._request(struct.pack("<BBHIII", 22, 0, 4, src.window, src.atom("XdndSelection"), 0))
    src.client_message(target, "XdndEnter", [src.window, version << 24, uri_type])
    src.client_message(target, "XdndPosition", [src.window, 0, (x << 16) | y, 0, src.atom("XdndActionCopy")])
    src.x.sync()
    # A target may read the offered data while the drag hovers (Wine does,
    # to offer it to the window's drop target): its requests are answered.
    def on_request(ev):
        src.answer(ev, uri_list)
    status = src.wait_message("XdndStatus", deadline, on_request)
    if status is None or not status[1] & 1:
        print("xdnd_drop: the target did not accept the drag (%r)" % (status,), file=sys.stderr)
        src.client_message(target, "XdndLeave", [src.window])
        src.x.sync()
        return 1
    if hover_until is not None:
        while not os.path.exists(hover_until) and time.monotonic() < deadline:
            ev = src.next_event(min(deadline, time.monotonic() + 0.05))
            if ev is not None and ev[0] & 0x7F == SELECTION_REQUEST:
                on_request(ev)
        src.client_message(target, "XdndLeave", [src.window])
        src.x.sync()
        src.x.close()
        return 0
    src.client_message(target, "XdndDrop", [src.window, 0, 0])
    src.x.sync()
    finished = src.wait_message("XdndFinished", deadline, on_request)
    if finished is None:
        print("xdnd_drop: the target never finished the drop", file=sys.stderr)
        return 1
    if version >= 5 and not finished[1] & 1:
        print("xdnd_drop: the target refused the drop", file=sys.stderr)
        return 1
    src.x.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
