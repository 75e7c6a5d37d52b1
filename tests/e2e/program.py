"""One run of the real program: its working directory with an optional
settings file, its process, its accessibility tree and its windows."""

import os
import subprocess
import tempfile
import time

import accessibility as a11y
from tollimar_harness.waits import wait_for

# The main window's names, as the accessibility tree gives them.
WINDOW_TITLE = "Tollimar"
CODE_FIELD = "Код домена"
INTERVAL_FIELD = "хвилин"
TIMER_BOX = "Робота по таймеру"
START_MINIMISED_BOX = "запуск в згорнутому стані"
CONNECT_AT_START_BOX = "Підключення при старті"
STATUS_LINE = "Стан"
# How long a tray icon has been embedded before the driver clicks it.
ICON_SETTLE_S = 1.0


class Program:
    """directory: start in this working directory (another program's, say)
    instead of a new one. env: more environment for the process; with
    QT_QPA_PLATFORM=wayland in it, the program runs on Wayland and the X
    desktop only lends it the session's environment."""

    def __init__(self, binary, desktop, processes, work_root, name, settings=None, directory=None, env=None):
        self.binary = binary
        self.desktop = desktop
        self.processes = processes
        if directory is None:
            directory = tempfile.mkdtemp(prefix=f"{name}-", dir=work_root)
            os.chmod(directory, 0o700)
        self.dir = directory
        self.settings_path = os.path.join(self.dir, "tollimar.cfg")
        if settings is not None:
            with open(self.settings_path, "wb") as file:
                file.write(settings)
        self.name = name
        self.extra_env = dict(env or {})
        self.process = None
        self.started_at = None
        self._app = None
        self._icon_seen = {}  # tray icon window id: when it was first seen embedded

    def start(self):
        env = dict(self.desktop.env)
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_QPA_PLATFORM"] = "xcb"
        env.pop("QT_ACCESSIBILITY", None)
        env.update(self.extra_env)
        if env["QT_QPA_PLATFORM"] != "xcb":
            env.pop("DISPLAY", None)  # nothing may fall back to the X server
        self.started_at = time.monotonic()
        self.process = self.processes.start(f"tollimar-{self.name}", [self.binary], cwd=self.dir, env=env)
        return self

    @property
    def pid(self):
        return self.process.pid

    def app(self):
        if self._app is None:
            self._app = a11y.application(self.pid)
        return self._app

    # -- the main window ---------------------------------------------------

    def window(self):
        """The main window's accessible: the top level named "Tollimar" that
        holds the Connect button."""
        tops = a11y.top_levels(self.app())
        for top in tops:
            if top.name == WINDOW_TITLE and a11y.find_all(top, "Connect", "button"):
                return top
        raise AssertionError("no top level named 'Tollimar' with a Connect button; the top levels: "
                             + (", ".join(a11y.describe(top) for top in tops) or "none"))

    def control(self, name, role_name):
        return a11y.find(self.window(), name, role_name)

    def button(self, caption):
        return self.control(caption, "button")

    def check_box(self, caption):
        return self.control(caption, "check box")

    def code_field(self):
        return self.control(CODE_FIELD, "password text")

    def interval_field(self):
        return self.control(INTERVAL_FIELD, "spin button")

    def status_bar(self):
        # By role: its name may be its message (see status_text)
        return a11y.find(self.window(), None, "status bar")

    def status_text(self):
        """The status line's text as assistive technology reads it, or None
        when the tree does not carry it. Qt gives a status bar's current
        message as its name only while the bar has no accessible name of its
        own; "Стан" (status) labels it as its name or its description."""
        bar = self.status_bar()
        if bar.name != STATUS_LINE:
            return bar.name
        if bar.description != STATUS_LINE:
            return bar.description
        return None

    def main_window_ids(self):
        return self.desktop.windows_named(self.pid, WINDOW_TITLE, "NORMAL")

    def wait_window_shown(self, timeout=20):
        return wait_for(self.main_window_ids, timeout, "the main window to be mapped")[0]

    def wait_window_gone(self, timeout=10):
        wait_for(lambda: not self.main_window_ids(), timeout, "the main window to be unmapped")

    def managed_windows(self):
        """The main window's ids in the window manager's client list, mapped
        or iconified: the program's taskbar entries."""
        return [wid for wid in self.desktop.client_list()
                if self.desktop.pid_of(wid) == self.pid and self.desktop.window_name(wid) == WINDOW_TITLE]

    def iconified_window(self):
        """The main window's id while it is an iconified window the window
        manager lists, else None."""
        for wid in self.managed_windows():
            if self.desktop.wm_state(wid) == "Iconic" and not self.desktop.viewable(wid):
                return wid
        return None

    def window_showing(self):
        """Whether the main window is showing in the accessibility tree (a
        window never shown yet is not in it at all)."""
        try:
            window = self.window()
        except AssertionError:
            return False
        return "showing" in a11y.states(window)

    # -- the tray ----------------------------------------------------------

    def tray_icons(self):
        return self.desktop.tray_icons(self.pid)

    def wait_tray_icon(self, timeout=10):
        """The icon once it is embedded, wholly on the screen, and where it
        was a moment ago (the tray moves its panel as icons come and go)."""
        last = []

        def settled():
            icons = self.tray_icons()
            if len(icons) != 1:
                return None
            icon = icons[0]
            box = (icon.id, icon.abs_x, icon.abs_y, icon.width, icon.height)
            on_screen = (icon.abs_x >= 0 and icon.abs_y >= 0 and icon.width > 0 and icon.height > 0
                         and icon.abs_x + icon.width <= self.desktop.width
                         and icon.abs_y + icon.height <= self.desktop.height)
            steady = last and last[-1] == box
            last.append(box)
            self._icon_seen.setdefault(icon.id, time.monotonic())
            return icon if on_screen and steady else None

        return wait_for(settled, timeout, "the tray icon to be embedded in the tray, on the screen",
                        interval=0.1)

    def wait_no_tray_icon(self, timeout=10):
        wait_for(lambda: not self.tray_icons(), timeout, "the tray icon to leave the tray")

    def tray_tip(self, timeout=10):
        """Hovers over the tray icon and reads the tool tip that appears,
        then moves the pointer away again."""
        icon = self.wait_tray_icon()
        x, y = icon.abs_x + icon.width // 2, icon.abs_y + icon.height // 2
        self.desktop.park_pointer()
        time.sleep(0.3)
        self.desktop.move_pointer(x - 2, y - 2)
        self.desktop.move_pointer(x, y)
        try:
            tip = wait_for(lambda: a11y.showing_top_levels(self.app(), ("tool tip",)), timeout,
                           "the tray icon's tool tip")[0]
            return tip.name
        finally:
            self.desktop.park_pointer()
            wait_for(lambda: not a11y.showing_top_levels(self.app(), ("tool tip",)), 10,
                     "the tool tip to close")

    def tray_icon_pixels(self, keep_as=None):
        icon = self.wait_tray_icon()
        return self.desktop.pixels(icon.abs_x, icon.abs_y, icon.width, icon.height, keep_as)

    def click_tray_icon(self, button=1, repeat=1, settle=ICON_SETTLE_S):
        """Clicks the tray icon once it has been embedded settle seconds;
        settle=0 clicks as soon as it is embedded and holds still."""
        icon = self.wait_tray_icon()
        # Clicks in the first few hundred milliseconds after the icon is
        # embedded can go unanswered (a double click then restores nothing);
        # a user's click comes later than that.
        time.sleep(max(self._icon_seen[icon.id] + settle - time.monotonic(), 0))
        self.desktop.click(icon.abs_x + icon.width // 2, icon.abs_y + icon.height // 2, button, repeat)
        self.desktop.park_pointer()

    # -- ending ------------------------------------------------------------

    def wait_exit(self, timeout=15):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout} s")

    def stop(self):
        if self.process is not None:
            self.processes.stop(self.process)

    def log(self):
        path = os.path.join(self.processes.log_dir, f"tollimar-{self.name}.log")
        try:
            with open(path, "rb") as file:
                return file.read().decode(errors="replace")
        except OSError:
            return ""
