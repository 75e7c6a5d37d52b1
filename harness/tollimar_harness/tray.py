"""A small XEmbed system tray, the desktop's tray for the end-to-end
scenarios on every Debian release (trayer, which they used, is gone from
Debian 14; stalonetray is not in Debian 12).

It is a real tray as the freedesktop system tray protocol has it: it owns
the screen's _NET_SYSTEM_TRAY_S0 selection with a window of its own and says
so to every client (a MANAGER message on the root window); an icon asks to
dock with SYSTEM_TRAY_REQUEST_DOCK, and the tray reparents the icon's window
into its panel, sends it XEMBED_EMBEDDED_NOTIFY and maps it. The panel is a
dock window at the bottom right of the screen, as wide as its icons, with a
dark background the icons draw over (they paint themselves: the pointer's
clicks go to them, and screenshots show them). An icon leaves when its
window is destroyed, unmapped by its client's XEmbed flags, or reparented
away; on SIGTERM the tray gives its icons back to the root, unmapped, so that
their clients see the tray gone (and dock again with the next one).

    python3 -m tollimar_harness.tray [--size PIXELS]
"""

import argparse
import ctypes
import os
import select
import signal
import sys

from tollimar_harness import xlib

CLIENT_MESSAGE = 33
DESTROY_NOTIFY = 17
UNMAP_NOTIFY = 18
REPARENT_NOTIFY = 21
PROPERTY_NOTIFY = 28
CONFIGURE_NOTIFY = 22
SELECTION_CLEAR = 29
STRUCTURE_NOTIFY_MASK = 1 << 17
PROPERTY_CHANGE_MASK = 1 << 22
CW_BACK_PIXEL = 1 << 1
CW_EVENT_MASK = 1 << 11
P_POSITION, P_SIZE, P_MIN_SIZE, P_MAX_SIZE, US_POSITION = 1 << 2, 1 << 3, 1 << 4, 1 << 5, 1 << 0
XA_ATOM, XA_CARDINAL, XA_VISUALID, XA_WM_SIZE_HINTS, XA_STRING = 4, 6, 32, 41, 31
PROP_MODE_REPLACE = 0
CURRENT_TIME = 0

SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0
XEMBED_MAPPED = 1 << 0

# The panel's colour (as trayer's tint was) and its name.
BACKGROUND = 0x303030
WM_CLASS = b"panel\0tollimar-tray\0"


class ClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class AnyEvent(ctypes.Structure):
    """The fields every event starts with; for the structure events the
    second window is the one concerned (window), the first the one whose
    mask reported it (event)."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("third", ctypes.c_ulong)]


class PropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessageEvent), ("xany", AnyEvent),
                ("xproperty", PropertyEvent), ("pad", ctypes.c_long * 24)]


class SizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int), ("min_width", ctypes.c_int),
                ("min_height", ctypes.c_int), ("max_width", ctypes.c_int), ("max_height", ctypes.c_int),
                ("width_inc", ctypes.c_int), ("height_inc", ctypes.c_int),
                ("min_aspect", ctypes.c_int * 2), ("max_aspect", ctypes.c_int * 2),
                ("base_width", ctypes.c_int), ("base_height", ctypes.c_int), ("win_gravity", ctypes.c_int)]


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


def declare(x):
    """The calls the tray makes beside those xlib declares."""
    display, window, atom = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong
    x.XDefaultScreen.argtypes = [display]
    x.XDisplayWidth.argtypes = [display, ctypes.c_int]
    x.XDisplayHeight.argtypes = [display, ctypes.c_int]
    x.XDefaultVisual.restype = ctypes.c_void_p
    x.XDefaultVisual.argtypes = [display, ctypes.c_int]
    x.XVisualIDFromVisual.restype = ctypes.c_ulong
    x.XVisualIDFromVisual.argtypes = [ctypes.c_void_p]
    x.XCreateWindow.restype = window
    x.XCreateWindow.argtypes = [display, window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p, ctypes.c_ulong,
                                ctypes.POINTER(SetWindowAttributes)]
    x.XChangeProperty.argtypes = [display, window, atom, atom, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_void_p, ctypes.c_int]
    x.XGetWindowProperty.argtypes = [display, window, atom, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                     atom, ctypes.POINTER(atom), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_void_p)]
    x.XSetSelectionOwner.argtypes = [display, atom, window, ctypes.c_ulong]
    x.XSendEvent.argtypes = [display, window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XReparentWindow.argtypes = [display, window, window, ctypes.c_int, ctypes.c_int]
    x.XMoveResizeWindow.argtypes = [display, window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x.XMapWindow.argtypes = [display, window]
    x.XMapRaised.argtypes = [display, window]
    x.XUnmapWindow.argtypes = [display, window]
    x.XAddToSaveSet.argtypes = [display, window]
    x.XRemoveFromSaveSet.argtypes = [display, window]
    x.XSetWMNormalHints.argtypes = [display, window, ctypes.POINTER(SizeHints)]
    x.XSync.argtypes = [display, ctypes.c_int]


class Tray:
    def __init__(self, display, size):
        self.x = xlib.library()
        declare(self.x)
        xlib.ignore_errors()  # an icon's window may go at any moment
        self.display = xlib.Display(display)
        self.c = self.display.connection
        self.size = size
        self.screen = self.x.XDefaultScreen(self.c)
        self.root = self.display.root()
        self.icons = []  # in the order they docked
        self.mapped = {}
        atom = lambda name: self.x.XInternAtom(self.c, name, 0)
        self.atoms = {name: atom(name.encode()) for name in (
            "_NET_SYSTEM_TRAY_S%d" % self.screen, "MANAGER", "_NET_SYSTEM_TRAY_OPCODE",
            "_NET_SYSTEM_TRAY_ORIENTATION", "_NET_SYSTEM_TRAY_VISUAL", "_XEMBED", "_XEMBED_INFO",
            "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_STRUT", "_NET_WM_STRUT_PARTIAL",
            "_NET_WM_PID", "WM_CLASS", "WM_NAME")}
        self.selection = self.atoms["_NET_SYSTEM_TRAY_S%d" % self.screen]
        self.screen_width = self.x.XDisplayWidth(self.c, self.screen)
        self.screen_height = self.x.XDisplayHeight(self.c, self.screen)
        attributes = SetWindowAttributes(background_pixel=BACKGROUND,
                                         event_mask=STRUCTURE_NOTIFY_MASK)
        # The panel: its icons' parent, and the selection's owner.
        self.panel = self.x.XCreateWindow(self.c, self.root, self.screen_width - size,
                                          self.screen_height - size, size, size, 0, 0, 0, None,
                                          CW_BACK_PIXEL | CW_EVENT_MASK, ctypes.byref(attributes))
        self.set_panel_properties()

    def change(self, window, name, kind, fmt, values):
        if fmt == 8:
            data = ctypes.create_string_buffer(values, len(values))
            count = len(values)
        else:
            data = (ctypes.c_long * len(values))(*values)
            count = len(values)
        self.x.XChangeProperty(self.c, window, self.atoms[name] if isinstance(name, str) else name,
                               kind, fmt, PROP_MODE_REPLACE, ctypes.cast(data, ctypes.c_void_p), count)

    def set_panel_properties(self):
        panel = self.panel
        self.change(panel, "WM_CLASS", XA_STRING, 8, WM_CLASS)
        self.change(panel, "WM_NAME", XA_STRING, 8, b"tray")
        self.change(panel, "_NET_WM_WINDOW_TYPE", XA_ATOM, 32, [self.atoms["_NET_WM_WINDOW_TYPE_DOCK"]])
        self.change(panel, "_NET_WM_PID", XA_CARDINAL, 32, [os.getpid()])
        # Windows keep off the panel's row at the bottom.
        self.change(panel, "_NET_WM_STRUT", XA_CARDINAL, 32, [0, 0, 0, self.size])
        self.change(panel, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, 32,
                    [0, 0, 0, self.size, 0, 0, 0, 0, 0, 0, 0, self.screen_width - 1])
        # Icons lie side by side; they draw on the screen's default visual.
        self.change(panel, "_NET_SYSTEM_TRAY_ORIENTATION", XA_CARDINAL, 32, [0])
        visual = self.x.XVisualIDFromVisual(self.x.XDefaultVisual(self.c, self.screen))
        self.change(panel, "_NET_SYSTEM_TRAY_VISUAL", XA_VISUALID, 32, [visual])
        self.place()

    def place(self):
        """The panel at the bottom right, as wide as its icons."""
        width = self.size * max(1, len(self.icons))
        x, y = self.screen_width - width, self.screen_height - self.size
        hints = SizeHints(flags=P_POSITION | US_POSITION | P_SIZE | P_MIN_SIZE | P_MAX_SIZE, x=x, y=y,
                          width=width, height=self.size, min_width=width, min_height=self.size,
                          max_width=width, max_height=self.size)
        self.x.XSetWMNormalHints(self.c, self.panel, ctypes.byref(hints))
        self.x.XMoveResizeWindow(self.c, self.panel, x, y, width, self.size)
        for index, icon in enumerate(self.icons):
            self.x.XMoveResizeWindow(self.c, icon, index * self.size, 0, self.size, self.size)
        self.x.XFlush(self.c)

    def take_selection(self):
        # Another tray is left alone: two at once would take icons from each other.
        if self.x.XGetSelectionOwner(self.c, self.selection):
            raise SystemExit("another tray holds the system tray selection")
        self.x.XSetSelectionOwner(self.c, self.selection, self.panel, CURRENT_TIME)
        if self.x.XGetSelectionOwner(self.c, self.selection) != self.panel:
            raise RuntimeError("another tray holds the system tray selection")
        self.x.XMapRaised(self.c, self.panel)
        # Every client learns of the new tray (ICCCM's MANAGER message).
        event = Event()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = self.root
        event.xclient.message_type = self.atoms["MANAGER"]
        event.xclient.format = 32
        for index, value in enumerate((CURRENT_TIME, self.selection, self.panel, 0, 0)):
            event.xclient.data[index] = value
        self.x.XSendEvent(self.c, self.root, 0, STRUCTURE_NOTIFY_MASK, ctypes.byref(event))
        self.x.XFlush(self.c)

    def xembed_flags(self, icon):
        """The flags word of the icon's _XEMBED_INFO (version, flags), or
        None when it has none."""
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        atom = self.atoms["_XEMBED_INFO"]
        if self.x.XGetWindowProperty(self.c, icon, atom, 0, 2, 0, atom, ctypes.byref(kind), ctypes.byref(fmt),
                                     ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        try:
            if not data.value or fmt.value != 32 or count.value < 2:
                return None
            return ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[1]
        finally:
            if data.value:
                self.x.XFree(data)

    def dock(self, icon):
        if icon in self.icons or not icon:
            return
        # Told of its end, its leaving and its XEmbed flags changing.
        self.x.XSelectInput(self.c, icon, STRUCTURE_NOTIFY_MASK | PROPERTY_CHANGE_MASK)
        self.x.XAddToSaveSet(self.c, icon)
        self.icons.append(icon)
        self.x.XReparentWindow(self.c, icon, self.panel, (len(self.icons) - 1) * self.size, 0)
        self.place()
        event = Event()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = icon
        event.xclient.message_type = self.atoms["_XEMBED"]
        event.xclient.format = 32
        for index, value in enumerate((CURRENT_TIME, XEMBED_EMBEDDED_NOTIFY, 0, self.panel, 0)):
            event.xclient.data[index] = value
        self.x.XSendEvent(self.c, icon, 0, 0, ctypes.byref(event))
        self.show_as_flagged(icon)
        print(f"docked {icon:#x}", flush=True)

    def show_as_flagged(self, icon):
        """Maps the icon unless its XEmbed flags ask for it unmapped."""
        flags = self.xembed_flags(icon)
        mapped = flags is None or bool(flags & XEMBED_MAPPED)
        if mapped:
            self.x.XMapRaised(self.c, icon)
        elif self.mapped.get(icon):
            self.x.XUnmapWindow(self.c, icon)
        self.mapped[icon] = mapped
        self.x.XFlush(self.c)

    def undock(self, icon, why):
        if icon not in self.icons:
            return
        self.icons.remove(icon)
        self.mapped.pop(icon, None)
        self.place()
        print(f"{icon:#x} left: {why}", flush=True)

    def release_icons(self):
        """Gives every icon back to the root, unmapped."""
        for icon in list(self.icons):
            self.x.XUnmapWindow(self.c, icon)
            self.x.XReparentWindow(self.c, icon, self.root, 0, 0)
            self.x.XRemoveFromSaveSet(self.c, icon)
        self.icons = []
        self.x.XSync(self.c, 0)

    def handle(self, event):
        kind = event.type
        if kind == CLIENT_MESSAGE:
            message = event.xclient
            if (message.message_type == self.atoms["_NET_SYSTEM_TRAY_OPCODE"]
                    and message.data[1] == SYSTEM_TRAY_REQUEST_DOCK):
                self.dock(ctypes.c_ulong(message.data[2]).value)
        elif kind == DESTROY_NOTIFY and event.xany.window in self.icons:
            self.undock(event.xany.window, "destroyed")
        elif kind == REPARENT_NOTIFY and event.xany.window in self.icons and event.xany.third != self.panel:
            self.undock(event.xany.window, "reparented away")
        elif kind == PROPERTY_NOTIFY and event.xproperty.window in self.icons \
                and event.xproperty.atom == self.atoms["_XEMBED_INFO"]:
            self.show_as_flagged(event.xproperty.window)
        elif kind == SELECTION_CLEAR:
            raise SystemExit("another tray took the system tray selection")

    def run(self):
        self.take_selection()
        print(f"tray {self.panel:#x} owns the system tray selection", flush=True)
        event = Event()
        # xlib declares XNextEvent with its own (as large) union.
        into = ctypes.cast(ctypes.pointer(event), ctypes.POINTER(xlib.Event))
        fd = self.display.fileno()
        while True:
            while self.x.XPending(self.c):
                self.x.XNextEvent(self.c, into)
                self.handle(event)
            select.select([fd], [], [], 1.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=24, help="the panel's height and each icon's width")
    args = parser.parse_args()
    display = os.environ.get("DISPLAY")
    if not display:
        sys.exit("no DISPLAY")

    def end(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGHUP, end)
    tray = Tray(display, args.size)
    try:
        tray.run()
    finally:
        tray.release_icons()
        tray.display.close()


if __name__ == "__main__":
    main()
