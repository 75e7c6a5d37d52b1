"""The login rows: the program starts minimised ("option=100") as it does at
login, and the tray host comes after it, or goes and comes back. One runner and one set of checks
for every host; a host is only how it is started, ended and frozen, where
its icons are, and how the program's windows are seen on its screen.

The rows:
    late     the program starts with no tray host; the host starts 5 s later
    slow     the host is up but frozen (SIGSTOP on the processes that serve
             the tray) from just before the program starts until 8 s later
    restart  the program starts with the host up, its window is shown and
             Hide puts it into the tray; the host is ended and started again
             3 s later

The checks, the same in every row:
    before the tray   the window is never on the screen (it may be iconified
                      or unmapped); a compositor that cannot minimise (sway)
                      shows it, and the row notes that instead of failing
    in the tray       from the moment the icon is on the panel, the window
                      stays off the screen for 15 s and the icon on the panel
                      (an XEmbed icon's clicks, below, come within them)
    after             a real double click on the icon brings the window back
                      in normal state; Hide puts it back into the tray
    XEmbed icons      a single, a middle and a right click each leave nothing
                      on the screen: no window, no menu, no tooltip while the
                      pointer rests on the icon nor once it has left

The program's windows are sampled by a thread of their own throughout the
row (X11: every window of the program's pid with its map state, WM_STATE and
place, in one Xlib connection; sway: its tree); each phase is checked
against the samples, and the samples' changes are printed as the row's
timeline, with the watcher and item registrations the bus carried."""

import os
import signal
import subprocess
import threading
import time

from common import SETTINGS, WINDOW_TITLE, BusRecord, Case, Program, XScreen, changed_share, configure_xfce4_panel, \
    host_registered, png_rgb
from tollimar_harness import xlib
from tollimar_harness.desktop import Desktop
from tollimar_harness.waits import Timeout, hold, wait_for

ROWS = ("late", "slow", "restart")
# The times the rows are made of.
LATE_S = 5      # late: the host comes this long after the program
FROZEN_S = 8    # slow: the host is frozen this long from just before the program starts
AWAY_S = 3      # restart: the host is away this long
IN_TRAY_S = 15  # the window stays off the screen this long once the icon is on the panel
# Once the host serves the tray (it started, or it thawed), the icon is on
# the panel within this, or the row fails.
ICON_LIMIT_S = 20
# A compositor that cannot minimise shows the window until the tray takes
# it; it goes within this once the icon is on the panel.
GONE_LIMIT_S = 5
# A host is up and serving within this of its start.
READY_LIMIT_S = 30
# How often the program's windows and the icon are looked at.
WINDOW_SAMPLE_S = 0.1
ICON_SAMPLE_S = 0.5
# After a click on an XEmbed icon: the pointer rests on the icon this long
# (a tooltip, a menu or the window would come meanwhile), then this long
# away from it (a tooltip must go with the pointer).
REST_ON_ICON_S = 1.0
AWAY_FROM_ICON_S = 1.5
MINIMISED = SETTINGS.replace(b"option=000", b"option=100")
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
CLICKS = ((1, "single click"), (2, "middle click"), (3, "right click"))


# -- the hosts ----------------------------------------------------------------


def session_processes(env, executable):
    """The processes of this session (they share its bus address) that run
    executable: D-Bus activated ones are not among the processes the run
    started."""
    mark = b"DBUS_SESSION_BUS_ADDRESS=" + env["DBUS_SESSION_BUS_ADDRESS"].encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != executable:
                continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark in environ.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


class Host:
    """A tray host on its screen. A subclass sets up the screen in prepare
    (self.screen, self.env, self.program_env), starts the host in start
    (waiting for it only where the harness does), tells whether it serves
    the tray in ready
    (and sets self.strip, where its icons are, by then), ends it in stop,
    and names the processes that serve the tray in tray_pids."""

    name = None
    window_manager = None
    can_minimise = True  # sway cannot: the window is on screen until the tray takes it

    def __init__(self):
        self.ctx = None
        self.screen = self.env = self.program_env = None
        self.strip = None
        self.frozen = []

    def prepare(self, ctx):
        raise NotImplementedError

    def start(self):
        raise NotImplementedError

    def ready(self):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def tray_pids(self):
        raise NotImplementedError

    def windows(self, pid):
        """The program's windows as the screen shows them: a tuple of
        (description, on_screen, kind) where kind is "main" for the main
        window, "popup" for a popup or tooltip, "icon" for an icon embedded
        in a tray, "other" for the rest."""
        raise NotImplementedError

    def freeze(self):
        """SIGSTOP to every process that serves the tray."""
        self.frozen = self.tray_pids()
        for pid in self.frozen:
            os.kill(pid, signal.SIGSTOP)
        return self.frozen

    def thaw(self):
        for pid in self.frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []


def group_members(pid):
    """The processes of the process group pid leads (a host started by the
    run: its helpers are in its group)."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getpgid(int(entry)) == pid:
                    members.append(int(entry))
            except ProcessLookupError:
                continue
    return members


class LoginXScreen(XScreen):
    """XScreen with the main window told from a tray icon of the same
    program (an XEmbed icon is a viewable window of the program too), and
    the pointer parked in the corner away from the panel (a tray at the
    bottom right would have it rest on the icon)."""

    def __init__(self, desktop):
        super().__init__(desktop)
        self.strip = None
        self._xlib = xlib.Display(desktop.display)

    def close(self):
        self._xlib.close()

    def main_window(self, pid):
        """The main window's id while the window manager shows it, else None."""
        for w in self._xlib.windows_of(pid):
            if w.name == WINDOW_TITLE and w.viewable and w.wm_state is not None:
                return w.id
        return None

    def park_pointer(self):
        at_bottom = self.strip is not None and self.strip[1] + self.strip[3] / 2 > self.height / 2
        self.desktop.xdotool("mousemove", *((3, 3) if at_bottom else (self.width - 3, self.height - 3)))


class XHost(Host):
    """A host on Xvfb: its window manager (openbox unless a subclass starts
    its own in start_window_manager), the program on xcb."""

    window_manager = "openbox"

    def prepare(self, ctx):
        self.ctx = ctx
        self.desktop = Desktop(ctx.processes, ctx.shots, WIDTH, HEIGHT, name=self.name)
        self.desktop.start(ctx.env, tray=False, window_manager=self.window_manager == "openbox")
        self.env = self.desktop.env
        if self.window_manager != "openbox":
            self.start_window_manager()
            wait_for(self.desktop.window_manager_running, 20, f"{self.window_manager} to manage the screen")
        self.screen = LoginXScreen(self.desktop)
        self.program_env = dict(self.env, QT_QPA_PLATFORM="xcb")
        self._xlib = xlib.Display(self.desktop.display)  # the window watch's own
        ctx.cleanups += [self._xlib.close, self.screen.close]
        self.configure()

    def start_window_manager(self):
        pass

    def configure(self):
        """Writes the host's settings before its first start."""

    def windows(self, pid):
        found = []
        for w in self._xlib.windows_of(pid):
            managed = w.wm_state is not None
            popup = w.override_redirect and w.root_child
            icon = w.viewable and not w.root_child and not managed
            kind = "main" if w.name == WINDOW_TITLE else "popup" if popup else "icon" if icon else "other"
            # On the screen: a window the window manager manages that is
            # viewable, or a popup of its own on the root, with a part of it
            # inside the screen (an XEmbed icon that the tray is taking in
            # is, for a moment, a child of the root above the screen's edge).
            inside = w.x < WIDTH and w.y < HEIGHT and w.x + w.width > 0 and w.y + w.height > 0
            on_screen = w.viewable and (managed or popup) and inside
            where = f"at {w.x},{w.y} {w.width}x{w.height}"
            description = (f"{w.id:#x} {w.name or kind!r} WM_STATE {w.wm_state or 'none'}, "
                           f"{'viewable' if w.viewable else 'not viewable'}"
                           f"{', override-redirect' if w.override_redirect else ''} {where}")
            found.append((description, on_screen, kind))
        return tuple(found)


class PanelHost(XHost):
    """A panel started by the run, serving a StatusNotifierItem host (and
    maybe an XEmbed tray); ready once the watcher says a host registered
    and the panel's window is on the screen."""

    argv = None

    def __init__(self):
        super().__init__()
        self.panel = None

    def start(self):
        self.panel = self.ctx.processes.start(self.name, self.argv, env=self.env)

    def ready(self):
        if self.panel is None or not host_registered(self.env):
            return False
        out = self.desktop.x(["xdotool", "search", "--onlyvisible", "--pid", str(self.panel.pid)], check=False)
        boxes = [self.desktop.geometry(int(wid)) for wid in out.split()]
        # The panel's strip, once it has its place on the screen (mate-panel
        # comes from outside it).
        boxes = [box for box in boxes if box[2] > 100 and box[0] >= 0 and box[1] >= 0
                 and box[0] + box[2] <= WIDTH and box[1] + box[3] <= HEIGHT]
        if not boxes:
            return False
        self.strip = max(boxes, key=lambda box: box[2])
        return True

    def stop(self):
        self.ctx.processes.stop(self.panel)
        self.panel = None

    def tray_pids(self):
        return group_members(self.panel.pid)


class XEmbedTray(XHost):
    """The harness's own XEmbed tray (Desktop.start_tray) under openbox."""

    name = "xembed-tray"

    def start(self):
        self.desktop.start_tray()

    def ready(self):
        panel = self.desktop.tray_panel() if self.desktop.tray_selection_owner() else None
        if panel is None:
            return False
        # The whole width at the tray's height: the tray grows as icons come.
        self.strip = (0, panel.abs_y, WIDTH, panel.height)
        return True

    def stop(self):
        self.desktop.stop_tray()

    def tray_pids(self):
        return group_members(self.desktop.tray_process.pid)


class Xfce(PanelHost):
    """xfce4-panel with its status tray plugin under xfwm4, set up with
    xfconf-query. xfwm4 composites, as Xfce starts it: a window that
    xfwm4 shows at the tray's coming is seen only then (not with
    --compositor=off). Under Xvfb its screenshots show the program's window
    black inside its frame."""

    name = "xfce4-panel"
    window_manager = "xfwm4"
    argv = ["xfce4-panel"]

    def start_window_manager(self):
        self.ctx.processes.start("xfwm4", ["xfwm4", "--sm-client-disable"], env=self.env)

    def configure(self):
        configure_xfce4_panel(self.env)


class Lxqt(PanelHost):
    """lxqt-panel with its status notifier plugin (which brings its own
    watcher) under openbox, from its own panel.conf."""

    name = "lxqt-panel"
    argv = ["lxqt-panel"]

    def configure(self):
        from run import LXQT_PANEL_CONF
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "panel.conf"), "w") as conf:
            conf.write(LXQT_PANEL_CONF)


# mate-panel's layout: one panel at the top with the notification area
# applet only, in the session's own dconf database.
MATE_PANEL_KEYFILE = """[org/mate/panel/general]
toplevel-id-list=['top']
object-id-list=['tray']

[org/mate/panel/toplevels/top]
orientation='top'
expand=true
size=30

[org/mate/panel/objects/tray]
object-type='applet'
applet-iid='NotificationAreaAppletFactory::NotificationArea'
toplevel-id='top'
position=0
locked=true
"""
MATE_APPLET = "/usr/lib/mate-panel/notification-area-applet"


class Mate(PanelHost):
    """mate-panel with its notification area applet only, under marco. The
    applet runs out of the panel's process: the session bus starts it, and
    it holds the StatusNotifierItem watcher and host and the XEmbed tray.
    marco composites, as MATE starts it."""

    name = "mate-panel"
    window_manager = "marco"
    argv = ["mate-panel"]

    def start_window_manager(self):
        self.ctx.processes.start("marco", ["marco", "--sm-disable"], env=self.env)

    def configure(self):
        # The layout as the user's dconf database, compiled before the
        # panel's first start (dconf reads it straight from the file).
        keyfiles = os.path.join(self.ctx.root, "mate-panel-dconf")
        os.makedirs(keyfiles)
        with open(os.path.join(keyfiles, "panel"), "w") as keyfile:
            keyfile.write(MATE_PANEL_KEYFILE)
        database = os.path.join(self.env["XDG_CONFIG_HOME"], "dconf")
        os.makedirs(database, exist_ok=True)
        subprocess.run(["dconf", "compile", os.path.join(database, "user"), keyfiles], check=True,
                       capture_output=True, timeout=20)
        # The applet is started by the session bus, which must tell it the
        # display.
        subprocess.run(["dbus-update-activation-environment", f"DISPLAY={self.env['DISPLAY']}"], env=self.env,
                       check=True, capture_output=True, timeout=20)

    def applets(self):
        return session_processes(self.env, MATE_APPLET)

    def stop(self):
        super().stop()
        # The applet goes with its panel; one that stays would keep the
        # watcher and the tray of a panel that has gone.
        try:
            wait_for(lambda: not self.applets(), 5, "the notification area applet to end with its panel")
        except Timeout:
            for pid in self.applets():
                os.kill(pid, signal.SIGKILL)

    def tray_pids(self):
        return super().tray_pids() + self.applets()


class Waybar(Host):
    """waybar's tray module on a headless sway, the program on Wayland."""

    name = "waybar"
    window_manager = "sway"
    can_minimise = False

    def __init__(self):
        super().__init__()
        self.bar = None

    def prepare(self, ctx):
        from run import WAYBAR_CONFIG, WAYBAR_HEIGHT, start_sway
        self.ctx = ctx
        self.env, self.screen = start_sway(ctx)
        self.program_env = dict(self.env, QT_QPA_PLATFORM="wayland")
        self.config = os.path.join(ctx.root, "waybar.json")
        with open(self.config, "w") as file:
            file.write(WAYBAR_CONFIG)
        self.strip = (0, 0, WIDTH, WAYBAR_HEIGHT)

    def start(self):
        self.bar = self.ctx.processes.start("waybar", ["waybar", "-c", self.config], env=self.env)

    def ready(self):
        return self.bar is not None and host_registered(self.env)

    def stop(self):
        self.ctx.processes.stop(self.bar)
        self.bar = None

    def tray_pids(self):
        return group_members(self.bar.pid)

    def windows(self, pid):
        found = []
        for node in self.screen._nodes():
            if node.get("pid") != pid or node.get("type") not in ("con", "floating_con"):
                continue
            rect = node.get("rect", {})
            description = (f"{node.get('name')!r} {'visible' if node.get('visible') else 'not visible'} "
                           f"at {rect.get('x')},{rect.get('y')} {rect.get('width')}x{rect.get('height')}")
            kind = "main" if node.get("name") == WINDOW_TITLE else "other"
            found.append((description, bool(node.get("visible")), kind))
        return tuple(found)


HOSTS = {host.name: host for host in (XEmbedTray, Xfce, Lxqt, Mate, Waybar)}
WIDTH, HEIGHT = 800, 480


# -- watching the program's windows -------------------------------------------


class WindowWatch(threading.Thread):
    """Samples the program's windows every WINDOW_SAMPLE_S from start()
    until stop(): each sample is (time.monotonic(), windows)."""

    def __init__(self, host, pid):
        super().__init__(daemon=True)
        self.host, self.pid = host, pid
        self.samples = []
        self.errors = []
        self._stopping = threading.Event()

    def run(self):
        while not self._stopping.is_set():
            try:
                self.samples.append((time.monotonic(), self.host.windows(self.pid)))
            except Exception as error:  # a window that went while it was read: the next sample sees
                self.errors.append(f"{type(error).__name__}: {error}")
            self._stopping.wait(WINDOW_SAMPLE_S)

    def stop(self):
        self._stopping.set()
        self.join(10)

    def latest(self):
        return self.samples[-1][1] if self.samples else ()

    def on_screen(self, start, end, kinds=None):
        """The runs of samples in [start, end] in which something of the
        program was on the screen: [(first, last, description)]."""
        runs = []
        for at, windows in list(self.samples):
            if not start <= at <= end:
                continue
            shown = [d for d, on, kind in windows if on and (kinds is None or kind in kinds)]
            if shown and runs and runs[-1][3]:
                runs[-1][1] = at
            elif shown:
                runs.append([at, at, "; ".join(shown), True])
            elif runs:
                runs[-1][3] = False
        return [(first, last, description) for first, last, description, _ in runs]

    def largest_gap(self, start, end):
        times = [start] + [at for at, _ in list(self.samples) if start <= at <= end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))

    def changes(self):
        """(time, windows) whenever the program's windows changed."""
        found, last = [], None
        for at, windows in list(self.samples):
            if windows != last:
                found.append((at, windows))
                last = windows
        return found


# -- the row --------------------------------------------------------------------


class Row:
    """One login row on one host: the steps, the phases to check against
    the window samples, and the report."""

    def __init__(self, ctx, host, row):
        self.ctx, self.host, self.row = ctx, host, row
        self.case = None
        self.program = None
        self.watch = None
        self.phases = []  # (what, start, end, may_show): the window stays off the screen
        self.waiting = None  # (what, start): the phase before the tray, open until the icon comes
        self.icon_at = None  # when the icon was last found on the panel
        self.marks = []  # (monotonic time, what happened)
        self.zero = None  # the program's start, monotonic and wall clock

    # -- helpers -------------------------------------------------------------

    @property
    def findings(self):
        return self.case.findings

    def at(self, moment):
        return f"+{moment - self.zero[0]:.1f} s"

    def mark(self, what):
        now = time.monotonic()
        self.marks.append((now, what))
        if self.zero:
            print(f"    {self.at(now)}: {what}", flush=True)
        return now

    def set_strip(self):
        """The panel's strip as the host found it, for the icon and the
        pointer."""
        self.case.strip = self.host.strip
        self.case.screen.strip = self.host.strip

    def wait_ready(self, what):
        wait_for(self.host.ready, READY_LIMIT_S, what)
        self.set_strip()

    def start_program(self, minimised=True):
        self.zero = (time.monotonic(), time.time())
        self.program = Program(self.ctx.binary, self.ctx.processes, self.ctx.work, self.host.program_env,
                               settings=MINIMISED if minimised else SETTINGS)
        self.watch = WindowWatch(self.host, self.program.pid)
        self.watch.start()
        self.ctx.cleanups.append(self.watch.stop)
        self.mark(f"the program started{', minimised' if minimised else ''}")

    def sleep_until(self, moment):
        time.sleep(max(moment - time.monotonic(), 0))

    def wait_icon(self, since, what):
        """Waits (at most ICON_LIMIT_S from since) for the host to serve and
        the icon to stand still on its panel; returns the icon's box."""
        last = []

        def settled():
            if not self.host.ready():
                return None
            self.set_strip()
            box = self.case.strip_icon()
            steady = box is not None and last and last[-1] == box
            last.append(box)
            return box if steady else None
        try:
            icon = wait_for(settled, max(since + ICON_LIMIT_S - time.monotonic(), 0), what, interval=0.2)
        except Timeout:
            self.case.shot("no-icon")
            raise Timeout(f"no icon on {self.host.name}'s panel {ICON_LIMIT_S} s after {what}; the program's "
                          f"windows: {self.describe_windows()}")
        self.icon_at = self.mark(f"the icon is on the panel at {icon[0]},{icon[1]}")
        return icon

    def describe_windows(self):
        return "; ".join(d for d, _, _ in self.watch.latest()) or "none"

    def main_window_state(self):
        return [d for d, _, kind in self.watch.latest() if kind == "main"]

    # -- the rows --------------------------------------------------------------

    def run(self):
        host = self.host
        host.prepare(self.ctx)
        record = BusRecord(self.ctx.processes, host.env, self.ctx.logs)
        self.case = Case(self.row, host.screen, record, self.ctx.shots, host.strip or (0, 0, WIDTH, HEIGHT),
                         prefix=host.name)
        self.ctx.case = self.case
        self.ctx.cleanups.append(host.thaw)
        try:
            getattr(self, self.row)()
            self.in_tray()
            self.after()
        finally:
            if self.watch:
                self.watch.stop()
                self.conclude()

    def close_waiting(self, end):
        """Ends the phase before the tray at end."""
        if self.waiting:
            what, start = self.waiting
            self.phases.append((what, start, end, not self.host.can_minimise))
            self.waiting = None

    def late(self):
        self.start_program()
        self.waiting = ("before the tray", self.zero[0])
        self.sleep_until(self.zero[0] + LATE_S)
        started = self.mark(f"{self.host.name} starts")
        self.host.start()
        self.case.shot("host-started")
        self.wait_icon(started, f"{self.host.name} started")

    def slow(self):
        self.host.start()
        self.wait_ready(f"{self.host.name} to serve the tray")
        frozen = self.host.freeze()
        freeze = time.monotonic()
        self.start_program()
        self.waiting = ("before the tray", self.zero[0])
        self.mark(f"{self.host.name} was frozen just before (SIGSTOP to {len(frozen)} processes: "
                  f"{', '.join(map(str, frozen))})")
        self.sleep_until(freeze + FROZEN_S)
        self.case.shot("frozen")
        self.host.thaw()
        thawed = self.mark(f"{self.host.name} thawed")
        self.wait_icon(thawed, f"{self.host.name} thawed")

    def restart(self):
        # Into the tray as a user puts it there: the window shown, then Hide.
        self.host.start()
        self.wait_ready(f"{self.host.name} to serve the tray")
        self.start_program(minimised=False)
        self.case.press_hide(self.program)
        wait_for(lambda: self.case.screen.main_window(self.program.pid) is None, 10, "the window to go after Hide")
        hidden = self.mark("Hide took the window away")
        self.wait_icon(hidden, "Hide")
        self.case.shot("in-tray")
        self.host.stop()
        stopped = self.mark(f"{self.host.name} ended")
        self.phases.append(("in the tray before the restart", hidden, stopped, not self.host.can_minimise))
        self.waiting = ("while the host was away and until its icon came back", stopped)
        self.sleep_until(stopped + AWAY_S)
        self.case.shot("host-away")
        started = self.mark(f"{self.host.name} starts again")
        self.host.start()
        self.wait_icon(started, f"{self.host.name} started again")

    # -- once the icon is on the panel ---------------------------------------------

    def in_tray(self):
        """The icon on the panel: the window goes (where the compositor
        showed it) and stays off the screen for IN_TRAY_S from then, the
        icon stays. An XEmbed icon takes its single, middle and right clicks
        meanwhile: they must not change any of that either."""
        start = self.icon_at
        if not self.host.can_minimise:
            try:
                wait_for(lambda: self.case.screen.main_window(self.program.pid) is None, GONE_LIMIT_S,
                         "the window to go into the tray")
                start = self.mark(f"the window went into the tray {time.monotonic() - self.icon_at:.1f} s after "
                                  "the icon came")
            except Timeout:
                self.findings.check(False, f"the window did not go within {GONE_LIMIT_S} s of the icon's coming "
                                           f"onto the panel: {self.describe_windows()}")
                start = time.monotonic()
        self.close_waiting(start)
        self.case.shot("icon-on-panel")
        self.mark(f"watching the window stay off the screen for {IN_TRAY_S} s from {self.at(start)}")
        embedded = [d for d, _, kind in self.watch.latest() if kind == "icon"]
        if embedded:
            self.case.findings.note(f"the icon is an XEmbed icon: {embedded[0]}")
            icon = self.case.wait_icon()
            for button, what in CLICKS:
                self.xembed_click(icon, button, what)
        watched = time.monotonic()
        gone = hold(lambda: self.case.strip_icon() is not None, max(start + IN_TRAY_S - watched, 0),
                    interval=ICON_SAMPLE_S)
        if gone is not None:
            self.case.shot("icon-missing")
            self.findings.check(False, f"in the {IN_TRAY_S} s in the tray the icon was missing from the panel at "
                                       f"{self.at(watched + gone)}")
            self.sleep_until(start + IN_TRAY_S)  # the window is watched the whole time all the same
        self.phases.append((f"the {IN_TRAY_S} s in the tray", start, time.monotonic(), False))

    def after(self):
        icon = self.case.wait_icon()
        restored = self.case.double_click_restores(self.program, icon)
        self.mark("double clicked the icon")
        if restored:
            states = self.main_window_state()
            self.findings.check(any("WM_STATE Normal" in s for s in states) or not isinstance(self.host, XHost),
                                f"the restored window is not in normal state: {states}")
            self.case.press_hide(self.program)
            try:
                wait_for(lambda: self.case.screen.main_window(self.program.pid) is None, 10,
                         "the window to go after Hide")
                self.case.wait_icon()
                self.mark("Hide put the window back into the tray")
                self.case.shot("hidden-again")
            except Timeout as error:
                self.case.shot("hide-failed")
                self.findings.check(False, f"Hide did not put the window back into the tray ({error}): "
                                           f"{self.describe_windows()}")
        self.findings.check(self.program.running(), "the program ended")

    def xembed_click(self, icon, button, what):
        """A click on the XEmbed icon leaves nothing on the screen: the
        pointer rests on the icon, then leaves it; meanwhile no window of
        the program comes on the screen (no tooltip, no menu, no main
        window), no other window appears, nothing outside the panel's strip
        changes, and the icon stays."""
        step = what.replace(" ", "-")
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        screen = self.case.screen
        before_windows = screen.popups()
        before = self.case.shot(f"before-{step}")
        clicked = time.monotonic()
        screen.click(x, y, button=button)
        time.sleep(REST_ON_ICON_S)
        on_icon = self.case.shot(f"{step}-pointer-on-icon")
        screen.park_pointer()
        left = time.monotonic()
        time.sleep(AWAY_FROM_ICON_S)
        after = self.case.shot(f"after-{step}")
        end = time.monotonic()
        self.mark(f"{what} on the icon")
        for first, last, description in self.watch.on_screen(clicked, left):
            self.findings.check(False, f"{what}: while the pointer rested on the icon the program showed "
                                       f"{description} ({first - clicked:.1f} s after the click, for "
                                       f"{last - first + WINDOW_SAMPLE_S:.1f} s); see {os.path.basename(on_icon)}")
        for first, last, description in self.watch.on_screen(left, end):
            self.findings.check(False, f"{what}: after the pointer left the icon the program still showed "
                                       f"{description} ({first - left:.1f} s after it left, until "
                                       f"{last - left:.1f} s); see {os.path.basename(after)}")
        new_windows = {w: g for w, g in screen.popups().items() if w not in before_windows}
        self.findings.check(not new_windows, f"{what}: new windows on the screen afterwards: "
                                             f"{[hex(w) for w in new_windows]}; see {os.path.basename(after)}")
        sx, sy, sw, sh = self.case.strip
        changed = 0.0
        for part in ((0, 0, screen.width, sy), (0, sy + sh, screen.width, screen.height - sy - sh)):
            if part[2] > 0 and part[3] > 0:
                changed = max(changed, changed_share(png_rgb(before, part), png_rgb(after, part)))
        self.findings.check(changed < 0.001, f"{what}: {changed:.1%} of the screen outside the panel changed; "
                                             f"see {os.path.basename(after)}")
        self.findings.check(self.case.strip_icon() is not None, f"{what}: the icon left the panel")
        self.findings.check(self.program.running(), f"{what}: the program ended")
        if new_windows or changed >= 0.001:
            screen.dismiss()

    # -- the report -----------------------------------------------------------------

    def conclude(self):
        """Checks the phases against the window samples, then prints the
        timeline: the program's windows as they changed, the marks, and the
        registrations on the bus."""
        self.close_waiting(time.monotonic())  # the icon never came
        for what, start, end, may_show in self.phases:
            gap = self.watch.largest_gap(start, end)
            if gap > 1.0:
                self.findings.note(f"{what}: the windows went unlooked at for {gap:.1f} s at most")
            for first, last, description in self.watch.on_screen(start, end):
                lasting = " (the phase's end)" if end - last < 1.5 * WINDOW_SAMPLE_S else ""
                message = f"{what} ({self.at(start)} to {self.at(end)}): on the screen from {self.at(first)} " \
                          f"to {self.at(last)}{lasting}: {description}"
                if may_show:
                    self.findings.note(f"{self.host.window_manager} cannot minimise, so the window is shown: {message}")
                else:
                    self.findings.check(False, message)
        for error in self.watch.errors[:3]:
            self.findings.note(f"looking at the windows failed once: {error}")
        lines = [(at, "windows: " + ("; ".join(d for d, _, _ in windows) or "none"))
                 for at, windows in self.watch.changes()]
        lines += [(at, what) for at, what in self.marks]
        lines += self.bus_events()
        print("    timeline (from the program's start):")
        for at, line in sorted(lines, key=lambda item: item[0]):
            print(f"      {self.at(at)}: {line}")

    def bus_events(self):
        """The watcher's owner changing hands, hosts registering, the
        program's items registering, and their answers, on the monotonic
        clock."""
        record = self.case.record
        owner, _ = record.item_owner(self.program.pid)
        messages = record.messages()
        answers = {(m.destination, m.reply_serial): m for m in messages if m.kind in (2, 3)}
        events = []
        for m in messages:
            when = self.zero[0] + (m.time - self.zero[1])
            if m.member == "NameOwnerChanged" and m.strings[:1] == [WATCHER_NAME]:
                old, new = (m.strings[1:3] + ["", ""])[:2]
                events.append((when, f"bus: {WATCHER_NAME} {old or '(none)'} -> {new or '(none)'}"))
            elif m.kind == 1 and m.member == "RegisterStatusNotifierHost":
                events.append((when, f"bus: a host registers ({m.strings[:1]}) from {m.sender}"))
            elif m.kind == 1 and m.member == "RegisterStatusNotifierItem" and owner and m.sender == owner:
                answer = answers.get((m.sender, m.serial))
                outcome = "no answer" if answer is None else (answer.error_name or "ok")
                events.append((when, f"bus: the program registers its item {m.strings[:1]} with {m.destination}: "
                                     f"{outcome}"))
        return events


def run_row(host_name, row):
    """The case function run_inside runs for a host's row."""
    def case(ctx):
        Row(ctx, HOSTS[host_name](), row).run()
    case.__doc__ = f"{host_name}, {row}: {ROW_DOCS[row]}"
    return case


ROW_DOCS = {
    "late": f"the program starts minimised, the host {LATE_S} s later",
    "slow": f"the host is frozen {FROZEN_S} s from just before the program starts minimised",
    "restart": f"the window hidden into the tray, the host ended and started again {AWAY_S} s later",
}
