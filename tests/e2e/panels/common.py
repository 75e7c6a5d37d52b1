"""The steps every panel shares: the program in its own working directory,
a record of the D-Bus calls the panel makes on the program's tray item, the
icon found on the screen by its colour, and the clicks a user makes on it.

A screen is one of XScreen (Xvfb with a window manager) or SwayScreen
(sway's headless backend); both offer the same few requests (screenshot,
pixels, click, the program's main window and whether it is viewable)."""

import argparse
import glob
import json
import os
import pwd
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback

from tollimar_harness import xlib
from tollimar_harness.desktop import run
from tollimar_harness.processes import Processes, exit_on_end_signals
from tollimar_harness.scenario_runs import Findings
from tollimar_harness.session import new_run_root, remove_run_root, run_session, session_argv, session_environment
from tollimar_harness.waits import Timeout, wait_for

SKIP = 77
# Set in the inner run: the private directory of the session it runs in.
IN_SESSION = "TOLLIMAR_SESSION_ROOT"
# A session that must not run as root (sway refuses it) runs as this user.
UNPRIVILEGED_USER, UNPRIVILEGED_GROUP = "nobody", "nogroup"
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")

# The settings file of every case: a code, the interval, all options off.
SETTINGS = b"domain=X\r\ntime=60\r\noption=000\r\n"
WINDOW_TITLE = "Tollimar"
# The Hide button in the main window's client area: x, y, width, height.
HIDE_BUTTON = (179, 74, 75, 25)
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties"
# Long enough after a click for the panel and the program to have answered
# it, and past any double-click interval.
SETTLE_S = 1.5
# A call on the item that has no answer after this is a hanging call.
ANSWER_LIMIT_S = 2.0
# A restore must show the window again within this.
RESTORE_LIMIT_S = 5.0
BUTTON_NAMES = {1: "left", 2: "middle", 3: "right"}


# -- the icon by its colour ---------------------------------------------------


def is_orange(r, g, b):
    """The normal tray image's orange disc (#f7860f), with room for
    scaling and blending at the disc's edge."""
    return r > 200 and 90 < g < 170 and b < 80


def orange_box(rgb, width, height, min_pixels=6):
    """The bounding box (x, y, width, height) of the orange pixels in an RGB
    image, or None when there are fewer than min_pixels of them."""
    xs, ys = [], []
    for index in range(0, width * height * 3, 3):
        if is_orange(rgb[index], rgb[index + 1], rgb[index + 2]):
            pixel = index // 3
            xs.append(pixel % width)
            ys.append(pixel // width)
    if len(xs) < min_pixels:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def png_rgb(path, crop=None):
    """The RGB bytes of a PNG, or of its part crop=(x, y, width, height)."""
    argv = ["convert", path]
    if crop:
        argv += ["-crop", "{2}x{3}+{0}+{1}".format(*crop), "+repage"]
    result = subprocess.run(argv + ["-depth", "8", "rgb:-"], capture_output=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("convert failed: " + result.stderr.decode(errors="replace"))
    return result.stdout


def changed_share(before, after):
    """The share of pixels that differ between two RGB images of one size."""
    pixels = min(len(before), len(after)) // 3
    changed = sum(1 for i in range(0, pixels * 3, 3) if before[i:i + 3] != after[i:i + 3])
    return changed / max(pixels, 1)


# -- the D-Bus record -----------------------------------------------------------


# D-Bus message types and the flag a caller sets when it wants no answer.
METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 0x1
# Header field codes and the pcap link type dbus-monitor writes.
_FIELDS = {1: "path", 2: "interface", 3: "member", 4: "error_name", 5: "reply_serial", 6: "destination",
           7: "sender", 8: "signature"}
_PCAP_DBUS = 231


class Message:
    """One message as the bus carried it: the header's fields, and the
    leading string arguments of its body."""

    def __init__(self, time_s, kind, flags, serial):
        self.time = time_s
        self.kind = kind
        self.flags = flags
        self.serial = serial
        self.path = self.interface = self.member = self.error_name = None
        self.reply_serial = self.destination = self.sender = None
        self.signature = ""
        self.strings = []

    @property
    def wants_answer(self):
        return self.kind == METHOD_CALL and not self.flags & NO_REPLY_EXPECTED


class _Reader:
    """Reads D-Bus marshalled values from one message, aligned from its
    start."""

    def __init__(self, data, little):
        self.data, self.pos = data, 0
        self.order = "<" if little else ">"

    def align(self, size):
        self.pos += -self.pos % size

    def uint32(self):
        self.align(4)
        value = struct.unpack_from(self.order + "I", self.data, self.pos)[0]
        self.pos += 4
        return value

    def string(self):
        length = self.uint32()
        value = self.data[self.pos:self.pos + length].decode(errors="replace")
        self.pos += length + 1
        return value

    def signature(self):
        length = self.data[self.pos]
        value = self.data[self.pos + 1:self.pos + 1 + length].decode()
        self.pos += length + 2
        return value


def parse_message(data, time_s):
    """A message from its bytes, or None when it is cut short."""
    try:
        reader = _Reader(data, data[0:1] == b"l")
        kind, flags = data[1], data[2]
        reader.pos = 4
        body_length, serial, fields_length = reader.uint32(), reader.uint32(), reader.uint32()
        message = Message(time_s, kind, flags, serial)
        end = reader.pos + fields_length
        while reader.pos < end:
            reader.align(8)
            code = data[reader.pos]
            reader.pos += 1
            signature = reader.signature()
            if signature in ("s", "o"):
                value = reader.string()
            elif signature == "g":
                value = reader.signature()
            elif signature == "u":
                value = reader.uint32()
            else:
                return message  # a field this reader does not know: the header ends here for us
            if code in _FIELDS:
                setattr(message, _FIELDS[code], value)
        reader.align(8)
        body_end = reader.pos + body_length
        for code in message.signature:
            if code != "s" or reader.pos >= body_end:
                break
            message.strings.append(reader.string())
        return message
    except (IndexError, struct.error, UnicodeDecodeError):
        return None


class BusRecord:
    """dbus-monitor on the session bus, writing every message as it was
    sent (pcap), parsed on demand: the text form leaves out the flag that
    says a caller wants no answer."""

    def __init__(self, processes, env, log_dir):
        self.path = os.path.join(log_dir, "dbus-monitor.pcap")
        self.env = env
        self._pids = {}
        self.process = processes.start("dbus-monitor", ["dbus-monitor", "--session", "--pcap"], env=env,
                                       stdout=open(self.path, "wb"))
        # It records the NameAcquired of its own connection once it listens.
        wait_for(lambda: any(m.member == "NameAcquired" for m in self.messages()), 10, "dbus-monitor to listen")

    def messages(self):
        with open(self.path, "rb") as file:
            data = file.read()
        if len(data) < 24:
            return []
        order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
        if struct.unpack_from(order + "I", data, 20)[0] != _PCAP_DBUS:
            raise RuntimeError("dbus-monitor wrote no D-Bus capture")
        found, pos = [], 24
        while pos + 16 <= len(data):
            seconds, micros, length, _ = struct.unpack_from(order + "IIII", data, pos)
            if pos + 16 + length > len(data):
                break  # the record being written
            message = parse_message(data[pos + 16:pos + 16 + length], seconds + micros / 1e6)
            if message is not None:
                found.append(message)
            pos += 16 + length
        return found

    def item_owner(self, pid):
        """The program's unique bus name and its item names: it registers
        "org.kde.StatusNotifierItem-<pid>-<n>" with the watcher, or, where
        GNOME Shell's extension is the host, its item's object path under
        its unique name (no item names then)."""
        owner, names = None, set()
        prefix = f"org.kde.StatusNotifierItem-{pid}-"
        for message in self.messages():
            if message.kind == METHOD_CALL and message.member == "RegisterStatusNotifierItem" and message.strings:
                service = message.strings[0]
                if service.startswith(prefix):
                    owner = message.sender
                    names.add(service)
                elif service.startswith("/") and self._pid_of(message.sender) == pid:
                    owner = message.sender
        return owner, names

    def _pid_of(self, name):
        """The process behind a bus name, asked of the bus once (None when
        it has gone)."""
        if name not in self._pids:
            result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                     f"string:{name}"], env=self.env, capture_output=True, timeout=10)
            found = re.search(rb"uint32 (\d+)", result.stdout)
            if not found:
                return None
            self._pids[name] = int(found.group(1))
        return self._pids[name]

    def calls_on_item(self, pid):
        """The method calls others made on the program's bus connection,
        each with how long its answer took (None: no answer yet)."""
        owner, names = self.item_owner(pid)
        if owner is None:
            return []
        messages = self.messages()
        answers = {(m.destination, m.reply_serial): m for m in messages if m.kind in (METHOD_RETURN, ERROR)}
        calls = []
        for message in messages:
            if message.kind != METHOD_CALL or message.sender == owner:
                continue
            if message.destination != owner and message.destination not in names:
                continue
            answer = answers.get((message.sender, message.serial))
            message.answer_after = None if answer is None else answer.time - message.time
            message.answer_error = None if answer is None else answer.error_name
            calls.append(message)
        return calls


def describe(call):
    """A call as the report shows it: Activate, Properties.Get(Menu), ..."""
    interface = (call.interface or "").rsplit(".", 1)[-1] if call.interface != ITEM_INTERFACE else ""
    name = f"{interface}.{call.member}" if interface else call.member
    if call.interface == PROPERTIES_INTERFACE and call.strings:
        name += "(" + ", ".join(call.strings[1:] or call.strings[:1]) + ")"
    if call.answer_error:
        name += f" -> {call.answer_error.rsplit('.', 1)[-1]}"
    if not call.wants_answer:
        name += " (no reply wanted)"
    return name


def summary(calls):
    """Counts of each kind of call, in order of first appearance."""
    counts = {}
    for call in calls:
        counts[describe(call)] = counts.get(describe(call), 0) + 1
    return ", ".join(f"{name} x{count}" if count > 1 else name for name, count in counts.items()) or "nothing"


# -- the program --------------------------------------------------------------


class Program:
    def __init__(self, binary, processes, work_root, env, settings=SETTINGS):
        self.dir = tempfile.mkdtemp(prefix="tollimar-", dir=work_root)
        with open(os.path.join(self.dir, "tollimar.cfg"), "wb") as file:
            file.write(settings)
        self.process = processes.start("tollimar", [binary], cwd=self.dir, env=env)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None


# -- the screens --------------------------------------------------------------


class XScreen:
    """An X desktop (desktop.Desktop) as the common steps use it."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.width, self.height = desktop.width, desktop.height

    def screenshot(self, path):
        self.desktop.x(["import", "-window", "root", path], timeout=30)

    def main_window(self, pid):
        """The main window's id while it is viewable, else None."""
        out = self.desktop.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                              f"^{WINDOW_TITLE}$"], check=False)
        ids = [int(line) for line in out.split()]
        return ids[0] if ids else None

    def client_area(self, window):
        return self.desktop.geometry(window)

    def click(self, x, y, button=1, repeat=1):
        self.desktop.xdotool("mousemove", x, y)
        wait_for(lambda: self._pointer() == (x, y), 5, f"the pointer at {x},{y}")
        if repeat > 1:
            self.desktop.xdotool("click", "--repeat", repeat, "--delay", 80, button)
        else:
            self.desktop.xdotool("click", button)

    def _pointer(self):
        out = self.desktop.xdotool("getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def park_pointer(self):
        """To the bottom right corner, away from the panel and the window."""
        self.desktop.xdotool("mousemove", self.width - 3, self.height - 3)

    def popups(self):
        """The viewable top-level windows on the screen: a menu or a popup
        is a new one."""
        with xlib.Display(self.desktop.display) as connection:
            top_levels = connection.viewable_top_levels()
        return {wid: box for wid, box in top_levels.items()
                if box[0] + box[2] > 0 and box[1] + box[3] > 0 and box[0] < self.width and box[1] < self.height}

    def owners(self, windows):
        return {wid: self.desktop.pid_of(wid) for wid in windows}

    def dismiss(self):
        """Closes an open menu."""
        self.desktop.xdotool("key", "Escape")


class CompositorScreen:
    """A Wayland compositor's screen as the common steps use it: clicks by
    a pointer of the runner's own (move, button, click), no window ids.
    A subclass finds the windows and takes the screenshots."""

    def __init__(self, pointer, width, height):
        self.pointer = pointer
        self.width, self.height = width, height

    def click(self, x, y, button=1, repeat=1):
        self.pointer.click(x, y, button, repeat)

    def park_pointer(self):
        self.pointer.move(self.width - 3, self.height - 3)

    def popups(self):
        """A compositor's popups are no windows the runner can list: they
        are told by a screenshot."""
        return {}

    def owners(self, windows):
        return {}

    def dismiss(self):
        """Closes an open popup: a click beside it, on the empty desktop."""
        self.pointer.click(self.width - 3, self.height - 3)


class SwayScreen(CompositorScreen):
    """A sway session on its headless backend as the common steps use it."""

    def __init__(self, env, pointer, width, height):
        super().__init__(pointer, width, height)
        self.env = env

    def swaymsg(self, *args):
        return run(["swaymsg", *args], env=self.env)

    def tree(self):
        return json.loads(self.swaymsg("-r", "-t", "get_tree"))

    def _nodes(self, node=None):
        node = node or self.tree()
        yield node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            yield from self._nodes(child)

    def screenshot(self, path):
        run(["grim", path], env=self.env, timeout=30)

    def main_window(self, pid):
        for node in self._nodes():
            if node.get("pid") == pid and node.get("name") == WINDOW_TITLE and node.get("visible"):
                return node
        return None

    def client_area(self, window):
        """The window's content on the screen: its container's place plus
        where the content sits in it (below the title bar sway draws)."""
        rect, content = window["rect"], window["window_rect"]
        return rect["x"] + content["x"], rect["y"] + content["y"], content["width"], content["height"]


# -- the panels' own settings --------------------------------------------------

# One locked panel, 30 pixels high, the screen's whole length, with the status
# tray plugin alone.
XFCE4_PANEL_SETTINGS = [
    ("/panels", ["-a", "-t", "int", "-s", "1"]),
    ("/panels/panel-1/position", ["-t", "string", "-s", "p=6;x=0;y=0"]),
    ("/panels/panel-1/position-locked", ["-t", "bool", "-s", "true"]),
    ("/panels/panel-1/length", ["-t", "uint", "-s", "100"]),
    ("/panels/panel-1/size", ["-t", "uint", "-s", "30"]),
    ("/panels/panel-1/plugin-ids", ["-a", "-t", "int", "-s", "1"]),
    ("/plugins/plugin-1", ["-t", "string", "-s", "systray"]),
]


def configure_xfce4_panel(env):
    """Sets XFCE4_PANEL_SETTINGS with xfconf-query in the session of env,
    before xfce4-panel starts; the first call starts xfconfd on the
    session bus."""
    for prop, value in XFCE4_PANEL_SETTINGS:
        subprocess.run(["xfconf-query", "-c", "xfce4-panel", "-p", prop, "-n", *value], env=env,
                       check=True, capture_output=True, timeout=20)


# -- the steps ----------------------------------------------------------------


class Case:
    """One panel's run: the screen, the D-Bus record, the program, the
    panel's strip of the screen where its icons are, and the findings.
    Screenshots are named <prefix>-<name>-<n>-<step>.png."""

    def __init__(self, name, screen, record, shots_dir, strip, prefix="panels"):
        self.name = name
        self.prefix = prefix
        self.screen = screen
        self.record = record
        self.shots_dir = shots_dir
        self.strip = strip  # x, y, width, height
        self.findings = Findings(say_notes=True)
        self._shot = 0
        # Whether the panel answers a right click on an item without a menu
        # with a menu of its own.
        self.panel_menu_on_right_click = False
        self.phases = {}  # name: (start, end) in the bus record's clock (seconds since the epoch)

    def shot(self, step):
        self._shot += 1
        path = os.path.join(self.shots_dir, f"{self.prefix}-{self.name}-{self._shot}-{step}.png")
        self.screen.screenshot(path)
        return path

    def strip_icon(self):
        """The icon's box on the screen, found by its orange in the panel's
        strip, or None."""
        path = os.path.join(self.shots_dir, ".strip.png")
        self.screen.screenshot(path)
        try:
            box = orange_box(png_rgb(path, self.strip), self.strip[2], self.strip[3])
        finally:
            os.remove(path)
        if box is None:
            return None
        return self.strip[0] + box[0], self.strip[1] + box[1], box[2], box[3]

    def wait_icon(self, timeout=15):
        """The icon once the panel shows it and it holds still."""
        last = []

        def settled():
            box = self.strip_icon()
            steady = box is not None and last and last[-1] == box
            last.append(box)
            return box if steady else None
        return wait_for(settled, timeout, f"the orange icon on {self.name}", interval=0.3)

    def wait_shown(self, program, timeout=20):
        return wait_for(lambda: self.screen.main_window(program.pid), timeout, "the main window to be viewable")

    def press_hide(self, program):
        window = self.wait_shown(program)
        x, y, _, _ = self.screen.client_area(window)
        bx, by, bw, bh = HIDE_BUTTON
        self.screen.click(x + bx + bw // 2, y + by + bh // 2)
        self.screen.park_pointer()

    def wait_item(self, program, timeout=10):
        wait_for(lambda: self.record.item_owner(program.pid)[0], timeout,
                 "the program to register its StatusNotifierItem")

    def begin(self, phase):
        self.phases[phase] = (time.time(), None)

    def end(self, phase):
        self.phases[phase] = (self.phases[phase][0], time.time())

    def calls_in(self, program, phase):
        start, end = self.phases[phase]
        return [c for c in self.record.calls_on_item(program.pid) if start <= c.time <= (end or time.time())]

    def click_does_nothing(self, program, icon, button=3):
        """A single click of button on the icon: the window stays hidden,
        the program opens nothing, every call the panel makes on the item is
        answered at once. On a right click a panel may open a menu of its
        own (xfce4-panel's plugin menu): allowed only where the case says
        so, and then closed."""
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        what = f"{BUTTON_NAMES[button]} click"
        step = what.replace(" ", "-")
        before_windows = self.screen.popups()
        before = self.shot(f"before-{step}")
        self.begin(what)
        self.screen.click(x, y, button=button)
        # Away at once: a tool tip closes when the pointer leaves, a menu
        # stays open.
        self.screen.park_pointer()
        time.sleep(SETTLE_S)
        after = self.shot(f"after-{step}")
        self.end(what)
        self.findings.check(self.screen.main_window(program.pid) is None, f"a {what} showed the window")
        new_windows = {w: g for w, g in self.screen.popups().items() if w not in before_windows}
        for window, owner in self.screen.owners(new_windows).items():
            self.findings.check(owner != program.pid, f"a {what} opened a window of the program: {window:#x}")
        # Outside the panel's strip nothing may change (a menu or an empty
        # popup would be drawn there).
        sx, sy, sw, sh = self.strip
        changed = 0.0
        for part in ((0, 0, self.screen.width, sy), (0, sy + sh, self.screen.width, self.screen.height - sy - sh)):
            if part[2] > 0 and part[3] > 0:
                changed = max(changed, changed_share(png_rgb(before, part), png_rgb(after, part)))
        if new_windows or changed >= 0.001:
            popup = (f"a popup ({changed:.1%} of the screen outside the panel changed, new windows "
                     f"{[hex(w) for w in new_windows]}): see {os.path.basename(after)}")
            if button == 3 and self.panel_menu_on_right_click:
                self.findings.note(f"{what}: the panel opened its own menu, {popup}")
            else:
                self.findings.check(False, f"a {what} opened {popup}")
            self.screen.dismiss()
            time.sleep(0.5)
            self.shot("popup-dismissed")
        self.expect_answered(program, what)

    def expect_answered(self, program, phase):
        """Every call of the phase that wants an answer has one, and soon."""
        def answered():
            return all(c.answer_after is not None for c in self.calls_in(program, phase) if c.wants_answer)
        try:
            wait_for(answered, ANSWER_LIMIT_S, "answers to the panel's calls")
        except Timeout:
            hanging = [describe(c) for c in self.calls_in(program, phase)
                       if c.wants_answer and c.answer_after is None]
            self.findings.check(False, f"{phase}: calls on the item unanswered after {ANSWER_LIMIT_S:g} s: "
                                f"{', '.join(hanging)}")
        slow = [f"{describe(c)} {c.answer_after:.2f} s" for c in self.calls_in(program, phase)
                if c.answer_after is not None and c.answer_after > 0.5]
        self.findings.check(not slow, f"{phase}: slow answers: {', '.join(slow)}")

    def double_click_restores(self, program, icon):
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        self.begin("double click")
        self.screen.click(x, y, button=1, repeat=2)
        self.screen.park_pointer()
        try:
            wait_for(lambda: self.screen.main_window(program.pid), RESTORE_LIMIT_S,
                     "the window to come back after a double click")
            restored = True
        except Timeout:
            restored = False
        self.findings.check(restored, f"a double click did not bring the window back within {RESTORE_LIMIT_S:g} s")
        time.sleep(SETTLE_S)  # late Activate calls are recorded too
        self.end("double click")
        self.shot("after-double-click")
        if restored:
            self.findings.check(self.screen.main_window(program.pid) is not None,
                                "the window went away again after the double click")
            try:
                wait_for(lambda: self.strip_icon() is None, 5, "the icon to leave the panel")
            except Timeout:
                self.findings.check(False, "the icon stayed on the panel after the window came back")
            names = self.bus_names()
            _, item_names = self.record.item_owner(program.pid)
            kept = sorted(item_names & names)
            self.findings.check(not kept, f"the item's bus name is still owned after restoring: {kept}")
        self.expect_answered(program, "double click")
        return restored

    def bus_names(self):
        out = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"], env=self.record.env)
        return set(re.findall(r'string "([^"]+)"', out))

    def clicks_on_icon(self, program):
        """The common part once the program is in the tray: find the icon,
        right click it, double click it; report what the panel called."""
        icon = self.wait_icon()
        self.shot("icon-on-panel")
        self.findings.note(f"icon at {icon[0]},{icon[1]} ({icon[2]}x{icon[3]} orange pixels)")
        before = self.record.calls_on_item(program.pid)
        self.findings.note(f"calls before any click: {summary(before)}")
        self.click_does_nothing(program, icon, button=3)
        self.findings.check(program.running(), "the program ended after the right click")
        restored = self.double_click_restores(program, icon)
        for phase in ("right click", "double click"):
            calls = self.calls_in(program, phase)
            times = [c.answer_after for c in calls if c.answer_after is not None]
            slowest = f" (answered within {max(times) * 1000:.0f} ms)" if times else ""
            self.findings.note(f"{phase}: the panel called {summary(calls)}{slowest}")
        # The item has no menu: a panel may ask for the Menu property (and
        # learn there is none), but never calls a menu object.
        calls = self.record.calls_on_item(program.pid)
        menu_calls = [describe(c) for c in calls if c.interface == MENU_INTERFACE]
        self.findings.check(not menu_calls, f"the panel called a menu object: {', '.join(menu_calls)}")
        menu_asks = [describe(c) for c in calls if c.strings[1:2] == ["Menu"]]
        if menu_asks:
            self.findings.note(f"the panel asked for the Menu property: {', '.join(menu_asks)}")
        return restored


def host_registered(env):
    """Whether the watcher on the session bus says a host has registered."""
    result = subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={WATCHER[0]}", WATCHER[1],
                             "org.freedesktop.DBus.Properties.Get", f"string:{WATCHER[0]}",
                             "string:IsStatusNotifierHostRegistered"],
                            env=env, capture_output=True, timeout=10)
    return result.returncode == 0 and b"boolean true" in result.stdout


# -- the private session ------------------------------------------------------


def unprivileged_switch():
    """The setpriv words that run a command as UNPRIVILEGED_USER, with its
    uid and gid, or a reason why that user cannot be had."""
    try:
        uid = pwd.getpwnam(UNPRIVILEGED_USER).pw_uid
        gid = int(subprocess.run(["getent", "group", UNPRIVILEGED_GROUP], capture_output=True,
                                 check=True).stdout.split(b":")[2])
    except (KeyError, subprocess.CalledProcessError, IndexError):
        return None, f"there is no user {UNPRIVILEGED_USER}:{UNPRIVILEGED_GROUP} to run it as"
    return (["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"], uid, gid), None


# The end-to-end suite (the runners and every module they import) and the
# harness they import, as folders of the source tree.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
E2E_DIR = os.path.join(SOURCE_ROOT, "tests", "e2e")
HARNESS_DIR = os.path.join(SOURCE_ROOT, "harness", "tollimar_harness")


def copy_for_user(binary, script, into):
    """Copies the program, the end-to-end suite's Python files and the
    harness's into the directory into, in the folders they have in the
    source tree (so that each finds the others as it does there), for a
    user who may not read the build or the source tree (a checkout in
    root's home, mode 0700). Returns the copies of binary and script."""
    program = os.path.join(into, "program")
    os.makedirs(program)
    binary_copy = os.path.join(program, os.path.basename(binary))
    shutil.copy2(binary, binary_copy)
    for tree in (E2E_DIR, HARNESS_DIR):
        copy = os.path.join(into, os.path.relpath(tree, SOURCE_ROOT))
        for folder, dirs, files in os.walk(tree):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            target = os.path.join(copy, os.path.relpath(folder, tree))
            os.makedirs(target, exist_ok=True)
            for name in files:
                if name.endswith(".py"):
                    shutil.copy2(os.path.join(folder, name), os.path.join(target, name))
    return binary_copy, os.path.join(into, os.path.relpath(os.path.abspath(script), SOURCE_ROOT))


def parse_case_args(doc, option, choices, rows=None):
    """The arguments of a runner that runs one case: the program, the case
    as --<option> NAME, where the screenshots go, whether to keep the
    session's directory; with rows, also --row ROW (one of rows: the login
    row to run on that host instead of its case)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument(f"--{option}", required=True, choices=sorted(choices))
    if rows:
        parser.add_argument("--row", choices=rows)
    parser.add_argument("--screens", default=os.path.join(os.getcwd(), "screens"))
    parser.add_argument("--keep-temp", action="store_true")
    return parser.parse_args()


def run_outside(script, args, what, name, missing, as_user, limit, prepare=None):
    """Runs script again with the same arguments inside a private D-Bus
    session with private directories (as UNPRIVILEGED_USER when as_user and
    we are root, from copies of the program and the runners in the run's
    directory, since that user may not read the build), then cleans up: the
    screenshots named what-name-<n>-*.png go to args.screens, the logs are
    shown when the run failed. prepare(root, env), when given, adds to the
    directory and the environment first. Returns the exit status (SKIP when
    missing lists packages, or when the unprivileged user cannot be had; the
    reason is then one line starting with "SKIP:")."""
    if not os.access(args.binary, os.X_OK):
        print(f"{what}: no program at {args.binary}")
        return 1
    if missing:
        print(f"SKIP: {what}: missing Debian packages: {' '.join(missing)}")
        return SKIP
    switch = []
    if as_user and os.geteuid() == 0:
        user, reason = unprivileged_switch()
        if user is None:
            print(f"SKIP: {what}: {name} runs as an unprivileged user when started as root, and {reason}")
            return SKIP
        switch, uid, gid = user
    root = new_run_root(what)
    binary, inner_script = os.path.abspath(args.binary), os.path.abspath(script)
    if switch:
        binary, inner_script = copy_for_user(binary, script, os.path.join(root, "run"))
    env = session_environment(root)
    for sub in ("screens", "logs", "work"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    if prepare:
        prepare(root, env)
    if switch:
        for path, dirs, files in os.walk(root):
            for entry in [path] + [os.path.join(path, f) for f in dirs + files]:
                os.chown(entry, uid, gid, follow_symlinks=False)
        if subprocess.run(switch + ["test", "-x", binary, "-a", "-r", inner_script]).returncode != 0:
            print(f"SKIP: {what}: {name} runs as {UNPRIVILEGED_USER} when started as root, and {UNPRIVILEGED_USER} "
                  f"cannot reach the run's directory {root} (is TMPDIR a directory only root may enter?)")
            remove_run_root(root, False, what)
            return SKIP
    env[IN_SESSION] = root
    inner_args = sys.argv[1:]
    inner_args[inner_args.index(args.binary)] = binary
    argv = session_argv(inner_script, inner_args, switch)
    status = 1
    # The bus daemon's messages (services it starts) go to a log of their own.
    try:
        with open(os.path.join(root, "logs", "session.log"), "wb") as session_log:
            status = run_session(argv, env, limit, root, what, stderr=session_log, cwd=root)
    finally:
        os.makedirs(args.screens, exist_ok=True)
        pattern = f"{what}-{name}-[0-9]*.png"
        for old in glob.glob(os.path.join(args.screens, pattern)):
            os.remove(old)
        for shot in glob.glob(os.path.join(root, "screens", pattern)):
            shutil.copyfile(shot, os.path.join(args.screens, os.path.basename(shot)))
        if status != 0:
            for log in sorted(glob.glob(os.path.join(root, "logs", "*.log"))):
                with open(log, "rb") as file:
                    text = file.read().decode(errors="replace").strip()
                if text:
                    tail = "\n      ".join(text.splitlines()[-15:])
                    print(f"    {os.path.basename(log)}:\n      {tail}")
        remove_run_root(root, args.keep_temp, what)
    return status


class Context:
    """What a case runs with inside the session: its directories, the
    environment, the processes it started, the cleanups, the case."""

    def __init__(self, binary):
        self.root = os.environ[IN_SESSION]
        self.binary = os.path.abspath(binary)
        self.logs = os.path.join(self.root, "logs")
        self.shots = os.path.join(self.root, "screens")
        self.work = os.path.join(self.root, "work")
        self.env = dict(os.environ)
        self.env.pop(IN_SESSION)
        self.processes = Processes(self.logs, os.path.join(self.root, "pids"))
        self.cleanups = []
        self.case = None


def add_system_bus(_root, env):
    """For run_outside's prepare: the address of the session's own system
    bus (start_system_bus starts it), known to every service the session
    bus starts."""
    env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={os.path.join(env['XDG_RUNTIME_DIR'], 'system-bus')}"


# The session's own system bus: anyone may do anything, and nothing is
# started on demand (no logind, accounts or polkit: the shells cope).
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def start_system_bus(ctx):
    """A system bus with nothing on it, at the address add_system_bus
    gave."""
    config = os.path.join(ctx.root, "system-bus.conf")
    with open(config, "w") as file:
        file.write(SYSTEM_BUS_CONFIG.format(address=ctx.env["DBUS_SYSTEM_BUS_ADDRESS"]))
    bus = ctx.processes.start("system-bus", ["dbus-daemon", f"--config-file={config}", "--nofork"])
    path = ctx.env["DBUS_SYSTEM_BUS_ADDRESS"].split("=", 1)[1]
    wait_for(lambda: bus.poll() is not None or os.path.exists(path), 10, "the system bus's socket")
    if bus.poll() is not None:
        raise RuntimeError(f"the system bus ended with status {bus.returncode}; see its log")


def run_inside(binary, name, case):
    """Runs case(ctx) inside the session, stops what it started, and
    reports its findings; returns 0 when it passed, else 1."""
    ctx = Context(binary)
    exit_on_end_signals()

    print(f"--- {name}: {case.__doc__.splitlines()[0]}", flush=True)
    started = time.monotonic()
    stopped = None
    try:
        case(ctx)
    except Exception as error:
        stopped = f"stopped: {type(error).__name__}: {error}"
        traceback.print_exc(file=sys.stdout)
        if ctx.case is not None:
            try:
                ctx.case.shot("failed")
            except Exception:
                pass
    finally:
        for cleanup in reversed(ctx.cleanups):
            cleanup()
        ctx.processes.stop_all()
    failures = list(ctx.case.findings.failures) if ctx.case else []
    if stopped:
        failures.append(stopped)
    for failure in failures:
        print(f"    FAIL: {failure}")
    print(f"--- {name}: {'PASS' if not failures else 'FAIL'} ({time.monotonic() - started:.1f} s)", flush=True)
    return 0 if not failures else 1


def run_one_case(doc, option, choices, cases, outer):
    """The whole of a runner that runs one of cases (a name: its function),
    named by --<option> (one of choices): inside the session the case, else
    outer(args), which starts the session."""
    args = parse_case_args(doc, option, choices)
    if os.environ.get(IN_SESSION):
        name = getattr(args, option)
        return run_inside(args.binary, name, cases[name])
    return outer(args)
