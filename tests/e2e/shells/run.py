#!/usr/bin/python3
"""The program's tray icon in the X11 desktop shells Debian ships, clicked
with a real pointer: GNOME Shell with and without the AppIndicator
extension, Plasma (also a Plasma that starts after Hide), Budgie with a
panel that comes after a start minimised, and Cinnamon with and without
xapp-sn-watcher. Each case runs in a session of its own: a private Xvfb
with software GL, session and system buses, settings and home directory.

The login rows (see login()) start the program minimised at login on one
of these shells, whose tray comes late, is frozen at the start, or is
restarted with the icon in it.

    /usr/bin/python3 tests/e2e/shells/run.py <tollimar binary> --shell NAME
        [--screens DIR] [--keep-temp]

NAME is one of gnome-ext, gnome, plasma, plasma-late, budgie, cinnamon-sn,
cinnamon-xembed, or a login row HOST.ROW: HOST one of cinnamon-sn,
cinnamon-xembed, plasma, gnome-ext, budgie, ROW one of late, slow, restart
(cinnamon-sn.slow, say). Exit status: 0 pass, 1 fail, 77 when this machine
cannot run the case (a package missing, no unprivileged user to run it as,
a row the shell cannot run), with its reason on a line "...: SKIP: ..."."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
HARNESS = os.path.join(os.path.dirname(os.path.dirname(E2E)), "harness")
sys.path[:0] = [HERE, os.path.join(E2E, "panels"), HARNESS]  # this case's steps, the panels' ones, tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

from common import (BUTTON_NAMES, ERROR, METHOD_CALL, METHOD_RETURN, SETTINGS, SETTLE_S,  # noqa: E402
                    SKIP, WATCHER, WINDOW_TITLE, BusRecord, Case, Program, XScreen,
                    add_system_bus, changed_share, host_registered, png_rgb, run_one_case,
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
# The login rows (see login()): "<host>.<row>".
TOOLS.update({f"{host}.{row}": dict(TOOLS[host], gsettings="libglib2.0-bin")
              for host in ("cinnamon-sn", "cinnamon-xembed", "plasma", "gnome-ext", "budgie")
              for row in ("late", "slow", "restart")})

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
{applets}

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
    shell, row = login_row(args.shell)
    reason = release_skip(shell)
    if reason:
        print(f"SKIP: {reason}")
        return SKIP
    family = shell.split("-")[0]
    plasma = installed_plasma() if family == "plasma" else None
    session_env = plasma.session_env if plasma else SESSION_ENV[family]
    missing = missing_packages(args.shell, plasma)
    if not missing and row:
        reason = login_skip(shell, row)
        if reason:
            print(f"{shell}: SKIP: {reason}")
            return SKIP

    def prepare(root, env):
        # A late row's GNOME Shell starts without the extension, its
        # Cinnamon without the tray applets: they come with the tray.
        extensions = [APPINDICATOR] if shell == "gnome-ext" and row != "late" else []
        # Cinnamon's status applet (libxapp) starts xapp-sn-watcher, which
        # runs only where this names the desktop.
        sn_desktops = [] if shell == "cinnamon-xembed" else ["X-Cinnamon"]
        applets = f"enabled-applets={cinnamon_applets(tray=False)}" if family == "cinnamon" and row == "late" else ""
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile"), "w") as file:
            file.write(KEYFILE.format(extensions=extensions, sn_desktops=sn_desktops, applets=applets))
        add_system_bus(root, env)
        env.update(GSETTINGS_BACKEND="keyfile", LIBGL_ALWAYS_SOFTWARE="1", XDG_SESSION_TYPE="x11", **session_env)
    # A login row's screenshots are <host>-<row>-<n>-<step>.png, the other
    # cases' shells-<case>-<n>-<step>.png.
    what, name = (shell, row) if row else ("shells", args.shell)
    return run_outside(__file__, args, what, name, missing, as_user=True, limit=RUN_LIMIT_S, prepare=prepare)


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
    """gnome-shell on X11, out of the overview it starts in; returns its
    process. With --replace it takes the screen over from a gnome-shell
    running there, which then ends."""
    process = session.start_window_manager("gnome-shell", ["gnome-shell", "--x11", "--replace"])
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
    return process


def start_plasmashell(session):
    """kded with its StatusNotifierWatcher (loaded at its start in a Plasma
    session of its version) unless it runs already, then plasmashell
    (taking over from one that may still be going); returns plasmashell's
    process and the panel's strip."""
    kded = PlasmaRelease(int(session.env["KDE_SESSION_VERSION"])).kded
    if not session.owned("org.kde.StatusNotifierWatcher"):
        session.start(kded, [kded])
        wait_for(lambda: session.owned("org.kde.StatusNotifierWatcher"), 30, f"{kded}'s StatusNotifierWatcher")
    started = time.time()  # the bus record's clock
    process = session.start("plasmashell", ["plasmashell", "--no-respawn", "--replace"])
    wait_for(lambda: any(m.member == "RegisterStatusNotifierHost" and m.time >= started
                         for m in session.record.messages()), 60, "plasmashell's system tray to register a host")
    return process, dock_strip(session, process.pid)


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

    def click_leaves_nothing(self, program, icon, button, watch):
        """A single click of button on an XEmbed icon leaves nothing on the
        screen: the window stays hidden, no popup of the program (a tool
        tip) is there while the pointer rests on the icon after the click
        nor once it has left, and no new window of anyone (a menu). A popup
        left behind is waited out (and timed) before the next click."""
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        what = f"{BUTTON_NAMES[button]} click"
        step = what.replace(" ", "-")
        before = set(self.screen.popups())
        clicked = time.monotonic()
        self.screen.click(x, y, button=button)
        time.sleep(SETTLE_S)
        self.shot(f"{step}-pointer-on-icon")
        self.screen.park_pointer()
        left = time.monotonic()
        time.sleep(SETTLE_S)
        self.shot(f"{step}-pointer-away")
        ended = time.monotonic()
        shown = watch.shown(clicked, ended)
        self.findings.check(not shown, f"a {what} on the icon showed the window: {shown[0][1] if shown else ''}")
        popups = watch.popups(clicked, ended)
        if popups:
            still = [moment for moment, _ in popups if moment >= left]
            first, win = popups[0]
            gone = None
            try:
                wait_for(lambda: not [w for w in program_windows(self.desktop, program.pid) if w.popup], 20,
                         "the program's popup to go", interval=0.2)
                gone = time.monotonic() - clicked
            except Timeout:
                pass
            self.findings.check(False, f"a {what} on the icon left a window of the program on the screen: {win}, "
                                f"there {first - clicked:.1f} s after the click"
                                + (f", still {max(still) - left:.1f} s after the pointer left the icon" if still
                                   else ", gone once the pointer left the icon")
                                + (f", gone {gone:.1f} s after the click" if gone else ", not gone 20 s on"))
        others = {w: self.desktop.pid_of(w) for w in self.screen.popups() if w not in before}
        others = {w: pid for w, pid in others.items() if pid != program.pid}
        if self.findings.check(not others, f"a {what} on the icon left windows on the screen: "
                               f"{', '.join(f'{w:#x} (pid {pid})' for w, pid in others.items())}") and not popups:
            self.findings.note(f"{what}: nothing on the screen after it, with the pointer on the icon and away "
                               f"({watch.count(clicked, ended)} looks)")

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
    tray_rounds(session.case("plasma", start_plasmashell(session)[1]), session.program())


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
    case.strip = tray_end(start_plasmashell(session)[1])
    late_tray_takes_in(case, program, wid, "plasmashell")


def budgie(ctx):
    """budgie-wm and -daemon, started minimised, budgie-panel 5 s later: the icon comes, a double click restores."""
    session = Session(ctx)
    host = BudgieHost(session, "late")
    host.setup()
    case = session.case("budgie", host.panel_band)
    if host_registered(session.env):
        case.findings.note("budgie-daemon is a StatusNotifierItem host: the program's item goes unread until the "
                           "panel comes")
    program = session.program(START_MINIMISED)
    # Where the daemon is a host, the program starts into its item and gives
    # the window back minimised once nobody has read the item for 5 s.
    wid = case.program_window(program, timeout=30)
    waiting = time.monotonic()
    case.expect_minimised(wid, "start minimised without a tray", hold_s=LATE_S)
    case.shot("started-minimised-no-tray")
    case.strip = tray_end(host.start())
    case.findings.note(f"budgie-panel's tray is {host.kind}, {time.monotonic() - waiting:.1f} s after the program "
                       f"waited")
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
    host = (CinnamonHost if sn_watcher else CinnamonXEmbedHost)(session, None)
    case = session.case("cinnamon-sn" if sn_watcher else "cinnamon-xembed", host.start())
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


# -- the login rows -------------------------------------------------------------
#
# The program starts at login, minimised into the tray, and the tray comes
# after it (late), is there but does not answer yet (slow), or goes and comes
# back while the icon is in it (restart). A row is its host's hooks (what
# runs throughout, how its tray starts, stops and freezes) and the same
# checks for every host: before the tray the window is never shown; once
# the icon is in the tray the window stays off the screen for OFF_SCREEN_S;
# on an XEmbed tray single clicks of each button leave nothing on the
# screen; a double click on the icon restores the window, and Hide puts it
# back into the tray.

LOGIN_ROWS = ("late", "slow", "restart")
START_MINIMISED = SETTINGS.replace(b"option=000", b"option=100")
# The slow row: the tray's processes are frozen from just before the
# program starts until this much later.
FROZEN_S = 8
# The restart row: how long the host is away.
RESTART_GAP_S = 3
# Once the icon is in the tray, the window stays off the screen this long.
OFF_SCREEN_S = 15
# How long a tray that came, thawed or came back has to show the icon.
ICON_LIMIT_S = 20
# How often the program's windows are looked at, throughout a row.
SAMPLE_S = 0.25
# Cinnamon's tray applets: the XEmbed tray, and the one that shows the
# icons xapp-sn-watcher makes of StatusNotifierItems.
CINNAMON_TRAY_APPLETS = ("systray@cinnamon.org", "xapp-status@cinnamon.org")


def login_row(name):
    """(host, row) of a login row's name "<host>.<row>"; (name, None) of
    another case."""
    host, _, row = name.partition(".")
    return host, row or None


def cinnamon_applets(tray):
    """Cinnamon's default panel applets, as GSettings writes the list,
    without its tray applets unless tray."""
    out = subprocess.run(["gsettings", "get", "org.cinnamon", "enabled-applets"], capture_output=True, text=True,
                         env=dict(os.environ, GSETTINGS_BACKEND="memory")).stdout
    applets = [a for a in re.findall(r"'([^']*)'", out) if tray or a.rsplit(":", 1)[-1] not in CINNAMON_TRAY_APPLETS]
    return "[" + ", ".join(f"'{applet}'" for applet in applets) + "]"


def login_skip(shell, row):
    """Why this machine cannot run the row, or None (a release without the
    shell's X11 session is skipped before, by release_skip)."""
    return LOGIN_HOSTS[shell].cannot.get(row)


class Win:
    """One window of the program as a sample saw it."""

    def __init__(self, wid, viewable, override, wm_state, hidden, box):
        self.wid, self.viewable, self.override = wid, viewable, override
        self.wm_state, self.hidden, self.box = wm_state, hidden, box

    @property
    def shown(self):
        """On the screen as a window of its own. A minimised window that
        mutter keeps mapped (WM_STATE Normal or Iconic, with
        _NET_WM_STATE_HIDDEN) is not; a viewable one that no window manager
        has (no WM_STATE) is, whatever its own _NET_WM_STATE says."""
        if not self.viewable or self.override:
            return False
        return self.wm_state is None or (self.wm_state == "Normal" and not self.hidden)

    @property
    def popup(self):
        """A tool tip or a menu: a viewable override-redirect top level."""
        return self.viewable and self.override

    def state_words(self):
        return (f"{'viewable' if self.viewable else 'not viewable'}{', override-redirect' if self.override else ''}"
                f", WM_STATE {self.wm_state}{', _NET_WM_STATE_HIDDEN' if self.hidden else ''}")

    def __str__(self):
        x, y, width, height = self.box
        return f"{self.wid:#x} {width}x{height}+{x}+{y}: {self.state_words()}"


def program_windows(desktop, pid):
    """The program's windows that are top levels (managed by the window
    manager, or children of the root while none runs) or popups, as the X
    server has them now. A window without WM_STATE among the root's
    children while a window manager runs is a frame (mutter-x11-frames
    gives its frames the client's pid) or a popup."""
    out = desktop.x(["xdotool", "search", "--pid", str(pid)], check=False)
    managing = None
    found = []
    for wid in (int(w) for w in out.split()):
        info = desktop.x(["xwininfo", "-children", "-stats", "-id", str(wid)], check=False)
        if "Map State" not in info:
            continue  # gone
        props = desktop.x(["xprop", "-id", str(wid), "WM_STATE", "_NET_WM_STATE"], check=False)
        state = re.search(r"window state: (\w+)", props)
        override = "Override Redirect State: yes" in info
        under_root = "(the root window)" in info.split("Parent window id:", 1)[-1].split("\n", 1)[0]
        if not under_root and state is None:
            continue  # the icon in an XEmbed tray (an override-redirect window of Qt's), or inside one
        if state is None and not override:
            if managing is None:
                managing = desktop.window_manager_running()
            if managing:
                continue
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        found.append(Win(wid, "Map State: IsViewable" in info, override, state.group(1) if state else None,
                         "_NET_WM_STATE_HIDDEN" in props,
                         (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                          field("Height"))))
    return found


class WindowWatch:
    """Looks at the program's windows every SAMPLE_S from its start to the
    end of the row, in a thread of its own; the checks ask what it saw
    between two moments (time.monotonic())."""

    def __init__(self, desktop, program, on_shown=None):
        self.desktop, self.program = desktop, program
        self.on_shown = on_shown  # called once, at the first look that sees the window shown
        self.samples = []  # (moment, [Win])
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            moment = time.monotonic()
            try:
                wins = program_windows(self.desktop, self.program.pid)
                self.samples.append((moment, wins))
                if self.on_shown and any(w.shown for w in wins):
                    on_shown, self.on_shown = self.on_shown, None
                    on_shown()
            except (RuntimeError, subprocess.TimeoutExpired):
                pass  # the display is going with the row
            self._stop.wait(max(SAMPLE_S - (time.monotonic() - moment), 0.02))

    def stop(self):
        self._stop.set()
        self._thread.join(10)

    def between(self, since, until=None):
        until = time.monotonic() if until is None else until
        return [(moment, wins) for moment, wins in list(self.samples) if since <= moment <= until]

    def shown(self, since, until=None):
        """[(moment, Win)] of every sample that saw a window shown."""
        return [(moment, w) for moment, wins in self.between(since, until) for w in wins if w.shown]

    def popups(self, since, until=None):
        return [(moment, w) for moment, wins in self.between(since, until) for w in wins if w.popup]

    def count(self, since, until=None):
        return len(self.between(since, until))


class Host:
    """A tray host as the login rows drive it: setup starts what runs
    before the program and throughout (the window manager), start brings
    the tray up and waits until it serves (returning the panel's strip),
    stop ends it, restart ends it and starts it again RESTART_GAP_S later,
    serving lists the processes to freeze. cannot: the rows this host
    cannot run, with the reason."""

    panel_band = band(HEIGHT - 60, 60)  # where the panel is before it shows
    cannot = {}
    frozen = ()  # the processes the slow row froze
    xembed = False  # whether its tray is an XEmbed tray (known once it is up)
    frozen_note = ""

    def __init__(self, session, row):
        self.session, self.row = session, row

    def setup(self):
        pass

    def start(self):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def restart(self):
        self.stop()
        time.sleep(RESTART_GAP_S)  # the host is away this long: the row's own timing, not a wait
        return self.start()

    def serving(self):
        return []

    def said(self):
        """What the host's processes and the services the bus started wrote
        that bears on the tray, for a failure's message."""
        return log_lines(self.session.ctx.logs, ("session.log",), ("StatusNotifier", "tray", "Tray", "XApp",
                                                                    "CRITICAL", "WARNING", "exited"))


def log_lines(log_dir, names, words, first=10):
    """The first lines of the logs that hold one of the words."""
    lines = []
    for name in names:
        path = os.path.join(log_dir, name)
        if os.path.exists(path):
            with open(path, errors="replace") as log:
                lines += [f"{name}: {line.strip()}" for line in log if any(w in line for w in words)]
    return lines[:first]


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def registrations(record, pid, since):
    """Every RegisterStatusNotifierItem call on the bus since the moment
    since (time.monotonic()), whose connection it came from (the program
    may register from more than one), and how it was answered."""
    messages = record.messages()
    shift = time.time() - time.monotonic()  # the bus record's clock from ours
    answers = {(m.destination, m.reply_serial): m for m in messages if m.kind in (METHOD_RETURN, ERROR)}
    found = []
    for m in messages:
        if m.kind != METHOD_CALL or m.member != "RegisterStatusNotifierItem" or m.time - shift < since - 1:
            continue
        answer = answers.get((m.sender, m.serial))
        said = ("no answer" if answer is None else answer.error_name.rsplit(".", 1)[-1] if answer.error_name
                else f"answered {answer.time - m.time:.2f} s later")
        owner = record._pid_of(m.sender)
        whose = "the program's" if owner == pid else "gone" if owner is None else f"pid {owner}"
        found.append(f"{m.time - shift - since:.1f} s {(m.strings or ['?'])[0]} from {m.sender} ({whose}; {said})")
    times = "once" if len(found) == 1 else f"{len(found)} times"
    return f"items registered {times}: {', '.join(found)}" if found else "no item registered"


def bus_pid(session, name):
    """The process that owns a bus name, or None."""
    out = session.desktop.x(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             f"string:{name}"], check=False)
    found = re.search(r"uint32 (\d+)", out)
    return int(found.group(1)) if found else None


class CinnamonHost(Host):
    """cinnamon, the window manager and the panel, whose tray applets are
    the tray: the XEmbed tray (systray), and with xapp-sn-watcher (the
    session bus starts it when the watcher is first asked for) the applet
    that shows its icons. A program started before any window manager has
    nothing to minimise its window, and in a Cinnamon session the window
    manager comes first: in the late row cinnamon runs from the start
    without its tray applets, which come 5 s after the program. Frozen:
    cinnamon, and xapp-sn-watcher where it runs. Restart: cinnamon is
    ended, and 3 s later started again (--replace): the screen has no window
    manager meanwhile."""

    panel_band = band(*CINNAMON_PANEL)
    sn_watcher = True

    def __init__(self, session, row):
        super().__init__(session, row)
        self.xembed = not self.sn_watcher
        self.process = None
        self.frozen_note = "cinnamon and xapp-sn-watcher" if self.sn_watcher else "cinnamon"

    def setup(self):
        if self.row == "late":
            self._start_cinnamon()

    def _start_cinnamon(self):
        self.process = self.session.start_window_manager("cinnamon", ["cinnamon", "--replace"])
        wait_for(lambda: self.session.owned("org.Cinnamon"), 30, "Cinnamon's interface on the bus")

    def start(self):
        if self.process is None or self.process.poll() is not None:
            self._start_cinnamon()
        else:
            self.session.desktop.x(["gsettings", "set", "org.cinnamon", "enabled-applets",
                                    cinnamon_applets(tray=True)])
        if self.sn_watcher:
            wait_for(lambda: host_registered(self.session.env), 30, "the xapp-sn-watcher Cinnamon starts to "
                     "register a host")
        else:
            wait_for(self.session.desktop.tray_selection_owner, 30, "Cinnamon's tray to own the system tray "
                     "selection")
        return self.panel_band

    def stop(self):
        self.session.ctx.processes.stop(self.process)

    def serving(self):
        pids = [self.process.pid]
        if self.sn_watcher:
            pids.append(bus_pid(self.session, "org.kde.StatusNotifierWatcher"))
        return [pid for pid in pids if pid]

    def said(self):
        return log_lines(self.session.ctx.logs, ("cinnamon.log", "session.log"),
                         ("xapp-sn-watcher", "XApp", "StatusNotifier", "Systray"))


class CinnamonXEmbedHost(CinnamonHost):
    """Cinnamon with its XEmbed tray alone: xapp-sn-watcher does not run
    where the settings do not name the desktop."""

    sn_watcher = False


class GnomeHost(Host):
    """gnome-shell --x11, the window manager and the shell, with the
    AppIndicator extension as the tray. In the late row the shell runs
    from the start (as in a GNOME session) and the extension is enabled 5 s
    after the program. Frozen: gnome-shell, which is the window manager as
    well. Restart: in place, a new gnome-shell --replace taking the screen
    over from the running one, as the shell's own restart does."""

    panel_band = band(*GNOME_TOP_BAR)
    frozen_note = "gnome-shell (the window manager too)"

    def setup(self):
        self.process = gnome_shell(self.session, extension=self.row != "late")

    def start(self):
        if self.row == "late" and not host_registered(self.session.env):
            self.session.desktop.x(["gsettings", "set", "org.gnome.shell", "enabled-extensions", f"['{APPINDICATOR}']"])
            wait_for(lambda: host_registered(self.session.env), 30, "the AppIndicator extension's host")
        return self.panel_band

    def restart(self):
        old = self.process
        self.process = gnome_shell(self.session, extension=True)
        wait_for(lambda: old.poll() is not None, 20, "the replaced gnome-shell to end")
        return self.panel_band

    def serving(self):
        return [self.process.pid]

    def said(self):
        return log_lines(self.session.ctx.logs, ("gnome-shell.log",), ("appindicator", "AppIndicator",
                                                                     "StatusNotifier", "JS ERROR"))


class PlasmaHost(Host):
    """kwin_x11 throughout; kded (which holds the StatusNotifierWatcher)
    and plasmashell (the host, its system tray) as the tray. Frozen:
    plasmashell alone: kded answers the program's registration at once, the
    host does not read the item. Restart: plasmashell ended, and 3 s later
    plasmashell --replace; kded stays."""

    frozen_note = "plasmashell (not kded, which holds the watcher and answers at once)"

    def setup(self):
        self.session.start_window_manager("kwin_x11", ["kwin_x11", "--replace"])

    def start(self):
        self.process, strip = start_plasmashell(self.session)
        return strip

    def stop(self):
        self.session.ctx.processes.stop(self.process)

    def serving(self):
        return [self.process.pid]

    def said(self):
        return log_lines(self.session.ctx.logs, ("plasmashell.log",), ("StatusNotifier", "systemtray", "SNI"))


class BudgieHost(Host):
    """budgie-wm and budgie-daemon throughout, budgie-panel as the tray.
    Budgie 10.7 (Debian 12): the panel's tray is an XEmbed tray. Budgie
    10.9 (Debian 13): budgie-daemon is the StatusNotifierWatcher and
    registers itself as a host that shows no icon; the panel's tray applet
    is the host that does. Frozen: budgie-panel, and budgie-daemon where it
    is the watcher. Restart: budgie-panel ended, and 3 s later
    budgie-panel --replace."""

    def setup(self):
        session = self.session
        session.start_window_manager("budgie-wm", ["budgie-wm", "--x11", "--replace"])
        self.daemon = session.start("budgie-daemon", ["budgie-daemon"])
        wait_for(lambda: session.owned("org.budgie_desktop.BudgieOSD"), 30, "budgie-daemon on the bus")
        self.daemon_watcher = session.owned("org.kde.StatusNotifierWatcher")
        self.frozen_note = "budgie-panel and budgie-daemon (the watcher)" if self.daemon_watcher else "budgie-panel"

    def start(self):
        session = self.session
        started = time.time()  # the bus record's clock
        self.process = session.start("budgie-panel", ["budgie-panel", "--replace"])

        def panel_tray():
            if session.desktop.tray_selection_owner():
                return "an XEmbed tray"
            if any(m.member == "RegisterStatusNotifierHost" and m.time >= started
                   for m in session.record.messages()):
                return "a StatusNotifierItem host"
            return None
        self.kind = wait_for(panel_tray, 30, "budgie-panel's tray (an XEmbed tray, or a host with budgie-daemon's "
                             "watcher)")
        self.xembed = self.kind == "an XEmbed tray"
        return dock_strip(session, self.process.pid)

    def stop(self):
        self.session.ctx.processes.stop(self.process)

    def serving(self):
        return [self.process.pid] + ([self.daemon.pid] if self.daemon_watcher else [])

    def said(self):
        return log_lines(self.session.ctx.logs, ("budgie-panel.log", "budgie-daemon.log"),
                         ("StatusNotifier", "tray", "Tray", "CRITICAL"))


LOGIN_HOSTS = {
    "cinnamon-sn": CinnamonHost,
    "cinnamon-xembed": CinnamonXEmbedHost,
    "plasma": PlasmaHost,
    "gnome-ext": GnomeHost,
    "budgie": BudgieHost,
}


def login(ctx, host_name, row):
    """One login row on one host. late: the program starts minimised with
    no tray, and host.start() brings the tray LATE_S later. slow: the tray
    is up, and the processes host.serving() names are frozen (SIGSTOP)
    from just before the program starts until FROZEN_S later. restart: the
    program starts minimised into the tray, then host.restart() ends the
    tray and starts it again. Then the same checks for every host and row
    (tray_takes_in, in_the_tray), with the program's windows looked at
    throughout (WindowWatch)."""
    session = Session(ctx)
    host = LOGIN_HOSTS[host_name](session, row)
    host.setup()
    case = session.case(row, host.panel_band)
    case.prefix = host_name
    watch = None
    try:
        if row == "late":
            program = session.program(START_MINIMISED)
            watch = WindowWatch(session.desktop, program, lambda: case.shot("window-shown"))
            since = time.monotonic()
            case.hold(program.running, LATE_S, "the program ended before the tray came")
            case.shot("no-tray")
            strip = host.start()
            case.findings.note(f"the tray is up {time.monotonic() - since:.1f} s after the program started")
        elif row == "slow":
            strip = host.start()
            frozen = host.frozen = host.serving()
            for pid in frozen:
                os.kill(pid, signal.SIGSTOP)

            def thaw():
                for pid in frozen:
                    try:
                        os.kill(pid, signal.SIGCONT)
                    except ProcessLookupError:
                        pass
            ctx.cleanups.append(thaw)
            case.findings.note(f"frozen: {host.frozen_note} (pids {frozen})")
            program = session.program(START_MINIMISED)
            watch = WindowWatch(session.desktop, program, lambda: case.shot("window-shown"))
            since = time.monotonic()
            case.hold(program.running, FROZEN_S, "the program ended while the tray was frozen")
            case.shot("frozen")
            thaw()
            gone = [pid for pid in frozen if not alive(pid)]
            case.findings.note(f"thawed {time.monotonic() - since:.1f} s after the program started"
                               f"{'; ended meanwhile: ' + str(gone) if gone else ''}")
        else:
            case.strip = tray_end(host.start())
            program = session.program(START_MINIMISED)
            watch = WindowWatch(session.desktop, program, lambda: case.shot("window-shown"))
            if not tray_takes_in(case, host, program, watch, time.monotonic(), "the first tray"):
                return
            case.shot("in-the-tray")
            watch.on_shown = lambda: case.shot("window-shown")
            since = time.monotonic()
            strip = host.restart()
            case.findings.note(f"the tray is back {time.monotonic() - since:.1f} s after it was ended")
        case.strip = tray_end(strip)
        icon = tray_takes_in(case, host, program, watch, since, "the tray")
        if icon:
            in_the_tray(case, host, program, watch, icon)
    finally:
        if watch:
            watch.stop()
            case.findings.note(f"the program's windows were looked at {len(watch.samples)} times")
    case.finish(program)


def tray_takes_in(case, host, program, watch, since, tray):
    """The icon comes on the panel and the window leaves the taskbar, and
    from since until then the window was never shown. Returns the icon, or
    None (with the findings)."""
    try:
        icon = case.wait_icon(ICON_LIMIT_S)
    except Timeout:
        icon = None
    came = time.monotonic()
    watch.on_shown = None  # a window shown from here on is the checks' after this
    seen = {}
    for _, wins in watch.between(since, came):
        for w in wins:
            seen.setdefault(w.state_words(), w.wid)
    case.findings.note(f"before {tray} took the icon the program's windows were: "
                       f"{'; '.join(f'{wid:#x} {words}' for words, wid in seen.items()) or 'none'}")
    shown = watch.shown(since, came)
    if shown:
        first, win = shown[0]
        case.findings.check(False, f"before {tray} took the icon the window was shown, {first - since:.1f} s "
                            f"after {'the tray went' if tray == 'the tray' and host.row == 'restart' else 'the start'}"
                            f" ({len(shown)} of {watch.count(since, came)} looks): {win}")
    if icon is None:
        case.shot("no-icon")
        windows = "; ".join(str(w) for w in program_windows(case.desktop, program.pid)) or "none"
        owner, names = case.record.item_owner(program.pid)
        ended = [f"{pid}" for pid in host.frozen if not alive(pid)]
        items = ", ".join(f"{n} ({'still owned' if host.session.owned(n) else 'released'})" for n in sorted(names))
        case.findings.check(False, f"no icon on the panel within {ICON_LIMIT_S} s of {tray}: the program's windows "
                            f"{windows}; its item {items or ('registered' if owner else 'never registered')}; "
                            f"{registrations(case.record, program.pid, since)}; the shell called "
                            f"{summary(case.record.calls_on_item(program.pid))}; the watcher is "
                            f"{'' if host.session.owned(WATCHER[0]) else 'not '}on the bus; "
                            + (f"of the frozen processes these have ended: {', '.join(ended)}; " if ended else "")
                            + f"the program {'runs' if program.running() else 'ended'}")
        for line in host.said():
            case.findings.note(f"log: {line}")
        return None
    case.findings.note(f"{tray}: icon at {icon[0]},{icon[1]} ({icon[2]}x{icon[3]} orange pixels), "
                       f"{came - since:.1f} s on; {registrations(case.record, program.pid, since)}")
    case.shot("icon")
    def in_taskbar():
        clients = set(case.desktop.client_list())
        return [w for w in program_windows(case.desktop, program.pid)
                if w.wid in clients or (w.viewable and not w.popup)]
    try:
        wait_for(lambda: not in_taskbar(), 10, "the window to leave the taskbar")
    except Timeout:
        case.findings.check(False, f"with the icon on {tray} the window is still there: "
                            f"{'; '.join(case.state(w.wid) for w in in_taskbar())}")
        return None
    return icon


def in_the_tray(case, host, program, watch, icon):
    """The window stays off the screen and the icon on the panel for
    OFF_SCREEN_S; on an XEmbed tray single clicks leave nothing; a double
    click restores, Hide puts the window back."""
    since = time.monotonic()
    last_icon = since
    while time.monotonic() - since < OFF_SCREEN_S:
        shown = watch.shown(since)
        if shown:
            case.findings.check(False, f"with the icon in the tray the window came on the screen "
                                f"{shown[0][0] - since:.1f} s on: {shown[0][1]}")
            case.shot("shown-from-the-tray")
            return
        if time.monotonic() - last_icon >= 1.5:
            last_icon = time.monotonic()
            if case.strip_icon() is None:
                case.shot("icon-gone")
                case.findings.check(False, f"the icon left the panel {last_icon - since:.1f} s after it came")
                for line in host.said():
                    case.findings.note(f"log: {line}")
                return
        time.sleep(SAMPLE_S)
    case.findings.note(f"off the screen for {OFF_SCREEN_S} s: {watch.count(since)} looks at the window")
    # Where the icon is now, as a user would see it before clicking.
    now = case.wait_icon(ICON_LIMIT_S)
    if now[:2] != icon[:2]:
        case.shot("icon-moved")
        case.findings.note(f"the icon moved on the panel meanwhile, from {icon[0]},{icon[1]} to {now[0]},{now[1]}")
    icon = now
    if host.xembed:
        for button in (1, 2, 3):
            case.click_leaves_nothing(program, icon, button, watch)
    if not case.double_click_restores(program, icon):
        return
    wid = case.screen.main_window(program.pid)
    case.findings.check(wid is not None and case.shown(wid), f"after the double click the window is not in its "
                        f"normal state: {case.state(wid) if wid else 'not viewable'}")
    case.press_hide(program)
    try:
        wait_for(lambda: case.screen.main_window(program.pid) is None, 10, "the window to go after Hide")
        icon = case.wait_icon(ICON_LIMIT_S)
        case.shot("hidden-again")
        case.findings.note(f"after Hide the icon is back at {icon[0]},{icon[1]}")
    except Timeout as error:
        case.shot("after-hide")
        case.findings.check(False, f"Hide did not put the window back into the tray: {error}")


def login_case(host, row):
    def case(ctx):
        login(ctx, host, row)
    case.__doc__ = f"{host}, the login row {row}: {LOGIN_DOCS[row]}"
    return case


LOGIN_DOCS = {"late": f"started minimised, the tray {LATE_S} s later",
              "slow": f"the tray frozen from just before the start until {FROZEN_S} s later",
              "restart": f"in the tray, the tray ended and started again {RESTART_GAP_S} s later"}
CASES = {"gnome-ext": gnome_ext, "gnome": gnome, "plasma": plasma, "plasma-late": plasma_late, "budgie": budgie,
         "cinnamon-sn": cinnamon_sn, "cinnamon-xembed": cinnamon_xembed}
CASES.update({f"{host}.{row}": login_case(host, row) for host in LOGIN_HOSTS for row in LOGIN_ROWS})


def main():
    return run_one_case(__doc__, "shell", TOOLS, CASES, outer)


if __name__ == "__main__":
    sys.exit(main())
