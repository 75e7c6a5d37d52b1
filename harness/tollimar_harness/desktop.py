"""A private X desktop for a run in a session of its own: Xvfb, a window
manager and a tray (the harness's own XEmbed tray, tray.py), and what the end-to-end scenarios and bench/run ask of
the X server (windows, the tray, the pointer, the keyboard, screenshots)."""

import os
import re
import select
import shutil
import subprocess
import sys
import time

from tollimar_harness.waits import Timeout, wait_for
from tollimar_harness.xlib import selection_owner


def qt_plugin_present(name):
    """Whether Qt's platform plugin directory holds name (it is found
    beside the xcb plugin that every run uses)."""
    import glob
    return any(os.path.exists(os.path.join(os.path.dirname(xcb), name))
               for xcb in glob.glob("/usr/lib/*/qt6/plugins/platforms/libqxcb.so"))


def qt_wayland_plugin_present():
    """Whether Qt's Wayland platform plugin is installed (qt6-wayland): up
    to Qt 6.10 it is libqwayland-generic.so, from 6.11 on libqwayland.so."""
    return any(qt_plugin_present(name) for name in ("libqwayland-generic.so", "libqwayland.so"))


def run(argv, timeout=10, check=True, env=None):
    """Runs a short X tool and returns its standard output as text."""
    result = subprocess.run(argv, capture_output=True, timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): "
                           f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode(errors="replace")


class Window:
    """One window of the X tree as xwininfo -tree prints it."""

    def __init__(self, wid, name, wm_class, width, height, abs_x, abs_y, parent):
        self.id = wid
        self.name = name
        self.wm_class = wm_class
        self.width = width
        self.height = height
        self.abs_x = abs_x
        self.abs_y = abs_y
        self.parent = parent
        self.children = []

    def descendants(self):
        for child in self.children:
            yield child
            yield from child.descendants()

    def __repr__(self):
        return (f"Window({self.id:#x} {self.name!r} {self.wm_class} "
                f"{self.width}x{self.height}+{self.abs_x}+{self.abs_y})")


# The WM_CLASS of the tray's panel (tray.py).
TRAY_CLASS = ("panel", "tollimar-tray")

_TREE_LINE = re.compile(
    r"^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?P<name>\(has no name\)|\".*?\"):"
    r" \((?P<cls>.*?)\)\s+(?P<w>\d+)x(?P<h>\d+)[+-]-?\d+[+-]-?\d+\s+\+(?P<ax>-?\d+)\+(?P<ay>-?\d+)\s*$")


class Desktop:
    """Xvfb, a window manager and a tray host, and the X requests the
    scenarios make."""

    def __init__(self, processes, screens_dir, width=800, height=480, name="desktop"):
        self.processes = processes
        self.screens_dir = screens_dir
        self.width, self.height = width, height
        self.name = name
        self.display = None
        self.env = None
        self.tray_process = None
        self._own = []  # the X server and the window manager
        self._shot = 0
        self._prefix = "00-desktop"

    # -- starting ---------------------------------------------------------

    def start(self, base_env, tray=True, window_manager=True):
        """The X server, then openbox unless window_manager is false (a
        desktop shell that brings its own comes later), then the XEmbed
        tray when tray is true."""
        read_end, write_end = os.pipe()
        try:
            # -displayfd: the server takes the first free display number and
            # writes it to us once it accepts connections.
            self._own.append(self.processes.start(f"Xvfb-{self.name}", [
                "Xvfb", "-displayfd", str(write_end), "-screen", "0",
                f"{self.width}x{self.height}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,)))
            os.close(write_end)
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise Timeout("gave up after 20 s waiting for Xvfb to report its display")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError("Xvfb ended before reporting its display")
                number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env = dict(base_env, DISPLAY=self.display)
        wait_for(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True,
                                        timeout=10).returncode == 0, 20, "the X server")
        subprocess.run(["xsetroot", "-solid", "#3a6ea5"], env=self.env, capture_output=True, timeout=10)
        if window_manager:
            self._own.append(self.processes.start(f"openbox-{self.name}", ["openbox", "--sm-disable"],
                                                  env=self.env))
            wait_for(self.window_manager_running, 20, "openbox to manage the screen")
        if tray:
            self.start_tray()

    def stop(self):
        """Ends the tray, the window manager and the X server."""
        self.stop_tray()
        for process in reversed(self._own):
            self.processes.stop(process)
        self._own = []

    def start_tray(self):
        """Starts the XEmbed tray (tray.py: a panel 24 pixels high at the
        bottom right, as wide as its icons), unless it runs already."""
        if self.tray_running():
            return
        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        path = os.pathsep.join(filter(None, [package_parent, self.env.get("PYTHONPATH")]))
        self.tray_process = self.processes.start(f"tray-{self.name}", [
            sys.executable, "-m", "tollimar_harness.tray", "--size", "24"],
            env=dict(self.env, PYTHONPATH=path))
        wait_for(self._tray_selection_owned, 20, "the tray to own the system tray selection")

    def stop_tray(self):
        """Ends the tray: the screen has no XEmbed tray until start_tray."""
        if self.tray_process is not None:
            self.processes.stop(self.tray_process)
            self.tray_process = None
        wait_for(lambda: not self.tray_selection_owner(), 10, "the system tray selection to be free")

    def tray_running(self):
        return self.tray_process is not None and self.tray_process.poll() is None

    def window_manager_running(self):
        out = self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def _tray_selection_owned(self):
        return self.tray_selection_owner() and self.tray_panel() is not None

    def tray_selection_owner(self):
        """The window that owns _NET_SYSTEM_TRAY_S0 (which makes its client
        the screen's XEmbed tray), or 0 when nobody does."""
        return selection_owner(self.display, b"_NET_SYSTEM_TRAY_S0")

    # -- X tools -----------------------------------------------------------

    def x(self, argv, timeout=10, check=True):
        return run(argv, timeout=timeout, check=check, env=self.env)

    def xdotool(self, *args):
        return self.x(["xdotool", *[str(a) for a in args]])

    def tree(self):
        """The whole window tree, as a list of Window with parents linked."""
        # A window that goes away while xwininfo walks the tree fails the
        # walk; the next one sees the tree without it.
        for attempt in range(10):
            try:
                out = self.x(["xwininfo", "-root", "-tree"])
                break
            except RuntimeError:
                if attempt == 9:
                    raise
                time.sleep(0.05)
        windows, stack = [], []
        for line in out.splitlines():
            match = _TREE_LINE.match(line)
            if not match:
                continue
            depth = len(match["indent"])
            while stack and stack[-1][0] >= depth:
                stack.pop()
            name = None if match["name"] == "(has no name)" else match["name"][1:-1]
            classes = tuple(re.findall(r'"(.*?)"', match["cls"]))
            window = Window(int(match["id"], 16), name, classes, int(match["w"]), int(match["h"]),
                            int(match["ax"]), int(match["ay"]), stack[-1][1] if stack else None)
            if window.parent:
                window.parent.children.append(window)
            windows.append(window)
            stack.append((depth, window))
        return windows

    def tray_panel(self):
        """The tray's panel window, or None while there is none."""
        for window in self.tree():
            if window.wm_class == TRAY_CLASS:
                return window
        return None

    def pid_of(self, wid):
        out = self.x(["xprop", "-id", str(wid), "_NET_WM_PID"], check=False)
        match = re.search(r"=\s*(\d+)", out)
        return int(match.group(1)) if match else None

    def tray_icons(self, pid):
        """The windows of process pid embedded in the tray panel."""
        panel = self.tray_panel()
        if panel is None:
            return []
        return [w for w in panel.descendants() if w.name is not None and self.pid_of(w.id) == pid]

    def viewable(self, wid):
        out = self.x(["xwininfo", "-id", str(wid)], check=False)
        return "Map State: IsViewable" in out

    def visible_windows(self, pid):
        """The viewable windows of process pid outside the tray."""
        out = self.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
        ids = {int(line) for line in out.split()}
        panel = self.tray_panel()
        in_tray = {w.id for w in panel.descendants()} if panel else set()
        return sorted(ids - in_tray)

    def windows_named(self, pid, name, kind=None):
        """Viewable windows of pid with this title, and when kind is given
        ("NORMAL", "DIALOG", ...) of that _NET_WM_WINDOW_TYPE."""
        return [wid for wid in self.visible_windows(pid)
                if self.x(["xdotool", "getwindowname", str(wid)], check=False).rstrip("\n") == name
                and (kind is None or self.window_type(wid) == kind)]

    def window_type(self, wid):
        out = self.x(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], check=False)
        match = re.search(r"_NET_WM_WINDOW_TYPE_(\w+)", out)
        return match.group(1) if match else None

    def geometry(self, wid):
        """(x, y, width, height) of the window's client area on the screen."""
        out = self.x(["xwininfo", "-id", str(wid)])
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def settled_geometry(self, wid, still_for=0.5, timeout=10):
        """geometry() once it has held still for still_for seconds: openbox
        animates a window that comes back from being iconified (about 0.2 s,
        from its taskbar place to its own)."""
        since = {}

        def steady():
            now = self.geometry(wid)
            if since.get("geometry") != now:
                since.update(geometry=now, at=time.monotonic())
            return now if time.monotonic() - since["at"] >= still_for else None
        return wait_for(steady, timeout, f"window {wid:#x} to hold still", interval=0.1)

    def frame_extents(self, wid):
        """(left, right, top, bottom) of the frame the window manager draws."""
        out = self.x(["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"], check=False)
        numbers = re.findall(r"-?\d+", out.split("=", 1)[1]) if "=" in out else []
        return tuple(int(n) for n in numbers) if len(numbers) == 4 else None

    def allows_minimise(self, wid):
        """Whether the window's Motif hints let the window manager minimise
        it: no functions named, or the minimise function (bit 3) among them
        (with the "all" bit 0, the named ones are those left out)."""
        out = self.x(["xprop", "-id", str(wid), "_MOTIF_WM_HINTS"], check=False)
        numbers = [int(n, 16) for n in re.findall(r"0x[0-9a-f]+", out.split("=", 1)[-1])]
        if len(numbers) < 2 or not numbers[0] & 1:
            return True
        named = bool(numbers[1] & 8)
        return not named if numbers[1] & 1 else named

    def net_wm_state(self, wid):
        return self.x(["xprop", "-id", str(wid), "_NET_WM_STATE"], check=False)

    def client_list(self):
        """The windows the window manager manages (_NET_CLIENT_LIST): each
        one is a taskbar entry, iconified or not."""
        out = self.x(["xprop", "-root", "_NET_CLIENT_LIST"], check=False)
        return [int(value, 16) for value in re.findall(r"0x[0-9a-f]+", out.split("=", 1)[-1])]

    def wm_state(self, wid):
        """The window's WM_STATE as the window manager set it: "Normal",
        "Iconic", "Withdrawn", or None when it has none (never managed, or
        withdrawn and the property removed)."""
        out = self.x(["xprop", "-id", str(wid), "WM_STATE"], check=False)
        match = re.search(r"window state: (\w+)", out)
        return match.group(1) if match else None

    def window_name(self, wid):
        return self.x(["xdotool", "getwindowname", str(wid)], check=False).rstrip("\n")

    def active_window(self):
        out = self.x(["xdotool", "getactivewindow"], check=False).strip()
        return int(out) if out.isdigit() else None

    def watch_window(self, wid):
        """Starts recording what happens to a window (mapped, unmapped, its
        WM_STATE set or removed) as the X server reports it, however briefly;
        the returned function stops the recording and gives the events."""
        log_path = os.path.join(self.processes.log_dir, f"xev-{wid:#x}.log")
        with open(log_path, "w") as log:
            # Line-buffered: xev ended by a signal flushes nothing.
            watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", str(wid), "-event", "structure",
                                        "-event", "property"], env=self.env, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)

        def stop():
            watcher.terminate()
            watcher.wait(5)
            with open(log_path) as log:
                text = log.read()
            events = []
            for block in text.split("\n\n"):
                kind = block.split(" ", 1)[0].strip()
                if kind in ("MapNotify", "UnmapNotify"):
                    events.append(kind)
                elif kind == "PropertyNotify" and "(WM_STATE)" in block:
                    match = re.search(r"time (\d+), state (\w+)", block)
                    if match:
                        events.append(f"WM_STATE {match.group(2)} at X time {match.group(1)}")
            return events
        return stop

    # -- input -------------------------------------------------------------

    def move_pointer(self, x, y):
        # Not --sync: that waits for a motion event, and there is none when
        # the pointer is there already.
        self.xdotool("mousemove", x, y)
        wait_for(lambda: self.pointer() == (x, y), 5, f"the pointer at {x},{y}")

    def pointer(self):
        out = self.xdotool("getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def click(self, x, y, button=1, repeat=1):
        self.move_pointer(x, y)
        if repeat > 1:
            self.xdotool("click", "--repeat", repeat, "--delay", 80, button)
        else:
            self.xdotool("click", button)

    def park_pointer(self):
        """Moves the pointer to an empty corner, away from every window."""
        self.move_pointer(5, 5)

    def activate(self, wid):
        """Gives the window the keyboard focus through the window manager."""
        active = lambda: self.x(["xdotool", "getactivewindow"], check=False).strip() == str(wid)
        if not active():
            self.xdotool("windowactivate", wid)
            wait_for(active, 5, f"window {wid:#x} to become active")

    def map_characters(self, characters):
        """Puts letters that the keyboard map lacks (Cyrillic, say) on free
        keycodes, before any client starts, so typing them needs no
        remapping on the fly (whose first key press a client may miss)."""
        out = self.x(["xmodmap", "-pke"])
        free = [int(m.group(1)) for m in re.finditer(r"^keycode\s+(\d+) =\s*$", out, re.MULTILINE)]
        letters = sorted({c.lower() for c in characters if ord(c) > 0x7e})
        if len(letters) > len(free):
            raise RuntimeError(f"only {len(free)} free keycodes for {len(letters)} letters")
        expressions = []
        for keycode, letter in zip(free, letters):
            expressions += ["-e", f"keycode {keycode} = U{ord(letter):04X} U{ord(letter.upper()):04X}"]
        if expressions:
            self.x(["xmodmap", *expressions])

    def type_text(self, text):
        """Types text on the keyboard: ASCII through xdotool type, other
        letters by their keysyms (see map_characters)."""
        run_start = 0
        for index, char in enumerate(text + "\0"):
            if char == "\0" or ord(char) > 0x7e:
                if index > run_start:
                    self.xdotool("type", "--delay", 60, text[run_start:index])
                if char != "\0":
                    self.xdotool("key", f"U{ord(char):04X}")
                    time.sleep(0.06)
                run_start = index + 1

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    # -- screenshots -------------------------------------------------------

    def begin_scenario(self, prefix):
        """Screenshots from now on are named <prefix>-<n>-<step>.png."""
        self._prefix = prefix
        self._shot = 0

    @property
    def scenario_prefix(self):
        return self._prefix

    def _screen_path(self, step):
        self._shot += 1
        return os.path.join(self.screens_dir, f"{self._prefix}-{self._shot}-{step}.png")

    def screenshot(self, step):
        path = self._screen_path(step)
        self.x(["import", "-window", "root", path], timeout=30)
        return path

    def crop(self, source, geometry, target):
        """Writes the part of a screenshot given as WxH+X+Y to target."""
        run(["convert", source, "-crop", geometry, "+repage", target], timeout=30)
        return target

    def pixels(self, x, y, width, height, keep_as=None):
        """The RGB bytes (8 bits each) of a part of the screen; keep_as names
        a PNG of that part to keep with the screenshots."""
        # A name of this run's own: runs side by side share the directory.
        shot = os.path.join(self.screens_dir, f".{self._prefix}-part.png")
        self.x(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", shot],
               timeout=30)
        if keep_as:
            shutil.copyfile(shot, self._screen_path(keep_as))
        result = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], capture_output=True, timeout=30)
        os.remove(shot)
        if result.returncode != 0:
            raise RuntimeError("convert failed: " + result.stderr.decode(errors="replace"))
        return result.stdout
