"""A pointer for a Wayland compositor that has no input device (sway's
headless backend): a client of zwlr_virtual_pointer_v1 that speaks the
Wayland wire protocol on the compositor's socket itself, so it needs no
binding library. The compositor delivers what it sends to the surface under
the pointer as it would a mouse's events. WaylandClient is the wire part,
for clients of other protocols too; Clicks makes clicks of any pointer's
moves and buttons.

The wire format: every message is the object id (32 bits), then the size in
bytes (high 16 bits) and the opcode (low 16 bits), then the arguments, each
padded to 4 bytes; a string is its length with the terminating NUL, then
its bytes. Requests and events are numbered by their order in the protocol
description."""

import socket
import struct
import time

from tollimar_harness.waits import wait_for

DISPLAY_ID = 1
# wl_display requests and events
DISPLAY_SYNC, DISPLAY_GET_REGISTRY = 0, 1
DISPLAY_ERROR = 0
# wl_registry
REGISTRY_BIND = 0
REGISTRY_GLOBAL = 0
# wl_callback
CALLBACK_DONE = 0
# zwlr_virtual_pointer_manager_v1
MANAGER_INTERFACE = "zwlr_virtual_pointer_manager_v1"
MANAGER_CREATE_VIRTUAL_POINTER = 0
# zwlr_virtual_pointer_v1
POINTER_MOTION_ABSOLUTE, POINTER_BUTTON, POINTER_FRAME = 1, 2, 4
# linux/input-event-codes.h
BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # left, middle, right
PRESSED, RELEASED = 1, 0


def wire_string(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


class WaylandError(RuntimeError):
    pass


class Clicks:
    """click() for a pointer that has move(x, y) and button(button, state)."""

    def click(self, x, y, button=1, repeat=1, delay=0.08):
        """Moves there and clicks; repeat=2 is a double click with delay
        seconds between the events, as xdotool's --delay 80 gives on X11."""
        # A move of one pixel first: a client notices the pointer entering
        # its surface by motion.
        self.move(max(x - 1, 0), y)
        time.sleep(0.05)
        self.move(x, y)
        time.sleep(0.1)
        for number in range(repeat):
            if number:
                time.sleep(delay)
            self.button(button, PRESSED)
            time.sleep(0.02)
            self.button(button, RELEASED)


class WaylandClient:
    """A connection to a compositor's socket that has read the globals its
    registry offers."""

    def __init__(self, socket_path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(socket_path)
        self._next_id = 2
        self._buffer = b""
        self._globals = {}
        self._done = set()
        registry = self._new_id()
        self._send(DISPLAY_ID, DISPLAY_GET_REGISTRY, struct.pack("=I", registry))
        self._registry = registry
        self.roundtrip()

    def bind(self, interface, version):
        """A new object for the global interface, at most at version."""
        if interface not in self._globals:
            raise WaylandError(f"the compositor offers no {interface}")
        name, offered = self._globals[interface]
        new = self._new_id()
        self._send(self._registry, REGISTRY_BIND,
                   struct.pack("=I", name) + wire_string(interface) + struct.pack("=II", min(version, offered), new))
        return new

    def close(self):
        self.sock.close()

    # -- the wire ----------------------------------------------------------

    @staticmethod
    def _ms():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def _new_id(self):
        self._next_id += 1
        return self._next_id - 1

    def _send(self, object_id, opcode, payload):
        self.sock.sendall(struct.pack("=II", object_id, ((8 + len(payload)) << 16) | opcode) + payload)

    def roundtrip(self, timeout=10):
        """Waits until the compositor has handled every request so far
        (wl_display.sync), reading its events; raises on a protocol error."""
        callback = self._new_id()
        self._send(DISPLAY_ID, DISPLAY_SYNC, struct.pack("=I", callback))
        wait_for(lambda: self._read() or callback in self._done, timeout,
                 "the compositor to answer wl_display.sync", interval=0)
        self._done.discard(callback)

    def _read(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise WaylandError("the compositor closed the connection")
        self._buffer += chunk
        while len(self._buffer) >= 8:
            object_id, word = struct.unpack_from("=II", self._buffer)
            size, opcode = word >> 16, word & 0xFFFF
            if len(self._buffer) < size:
                break
            self._event(object_id, opcode, self._buffer[8:size])
            self._buffer = self._buffer[size:]
        return False

    def _event(self, object_id, opcode, body):
        if object_id == DISPLAY_ID and opcode == DISPLAY_ERROR:
            failed, code, length = struct.unpack_from("=III", body)
            message = body[12:12 + length - 1].decode(errors="replace")
            raise WaylandError(f"protocol error on object {failed}, code {code}: {message}")
        if object_id == self._registry and opcode == REGISTRY_GLOBAL:
            name, length = struct.unpack_from("=II", body)
            interface = body[8:8 + length - 1].decode()
            version = struct.unpack_from("=I", body, 8 + length + (-length % 4))[0]
            self._globals[interface] = (name, version)
        elif opcode == CALLBACK_DONE and object_id not in (DISPLAY_ID, self._registry):
            self._done.add(object_id)


class VirtualPointer(Clicks, WaylandClient):
    """One virtual pointer on the default seat. width, height: the size of
    the output layout, which absolute motion is given in."""

    def __init__(self, socket_path, width, height, timeout=10):
        super().__init__(socket_path, timeout)
        self.width, self.height = width, height
        manager = self.bind(MANAGER_INTERFACE, 1)
        self._pointer = self._new_id()
        # A null seat: the compositor's default one.
        self._send(manager, MANAGER_CREATE_VIRTUAL_POINTER, struct.pack("=II", 0, self._pointer))
        self.roundtrip()

    def move(self, x, y):
        self._send(self._pointer, POINTER_MOTION_ABSOLUTE,
                   struct.pack("=IIIII", self._ms(), x, y, self.width, self.height))
        self._send(self._pointer, POINTER_FRAME, b"")
        self.roundtrip()

    def button(self, button, state):
        self._send(self._pointer, POINTER_BUTTON, struct.pack("=III", self._ms(), BUTTONS[button], state))
        self._send(self._pointer, POINTER_FRAME, b"")
        self.roundtrip()
