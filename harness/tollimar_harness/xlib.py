"""The few Xlib calls no X tool makes cheaply, through ctypes: a
selection's owner, the viewable top-level windows, the windows mapped
on a screen as the server reports them, and every window of a process with
its map state and WM_STATE, read in one connection often enough to watch
them."""

import collections
import ctypes

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
IS_VIEWABLE = 2
ANY_PROPERTY_TYPE = 0
# WM_STATE's first field, as ICCCM numbers it.
WM_STATES = {0: "Withdrawn", 1: "Normal", 3: "Iconic"}

# One window of a process as windows_of finds it: where it is on the screen,
# whether it is viewable, its WM_STATE ("Normal", "Iconic", "Withdrawn";
# None when the window manager never set one: an override-redirect window,
# an icon embedded in a tray), whether it is override-redirect and a child of
# the root (a popup or a tooltip), and its WM_NAME.
WindowState = collections.namedtuple(
    "WindowState", "id name viewable wm_state override_redirect root_child x y width height")


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", MapEvent), ("pad", ctypes.c_long * 24)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

_library = None
_ignoring_handler = None


def library():
    """libX11, its functions declared once for the process."""
    global _library
    if _library is None:
        x = ctypes.CDLL("libX11.so.6")
        display, window, atom = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong
        x.XOpenDisplay.restype = display
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [display]
        x.XDefaultRootWindow.restype = window
        x.XDefaultRootWindow.argtypes = [display]
        x.XConnectionNumber.argtypes = [display]
        x.XInternAtom.restype = atom
        x.XInternAtom.argtypes = [display, ctypes.c_char_p, ctypes.c_int]
        x.XGetSelectionOwner.restype = window
        x.XGetSelectionOwner.argtypes = [display, atom]
        x.XQueryTree.argtypes = [display, window, ctypes.POINTER(window), ctypes.POINTER(window),
                                 ctypes.POINTER(ctypes.POINTER(window)), ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [display, window, ctypes.POINTER(WindowAttributes)]
        x.XSelectInput.argtypes = [display, window, ctypes.c_long]
        x.XPending.argtypes = [display]
        x.XNextEvent.argtypes = [display, ctypes.POINTER(Event)]
        x.XFlush.argtypes = [display]
        x.XGrabServer.argtypes = [display]
        x.XUngrabServer.argtypes = [display]
        x.XFetchName.argtypes = [display, window, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
        x.XGetWindowProperty.argtypes = [display, window, atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, atom,
                                         ctypes.POINTER(atom), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XTranslateCoordinates.argtypes = [display, window, window, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(window)]
        _library = x
    return _library


def ignore_errors():
    """Makes the X errors of every connection of this process harmless
    (Xlib's own handler ends the process): a window may be gone before its
    name is read."""
    global _ignoring_handler
    if _ignoring_handler is None:
        _ignoring_handler = ERROR_HANDLER(lambda _display, _error: 0)
        library().XSetErrorHandler(_ignoring_handler)


class Display:
    """One connection to the X server display (":1"); closed by close() or
    at the end of a with block."""

    def __init__(self, display):
        self.x = library()
        self.connection = self.x.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError(f"cannot open the X display {display}")

    def close(self):
        if self.connection:
            self.x.XCloseDisplay(self.connection)
            self.connection = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def fileno(self):
        """The connection's socket, to wait for events on."""
        return self.x.XConnectionNumber(self.connection)

    def root(self):
        return self.x.XDefaultRootWindow(self.connection)

    def selection_owner(self, selection):
        """The owner window of the selection named selection (bytes), 0 for none."""
        return self.x.XGetSelectionOwner(self.connection, self.x.XInternAtom(self.connection, selection, 0))

    def children(self, window):
        """The window's children, bottom to top ([] when it has gone)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.connection, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        ids = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return ids

    def atom(self, name):
        return self.x.XInternAtom(self.connection, name, 0)

    def cardinals(self, window, name):
        """The 32-bit values of the window's property name (bytes), or None
        when it has no such property."""
        actual, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.connection, window, self.atom(name), 0, 64, 0, ANY_PROPERTY_TYPE,
                                     ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(count),
                                     ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        try:
            if not actual.value or fmt.value != 32:
                return None
            # Xlib hands 32-bit items back as C longs.
            values = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
            return [values[i] & 0xffffffff for i in range(count.value)]
        finally:
            if data:
                self.x.XFree(data)

    def windows_of(self, pid):
        """Every window whose _NET_WM_PID is pid, anywhere in the tree, as
        WindowState (see there), in the tree's order."""
        ignore_errors()
        root = self.root()
        # The walk takes many requests: with the server held, the tree cannot
        # change under it (an icon being taken in by its tray would be seen
        # as a child of the root, at its place in the tray).
        self.x.XGrabServer(self.connection)
        try:
            return self._windows_of(pid, root)
        finally:
            self.x.XUngrabServer(self.connection)
            self.x.XFlush(self.connection)

    def _windows_of(self, pid, root):
        found, stack = [], [(child, True) for child in reversed(self.children(root))]
        while stack:
            window, root_child = stack.pop()
            stack.extend((child, False) for child in reversed(self.children(window)))
            if self.cardinals(window, b"_NET_WM_PID") != [pid]:
                continue
            attributes = WindowAttributes()
            if not self.x.XGetWindowAttributes(self.connection, window, ctypes.byref(attributes)):
                continue
            state = self.cardinals(window, b"WM_STATE")
            x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
            self.x.XTranslateCoordinates(self.connection, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                         ctypes.byref(child))
            found.append(WindowState(window, self.window_name(window), attributes.map_state == IS_VIEWABLE,
                                     WM_STATES.get(state[0], str(state[0])) if state else None,
                                     bool(attributes.override_redirect), root_child, x.value, y.value,
                                     attributes.width, attributes.height))
        return found

    def viewable_top_levels(self):
        """{window: (x, y, width, height)} of the root's viewable children."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.x.XQueryTree(self.connection, self.root(), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count))
        ids = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        found = {}
        for wid in ids:
            attributes = WindowAttributes()
            if (self.x.XGetWindowAttributes(self.connection, wid, ctypes.byref(attributes))
                    and attributes.map_state == IS_VIEWABLE):
                found[wid] = (attributes.x, attributes.y, attributes.width, attributes.height)
        return found

    def watch_top_levels(self):
        """Asks the server to report the root's children being mapped
        (mapped_windows reads the reports)."""
        self.x.XSelectInput(self.connection, self.root(), SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.connection)

    def mapped_windows(self):
        """The windows mapped, one at a time as their reports are read, of
        the events the server has sent so far."""
        event = Event()
        while self.x.XPending(self.connection):
            self.x.XNextEvent(self.connection, ctypes.byref(event))
            if event.type == MAP_NOTIFY:
                yield event.xmap.window

    def window_name(self, window):
        """The window's WM_NAME, or None."""
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.connection, window, ctypes.byref(name)) or not name.value:
            return None
        value = name.value.decode(errors="replace")
        self.x.XFree(name)
        return value


def selection_owner(display, selection):
    """The owner window of an X selection on display; no X tool prints it."""
    with Display(display) as connection:
        return connection.selection_owner(selection)
