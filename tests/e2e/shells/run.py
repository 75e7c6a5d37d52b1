#!/usr/bin/python3
"""The program's tray icon in the X11 desktop shells Debian ships, clicked
with a real pointer: GNOME Shell with and without the AppIndicator
extension, Plasma (also a Plasma that starts after Hide), Budgie with a
panel that comes after a start minimised, and Cinnamon with and without
xapp-sn-watcher. Each case runs in a session of its own: a private Xvfb
with software GL, session and system buses, settings and home directory.

    /usr/bin/python3 tests/e2e/shells/run.py <tollimar binary> --shell NAME
        [--screens DIR] [--keep-temp]

NAME is one of gnome-ext, gnome, plasma, plasma-late, budgie, cinnamon-sn,
cinnamon-xembed. Exit status: 0 pass, 1 fail, 77 when this machine cannot
run the case (a package missing, or no unprivileged user to run it as)."""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
HARNESS = os.path.join(os.path.dirname(os.path.dirname(E2E)), "harness")
sys.path[:0] = [HERE, os.path.join(E2E, "panels"), HARNESS]  # this case's steps, the panels' ones, tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

from common import (IN_SESSION, SETTINGS, WINDOW_TITLE, BusRecord, Case, Program, XScreen,  # noqa: E402
                    add_system_bus, changed_share, host_registered, parse_case_args, png_rgb, run_inside,
                    run_outside, start_system_bus, summary)
from tollimar_harness.desktop import Desktop  # noqa: E402
from tollimar_harness.waits import Timeout, wait_for  # noqa: E402
from plasma import PlasmaRelease, installed as installed_plasma  # noqa: E402

RUN_LIMIT_S = 200
WIDTH, HEIGHT = 1024, 768
# The extension drops an item whose Id or Menu it lacks after three looks
# one second apart: an icon still there after this has passed them.
ICON_STAYS_S = 6
# A tray that comes late comes this long after the program went to wait for
# one.
LATE_S = 5
# How long the pointer rests on the icon for its tool tip.
TIP_WAIT_S = 4
# The GNOME top bar and Cinnamon's bottom panel, drawn by the shell itself
# (no window of their own): y and height of their strip.
GNOME_TOP_BAR = (0, 32)
CINNAMON_PANEL = (HEIGHT - 40, 40)
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
# _MOTIF_WM_HINTS: its flag for a valid function list, and two functions.
MWM_HINTS_FUNCTIONS, MWM_FUNC_ALL, MWM_FUNC_MINIMIZE = 0x1, 0x1, 0x8
# How Cinnamon's status applet starts xapp-sn-watcher: the session bus
# starts it by this name. The program's own path differs between releases.
SN_WATCHER_SERVICE = "/usr/share/dbus-1/services/org.x.StatusNotifierWatcher.service"

X_TOOLS = {"Xvfb": "xvfb", "xdotool": "xdotool", "xwininfo": "x11-utils", "xprop": "x11-utils", "xev": "x11-utils",
           "xdpyinfo": "x11-utils", "xsetroot": "x11-xserver-utils", "import": "imagemagick",
           "convert": "imagemagick", "dbus-run-session": "dbus-bin", "dbus-monitor": "dbus-bin",
           "dbus-send": "dbus-bin", "dbus-update-activation-environment": "dbus-bin",
           "dbus-daemon": "dbus-daemon", "setpriv": "util-linux"}
GNOME = {"gnome-shell": "gnome-shell"}
# kded, the daemon of Plasma's watcher, follows Plasma's version (see plasma.py).
PLASMA = {"kwin_x11": "kwin-x11", "plasmashell": "plasma-workspace"}
CINNAMON = {"cinnamon": "cinnamon"}
TOOLS = {
    "gnome-ext": dict(GNOME, **{f"/usr/share/gnome-shell/extensions/{APPINDICATOR}/extension.js":
                                "gnome-shell-extension-appindicator"}),
    "gnome": GNOME,
    # plasmashell has no desktop to show without plasma-desktop's layout
    "plasma": dict(PLASMA, **{"/usr/share/plasma/shells/org.kde.plasma.desktop/metadata.json": "plasma-desktop"}),
    "budgie": {"budgie-wm": "budgie-core", "budgie-panel": "budgie-core"},
    "cinnamon-sn": dict(CINNAMON, **{SN_WATCHER_SERVICE: "xapp-sn-watcher"}),
    "cinnamon-xembed": CINNAMON,
}
TOOLS["plasma-late"] = TOOLS["plasma"]

# What each session says it is, as their own session starters say it
# (Plasma's, which names its version, comes from plasma.py).
SESSION_ENV = {"gnome": {"XDG_CURRENT_DESKTOP": "GNOME"},
               "budgie": {"XDG_CURRENT_DESKTOP": "Budgie:GNOME"},
               "cinnamon": {"XDG_CURRENT_DESKTOP": "X-Cinnamon"}}

# The settings every shell reads (GSETTINGS_BACKEND=keyfile): no
# animations, hot corners or notification banners in the way, plain
# backgrounds that hold no orange.
KEYFILE = """[org/gnome/desktop/interface]
enable-animations=false
enable-hot-corners=false

[org/gnome/desktop/notifications]
show-banners=false

[org/gnome/desktop/background]
picture-options='none'
primary-color='#3a6ea5'
color-shading-type='solid'

[org/cinnamon/desktop/background]
picture-options='none'
primary-color='#3a6ea5'

[org/cinnamon/desktop/interface]
enable-animations=false

[org/cinnamon]
desktop-effects-workspace=false
startup-animation=false

[org/gnome/shell]
disable-user-extensions=false
enabled-extensions={extensions}

[org/x/apps/statusicon]
status-notifier-enabled-desktops={sn_desktops}
"""


def missing_packages(shell, plasma=None):
    tools = dict(X_TOOLS, **TOOLS[shell])
    if plasma is not None and plasma.major:
        tools[plasma.kded] = plasma.kded
    return sorted({package for tool, package in tools.items()
                   if not (os.path.exists(tool) if tool.startswith("/") else shutil.which(tool))})


def gnome_shell_has_x11():
    """Whether gnome-shell still has its X11 session (--x11): GNOME 49 and
    later run on Wayland only."""
    try:
        result = subprocess.run(["gnome-shell", "--help"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return True  # not installed: the missing package says so
    return b"--x11 " in result.stdout


def release_skip(shell):
    """Why this release cannot run the case as it is written, or None: its
    GNOME Shell has no X11 session, or its Budgie runs on labwc (without
    budgie-wm; budgie_labwc.py tries it)."""
    if shell.startswith("gnome") and shutil.which("gnome-shell") and not gnome_shell_has_x11():
        return ("this gnome-shell has no X11 session (no --x11): GNOME runs on Wayland here, in "
                "e2e.shells.gnome-wayland and e2e.shells.gnome-wayland-ext")
    if shell == "budgie" and not shutil.which("budgie-wm") and os.path.exists("/usr/bin/startbudgielabwc"):
        return ("this Budgie runs on labwc, without budgie-wm (no X11 session): "
                "e2e.shells.budgie-labwc tries it")
    return None


def outer(args):
    reason = release_skip(args.shell)
    if reason:
        print(f"SKIP: {reason}")
        return 77
    family = args.shell.split("-")[0]
    plasma = installed_plasma() if family == "plasma" else None
    session_env = plasma.session_env if plasma else SESSION_ENV[family]

    def prepare(root, env):
        extensions = [APPINDICATOR] if args.shell == "gnome-ext" else []
        # Cinnamon's status applet (libxapp) starts xapp-sn-watcher, which
        # runs only where this names the desktop.
        sn_desktops = [] if args.shell == "cinnamon-xembed" else ["X-Cinnamon"]
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile"), "w") as file:
            file.write(KEYFILE.format(extensions=extensions, sn_desktops=sn_desktops))
        add_system_bus(root, env)
        env.update(GSETTINGS_BACKEND="keyfile", LIBGL_ALWAYS_SOFTWARE="1", XDG_SESSION_TYPE="x11", **session_env)
    return run_outside(__file__, args, "shells", args.shell, missing_packages(args.shell, plasma), as_user=True,
                       limit=RUN_LIMIT_S, prepare=prepare)


# -- the session --------------------------------------------------------------


class Session:
    """The X server and the system bus of one case, the shell's processes,
    and the D-Bus record, started in that order."""

    def __init__(self, ctx):
        self.ctx = ctx
        start_system_bus(ctx)
        self.desktop = Desktop(ctx.processes, ctx.shots, WIDTH, HEIGHT, name="shell")
        self.desktop.start(ctx.env, tray=False, window_manager=False)
        self.env = self.desktop.env
        # What the session bus starts on demand must find the display.
        self.desktop.x(["dbus-update-activation-environment", "DISPLAY"])
        self.screen = ShellScreen(self.desktop)
        self.record = BusRecord(ctx.processes, self.env, ctx.logs)
        self.notes = []  # for the case, once there is one
        self.window_manager_log = None

    def start(self, name, argv):
        return self.ctx.processes.start(name, argv, env=self.env)

    def start_window_manager(self, name, argv, timeout=60):
        process = self.start(name, argv)

        def managing():
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended with status {process.returncode}")
            return self.desktop.window_manager_running()
        started = time.monotonic()
        wait_for(managing, timeout, f"{name} to manage the screen", interval=0.2)
        self.notes.append(f"{name} managed the screen {time.monotonic() - started:.1f} s after its start")
        self.window_manager_log = os.path.join(self.ctx.logs, f"{name}.log")
        return process

    def owned(self, name):
        return self.desktop.x(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                              check=False).strip().endswith("true")

    def case(self, name, strip):
        case = ShellCase(name, self.screen, self.record, self.ctx.shots, tray_end(strip), prefix="shells")
        case.desktop = self.desktop
        case.window_manager_log = self.window_manager_log
        for note in self.notes:
            case.findings.note(note)
        self.ctx.case = case
        return case

    def program(self, settings=SETTINGS):
        return Program(self.ctx.binary, self.ctx.processes, self.ctx.work, dict(self.env, QT_QPA_PLATFORM="xcb"),
                       settings=settings)


def band(y, height):
    return 0, y, WIDTH, height


def tray_end(strip):
    """The right two fifths of a panel's strip, where every shell here puts
    its tray; the taskbar, with the window's own orange icon, is left of it."""
    x, y, width, height = strip
    return x + width * 3 // 5, y, width - width * 3 // 5, height


class ShellScreen(XScreen):
    """The screen as the steps use it, with the pointer parked where no
    shell reacts to it (the corners show the desktop, open menus or the
    shell's overview)."""

    def park_pointer(self):
        self.desktop.move_pointer(60, self.height // 2)

    def main_window(self, pid):
        """The main window's id while it is viewable, else None. GNOME
        43's mutter draws a window's frame itself; GNOME 48's draws it in a
        client of its own, mutter-x11-frames, whose frame window carries
        the program's title and _NET_WM_PID but no WM_STATE: only a window
        that the window manager manages is the program's."""
        out = self.desktop.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                              f"^{WINDOW_TITLE}$"], check=False)
        managed = [int(w) for w in out.split() if self.desktop.wm_state(int(w))]
        return managed[0] if managed else None


def dock_strip(session, pid, timeout=30):
    """The panel's strip: the widest viewable dock window of pid."""
    desktop = session.desktop

    def docks():
        out = desktop.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
        return [desktop.geometry(int(w)) for w in out.split() if desktop.window_type(int(w)) == "DOCK"]
    return max(wait_for(docks, timeout, "the panel's window", interval=0.3), key=lambda box: box[2])


def gnome_shell(session, extension):
    """gnome-shell on X11, out of the overview it starts in."""
    session.start_window_manager("gnome-shell", ["gnome-shell", "--x11", "--replace"])
    shell = ("org.gnome.Shell", "/org/gnome/Shell")

    def overview():
        out = session.desktop.x(["dbus-send", "--session", "--print-reply", f"--dest={shell[0]}", shell[1],
                                 "org.freedesktop.DBus.Properties.Get", f"string:{shell[0]}",
                                 "string:OverviewActive"], check=False)
        return "boolean true" in out, "boolean" in out
    wait_for(lambda: overview()[1], 30, "GNOME Shell's interface on the bus")
    # A user leaves the overview the shell starts in with Escape (the
    # shell may not listen yet: again until it closes).
    wait_for(lambda: overview()[0], 10, "GNOME Shell's start-up overview")

    def closed():
        if not overview()[0]:
            return True
        session.desktop.xdotool("key", "Escape")
        return False
    wait_for(closed, 20, "the overview to close", interval=1)
    if extension:
        wait_for(lambda: host_registered(session.env), 30, "the AppIndicator extension's host")


def start_plasmashell(session):
    """kded with its StatusNotifierWatcher (loaded at its start in a Plasma
    session of its version), then plasmashell; returns the panel's
    strip."""
    kded = PlasmaRelease(int(session.env["KDE_SESSION_VERSION"])).kded
    session.start(kded, [kded])
    wait_for(lambda: session.owned("org.kde.StatusNotifierWatcher"), 30, f"{kded}'s StatusNotifierWatcher")
    process = session.start("plasmashell", ["plasmashell", "--no-respawn"])
    wait_for(lambda: host_registered(session.env), 60, "plasmashell's system tray to register a host")
    return dock_strip(session, process.pid)


# -- the steps ----------------------------------------------------------------


class ShellCase(Case):
    """A panel case with the X window states a shell leaves the program's
    window in."""

    desktop = None
    window_manager_log = None

    def hold(self, predicate, seconds, message, interval=0.2):
        """Watches for seconds that predicate stays true; a failure names
        the first moment it was not."""
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            if not predicate():
                return self.findings.check(False, f"{message} ({time.monotonic() - started:.1f} s on)")
            time.sleep(interval)
        return True

    def state(self, wid):
        """What the window manager says of the window, for messages."""
        desktop = self.desktop
        hidden = "_NET_WM_STATE_HIDDEN" in desktop.net_wm_state(wid)
        return (f"{wid:#x}: WM_STATE {desktop.wm_state(wid)}, {'viewable' if desktop.viewable(wid) else 'not viewable'}"
                f", {'in' if wid in desktop.client_list() else 'not in'} _NET_CLIENT_LIST"
                f"{', _NET_WM_STATE_HIDDEN' if hidden else ''}")

    def minimise_allowed(self, wid):
        """Whether the window's Motif hints leave the window manager the
        minimise function (no hints, or no function list, leave them all)."""
        out = self.desktop.x(["xprop", "-id", str(wid), "_MOTIF_WM_HINTS"], check=False)
        values = [int(v, 0) for v in re.findall(r"0x[0-9a-f]+|\d+", out.split("=", 1)[-1])] if "=" in out else []
        if len(values) < 2 or not values[0] & MWM_HINTS_FUNCTIONS:
            return True
        listed = bool(values[1] & MWM_FUNC_MINIMIZE)
        return listed != bool(values[1] & MWM_FUNC_ALL)  # with ALL, the list names what is taken away

    def minimised(self, wid):
        """Iconified and still the window manager's (its taskbar entry).
        Mutter keeps a minimised window mapped (for its previews): what it
        says of the window counts, not whether the window is viewable."""
        desktop = self.desktop
        return (wid in desktop.client_list()
                and (desktop.wm_state(wid) == "Iconic" or "_NET_WM_STATE_HIDDEN" in desktop.net_wm_state(wid)))

    def shown(self, wid):
        return (self.desktop.viewable(wid) and self.desktop.wm_state(wid) == "Normal"
                and "_NET_WM_STATE_HIDDEN" not in self.desktop.net_wm_state(wid))

    def withdrawn(self, wid):
        return not self.desktop.viewable(wid) and wid not in self.desktop.client_list()

    def expect_minimised(self, wid, how, hold_s=1.5):
        """After how, the window is minimised and stays so for hold_s."""
        try:
            wait_for(lambda: self.minimised(wid), 10, "the window to be minimised")
        except Timeout:
            allowed = self.minimise_allowed(wid)
            said = "; ".join(self.window_manager_said(wid))
            self.findings.check(False, f"after {how} the window is not minimised: {self.state(wid)}; its Motif "
                                f"hints {'allow' if allowed else 'take away'} the minimise function"
                                f"{'; the window manager said: ' + said if said else ''}")
            return False
        self.findings.note(f"after {how}: {self.state(wid)}")
        return self.hold(lambda: self.minimised(wid), hold_s,
                         f"after {how} the window did not stay minimised: {self.state(wid)}")

    def window_manager_said(self, wid):
        """The lines of the window manager's log that name the window."""
        if not self.window_manager_log:
            return []
        with open(self.window_manager_log, errors="replace") as log:
            return [line.strip() for line in log if f"{wid:#x}" in line]

    def program_window(self, program, timeout=20):
        """The main window, shown or not, once the window manager has it
        (the program's other windows named like it are never managed)."""
        def found():
            out = self.desktop.x(["xdotool", "search", "--pid", str(program.pid), "--name", "^Tollimar$"],
                                 check=False)
            managed = [int(w) for w in out.split() if self.desktop.wm_state(int(w))]
            return managed[0] if managed else None
        return wait_for(found, timeout, "the program's window to be managed")

    def icon_stays(self, program, icon):
        """The icon is still there ICON_STAYS_S after it came."""
        time.sleep(ICON_STAYS_S)
        later = self.strip_icon()
        self.shot("icon-after-wait")
        owner, _ = self.record.item_owner(program.pid)
        return self.findings.check(later is not None, f"the icon went away within {ICON_STAYS_S} s of coming "
                                   f"(the item {'is' if owner else 'was never'} registered; the shell called "
                                   f"{summary(self.record.calls_on_item(program.pid))})")

    def hide_into_tray(self, program, round_):
        self.wait_shown(program)
        if round_ == 1:
            self.findings.check(self.strip_icon() is None, "an orange icon was on the panel before Hide")
        self.press_hide(program)
        wait_for(lambda: self.screen.main_window(program.pid) is None, 10, "the window to go after Hide")
        return self.wait_icon(20)

    def tip_shows(self, program, icon):
        """The pointer rests on the icon: its tool tip comes up above the
        panel (pixels change there, or a tool tip window appears)."""
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        # Where a tip over a bottom panel goes: above it, around the icon.
        above = (max(x - 200, 0), max(self.strip[1] - 120, 0), min(400, WIDTH - max(x - 200, 0)),
                 min(120, self.strip[1]))
        self.screen.park_pointer()
        time.sleep(0.5)
        windows = self.screen.popups()
        before = self.area(above)
        stop_watching = self.watch_pointer_events(program)
        self.desktop.move_pointer(x, y)
        rested = time.monotonic()
        seen = None
        while time.monotonic() - rested < TIP_WAIT_S and seen is None:
            time.sleep(0.3)
            tips = [w for w in self.screen.popups() if w not in windows and self.desktop.window_type(w) == "TOOLTIP"]
            changed = changed_share(before, self.area(above))
            if tips or changed > 0.005:
                seen = (time.monotonic() - rested, tips, changed)
        self.shot("pointer-on-icon")
        events = stop_watching()
        self.screen.park_pointer()
        if events is not None:
            self.findings.note(f"while the pointer rested on the icon, its XEmbed window got: {events or 'nothing'}")
        if self.findings.check(seen is not None, f"no tool tip within {TIP_WAIT_S} s of the pointer resting on the "
                               f"icon (nothing changed above it, no tool tip window)"):
            after, tips, changed = seen
            self.findings.note(f"the tool tip came {after:.1f} s after the pointer ({changed:.1%} of the area above "
                               f"the icon changed; tool tip windows {[hex(w) for w in tips]})")

        def tip_gone():
            tips = [w for w in self.screen.popups() if w not in windows and self.desktop.window_type(w) == "TOOLTIP"]
            return not tips and changed_share(before, self.area(above)) <= 0.005
        try:
            wait_for(tip_gone, 5, "the tool tip to go", interval=0.2)  # before the next click
        except Timeout:
            self.findings.note("the tool tip was still there 5 s after the pointer left the icon")

    def watch_pointer_events(self, program):
        """Records the pointer events the program's XEmbed icon window (a
        small window of the program inside another) gets; the returned
        function stops and gives their kinds with counts, or None when the
        program has no such window."""
        icons = [w.id for w in self.desktop.tree() if w.parent and w.parent.parent and w.width <= 64
                 and w.height <= 64 and self.desktop.pid_of(w.id) == program.pid]
        if not icons:
            return lambda: None
        log = os.path.join(self.shots_dir, ".xev.log")
        with open(log, "w") as out:
            watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", str(icons[0]), "-event", "mouse"],
                                       env=self.desktop.env, stdout=out, stderr=subprocess.STDOUT)

        def stop():
            watcher.terminate()
            watcher.wait(5)
            with open(log) as text:
                kinds = re.findall(r"^(\w+Notify|ButtonPress|ButtonRelease) event", text.read(), re.MULTILINE)
            os.remove(log)
            return ", ".join(f"{kind} x{kinds.count(kind)}" for kind in dict.fromkeys(kinds))
        return stop

    def area(self, box):
        path = os.path.join(self.shots_dir, ".area.png")
        self.screen.screenshot(path)
        try:
            return png_rgb(path, box)
        finally:
            os.remove(path)

    def report_calls(self, program, label=""):
        """Notes what the shell called on the item in each phase so far,
        and forgets the phases."""
        for phase in self.phases:
            self.findings.note(f"{label}{phase}: the shell called {summary(self.calls_in(program, phase))}")
        self.phases.clear()

    def finish(self, program):
        """The last phases' calls, all calls on the item, and the program
        still running."""
        self.report_calls(program)
        self.findings.note(f"all calls on the item: {summary(self.record.calls_on_item(program.pid))}")
        self.findings.check(program.running(), "the program ended")


def tray_rounds(case, program, rounds=2, fresh_icon_activates=False):
    """Hide, the icon comes and stays, single clicks of each button do
    nothing, a double click restores; rounds times. fresh_icon_activates:
    the host activates an item on every left click until it has once
    accepted Activate, so the first round has no single left click."""
    for round_ in range(1, rounds + 1):
        icon = case.hide_into_tray(program, round_)
        case.shot(f"round-{round_}-icon")
        case.findings.note(f"round {round_}: icon at {icon[0]},{icon[1]} ({icon[2]}x{icon[3]} orange pixels)")
        if not case.icon_stays(program, icon):
            break
        for button in (1, 2, 3):
            if button == 1 and round_ == 1 and fresh_icon_activates:
                case.findings.note("round 1: no single left click, which the host takes for a double click")
                continue
            case.click_does_nothing(program, icon, button)
        restored = case.double_click_restores(program, icon)
        case.report_calls(program, f"round {round_}, ")
        if not restored:
            break
    case.finish(program)


# -- the cases ------------------------------------------------------------------


def gnome_ext(ctx):
    """GNOME Shell with the AppIndicator extension: the icon stays, clicks do nothing, a double click restores."""
    session = Session(ctx)
    gnome_shell(session, extension=True)
    case = session.case("gnome-ext", band(*GNOME_TOP_BAR))
    # Debian 12's extension (46) counts a left click's press and its release
    # as one click each until the item has once answered Activate: before
    # that every click is a double click. Debian 13's (59) learns from the
    # item's introspection that it takes Activate and counts presses only.
    version = appindicator_version()
    case.findings.note(f"the AppIndicator extension's version: {version}")
    tray_rounds(case, session.program(), fresh_icon_activates=version < 59)


def appindicator_version():
    """The AppIndicator extension's upstream version, from its package (its
    metadata.json names none); 0 when it cannot be read."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "gnome-shell-extension-appindicator"],
                         capture_output=True, text=True).stdout
    match = re.match(r"(?:\d+:)?(\d+)", out)
    return int(match.group(1)) if match else 0


def gnome(ctx):
    """GNOME Shell without a tray: Hide minimises, activating the window brings it back."""
    session = Session(ctx)
    gnome_shell(session, extension=False)
    case = session.case("gnome", band(*GNOME_TOP_BAR))
    program = session.program()
    wid = case.wait_shown(program)
    case.shot("window")
    case.press_hide(program)
    if case.expect_minimised(wid, "Hide without a tray"):
        case.shot("minimised")
        # What the shell's dash or window switcher does: _NET_ACTIVE_WINDOW.
        session.desktop.xdotool("windowactivate", wid)
        try:
            wait_for(lambda: case.shown(wid), 10, "the window to come back")
        except Timeout:
            case.findings.check(False, f"activating the minimised window did not show it: {case.state(wid)}")
        case.shot("activated")
    case.findings.check(program.running(), "the program ended")


def plasma(ctx):
    """kwin_x11 and plasmashell: the icon stays, clicks do nothing, a double click restores."""
    session = Session(ctx)
    session.start_window_manager("kwin_x11", ["kwin_x11", "--replace"])
    tray_rounds(session.case("plasma", start_plasmashell(session)), session.program())


def plasma_late(ctx):
    """kwin_x11, Hide with no tray yet, plasmashell 5 s later: the icon comes, a double click restores."""
    session = Session(ctx)
    session.start_window_manager("kwin_x11", ["kwin_x11", "--replace"])
    case = session.case("plasma-late", band(HEIGHT - 60, 60))
    program = session.program()
    wid = case.wait_shown(program)
    case.press_hide(program)
    hidden = time.monotonic()
    case.expect_minimised(wid, "Hide without a tray", hold_s=max(hidden + LATE_S - time.monotonic(), 1.5))
    case.shot("minimised-no-tray")
    case.strip = tray_end(start_plasmashell(session))
    late_tray_takes_in(case, program, wid, "plasmashell")


def budgie(ctx):
    """budgie-wm and -daemon, started minimised, budgie-panel 5 s later: the icon comes, a double click restores."""
    session = Session(ctx)
    session.start_window_manager("budgie-wm", ["budgie-wm", "--x11", "--replace"])
    # The session starts budgie-daemon with the window manager. Budgie 10.9's
    # (Debian 13) is the StatusNotifierWatcher and registers itself as a host,
    # which shows no icon: the panel's tray applet takes the items from it.
    # Budgie 10.7's (Debian 12) has no watcher, and its panel an XEmbed tray.
    session.start("budgie-daemon", ["budgie-daemon"])
    wait_for(lambda: session.owned("org.budgie_desktop.BudgieOSD"), 30, "budgie-daemon on the bus")
    case = session.case("budgie", band(HEIGHT - 60, 60))
    if host_registered(session.env):
        case.findings.note("budgie-daemon is a StatusNotifierItem host: the program's item goes unread until the "
                           "panel comes")
    program = session.program(SETTINGS.replace(b"option=000", b"option=100"))
    # Where the daemon is a host, the program starts into its item and gives
    # the window back minimised once nobody has read the item for 5 s.
    wid = case.program_window(program, timeout=30)
    waiting = time.monotonic()
    case.expect_minimised(wid, "start minimised without a tray", hold_s=LATE_S)
    case.shot("started-minimised-no-tray")
    panel_started = time.time()  # the bus record's clock
    panel = session.start("budgie-panel", ["budgie-panel", "--replace"])

    def panel_tray():
        if session.desktop.tray_selection_owner():
            return "an XEmbed tray"
        if any(m.member == "RegisterStatusNotifierHost" and m.time >= panel_started
               for m in session.record.messages()):
            return "a StatusNotifierItem host"
        return None
    kind = wait_for(panel_tray, 30, "budgie-panel's tray (an XEmbed tray, or a host with budgie-daemon's watcher)")
    case.findings.note(f"budgie-panel's tray is {kind}, {time.monotonic() - waiting:.1f} s after the program waited")
    case.strip = tray_end(dock_strip(session, panel.pid))
    late_tray_takes_in(case, program, wid, "budgie-panel")


def late_tray_takes_in(case, program, wid, tray):
    """The tray that came takes the waiting window in; its icon restores."""
    try:
        icon = case.wait_icon(20)
    except Timeout:
        case.shot("no-icon")
        case.findings.check(False, f"no icon on the panel within 20 s of {tray}'s tray: the window is "
                            f"{case.state(wid)}")
        return
    case.shot("icon")
    try:
        wait_for(lambda: case.withdrawn(wid), 10, "the window to leave the taskbar")
    except Timeout:
        case.findings.check(False, f"with the icon on {tray} the window is still {case.state(wid)}")
    if case.double_click_restores(program, icon):
        case.findings.check(case.screen.main_window(program.pid) == wid,
                            f"the double click showed another window than {wid:#x}")
    case.finish(program)


def cinnamon(ctx, sn_watcher):
    session = Session(ctx)
    session.start_window_manager("cinnamon", ["cinnamon", "--replace"])
    wait_for(lambda: session.owned("org.Cinnamon"), 30, "Cinnamon's interface on the bus")
    case = session.case("cinnamon-sn" if sn_watcher else "cinnamon-xembed", band(*CINNAMON_PANEL))
    if sn_watcher:
        wait_for(lambda: host_registered(session.env), 30, "the xapp-sn-watcher Cinnamon starts to register a host")
    else:
        wait_for(session.desktop.tray_selection_owner, 30, "Cinnamon's tray to own the system tray selection")
    program = session.program()
    icon = case.hide_into_tray(program, 1)
    case.shot("icon")
    watcher = session.owned("org.kde.StatusNotifierWatcher")
    case.findings.check(watcher == sn_watcher, f"a StatusNotifierWatcher is {'' if watcher else 'not '}on the bus")
    case.tip_shows(program, icon)
    case.double_click_restores(program, icon)
    case.finish(program)


def cinnamon_sn(ctx):
    """Cinnamon with xapp-sn-watcher: the icon's tool tip shows, a double click restores."""
    cinnamon(ctx, sn_watcher=True)


def cinnamon_xembed(ctx):
    """Cinnamon's XEmbed tray alone: the icon's tool tip shows, a double click restores."""
    cinnamon(ctx, sn_watcher=False)


CASES = {"gnome-ext": gnome_ext, "gnome": gnome, "plasma": plasma, "plasma-late": plasma_late, "budgie": budgie,
         "cinnamon-sn": cinnamon_sn, "cinnamon-xembed": cinnamon_xembed}


def main():
    args = parse_case_args(__doc__, "shell", TOOLS)
    if os.environ.get(IN_SESSION):
        return run_inside(args.binary, args.shell, CASES[args.shell])
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
