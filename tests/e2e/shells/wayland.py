#!/usr/bin/python3
"""The program on the Wayland sessions of whole desktop shells: GNOME Shell
43 or 48 (headless, with and without the AppIndicator extension) and KDE
Plasma 5 or 6, whichever is installed (kwin_wayland on its X11 backend in a
private Xvfb, with plasmashell). Each case hides the
program with a real click on its Hide button and brings it back as a user
would: a real double click on its icon where the shell has a tray, the
shell's own activation of the minimised window where it has none.

    /usr/bin/python3 tests/e2e/shells/wayland.py <tollimar binary> --shell NAME
        [--row late|slow|restart] [--screens DIR] [--keep-temp]

NAME is one of gnome-wayland-ext, gnome-wayland, plasma-wayland. With --row
(on gnome-wayland-ext and plasma-wayland) it runs a login instead: the
program starts minimised while the shell's tray host comes 5 s after it
(late), is frozen from just before its start until 8 s later (slow), or
ends and starts again 3 s later while the program is in the tray (restart);
see Login for what each row checks. Its screenshots are <NAME>-<row>-*.png.
Every case runs in a session of its own: a private runtime directory,
session bus and system bus, private HOME and XDG directories, as nobody
when started as root. Exit status: 0 pass, 1 fail, 77 when this machine
cannot run the case (a package missing, or no unprivileged user to be
had)."""

import argparse
import glob
import importlib.util
import json
import os
import re
import shutil
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "panels"))  # common.py, virtual_pointer.py
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(E2E)), "harness"))  # tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

from common import ERROR, IN_SESSION, METHOD_CALL, METHOD_RETURN, RESTORE_LIMIT_S, SETTINGS, SETTLE_S, SIGNAL, \
    SKIP, WATCHER, WINDOW_TITLE, BusRecord, Case, CompositorScreen, Program, add_system_bus, host_registered, \
    png_rgb, run_inside, run_outside, start_system_bus, summary, unprivileged_switch  # noqa: E402
from tollimar_harness.desktop import Desktop, qt_wayland_plugin_present, run  # noqa: E402
from tollimar_harness.waits import Timeout, wait_for  # noqa: E402
from virtual_pointer import BUTTONS, PRESSED, Clicks, WaylandClient, wire_string  # noqa: E402
from plasma import PlasmaRelease, installed as installed_plasma  # noqa: E402

RUN_LIMIT_S = 180
WIDTH, HEIGHT = 1024, 768
SOCKET = "tollimar-shell"
# The program is a client of the shell's compositor.
PROGRAM_ENV = {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": SOCKET}
# The icon must still be in the tray this long after Hide.
ICON_HOLD_S = 6

COMMON_TOOLS = {"dbus-run-session": "dbus-bin", "dbus-monitor": "dbus-bin", "dbus-send": "dbus-bin",
                "dbus-daemon": "dbus-daemon", "convert": "imagemagick", "setpriv": "util-linux"}
GNOME_TOOLS = {"gnome-shell": "gnome-shell", "gsettings": "libglib2.0-bin"}
PLASMA_TOOLS = {"kwin_wayland": "kwin-wayland", "plasmashell": "plasma-workspace", "Xvfb": "xvfb",
                "xwininfo": "x11-utils", "xdpyinfo": "x11-utils", "xsetroot": "x11-xserver-utils", "import": "imagemagick",
                "dbus-update-activation-environment": "dbus-bin"}
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
# Files that stand for a package no tool of its own shows.
GNOME_FILES = {}
GNOME_EXT_FILES = {f"/usr/share/gnome-shell/extensions/{APPINDICATOR}/extension.js":
                   "gnome-shell-extension-appindicator"}
# With the Wayland plugins of Plasma's Qt and KDE Frameworks, which follow
# Plasma's version (see plasma.py).
PLASMA_FILES = {"/usr/share/plasma/shells/org.kde.plasma.desktop/metadata.*": "plasma-desktop"}
SHELLS = {"gnome-wayland-ext": (GNOME_TOOLS, GNOME_EXT_FILES), "gnome-wayland": (GNOME_TOOLS, GNOME_FILES),
          "plasma-wayland": (PLASMA_TOOLS, PLASMA_FILES)}


def missing_packages(shell, plasma=None):
    tools, files = SHELLS[shell]
    if plasma is not None and plasma.major:
        files = dict(files, **plasma.wayland_files)
    missing = {package for tool, package in dict(COMMON_TOOLS, **tools).items() if shutil.which(tool) is None}
    missing |= {package for pattern, package in files.items() if not glob.glob(pattern)}
    if not qt_wayland_plugin_present():
        missing.add("qt6-wayland")
    if importlib.util.find_spec("gi") is None:  # the runner's own D-Bus calls
        missing.add("python3-gi")
    return sorted(missing)


# -- D-Bus calls, logs ------------------------------------------------------------


class Bus:
    """The runner's own connection to the session bus, for the calls that
    need a connection that stays (a remote desktop session ends with it)."""

    def __init__(self):
        from gi.repository import Gio
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, name, path, interface, method, signature=None, args=(), reply="()", timeout_s=10):
        from gi.repository import Gio, GLib
        result = self.connection.call_sync(name, path, interface, method,
                                           GLib.Variant(signature, tuple(args)) if signature else None,
                                           GLib.VariantType(reply), Gio.DBusCallFlags.NO_AUTO_START,
                                           int(timeout_s * 1000), None)
        return result.unpack()


def name_pid(env, name):
    """The process that owns a name on the session bus, or None."""
    result = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{name}"], env=env, check=False)
    found = re.search(r"uint32 (\d+)", result)
    return int(found.group(1)) if found else None


def log_lines_around(path, needles, context=3):
    """The lines of a log that hold any of needles, each with context
    lines either side, as one text (empty when none does)."""
    try:
        with open(path, "rb") as file:
            lines = file.read().decode(errors="replace").splitlines()
    except OSError:
        return ""
    keep = set()
    for index, line in enumerate(lines):
        if any(needle in line for needle in needles):
            keep.update(range(max(index - context, 0), min(index + context + 1, len(lines))))
    out, last = [], None
    for index in sorted(keep):
        if last is not None and index != last + 1:
            out.append("      ...")
        out.append("      " + lines[index])
        last = index
    return "\n".join(out)


# -- GNOME Shell ----------------------------------------------------------------


# A test-only extension: GNOME Shell lets only its unsafe mode call Eval
# and Screenshot, and has no command-line flag for that mode. The top bar's
# indicators of that mode and of the runner's remote desktop session are
# orange, like the program's icon: they go (a click on the second would also
# end the session). The extension names the installed shell's version, which
# the shell requires; up to GNOME 44 (Debian 12 has 43) an extension is a
# script of init/enable/disable functions, from 45 on (Debian 13 has 48) an
# ES module whose default export is an Extension.
UNSAFE_UUID = "unsafe-mode@tollimar.test"
UNSAFE_BODY = """    enable() {
        global.context.unsafe_mode = true;
        const sharing = Main.panel.statusArea.screenSharing;
        sharing._sync = () => sharing.hide();
        sharing.hide();
    }

    disable() {
        global.context.unsafe_mode = false;
    }
"""
UNSAFE_SCRIPT = """const Main = imports.ui.main;

class UnsafeMode {
%s}

function init() {
    return new UnsafeMode();
}
""" % UNSAFE_BODY
UNSAFE_MODULE = """import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class UnsafeMode extends Extension {
%s}
""" % UNSAFE_BODY
# The first shell version whose extensions are ES modules.
FIRST_MODULE_SHELL = 45
# Hides the unsafe mode's indicator once the top bar has it: GNOME 48 sets
# its quick settings up asynchronously, and an indicator made after the mode
# was switched on shows it.
HIDE_UNSAFE_INDICATOR_JS = """(() => {
    const indicator = Main.panel.statusArea.quickSettings._unsafeMode?._indicator;
    if (indicator)
        indicator.visible = false;
    return !!indicator;
})()"""


def gnome_shell_version():
    """The installed GNOME Shell's major version ("GNOME Shell 48.7")."""
    out = run(["gnome-shell", "--version"], timeout=20)
    match = re.search(r"(\d+)\.", out)
    if not match:
        raise RuntimeError(f"gnome-shell --version said {out.strip()!r}")
    return int(match.group(1))


GNOME_SETTINGS = [
    ("org.gnome.desktop.interface", "enable-hot-corners", "false"),
    ("org.gnome.desktop.interface", "enable-animations", "false"),
    # No banners over the screen (the unsafe mode announces itself with one).
    ("org.gnome.desktop.notifications", "show-banners", "false"),
    ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
]
# The program's window as the shell sees it, as JSON: null when the shell
# has none.
GNOME_WINDOW_JS = """(() => {
    const w = global.display.list_all_windows().find(w => w.get_pid() === %d && w.get_title() === %s);
    if (!w)
        return null;
    const f = w.get_frame_rect(), b = w.get_buffer_rect();
    return {id: w.get_id(), minimized: w.minimized, showing: w.showing_on_its_workspace(),
            focused: global.display.focus_window === w, frame: [f.x, f.y, f.width, f.height],
            buffer: [b.x, b.y, b.width, b.height]};
})()"""
# The extension's words in the shell's log worth showing with every run.
EXTENSION_NEEDLES = ("initalizing proxy", "Argument two may not be null", "Impossible to get basic properties",
                     "AppIndicator", "appindicator", "StatusNotifierItem", "Received property")


class GnomeShell(CompositorScreen):
    """gnome-shell as a headless Wayland compositor with a virtual monitor,
    and what the common steps ask of a screen: screenshots through its
    Screenshot interface, windows through Eval, clicks through Mutter's
    remote desktop."""

    def __init__(self, ctx, extensions):
        self.ctx = ctx
        self.log = os.path.join(ctx.logs, "gnome-shell.log")
        self._install_unsafe_mode()
        settings = GNOME_SETTINGS + [("org.gnome.shell", "enabled-extensions",
                                      repr([UNSAFE_UUID] + list(extensions)))]
        for schema, key, value in settings:
            run(["gsettings", "set", schema, key, value], env=ctx.env, timeout=20)
        self.env = dict(ctx.env, WAYLAND_DISPLAY=SOCKET)
        self.process = ctx.processes.start("gnome-shell", [
            "gnome-shell", "--wayland", "--headless", "--no-x11", "--virtual-monitor", f"{WIDTH}x{HEIGHT}",
            "--wayland-display", SOCKET], env=ctx.env)
        self.bus = Bus()
        wait_for(self._started, 40, "GNOME Shell to start and answer Eval", interval=0.2)
        wait_for(lambda: self.eval(HIDE_UNSAFE_INDICATOR_JS), 10, "the unsafe mode's indicator", interval=0.2)
        # It starts in the overview.
        wait_for(lambda: self.eval("Main.overview.hide(); Main.overview.visible") is False, 10,
                 "the overview to close", interval=0.2)
        self.panel_height = self.eval("Main.panel.height")
        super().__init__(RemoteDesktopPointer(self), WIDTH, HEIGHT)
        ctx.cleanups.append(self.pointer.close)

    def _install_unsafe_mode(self):
        version = gnome_shell_version()
        folder = os.path.join(self.ctx.env["XDG_DATA_HOME"], "gnome-shell", "extensions", UNSAFE_UUID)
        os.makedirs(folder)
        with open(os.path.join(folder, "metadata.json"), "w") as file:
            json.dump({"uuid": UNSAFE_UUID, "name": "Unsafe mode for the end-to-end run",
                       "description": "Lets the test runner call Eval and Screenshot.",
                       "shell-version": [str(version)]}, file)
        with open(os.path.join(folder, "extension.js"), "w") as file:
            file.write(UNSAFE_MODULE if version >= FIRST_MODULE_SHELL else UNSAFE_SCRIPT)

    def _started(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"gnome-shell ended with status {self.process.returncode}")
        try:
            return self.eval("Main.layoutManager._startingUp") is False
        except Exception:
            return False

    def eval(self, code):
        """The value of JavaScript code in the shell."""
        ok, value = self.bus.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", "(s)",
                                  [code], reply="(bs)")
        if not ok:
            raise RuntimeError(f"Eval failed: {value or 'not in unsafe mode'}")
        return json.loads(value) if value else None

    # -- what the common steps ask of a screen --------------------------------

    def screenshot(self, path):
        ok, _ = self.bus.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                              "org.gnome.Shell.Screenshot", "Screenshot", "(bbs)", [False, False, path],
                              reply="(bs)", timeout_s=30)
        if not ok:
            raise RuntimeError(f"the shell took no screenshot to {path}")

    def window(self, pid):
        """The program's main window as the shell sees it, shown or
        minimised, or None."""
        return self.eval(GNOME_WINDOW_JS % (pid, json.dumps(WINDOW_TITLE)))

    def main_window(self, pid):
        window = self.window(pid)
        return window if window and window["showing"] and not window["minimized"] else None

    def client_area(self, window):
        """The window's content on the screen: Qt draws its own title bar
        on GNOME, inside the frame the shell knows."""
        x, y, width, height = window["frame"]
        left, top, right, bottom = QT_DECORATION
        return x + left, y + top, width - left - right, height - top - bottom

    def dismiss(self):
        self.eval("Main.panel.menuManager.activeMenu?.close()")

    def strip(self):
        """The top bar, where the extension puts the icons."""
        return 0, 0, self.width, self.panel_height


# Qt's own window decoration on a compositor without server-side ones
# (its "bradient" plugin): left, top, right, bottom.
QT_DECORATION = (3, 30, 3, 3)


class RemoteDesktopPointer(Clicks):
    """Real pointer events through Mutter's remote desktop interface.
    Without a screen cast the session moves the pointer only relatively:
    each move goes from where the shell says the pointer is."""

    def __init__(self, shell):
        self.shell = shell
        self.bus = shell.bus
        (self.path,) = self.bus.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                     "org.gnome.Mutter.RemoteDesktop", "CreateSession", reply="(o)")
        self._session("Start")

    def _session(self, method, signature=None, args=()):
        return self.bus.call("org.gnome.Mutter.RemoteDesktop", self.path, "org.gnome.Mutter.RemoteDesktop.Session",
                             method, signature, args)

    def position(self):
        x, y, _mods = self.shell.eval("global.get_pointer()")
        return x, y

    def move(self, x, y):
        for _ in range(3):
            now = self.position()
            if now == (x, y):
                return
            self._session("NotifyPointerMotionRelative", "(dd)", [float(x - now[0]), float(y - now[1])])
            try:
                wait_for(lambda: self.position() == (x, y), 1, f"the pointer at {x},{y}", interval=0.02)
                return
            except Timeout:
                pass
        raise RuntimeError(f"the pointer did not get to {x},{y}; it is at {self.position()}")

    def button(self, button, state):
        self._session("NotifyPointerButton", "(ib)", [BUTTONS[button], state == PRESSED])

    def close(self):
        try:
            self._session("Stop")
        except Exception:
            pass


def gnome_tray(ctx):
    """GNOME Shell on Wayland with the AppIndicator extension: the icon in
    the top bar, where a real double click restores the window, twice; the
    second time after a left, a middle and a right click that do nothing."""
    start_system_bus(ctx)
    shell = GnomeShell(ctx, [APPINDICATOR])
    record = BusRecord(ctx.processes, shell.env, ctx.logs)
    case = Case("gnome-wayland-ext", shell, record, ctx.shots, shell.strip(), prefix="shells")
    ctx.case = case
    ctx.cleanups.append(lambda: report_extension_log(case, shell.log))
    hide_and_restore_twice(case, Program(ctx.binary, ctx.processes, ctx.work, dict(shell.env, **PROGRAM_ENV)))


def wait_drawn(case, program, timeout=20):
    """The program's window once the shell shows it drawn: its content on
    the screen is not all one colour, and the same on two screenshots in a
    row (the shell's opening animation has ended)."""
    last = []

    def drawn():
        window = case.screen.main_window(program.pid)
        if window is None:
            return None
        path = os.path.join(case.shots_dir, ".window.png")
        case.screen.screenshot(path)
        try:
            pixels = png_rgb(path, case.screen.client_area(window))
        finally:
            os.remove(path)
        steady = bool(last) and last[-1] == pixels and len({pixels[i:i + 3] for i in range(0, len(pixels), 3)}) > 1
        last.append(pixels)
        return window if steady else None
    return wait_for(drawn, timeout, "the program's window to be drawn", interval=0.1)


def hide_and_restore_twice(case, program):
    """The window shown, then twice: a real click on Hide, the icon held in
    the tray, a real double click on it that restores the window; the
    second time after a left, a middle and a right click that do nothing.
    Not the first time: while Debian 12's GNOME extension (46) does not know
    yet whether an item takes Activate, it takes the press and the release
    of one click for a double click (Debian 13's, 59, asks the item's
    introspection at once)."""
    wait_drawn(case, program)
    case.shot("window")
    case.findings.check(case.strip_icon() is None, "an orange icon was in the tray before Hide")
    for round_ in (1, 2):
        icon = hide_into_tray(case, program, round_)
        if icon is None:
            return
        if round_ == 2:
            for button in (1, 2, 3):
                case.click_does_nothing(program, icon, button)
        if not case.double_click_restores(program, icon):
            return
    case.findings.check(program.running(), "the program ended")


def hide_into_tray(case, program, round_):
    """A real click on Hide: the window goes, the icon comes into the tray
    and is still there ICON_HOLD_S seconds later. The icon's box, or None
    when it did not come or did not stay."""
    case.press_hide(program)
    wait_for(lambda: case.screen.main_window(program.pid) is None, 10, "the window to go after Hide")
    case.wait_item(program)
    try:
        case.wait_icon()
    except Timeout:
        case.shot(f"hide-{round_}-no-icon")
        case.findings.check(False, f"Hide {round_}: no icon came into the tray")
        return None
    case.shot(f"hide-{round_}-icon")
    time.sleep(ICON_HOLD_S)
    held = case.strip_icon()
    if not case.findings.check(held is not None, f"Hide {round_}: the icon left the tray within {ICON_HOLD_S} s"):
        case.shot(f"hide-{round_}-icon-gone")
        return None
    case.findings.note(f"Hide {round_}: icon at {held[0]},{held[1]} ({held[2]}x{held[3]} orange pixels), "
                       f"still there after {ICON_HOLD_S} s")
    return held


def report_extension_log(case, log):
    """The extension's lines in the shell's log, and whether it failed
    while reading the item ("Argument two may not be null": it dropped an
    item whose properties it could not hold)."""
    lines = log_lines_around(log, EXTENSION_NEEDLES)
    if lines:
        print(f"    the shell's log about the extension:\n{lines}", flush=True)
    with open(log, "rb") as file:
        seen = b"Argument two may not be null" in file.read()
    case.findings.note(f"the shell's log {'has' if seen else 'has no'} 'Argument two may not be null'")


def gnome_minimise(ctx):
    """GNOME Shell on Wayland without a tray: Hide minimises the window, the
    shell lists it and activates it, and it comes back shown, twice."""
    start_system_bus(ctx)
    shell = GnomeShell(ctx, [])
    record = BusRecord(ctx.processes, shell.env, ctx.logs)
    case = Case("gnome-wayland", shell, record, ctx.shots, shell.strip(), prefix="shells")
    ctx.case = case
    program = Program(ctx.binary, ctx.processes, ctx.work, dict(shell.env, **PROGRAM_ENV))
    wait_drawn(case, program)
    case.shot("window")
    for round_ in (1, 2):
        case.press_hide(program)
        try:
            window = wait_for(lambda: (lambda w: w if w and w["minimized"] else None)(shell.window(program.pid)),
                              10, "the shell to list the window as minimised")
        except Timeout:
            case.shot(f"hide-{round_}")
            window = shell.window(program.pid)
            case.findings.check(False, f"Hide {round_}: the shell has no minimised window of the program "
                                f"(it has {window})")
            return
        case.shot(f"hide-{round_}-minimised")
        time.sleep(SETTLE_S)
        if not case.findings.check(program.running(), f"Hide {round_}: the program ended while minimised "
                                   "(see tollimar.log)"):
            return
        window = shell.window(program.pid)
        if not case.findings.check(window is not None and window["minimized"] and not window["showing"],
                                   f"Hide {round_}: the window did not stay minimised: {window}"):
            return
        shell.eval("Main.activateWindow(global.display.list_all_windows().find(w => w.get_id() === %d))"
                   % window["id"])
        try:
            shown = wait_for(lambda: shell.main_window(program.pid), RESTORE_LIMIT_S,
                             "the window to be shown after the shell activated it")
        except Timeout:
            case.shot(f"activate-{round_}")
            ended = "" if program.running() else "; the program has ended: see tollimar.log"
            case.findings.check(False, f"round {round_}: the shell's activation did not bring the window back "
                                f"within {RESTORE_LIMIT_S:g} s (the shell has {shell.window(program.pid)}{ended})")
            return
        time.sleep(SETTLE_S)
        case.shot(f"activated-{round_}")
        shown = shell.main_window(program.pid)
        if not case.findings.check(shown is not None, f"round {round_}: the window went away again after "
                                   "the shell activated it"):
            return
        case.findings.check(shown["focused"], f"round {round_}: the window came back without the focus")
    case.findings.check(program.running(), "the program ended")


# -- KDE Plasma ------------------------------------------------------------------


# org_kde_kwin_fake_input requests, by their order in fake-input.xml.
FAKE_INPUT = "org_kde_kwin_fake_input"
FAKE_AUTHENTICATE, FAKE_BUTTON, FAKE_POINTER_MOTION_ABSOLUTE = 0, 2, 9


class FakeInputPointer(Clicks, WaylandClient):
    """Real pointer events through KWin's fake input protocol, which KWin
    offers only to a program it trusts with it (see KWIN_ENV)."""

    def __init__(self, socket_path, timeout=10):
        super().__init__(socket_path, timeout)
        self._input = self.bind(FAKE_INPUT, 4)
        self._send(self._input, FAKE_AUTHENTICATE, wire_string("Tollimar end-to-end run") + wire_string("clicks"))
        self.roundtrip()

    @staticmethod
    def _fixed(value):
        return struct.pack("=i", int(value * 256))

    def move(self, x, y):
        self._send(self._input, FAKE_POINTER_MOTION_ABSOLUTE, self._fixed(x) + self._fixed(y))
        self.roundtrip()

    def button(self, button, state):
        self._send(self._input, FAKE_BUTTON, struct.pack("=II", BUTTONS[button], state))
        self.roundtrip()


# KWin offers its fake input protocol only to a program whose desktop file
# lists it in X-KDE-Wayland-Interfaces, which the runner's interpreter has
# not (and KWin 6 finds no desktop file of the user's for it): the test
# compositor does without that check.
KWIN_ENV = {"KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1"}
# With what the session says of itself, which names Plasma's version (see
# plasma.py; the outer run found the version).
PLASMA_ENV = {"QT_QPA_PLATFORM": "wayland", "XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": SOCKET}
# No animations: a window that comes back is where it will stay at once.
PLASMA_CONFIG = {"kdeglobals": "[KDE]\nAnimationDurationFactor=0\n",
                 "kwinrc": "[Plugins]\nslideEnabled=false\n"}
# A KWin script that reports the windows, as JSON, to the runner's own
# connection to the session bus (the script has no other way out).
# KWin 6 calls the list windowList, KWin 5 clientList.
KWIN_WINDOWS_JS = """const windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
const found = windows.map(w => ({
    caption: w.caption, pid: w.pid, minimized: w.minimized, dock: w.dock,
    frame: [w.frameGeometry.x, w.frameGeometry.y, w.frameGeometry.width, w.frameGeometry.height],
    buffer: [w.bufferGeometry.x, w.bufferGeometry.y, w.bufferGeometry.width, w.bufferGeometry.height]}));
callDBus("%s", "/Windows", "local.Tollimar.Windows", "Report", JSON.stringify(found));
"""
REPORT_XML = """<node><interface name="local.Tollimar.Windows">
  <method name="Report"><arg type="s" direction="in"/></method>
  <method name="Event"><arg type="s" direction="in"/></method>
</interface></node>"""
# A KWin script that stays: each change of a window (added, minimised or
# not, shown, hidden, removed) goes to the runner's connection as it
# happens, with KWin's time of it.
KWIN_RECORDER_JS = """const report = (w, what) => callDBus("%s", "/Windows", "local.Tollimar.Windows", "Event",
    JSON.stringify({t: Date.now() / 1000, what: what, pid: w.pid, title: w.caption, minimized: w.minimized}));
const follow = w => {
    report(w, "added");
    w.minimizedChanged.connect(() => report(w, w.minimized ? "minimised" : "unminimised"));
    if (w.windowShown)
        w.windowShown.connect(() => report(w, "shown"));
    if (w.windowHidden)
        w.windowHidden.connect(() => report(w, "hidden"));
};
(workspace.windowAdded || workspace.clientAdded).connect(follow);
(workspace.windowRemoved || workspace.clientRemoved).connect(w => report(w, "removed"));
(workspace.windowList ? workspace.windowList() : workspace.clientList()).forEach(follow);
"""


class Plasma(CompositorScreen):
    """kwin_wayland with plasmashell, and what the common steps ask of a
    screen: screenshots of the X window KWin draws into, windows by a KWin
    script, clicks through KWin's fake input. KWin runs on its X11 backend in
    a private Xvfb: without a GPU, KWin 6 composites with QPainter, and then
    offers no screenshots (its ScreenShot2 interface, which spectacle needs);
    the window it draws into shows the screen as it is."""

    def __init__(self, ctx, shell=True):
        self.ctx = ctx
        for name, text in PLASMA_CONFIG.items():
            with open(os.path.join(ctx.env["XDG_CONFIG_HOME"], name), "w") as file:
                file.write(text)
        # Debian's kwin_wayland carries a file capability that a container
        # may refuse to run; a copy has none.
        kwin = os.path.join(ctx.root, "kwin_wayland")
        shutil.copyfile(shutil.which("kwin_wayland"), kwin)
        os.chmod(kwin, 0o755)
        session_env = dict(PLASMA_ENV, **PlasmaRelease(int(ctx.env["KDE_SESSION_VERSION"])).session_env)
        self.env = dict(ctx.env, **session_env)
        self.host = Desktop(ctx.processes, ctx.shots, WIDTH, HEIGHT, name="kwin")
        self.host.start(ctx.env, tray=False, window_manager=False)
        self.kwin = ctx.processes.start("kwin_wayland", [
            kwin, "--x11-display", self.host.display, "--width", str(WIDTH), "--height", str(HEIGHT),
            "--socket", SOCKET, "--no-lockscreen"],
            env=dict(ctx.env, XDG_SESSION_TYPE="wayland", LIBGL_ALWAYS_SOFTWARE="1", **KWIN_ENV))
        socket_path = os.path.join(ctx.env["XDG_RUNTIME_DIR"], SOCKET)
        wait_for(lambda: self._running(self.kwin) and os.path.exists(socket_path), 30, "kwin_wayland's socket")
        # What the session bus starts (kactivitymanagerd, kded) must find
        # the compositor.
        run(["dbus-update-activation-environment", *[f"{k}={v}" for k, v in session_env.items()]], env=self.env)
        self.output = wait_for(self._output_window, 30, "kwin_wayland's window on its X server", interval=0.2)
        self.bus = Bus()
        self._windows = None
        self.events = []
        self._listen_for_reports()
        super().__init__(FakeInputPointer(socket_path), WIDTH, HEIGHT)
        ctx.cleanups.append(self.pointer.close)
        self.shell = self.panel = None
        if shell:
            self.start_shell()

    def start_shell(self, argv=("plasmashell", "--no-respawn")):
        """plasmashell, once its system tray has registered as a host (with
        kded's watcher, which the session bus starts for it) and its panel
        is there."""
        self.shell = self.ctx.processes.start("plasmashell", list(argv), env=self.env)
        # Its host's own name: the watcher may still say a host is there
        # when an earlier plasmashell has gone.
        wait_for(lambda: self._running(self.shell) and host_registered(self.env)
                 and name_pid(self.env, self.host_name()) is not None, 60,
                 "plasmashell's system tray to register as a StatusNotifierItem host", interval=0.3)
        self.panel = wait_for(self._panel, 30, "plasmashell's panel", interval=0.3)

    def host_name(self):
        """The bus name plasmashell's system tray registers as a host."""
        return f"org.kde.StatusNotifierHost-{self.shell.pid}"

    @staticmethod
    def _running(process):
        if process.poll() is not None:
            raise RuntimeError(f"{process.name} ended with status {process.returncode}; see its log")
        return True

    # -- KWin's windows -----------------------------------------------------

    def _listen_for_reports(self):
        from gi.repository import Gio
        info = Gio.DBusNodeInfo.new_for_xml(REPORT_XML).interfaces[0]

        def called(_connection, _sender, _path, _interface, method, parameters, invocation):
            if method == "Event":
                self.events.append(json.loads(parameters.unpack()[0]))
            else:
                self._windows = json.loads(parameters.unpack()[0])
            invocation.return_value(None)
        self.bus.connection.register_object("/Windows", info, called, None, None)

    def windows(self):
        """Every window KWin manages, as its script sees them."""
        from gi.repository import GLib
        path = os.path.join(self.ctx.root, "windows.js")
        with open(path, "w") as file:
            file.write(KWIN_WINDOWS_JS % self.bus.connection.get_unique_name())
        self._windows = None
        self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", "(ss)",
                      [path, "tollimar-windows"], reply="(i)")
        try:
            # Runs the scripts loaded and not yet running: this one.
            self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start")
            context = GLib.MainContext.default()
            wait_for(lambda: (context.iteration(False), self._windows is not None)[1], 10,
                     "KWin's script to report the windows", interval=0.01)
        finally:
            self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", "(s)",
                          ["tollimar-windows"], reply="(b)")
        return self._windows

    def record_windows(self):
        """Starts the script that reports every change of a window to
        events as it happens."""
        path = os.path.join(self.ctx.root, "recorder.js")
        with open(path, "w") as file:
            file.write(KWIN_RECORDER_JS % self.bus.connection.get_unique_name())
        self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", "(ss)",
                      [path, "tollimar-recorder"], reply="(i)")
        self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start")

    def take_events(self):
        """The window changes reported so far: the reports wait on the
        runner's connection until its main context runs."""
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return list(self.events)

    def _panel(self):
        docks = [w for w in self.windows() if w["dock"]]
        return max(docks, key=lambda w: w["frame"][2])["frame"] if docks else None

    # -- what the common steps ask of a screen --------------------------------

    def _output_window(self):
        """The X window KWin shows its output in: the screen's size, shown."""
        for window in self.host.tree():
            if window.parent is None and (window.width, window.height) == (WIDTH, HEIGHT) \
                    and self.host.viewable(window.id):
                return window.id
        return None

    def screenshot(self, path):
        self.host.x(["import", "-window", str(self.output), path], timeout=30)
        if not os.path.exists(path):
            raise RuntimeError(f"no screenshot of kwin_wayland's window to {path}")

    def main_window(self, pid):
        for window in self.windows():
            if window["pid"] == pid and window["caption"] == WINDOW_TITLE and not window["minimized"]:
                return window
        return None

    def client_area(self, window):
        """KWin draws the title bar: the window's own surface is its
        content."""
        return tuple(window["buffer"])

    def park_pointer(self):
        """To the top right corner: the panel is at the bottom."""
        self.pointer.move(self.width - 3, 3)

    def dismiss(self):
        self.pointer.click(self.width - 3, 3)

    def strip(self):
        """The right part of the panel, where the system tray is: the task
        manager on its left shows the program's window with Wayland's
        orange logo for an icon."""
        x, y, width, height = self.panel
        left = x + width * 3 // 5
        return left, y, x + width - left, height


def plasma_tray(ctx):
    """KDE Plasma on Wayland: the icon in the panel's system tray, where a
    real double click restores the window, twice; the second time after a
    left, a middle and a right click that do nothing."""
    start_system_bus(ctx)
    plasma = Plasma(ctx)
    record = BusRecord(ctx.processes, plasma.env, ctx.logs)
    case = Case("plasma-wayland", plasma, record, ctx.shots, plasma.strip(), prefix="shells")
    ctx.case = case
    case.findings.note(f"the system tray's part of the panel: {plasma.strip()}")
    hide_and_restore_twice(case, Program(ctx.binary, ctx.processes, ctx.work, dict(plasma.env, **PROGRAM_ENV)))


# -- the login rows --------------------------------------------------------------


# At a login the program starts minimised (its start-minimised box checked),
# and the shell's tray comes after it, is slow, or restarts.
LOGIN_SETTINGS = SETTINGS.replace(b"option=000", b"option=100")
ROWS = ("late", "slow", "restart")
# late: the tray host comes this long after the program.
LATE_S = 5
# slow: the host is frozen from just before the program starts until this
# long after.
FROZEN_S = 8
# restart: the host starts again this long after it ended.
RESTART_GAP_S = 3
# Once the icon is in the tray the window stays off the screen this long.
IN_TRAY_S = 15
# The icon must be in the tray this long after the host came or thawed.
ICON_LIMIT_S = 20
# How often the compositor's window list is looked at.
SAMPLE_S = 0.5
# The program's own Wayland requests go to its log (libwayland's
# WAYLAND_DEBUG): where it made, minimised and took down its window.
PROGRAM_WAYLAND_DEBUG = {"WAYLAND_DEBUG": "client"}
WAYLAND_REQUEST = re.compile(r"^\[\s*(\d+)\.(\d{3})\]\s+-> ((?:xdg_surface@\d+\.get_toplevel|xdg_toplevel@\d+\."
                             r"(?:set_minimized|destroy|set_title)|xdg_surface@\d+\.destroy)\(.*\))$")

# GNOME Shell keeps a record of every change of every window, with the
# shell's time of it, read through Eval: its compositor is also what a
# freeze stops, so the runner may not be able to look while it happens.
GNOME_RECORDER_JS = """(() => {
    if (global._tollimarWindows)
        return true;
    const log = global._tollimarWindows = [];
    const note = (w, what) => {
        let showing = null;
        try {
            showing = w.showing_on_its_workspace();
        } catch (e) {
        }
        log.push({t: Date.now() / 1000, what, id: w.get_id(), pid: w.get_pid(), title: w.get_title(),
                  minimized: w.minimized, showing});
    };
    const follow = w => {
        note(w, 'created');
        w.connect('shown', () => note(w, 'shown'));
        w.connect('notify::minimized', () => note(w, w.minimized ? 'minimised' : 'unminimised'));
        w.connect('unmanaged', () => note(w, 'unmanaged'));
    };
    global.display.connect('window-created', (_display, w) => follow(w));
    global.window_manager.connect('map', (_wm, actor) => note(actor.meta_window, 'mapped'));
    global.display.list_all_windows().forEach(follow);
    return true;
})()"""
GNOME_EVENTS_JS = "global._tollimarWindows.filter(e => e.pid === %d)"
GNOME_PROGRAM_WINDOWS_JS = """global.display.list_all_windows().filter(w => w.get_pid() === %d).map(w => ({
    id: w.get_id(), title: w.get_title(), minimized: w.minimized, showing: w.showing_on_its_workspace()}))"""


def freeze(processes, stop):
    """SIGSTOP (stop) or SIGCONT to each of processes, {name: pid}."""
    import signal
    for pid in processes.values():
        os.kill(pid, signal.SIGSTOP if stop else signal.SIGCONT)


class GnomeLoginHost:
    """GNOME Shell at a login. The shell is the compositor, so it is there
    before any window; the tray host is the AppIndicator extension inside
    it (also the StatusNotifierWatcher). What comes late and restarts is the
    extension, enabled and disabled through the shell's own D-Bus
    (gnome-extensions), which is what the shell does with it at its own
    start and stop: on Wayland the shell cannot restart in place. What a
    freeze stops is gnome-shell itself, with its compositor: nothing else
    serves the tray. The program's first roundtrip to the compositor then
    waits for the thaw, so it asks nothing of the bus before it either."""

    name = "gnome-wayland-ext"
    # The shell answers no Eval while it is frozen.
    sampled_while_frozen = False

    def __init__(self, ctx, tray):
        self.ctx = ctx
        self.shell = GnomeShell(ctx, [APPINDICATOR] if tray else [])
        self.screen = self.shell
        self.env = self.shell.env
        if tray:
            wait_for(lambda: host_registered(self.env), 20, "the extension to register its host", interval=0.2)
        self.shell.eval(GNOME_RECORDER_JS)

    def strip(self):
        return self.shell.strip()

    def tray_up(self):
        run(["gnome-extensions", "enable", APPINDICATOR], env=self.env, timeout=20)
        wait_for(lambda: host_registered(self.env), 20, "the extension to register its host", interval=0.2)

    def tray_down(self):
        run(["gnome-extensions", "disable", APPINDICATOR], env=self.env, timeout=20)
        wait_for(lambda: name_pid(self.env, WATCHER[0]) is None, 10, "the extension's watcher to leave the bus",
                 interval=0.1)

    def tray_processes(self):
        return {"gnome-shell": self.shell.process.pid}

    def program_windows(self, pid):
        """The program's windows in the shell's list: each with whether it
        is minimised and whether it shows on the screen."""
        return [dict(w, shown=bool(w["showing"]) and not w["minimized"])
                for w in self.shell.eval(GNOME_PROGRAM_WINDOWS_JS % pid)]

    def events(self, pid):
        """The shell's record of the program's windows: created, mapped
        (put on the screen), shown, minimised, unminimised, unmanaged."""
        return [dict(e, shown=e["what"] in ("mapped", "shown", "unminimised") and not e["minimized"]
                     and e["showing"] is not False)
                for e in self.shell.eval(GNOME_EVENTS_JS % pid)]

    def report(self, case):
        report_extension_log(case, self.shell.log)


class PlasmaLoginHost:
    """Plasma on Wayland at a login: kwin_wayland is up first; the tray
    host is plasmashell's system tray, and the StatusNotifierWatcher is a
    module of kded, which the session bus starts when plasmashell first
    needs it, so both come with plasmashell. A restart ends plasmashell
    (kded and its watcher stay, as in a session) and starts it again with
    --replace. A freeze stops plasmashell alone: in a session kded is up
    long before plasmashell and idle once its modules are loaded, while
    plasmashell is what is slow to come. (With kded frozen too the program's
    first question to the watcher is answered only at the thaw, when
    plasmashell answers again as well: the row would be a late one.)"""

    name = "plasma-wayland"
    sampled_while_frozen = True

    def __init__(self, ctx, tray):
        self.ctx = ctx
        self.plasma = Plasma(ctx, shell=tray)
        self.screen = self.plasma
        self.env = self.plasma.env
        self.plasma.record_windows()

    def strip(self):
        """The system tray's part of the panel; before plasmashell came, the
        bottom of the screen, where its panel comes."""
        return self.plasma.strip() if self.plasma.panel else (0, HEIGHT - 44, WIDTH, 44)

    def tray_up(self):
        self.plasma.start_shell(("plasmashell", "--replace", "--no-respawn") if self.plasma.shell else
                                ("plasmashell", "--no-respawn"))

    def tray_down(self):
        """plasmashell ended (TERM, as a logout or kquitapp ends it), its
        host's name gone from the bus. Plasma 5.27's watcher goes on saying
        a host is registered."""
        name = self.plasma.host_name()
        self.ctx.processes.stop(self.plasma.shell)
        wait_for(lambda: name_pid(self.env, name) is None, 10, "plasmashell's host name to leave the bus",
                 interval=0.1)
        return f"the watcher then says a host is registered: {'yes' if host_registered(self.env) else 'no'}"

    def tray_processes(self):
        return {"plasmashell": self.plasma.shell.pid}

    def program_windows(self, pid):
        """The program's windows in KWin's list: KWin lists a Wayland
        window while it is mapped, minimised or not."""
        return [dict(w, title=w["caption"], shown=not w["minimized"]) for w in self.plasma.windows()
                if w["pid"] == pid]

    def events(self, pid):
        """KWin's record of the program's windows: added, shown, hidden,
        minimised, unminimised, removed."""
        return [dict(e, shown=e["what"] in ("added", "shown", "unminimised") and not e["minimized"])
                for e in self.plasma.take_events() if e["pid"] == pid]

    def report(self, case):
        """plasmashell's lines about the tray, and the watcher's (kded's,
        in the log of what the session bus started)."""
        for log, what, needles in (("plasmashell.log", "plasmashell's log", ("StatusNotifier", "systemtray")),
                                   ("session.log", "kded's watcher", ("to system tray", "unregistered"))):
            lines = log_lines_around(os.path.join(self.ctx.logs, log), needles, context=0)
            if lines:
                print(f"    {what} about the tray:\n{lines}", flush=True)


LOGIN_HOSTS = {host.name: host for host in (GnomeLoginHost, PlasmaLoginHost)}


class Login:
    """One row of the login matrix on one host: the host's hooks (tray_up,
    tray_down, tray_processes to freeze) make the row, the checks are the
    same for every row. Before the icon is in the tray the window is never
    shown on the screen (minimised is allowed); once it is, the window is
    gone from the compositor's window list and the icon stays in the tray
    for IN_TRAY_S; then a real double click on the icon restores the window
    and Hide puts it back."""

    def __init__(self, ctx, case, host, row):
        self.ctx, self.case, self.host, self.row = ctx, case, host, row
        self.findings = case.findings
        self.program = None
        self.started = None
        self.samples = []  # (time, the program's windows) at each change
        self.shown_shot = False

    def at(self, moment):
        return f"+{moment - self.started:.1f} s"

    def run(self):
        try:
            self._run()
        finally:
            if self.program is not None:
                self.report()

    def _run(self):
        case, host = self.case, self.host
        frozen = None
        if self.row == "slow":
            frozen = host.tray_processes()
            freeze(frozen, True)
            frozen_at = time.monotonic()
        env = dict(host.env, **PROGRAM_ENV, **PROGRAM_WAYLAND_DEBUG)
        self.program = Program(self.ctx.binary, self.ctx.processes, self.ctx.work, env, settings=LOGIN_SETTINGS)
        self.started = time.time()
        if self.row == "late":
            self.watch(LATE_S, "before the tray host came")
            case.shot("no-tray-yet")
            self.tray_up()
            icon = self.wait_icon("the tray host's registration")
        elif self.row == "slow":
            case.findings.note("frozen from just before the program's start: "
                               + ", ".join(f"{name} ({pid})" for name, pid in frozen.items()))
            try:
                self.watch(frozen_at + FROZEN_S - time.monotonic(), "while the host was frozen",
                           sample=host.sampled_while_frozen)
            finally:
                freeze(frozen, False)
            case.findings.note(f"thawed at {self.at(time.time())}")
            icon = self.wait_icon("the thaw")
        else:
            icon = self.wait_icon("the program's start")
            if icon is not None:
                case.shot("in-tray-before-restart")
                said = host.tray_down()
                ended = time.time()
                case.findings.note(f"the tray host ended at {self.at(ended)}" + (f"; {said}" if said else ""))
                self.watch(RESTART_GAP_S - (time.time() - ended), "while the tray host was away")
                case.shot("tray-host-away")
                self.tray_up()
                icon = self.wait_icon("the new tray host's registration")
        in_tray = time.time()
        self.check_before_tray(in_tray)
        if icon is None:
            return
        self.hold_in_tray()
        if not case.double_click_restores(self.program, icon):
            return
        case.shot("restored")
        if hide_into_tray(case, self.program, "again") is not None:
            windows = self.host.program_windows(self.program.pid)
            self.findings.check(not windows, "after Hide the compositor still lists the window: "
                                f"{self.describe_windows(windows)}")
        case.findings.check(self.program.running(), "the program ended")

    def tray_up(self):
        """The host's tray comes: started, and ready once it registered its
        host."""
        start = time.time()
        self.host.tray_up()
        self.case.strip = self.host.strip()
        self.findings.note(f"the tray host started at {self.at(start)}, its host registered by "
                           f"{self.at(time.time())}; the tray's strip: {self.case.strip}")

    def sample(self):
        """The program's windows in the compositor's list now, kept when
        they changed; the first time one shows, a screenshot."""
        windows = self.host.program_windows(self.program.pid)
        states = [(w["title"], w["minimized"], w["shown"]) for w in windows]
        if not self.samples or self.samples[-1][1] != states:
            self.samples.append((time.time(), states))
        if any(w["shown"] for w in windows) and not self.shown_shot:
            self.shown_shot = True
            self.case.shot("window-shown")
        return windows

    def watch(self, seconds, what, sample=True):
        """For seconds: the program keeps running, and (with sample) the
        compositor's window list is looked at every SAMPLE_S."""
        end = time.monotonic() + seconds
        while True:
            if not self.findings.check(self.program.running(), f"the program ended {what} (see tollimar.log)"):
                raise RuntimeError("the program ended")
            if sample:
                self.sample()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(SAMPLE_S, left))

    def wait_icon(self, since_what):
        """The icon's box once it is in the tray and holds still, at most
        ICON_LIMIT_S after since_what, which is now (the window list sampled
        meanwhile); None, with the findings, when it does not come."""
        since = time.time()
        deadline = time.monotonic() + ICON_LIMIT_S
        last = None
        while True:
            self.sample()
            box = self.case.strip_icon()
            if box is not None and box == last:
                self.case.shot("icon-in-tray")
                self.findings.note(f"the icon is in the tray at {self.at(time.time())}, {time.time() - since:.1f} s after "
                                   f"{since_what}: "
                                   f"{box[0]},{box[1]} ({box[2]}x{box[3]} orange pixels)")
                return box
            last = box
            if time.monotonic() >= deadline:
                break
            time.sleep(0.3)
        self.case.shot("no-icon")
        windows = self.host.program_windows(self.program.pid) if self.program.running() else []
        self.findings.check(False, f"no icon in the tray within {ICON_LIMIT_S} s of {since_what} "
                            f"(at {self.at(time.time())}: program {'running' if self.program.running() else 'ended'}, "
                            f"its windows in the compositor's list: {self.describe_windows(windows)})")
        if self.program.running():
            self.findings.check(windows, "no icon and no window in the compositor's list: the window is lost")
        return None

    @staticmethod
    def describe_windows(windows):
        if not windows:
            return "none"
        return "; ".join(f"{w['title']!r} {'minimised' if w['minimized'] else 'shown' if w['shown'] else 'not shown'}"
                         for w in windows)

    def check_before_tray(self, until):
        """Until the icon was in the tray the window never showed: not in
        the compositor's record of its changes, not in any sample."""
        events = [e for e in self.host.events(self.program.pid) if e["t"] <= until]
        self.findings.note("the compositor's record of the program's windows before the tray: "
                           + (", ".join(self.describe_event(e) for e in events) or "nothing"))
        self.findings.note("the window list as sampled: " + (", ".join(
            f"{self.at(t)} {'; '.join(f'{t_!r} ' + ('minimised' if m else 'shown' if s else 'not shown') for t_, m, s in states) or 'none'}"
            for t, states in self.samples if t <= until) or "nothing"))
        shown = [self.describe_event(e) for e in events if e["shown"]]
        shown += [f"{self.at(t)} sampled shown" for t, states in self.samples if t <= until and any(s for *_, s in states)]
        self.findings.check(not shown, f"before the icon was in the tray the window was shown: {', '.join(shown)}")

    def describe_event(self, event):
        flags = " (minimised)" if event["minimized"] and event["what"] not in ("minimised",) else ""
        return f"{self.at(event['t'])} {event['what']}{flags}"

    def hold_in_tray(self):
        """IN_TRAY_S with the window absent from the compositor's list and
        the icon in the tray, looked at throughout."""
        start = time.time()
        end = time.monotonic() + IN_TRAY_S
        looks = 0
        while time.monotonic() < end:
            windows = self.sample()
            if windows:
                self.case.shot("window-while-in-tray")
                self.findings.check(False, f"{self.at(time.time())}, {time.time() - start:.1f} s into the tray: "
                                    f"the compositor lists the window: {self.describe_windows(windows)}")
                return
            if self.case.strip_icon() is None:
                self.case.shot("icon-left-tray")
                self.findings.check(False, f"{self.at(time.time())}, {time.time() - start:.1f} s into the tray: "
                                    "the icon left the tray")
                return
            looks += 1
            time.sleep(SAMPLE_S)
        changes = [self.describe_event(e) for e in self.host.events(self.program.pid) if e["t"] >= start]
        self.findings.check(not changes, f"while in the tray the compositor recorded: {', '.join(changes)}")
        self.findings.note(f"in the tray {IN_TRAY_S} s: no window in the compositor's list, icon in the tray, "
                           f"{looks} looks")

    # -- what the report shows -------------------------------------------------

    def report(self):
        if self.program.running():
            print("    the compositor's record of the program's windows, the whole run: "
                  + (", ".join(self.describe_event(e) for e in self.host.events(self.program.pid)) or "nothing"),
                  flush=True)
        print(f"    the program's Wayland requests for its window (from its log):\n{self.wayland_requests()}",
              flush=True)
        print(f"    the tray on the bus:\n{bus_timeline(self.case.record, self.program.pid, self.started)}",
              flush=True)

    def wayland_requests(self):
        """The toplevel requests in the program's WAYLAND_DEBUG log, with
        the time from the program's start (libwayland stamps them with the
        microseconds of the wall clock, cut to 32 bits, in milliseconds)."""
        lines = []
        try:
            with open(os.path.join(self.ctx.logs, "tollimar.log"), "rb") as file:
                text = file.read().decode(errors="replace")
        except OSError:
            return "      (no log)"
        base = int(self.started * 1e6) % 2 ** 32
        for line in text.splitlines():
            found = WAYLAND_REQUEST.match(line.strip())
            if found:
                micros = int(found.group(1)) * 1000 + int(found.group(2))
                since = ((micros - base + 2 ** 31) % 2 ** 32 - 2 ** 31) / 1e6
                lines.append(f"      +{since:.2f} s {found.group(3)}")
        return "\n".join(lines) or "      none"


TRAY_MEMBERS = ("RegisterStatusNotifierItem", "RegisterStatusNotifierHost", "GetNameOwner", "RequestName",
                "ReleaseName", "NameHasOwner", "Get", "GetAll")
WATCHER_SIGNALS = ("StatusNotifierItemRegistered", "StatusNotifierItemUnregistered", "StatusNotifierHostRegistered",
                   "StatusNotifierHostUnregistered")


def bus_timeline(record, pid, since):
    """The program's dealings with the tray on the session bus, one line
    each, in seconds from since: what it asked of the bus and of the watcher
    and the answers, its item's names taken and given up, the watcher's
    name changing hands, the watcher's news, and the calls others made on
    the item (in bursts)."""
    messages = record.messages()
    owner, names = record.item_owner(pid)
    if owner is None:
        askers = {m.sender for m in messages if m.kind == METHOD_CALL and m.member == "GetNameOwner"
                  and m.strings[:1] == [WATCHER[0]]}
        owner = next((name for name in askers if record._pid_of(name) == pid), None)
    if owner is None:
        return "      the program said nothing to the bus about a tray"
    answers = {(m.destination, m.reply_serial): m for m in messages if m.kind in (METHOD_RETURN, ERROR)}
    prefix = f"org.kde.StatusNotifierItem-{pid}-"
    lines, burst = [], None

    def stamp(message):
        return f"      +{message.time - since:6.2f} s "

    def close_burst():
        if burst:
            lines.append(f"{burst[0]}.. +{burst[1].time - since:.2f} s the item was called: {summary(burst[2])}")

    item_calls = {(c.sender, c.serial): c for c in record.calls_on_item(pid)}
    seen = set()
    for message in messages:
        if message.time < since - 1:
            continue
        if message.kind == SIGNAL:
            # kded's watcher sends each of its signals on three objects.
            key = (message.sender, message.member, tuple(message.strings), round(message.time, 2))
            if key in seen:
                continue
            seen.add(key)
        call = item_calls.get((message.sender, message.serial)) if message.kind == METHOD_CALL else None
        if call is not None:
            if burst and message.time - burst[1].time <= 1:
                burst = (burst[0], message, burst[2] + [call])
            else:
                close_burst()
                burst = (stamp(message), message, [call])
            continue
        line = None
        if message.kind == METHOD_CALL and message.sender == owner and message.member in TRAY_MEMBERS:
            answer = answers.get((owner, message.serial))
            told = ("no answer" if answer is None else f"error {answer.error_name}" if answer.kind == ERROR
                    else f"answered in {answer.time - message.time:.2f} s")
            line = f"the program: {message.member}({', '.join(message.strings)}) to {message.destination}: {told}"
        elif message.kind == SIGNAL and message.member == "NameOwnerChanged" and message.strings and \
                (message.strings[0] == WATCHER[0] or message.strings[0].startswith(prefix)
                 or message.strings[0].startswith("org.kde.StatusNotifierHost")):
            name, old, new = (message.strings + ["", ""])[:3]
            line = f"{name}: {old or '-'} -> {new or '-'}"
        elif message.kind == SIGNAL and message.member in WATCHER_SIGNALS:
            line = f"the watcher: {message.member}({', '.join(message.strings)})"
        if line:
            close_burst()
            burst = None
            lines.append(stamp(message) + line)
    close_burst()
    return "\n".join(lines) or "      nothing"


def login_row(ctx, host_name, row):
    """One row of the login matrix (late, slow, restart) on one host."""
    start_system_bus(ctx)
    host = LOGIN_HOSTS[host_name](ctx, tray=row != "late")
    record = BusRecord(ctx.processes, host.env, ctx.logs)
    case = Case(row, host.screen, record, ctx.shots, host.strip(), prefix=host.name)
    ctx.case = case
    ctx.cleanups.append(lambda: host.report(case))
    Login(ctx, case, host, row).run()


ROW_DOCS = {
    "late": "the program starts minimised with no tray host; the host comes %d s later" % LATE_S,
    "slow": "the tray host is frozen from just before the program's minimised start until %d s later" % FROZEN_S,
    "restart": "the program in the tray; the tray host ends and starts again %d s later" % RESTART_GAP_S,
}


CASES = {"gnome-wayland-ext": gnome_tray, "gnome-wayland": gnome_minimise, "plasma-wayland": plasma_tray}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--shell", required=True, choices=sorted(SHELLS))
    parser.add_argument("--row", choices=ROWS, help="a row of the login matrix (hosts: %s)" % ", ".join(LOGIN_HOSTS))
    parser.add_argument("--screens", default=os.path.join(os.getcwd(), "screens"))
    parser.add_argument("--keep-temp", action="store_true")
    args = parser.parse_args()
    if args.row and args.shell not in LOGIN_HOSTS:
        parser.error(f"the login rows run on {', '.join(LOGIN_HOSTS)}")
    return args


def main():
    args = parse_args()
    if args.row:
        # A row runs as <host>-<row>: its screenshots are named so.
        what, name = args.shell, args.row

        def case(ctx):
            return login_row(ctx, args.shell, args.row)
        case.__doc__ = f"{args.shell}, {args.row}: {ROW_DOCS[args.row]}"
    else:
        what, name, case = "shells", args.shell, CASES[args.shell]
    if os.environ.get(IN_SESSION):
        return run_inside(args.binary, f"{what}.{name}" if args.row else name, case)
    plasma = installed_plasma() if args.shell.startswith("plasma") else None
    missing = missing_packages(args.shell, plasma)
    if args.row:
        # Said here so that the line starts with the word.
        reason = f"missing Debian packages: {' '.join(missing)}" if missing else None
        if reason is None and os.geteuid() == 0:
            reason = unprivileged_switch()[1]
        if reason:
            print(f"SKIP: {args.shell}.{args.row}: {reason}")
            return SKIP

    def prepare(root, env):
        add_system_bus(root, env)
        if plasma is not None:
            env.update(plasma.session_env)
    return run_outside(__file__, args, what, name, missing, as_user=True, limit=RUN_LIMIT_S, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
