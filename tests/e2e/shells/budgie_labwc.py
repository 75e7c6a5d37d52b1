#!/usr/bin/python3
"""The program's tray icon in Budgie 10.10, which runs on labwc (Debian 14;
Budgie 10.7 and 10.9 bring budgie-wm and run in run.py): labwc on its
headless backend, budgie-daemon (the StatusNotifierWatcher) and
budgie-panel (its Tray applet a StatusNotifierItem host), the program on
Wayland. Clicks come through a virtual pointer on labwc, screenshots from
grim, the windows from labwc's foreign toplevel list.

    /usr/bin/python3 tests/e2e/shells/budgie_labwc.py <tollimar binary> --shell NAME
        [--screens DIR] [--keep-temp]

NAME is budgie-labwc (the panel up: Hide, a right click on the icon does
nothing, a double click restores) or one of the login's rows: budgie-labwc-late
(started minimised with no panel, the panel 5 s later), budgie-labwc-slow
(the panel and budgie-daemon frozen from just before the start until 8 s
later), budgie-labwc-restart (hidden in the tray, the panel and the daemon
end and start again 3 s later); in each the program goes into the tray, the
window stays off the screen, a double click restores it, Hide puts it
back. Exit status: 0 pass, 1 fail, 77 when this machine cannot run the
case (a package missing, a Budgie without a labwc session, or no
unprivileged user to run it as)."""

import glob
import os
import signal
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
HARNESS = os.path.join(os.path.dirname(os.path.dirname(E2E)), "harness")
sys.path[:0] = [HERE, os.path.join(E2E, "panels"), HARNESS]  # the panels' steps, tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

from common import (SETTINGS, WINDOW_TITLE, BusRecord, Case, CompositorScreen, Program,  # noqa: E402
                    add_system_bus, png_rgb, run, run_one_case, run_outside,
                    start_system_bus)
from tollimar_harness.desktop import qt_wayland_plugin_present  # noqa: E402
from tollimar_harness.waits import Timeout, wait_for  # noqa: E402
from virtual_pointer import VirtualPointer, WaylandClient  # noqa: E402

RUN_LIMIT_S = 200
# labwc's headless output: wlroots gives it this size.
WIDTH, HEIGHT = 1280, 720
# The late panel comes this long after the program.
LATE_S = 5
# Once the icon is in the tray, the window is watched this long.
OFF_SCREEN_S = 15
# The slow row freezes the panel and the daemon this long; the restart row
# starts them again after this.
FROZEN_S = 8
RESTART_S = 3
# Budgie 10.10's session starter: the release whose Budgie runs on labwc.
SESSION_STARTER = "/usr/bin/startbudgielabwc"
TOOLS = {"labwc": "labwc", "budgie-panel": "budgie-core", "budgie-daemon": "budgie-core", "grim": "grim",
         "setpriv": "util-linux", "dbus-run-session": "dbus-bin", "dbus-send": "dbus-bin",
         "dbus-monitor": "dbus-bin", "convert": "imagemagick"}
CASES_TOOLS = {name: TOOLS for name in ("budgie-labwc", "budgie-labwc-late", "budgie-labwc-slow",
                                         "budgie-labwc-restart")}
# Budgie's own labwc settings (startbudgielabwc copies them the same way).
BUDGIE_LABWC = "/usr/share/budgie-desktop/labwc"

# zwlr_foreign_toplevel_manager_v1 and its handles' events.
TOPLEVEL_MANAGER = "zwlr_foreign_toplevel_manager_v1"
MANAGER_TOPLEVEL = 0
HANDLE_TITLE, HANDLE_APP_ID, HANDLE_STATE, HANDLE_DONE, HANDLE_CLOSED = 0, 1, 4, 5, 6
STATE_MINIMIZED = 1
# The main window's content, a fixed size.
CLIENT_SIZE = (345, 120)


def missing_packages():
    import shutil
    missing = {package for tool, package in TOOLS.items() if shutil.which(tool) is None}
    if not qt_wayland_plugin_present():
        missing.add("qt6-wayland")
    return sorted(missing)


class Toplevels(WaylandClient):
    """The compositor's windows as its foreign toplevel list tells them:
    {handle: {"title", "app_id", "minimised"}}."""

    def __init__(self, socket_path, timeout=10):
        self.windows = {}
        self._pending = {}
        super().__init__(socket_path, timeout)
        self._manager = self.bind(TOPLEVEL_MANAGER, 3)
        self.roundtrip()

    def _event(self, object_id, opcode, body):
        manager = getattr(self, "_manager", None)
        if object_id == manager and opcode == MANAGER_TOPLEVEL:
            handle = struct.unpack_from("=I", body)[0]
            self._pending[handle] = {"title": None, "app_id": None, "minimised": False}
        elif object_id in self._pending or object_id in self.windows:
            window = self._pending.setdefault(object_id, dict(self.windows.get(object_id, {})))
            if opcode in (HANDLE_TITLE, HANDLE_APP_ID):
                length = struct.unpack_from("=I", body)[0]
                window["title" if opcode == HANDLE_TITLE else "app_id"] = body[4:4 + length - 1].decode(
                    errors="replace")
            elif opcode == HANDLE_STATE:
                length = struct.unpack_from("=I", body)[0]
                states = struct.unpack_from(f"={length // 4}I", body, 4)
                window["minimised"] = STATE_MINIMIZED in states
            elif opcode == HANDLE_DONE:
                self.windows[object_id] = self._pending.pop(object_id)
            elif opcode == HANDLE_CLOSED:
                self._pending.pop(object_id, None)
                self.windows.pop(object_id, None)
        else:
            super()._event(object_id, opcode, body)

    def current(self):
        self.roundtrip()
        return dict(self.windows)


class LabwcScreen(CompositorScreen):
    """labwc on its headless backend as the common steps use it. Its window
    list names no process: the program's window is the one with its title
    (nothing else here has it)."""

    def __init__(self, env, pointer, toplevels, width, height):
        super().__init__(pointer, width, height)
        self.env = env
        self.toplevels = toplevels
        self._empty = None  # a screenshot of the screen without the window
        self.panel = None  # the panel's strip, whose rows change on their own (its clock, its tasks)

    def screenshot(self, path):
        run(["grim", path], env=self.env, timeout=30)

    def program_windows(self):
        return [w for w in self.toplevels.current().values() if w.get("title") == WINDOW_TITLE]

    def main_window(self, _pid):
        """The program's window while it is on the screen (listed and not
        minimised), else None."""
        shown = [w for w in self.program_windows() if not w["minimised"]]
        return shown[0] if shown else None

    def remember_empty_screen(self, path):
        self.screenshot(path)
        self._empty = png_rgb(path)

    def client_area(self, _window):
        """Where the window's content is: labwc says no place, so it is
        found on the screen: the box that differs from the screen before
        the window came, less labwc's frame (its title bar above, a border
        of the same width on the other three sides as on the left)."""
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f".labwc-{os.getpid()}.png")
        self.screenshot(path)
        try:
            now = png_rgb(path)
        finally:
            os.remove(path)
        if self._empty is None or len(self._empty) != len(now):
            raise RuntimeError("no screenshot of the screen without the window to find it by")
        xs, ys = [], []
        panel_rows = range(self.panel[1], self.panel[1] + self.panel[3]) if self.panel else range(0)
        for y in range(0, self.height, 2):
            if y in panel_rows:
                continue
            row = y * self.width * 3
            for x in range(0, self.width, 2):
                at = row + x * 3
                if now[at:at + 3] != self._empty[at:at + 3]:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            raise RuntimeError("the window is nowhere on the screen")
        right, bottom = max(xs) + 1, max(ys) + 1
        width, height = CLIENT_SIZE
        border = max((right - min(xs) - width) // 2, 0)
        return right - border - width, bottom - border - height, width, height


def start_labwc(ctx):
    """labwc on its headless backend with Budgie's settings, its windows'
    list and a virtual pointer on it."""
    config = os.path.join(ctx.root, "labwc")
    os.makedirs(config)
    for name in ("rc.xml", "menu.xml", "environment"):
        source = os.path.join(BUDGIE_LABWC, name)
        if os.path.exists(source):
            with open(source, "rb") as src, open(os.path.join(config, name), "wb") as dst:
                dst.write(src.read())
    env = dict(ctx.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
               XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="Budgie:GNOME")
    runtime = env["XDG_RUNTIME_DIR"]
    labwc = ctx.processes.start("labwc", ["labwc", "--config-dir", config], env=env)

    def socket():
        if labwc.poll() is not None:
            raise RuntimeError(f"labwc ended with status {labwc.returncode}")
        found = [p for p in glob.glob(os.path.join(runtime, "wayland-*")) if not p.endswith(".lock")]
        return found[0] if found else None
    wayland = wait_for(socket, 20, "labwc's socket")
    env = dict(env, WAYLAND_DISPLAY=os.path.basename(wayland), GDK_BACKEND="wayland")
    pointer = VirtualPointer(wayland, WIDTH, HEIGHT)
    ctx.cleanups.append(pointer.close)
    toplevels = Toplevels(wayland)
    ctx.cleanups.append(toplevels.close)
    return env, LabwcScreen(env, pointer, toplevels, WIDTH, HEIGHT)


def start_daemon(ctx, env):
    """budgie-daemon: the StatusNotifierWatcher (and a host of its own)."""
    daemon = ctx.processes.start("budgie-daemon", ["budgie-daemon"], env=env)
    wait_for(lambda: bus_has(env, "org.kde.StatusNotifierWatcher"), 30,
             "budgie-daemon's StatusNotifierWatcher on the bus")
    return daemon


def start_panel(ctx, env, since):
    """budgie-panel: its Tray applet registers a host with the watcher."""
    record_messages = ctx.record.messages
    panel = ctx.processes.start("budgie-panel", ["budgie-panel", "--replace"], env=env)
    wait_for(lambda: any(m.member == "RegisterStatusNotifierHost" and m.time >= since for m in record_messages())
             or False, 30, "budgie-panel's Tray applet to register a StatusNotifierItem host")
    return panel


def bus_has(env, name):
    out = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", f"string:{name}"], env=env)
    return "boolean true" in out


def session(ctx):
    start_system_bus(ctx)
    env, screen = start_labwc(ctx)
    ctx.record = BusRecord(ctx.processes, env, ctx.logs)
    return env, screen


def find_strip(screen, before, shots):
    """budgie-panel's strip: the rows at the bottom or the top of the
    screen, of an eighth of it at most, that its start changed and that are
    dark (its theme's panel; the background above it is scaled anew when
    the panel takes its room, so all of it changes)."""
    after = screen_rgb(screen, shots)
    row_bytes = screen.width * 3
    band = screen.height // 8

    def panel_row(y):
        row = after[y * row_bytes:(y + 1) * row_bytes]
        return row != before[y * row_bytes:(y + 1) * row_bytes] and sum(row) < 64 * len(row)
    for rows in (range(screen.height - 1, screen.height - band, -1), range(band)):
        found = []
        for y in rows:
            if not panel_row(y):
                break
            found.append(y)
        if found:
            return 0, min(found), screen.width, len(found)
    return None


def still_screen(screen, shots):
    """The screen once it holds still (the daemon's background drawn)."""
    last = []

    def still():
        now = screen_rgb(screen, shots)
        steady = last and last[-1] == now
        last.append(now)
        return now if steady else None
    return wait_for(still, 20, "the screen to hold still", interval=1.0)


def screen_rgb(screen, shots):
    path = os.path.join(shots, ".screen.png")
    screen.screenshot(path)
    try:
        return png_rgb(path)
    finally:
        os.remove(path)


def wait_strip(screen, before, shots):
    """The panel's strip once budgie-panel has drawn it and it holds still."""
    last = []

    def settled():
        strip = find_strip(screen, before, shots)
        steady = strip is not None and last and last[-1] == strip
        last.append(strip)
        return strip if steady else None
    return wait_for(settled, 30, "budgie-panel on the screen", interval=0.5)


def budgie_labwc(ctx):
    """Budgie 10.10's panel on labwc: Hide, a right click does nothing, a double click restores."""
    env, screen = session(ctx)
    start_daemon(ctx, env)
    before = still_screen(screen, ctx.shots)
    start_panel(ctx, env, time.time() - 1)
    strip = screen.panel = wait_strip(screen, before, ctx.shots)
    case = Case("budgie-labwc", screen, ctx.record, ctx.shots, strip, prefix="shells")
    ctx.case = case
    case.findings.note(f"budgie-panel's strip: {strip}")
    screen.remember_empty_screen(os.path.join(ctx.shots, ".empty.png"))
    program = Program(ctx.binary, ctx.processes, ctx.work, dict(env, QT_QPA_PLATFORM="wayland"))
    case.wait_shown(program)
    case.shot("window")
    case.findings.check(case.strip_icon() is None, "an orange icon was on the panel before Hide")
    case.press_hide(program)
    wait_for(lambda: screen.main_window(program.pid) is None, 10, "the window to go after Hide")
    case.wait_item(program)
    case.clicks_on_icon(program)
    case.findings.check(program.running(), "the program ended")


def login_case(ctx, row):
    """A login row's session: labwc, budgie-daemon, the case."""
    env, screen = session(ctx)
    daemon = start_daemon(ctx, env)
    before = still_screen(screen, ctx.shots)
    case = Case(f"budgie-labwc-{row}", screen, ctx.record, ctx.shots, (0, 0, WIDTH, HEIGHT), prefix="login")
    ctx.case = case
    return env, screen, daemon, before, case


def start_minimised(ctx, env):
    return Program(ctx.binary, ctx.processes, ctx.work, dict(env, QT_QPA_PLATFORM="wayland"),
                   settings=SETTINGS.replace(b"option=000", b"option=100"))


def never_shown_for(case, screen, program, seconds, what):
    """Watches the window for seconds: it may be listed minimised, never
    on the screen."""
    started = time.monotonic()
    shown = []
    while time.monotonic() < started + seconds:
        if screen.main_window(program.pid) is not None:
            shown.append(round(time.monotonic() - started, 1))
        time.sleep(0.2)
    listed = screen.program_windows()
    case.findings.note(f"{what}: the program's windows are {listed or 'none'} (as labwc lists them)")
    case.findings.check(not shown, f"{what}: the window was on the screen at {shown[:5]} s")


def in_tray_then_back(ctx, case, screen, program, tray):
    """Once the tray came: the icon comes and stays, the window stays off
    the screen; a double click restores it, Hide puts it back."""
    try:
        icon = case.wait_icon(20)
    except Timeout:
        case.shot("no-icon")
        owner, _ = ctx.record.item_owner(program.pid)
        case.findings.check(False, f"no icon on budgie-panel within 20 s of {tray} "
                            f"({'no item registered' if owner is None else 'the item registered'})")
        return
    case.shot("icon")
    watched_until = time.monotonic() + OFF_SCREEN_S
    on_screen, icon_gone = [], []
    while time.monotonic() < watched_until:
        at = round(OFF_SCREEN_S - (watched_until - time.monotonic()), 1)
        if screen.main_window(program.pid) is not None:
            on_screen.append(at)
        if case.strip_icon() is None:
            icon_gone.append(at)
    case.findings.check(not on_screen, f"with the icon in the tray the window was on the screen at {on_screen[:5]} s")
    case.findings.check(not icon_gone, f"the icon was off the panel at {icon_gone[:5]} s")
    screen.remember_empty_screen(os.path.join(ctx.shots, ".empty.png"))
    if case.double_click_restores(program, icon):
        case.findings.check(program.running(), "the program ended")
        case.press_hide(program)
        try:
            wait_for(lambda: screen.main_window(program.pid) is None, 10, "the window to go after Hide")
            case.wait_icon(10)
            case.shot("hidden-again")
        except Timeout:
            case.shot("hide-failed")
            case.findings.check(False, "Hide did not put the window back into the tray")


def signal_all(processes, signum):
    for process in processes:
        try:
            os.killpg(process.pid, signum)
        except ProcessLookupError:
            pass


def budgie_labwc_late(ctx):
    """Started minimised with no panel; budgie-panel 5 s later takes the program in; a double click restores, Hide puts it back."""
    env, screen, _, before, case = login_case(ctx, "late")
    program = start_minimised(ctx, env)
    never_shown_for(case, screen, program, LATE_S, "before the panel")
    case.shot("started-minimised-no-tray")
    start_panel(ctx, env, time.time() - 0.5)
    case.strip = screen.panel = wait_strip(screen, before, ctx.shots)
    case.findings.note(f"budgie-panel's strip: {case.strip}")
    in_tray_then_back(ctx, case, screen, program, "the panel's start")


def budgie_labwc_slow(ctx):
    """budgie-daemon and budgie-panel frozen from just before a start minimised until 8 s later; after the thaw the program is in the tray."""
    env, screen, daemon, before, case = login_case(ctx, "slow")
    panel = start_panel(ctx, env, time.time() - 0.5)
    case.strip = screen.panel = wait_strip(screen, before, ctx.shots)
    case.findings.note(f"budgie-panel's strip: {case.strip}")
    frozen = [daemon, panel]
    signal_all(frozen, signal.SIGSTOP)
    try:
        program = start_minimised(ctx, env)
        never_shown_for(case, screen, program, FROZEN_S, "while the panel and the daemon are frozen")
        case.shot("frozen")
    finally:
        signal_all(frozen, signal.SIGCONT)
    in_tray_then_back(ctx, case, screen, program, "the thaw")


def budgie_labwc_restart(ctx):
    """Hidden in the tray, budgie-panel and budgie-daemon end and start again 3 s later; the program goes back into the tray."""
    env, screen, daemon, before, case = login_case(ctx, "restart")
    panel = start_panel(ctx, env, time.time() - 0.5)
    case.strip = screen.panel = wait_strip(screen, before, ctx.shots)
    program = start_minimised(ctx, env)
    try:
        case.wait_icon(20)
    except Timeout:
        case.shot("no-icon")
        case.findings.check(False, "no icon on budgie-panel within 20 s of a start minimised")
        return
    case.shot("in-tray")
    ctx.processes.stop(panel)
    ctx.processes.stop(daemon)
    never_shown_for(case, screen, program, RESTART_S, "while budgie-panel and budgie-daemon are away")
    case.shot("no-tray")
    start_daemon(ctx, env)
    start_panel(ctx, env, time.time() - 0.5)
    in_tray_then_back(ctx, case, screen, program, "the panel's restart")


CASES = {"budgie-labwc": budgie_labwc, "budgie-labwc-late": budgie_labwc_late,
         "budgie-labwc-slow": budgie_labwc_slow, "budgie-labwc-restart": budgie_labwc_restart}


def outer(args):
    if not os.path.exists(SESSION_STARTER) and os.path.exists("/usr/bin/budgie-panel"):
        print("SKIP: this Budgie has no labwc session (no startbudgielabwc): it runs on budgie-wm, "
              "in e2e.shells.budgie")
        return 77
    missing = missing_packages()
    if not missing and not os.path.exists(SESSION_STARTER):
        missing = ["budgie-core"]

    def prepare(_root, env):
        add_system_bus(_root, env)
        env.update(GSETTINGS_BACKEND="keyfile", LIBGL_ALWAYS_SOFTWARE="1")
    return run_outside(__file__, args, "shells" if args.shell == "budgie-labwc" else "login", args.shell,
                       missing, as_user=True, limit=RUN_LIMIT_S, prepare=prepare)


def main():
    return run_one_case(__doc__, "shell", CASES_TOOLS, CASES, outer)


if __name__ == "__main__":
    sys.exit(main())
