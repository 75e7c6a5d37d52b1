"""What a user does with the program and what they must see, one function
per scenario. Each starts the program afresh in its own working directory."""

import os
import re
import stat
import subprocess
import time

import accessibility as a11y
from tollimar_harness.desktop import Desktop
from tollimar_harness.scenario_runs import Findings
from tollimar_harness.waits import Timeout, wait_for
from program import (CODE_FIELD, CONNECT_AT_START_BOX, ICON_SETTLE_S, INTERVAL_FIELD, START_MINIMISED_BOX, TIMER_BOX,
                     WINDOW_TITLE, Program)
from tollimar_harness.service import OWN_NETWORK, REPLY_EMPTY, expected_request, reply_with_body
from sni_standin import SniStandIn
from wayland import Weston

ADDRESS_SET = "Адресу встановлено"
NO_CONNECTION = "Відсутній зв’язок"
STARTING = "Запуск"

# Where the window opens (its frame's top left corner) and its client size.
DESIGN_FRAME_ORIGIN = (305, 188)
CLIENT_SIZE = (345, 120)
# How long a state must last after a step to count as the program's answer
# to it (and not a passing one): well past the double-click interval.
HOLD_S = 1.5
# Run with this, the program logs the input events the X server gives it,
# which tells a click that never came from one the program let go.
INPUT_LOG_ENV = {"QT_LOGGING_RULES": "qt.qpa.input.events=true"}
# A program hidden in a tray that goes away waits about this long for it to
# come back before it shows up as an iconified window; the driver gives it
# TRAY_LOSS_LIMIT_S.
TRAY_GRACE_S = 2
TRAY_LOSS_LIMIT_S = 10


class Scenario(Findings):
    """Runs one scenario's steps and keeps its findings. check() notes a
    failure and goes on; require() (or any exception) ends the scenario."""

    def __init__(self, ctx, name):
        super().__init__()
        self.ctx = ctx
        self.name = name
        self.programs = []
        self.cleanups = []  # run last first when the scenario ends, however it ends

    def require(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def launch(self, settings=None, directory=None, env=None, desktop=None):
        """Starts the program in a new working directory (or directory),
        with more environment, on the run's desktop (or desktop)."""
        name = self.name if not self.programs else f"{self.name}-{len(self.programs) + 1}"
        program = Program(self.ctx.binary, desktop or self.ctx.desktop, self.ctx.processes, self.ctx.work_root,
                          name, settings, directory, env)
        self.programs.append(program)
        return program.start()

    def step(self, what):
        """Says in the run's output which part of the scenario runs now."""
        print(f"    - {what}", flush=True)

    def on_exit(self, cleanup):
        self.cleanups.append(cleanup)

    def shot(self, step, desktop=None):
        return (desktop or self.ctx.desktop).screenshot(step)

    def wait_painted(self, wid, desktop=None):
        """Waits for a mapped window to be painted: its client area not all
        one colour, and the same on two grabs in a row."""
        desktop = desktop or self.ctx.desktop
        last = []

        def painted():
            pixels = desktop.pixels(*desktop.geometry(wid))
            steady = bool(last) and last[-1] == pixels and len({pixels[i:i + 3] for i in range(0, len(pixels), 3)}) > 1
            last.append(pixels)
            return steady
        try:
            wait_for(painted, 10, f"window {wid:#x} to be painted")
        except Timeout:
            self.note(f"window {wid:#x} was not painted and still within 10 s")

    def hold(self, predicate, seconds, message, interval=0.1):
        """Watches for seconds that predicate stays true; a failure names the
        first moment it was not."""
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            if not predicate():
                return self.check(False, f"{message} ({time.monotonic() - started:.1f} s on)")
            time.sleep(interval)
        return True

    @property
    def service(self):
        return self.ctx.service

    @property
    def desktop(self):
        return self.ctx.desktop

    # -- steps shared by several scenarios ----------------------------------

    def expect_status(self, program, expected, timeout=10):
        """The status line reads expected, as assistive technology reads it."""
        try:
            wait_for(lambda: program.status_text() in (expected, None), timeout,
                     f"the status line to read {expected!r}")
            if program.status_text() is None:
                raise Timeout("not in the tree")
        except Timeout:
            got = program.status_text()
            if got is None:
                time.sleep(1)  # nothing to watch: let the update finish before the next step
                self.check(False, f"status line should read {expected!r}, but its text is not in the "
                                  "accessibility tree: the status bar's name and description both read "
                                  "'Стан' (Qt gives the bar's message as its name only while the bar has no "
                                  "accessible name of its own; 'Стан' belongs in its description)")
            else:
                self.check(False, f"status line reads {got!r}, expected {expected!r}")

    def expect_request(self, count, body, timeout=15):
        """The count-th request has arrived and is exactly the program's POST
        of body."""
        requests = self.service.wait_for_requests(count, timeout)
        self.require(len(requests) >= count,
                     f"the service received {len(requests)} request(s), expected {count}")
        received = requests[count - 1]
        want = expected_request(body, self.ctx.service_host.encode())
        self.check(received.raw == want, f"request {count} was {received.raw!r}, expected {want!r}")
        return received

    def type_code(self, program, code):
        field = program.code_field()
        self.desktop.activate(program.wait_window_shown())
        a11y.focus(field)
        self.desktop.type_text(code)
        wait_for(lambda: a11y.character_count(field) == len(code), 10,
                 f"the code field to hold {len(code)} characters")

    def set_interval(self, program, text):
        field = program.interval_field()
        self.desktop.activate(program.wait_window_shown())
        a11y.focus(field)
        self.desktop.key("ctrl+a")
        self.desktop.type_text(text)
        wait_for(lambda: a11y.text(field) == text, 10, f"the interval field to read {text!r}")

    def press(self, program, caption):
        a11y.press(program.button(caption))

    def hide(self, program):
        self.press(program, "Hide")
        program.wait_window_gone()
        return program.wait_tray_icon()

    def restore(self, program):
        """A left double click on the tray icon brings the window back."""
        program.click_tray_icon(button=1, repeat=2)
        window = program.wait_window_shown()
        program.wait_no_tray_icon()
        return window

    def expect_tray(self, program, tip, crossed_out):
        got = program.tray_tip()
        self.check(got == tip, f"tray tip reads {got!r}, expected {tip!r}")
        self.expect_image(red_share(program.tray_icon_pixels(keep_as="tray-icon")), crossed_out, "tray icon")

    def expect_image(self, red, crossed_out, what):
        """what (an icon whose share of red pixels is red) is the crossed-out
        failure image, or the normal one."""
        if crossed_out:
            self.check(red > 0.08, f"{what} should be the crossed-out image; red share {red:.3f}")
        else:
            self.check(red < 0.02, f"{what} should be the normal image; red share {red:.3f}")

    def expect_frame_at_design_place(self, window):
        x, y, width, height = self.desktop.settled_geometry(window)
        extents = self.desktop.frame_extents(window)
        self.check((width, height) == CLIENT_SIZE, f"client area {width}x{height}, expected 345x120")
        if self.check(extents is not None, "the window manager gave no _NET_FRAME_EXTENTS"):
            frame = (x - extents[0], y - extents[2])
            self.check(frame == DESIGN_FRAME_ORIGIN, f"window frame at {frame}, expected (305, 188)")

    def quit(self, program):
        self.press(program, "Quit")
        status = program.wait_exit()
        self.check(status == 0, f"the program ended with status {status}, expected 0")
        self.check(not program.tray_icons(), "a tray icon of the ended program is still in the tray")

    def expect_double_click_restores(self, program, wid, what, settle=ICON_SETTLE_S):
        """A real left double click on the icon (settle: see click_tray_icon)
        brings the main window wid back; when it does not, the failure says
        what the program received meanwhile and what became of the window,
        and a later double click restores."""
        log_start = len(program.log())
        window_events = self.desktop.watch_window(wid)
        clicked = time.monotonic()
        program.click_tray_icon(button=1, repeat=2, settle=settle)
        seen = []  # what the program's windows and icons went through meanwhile

        def restored():
            now = (self.windows_of(program), [f"{icon.id:#x}" for icon in program.tray_icons()])
            if not seen or seen[-1][1:] != now:
                seen.append((time.monotonic() - clicked,) + now)
            return program.main_window_ids()
        if _soon(restored, 10):
            window_events()
            program.wait_no_tray_icon()
            return True
        received = program.log()[log_start:].strip().replace("\n", "\n        ")
        states = "\n        ".join(f"{at:.2f} s: windows {windows}, tray icons {icons}" for at, windows, icons in seen)
        self.check(False, f"{what} did not restore the window; the program received:\n        "
                          f"{received or '(nothing logged)'}\n      the main window {wid:#x} went through "
                          f"(as the X server told): {', '.join(window_events()) or 'nothing'}\n"
                          f"      and the program's windows and icons, looked at now and then:\n        {states}")
        self.restore(program)
        return False

    # -- trays come and go ---------------------------------------------------

    def without_xembed_tray(self):
        """Ends the tray for this scenario (it comes back afterwards)."""
        self.desktop.stop_tray()
        self.on_exit(self.desktop.start_tray)
        self.require(not self.desktop.tray_selection_owner(), "the system tray selection still has an owner")

    def sni_tray(self, host=True):
        """The stand-in StatusNotifierItem watcher and host on the session
        bus, ended with the scenario."""
        stand_in = SniStandIn(self.ctx.processes, self.desktop.env)
        self.on_exit(stand_in.stop)
        return stand_in.start(host)

    def windows_of(self, program):
        """Every X window of the program titled "Tollimar", mapped or not,
        with what the window manager says of it: for failure messages."""
        out = self.desktop.x(["xdotool", "search", "--pid", str(program.pid), "--name", "^Tollimar$"], check=False)
        listed = set(self.desktop.client_list())
        return [f"{int(w):#x}: WM_STATE {self.desktop.wm_state(int(w))}, "
                f"{'viewable' if self.desktop.viewable(int(w)) else 'not viewable'}, "
                f"{'in' if int(w) in listed else 'not in'} _NET_CLIENT_LIST"
                for w in out.split()]

    def expect_back_iconified(self, program, what):
        """Called as the tray holding the icon goes away (what): within the
        limit the window comes back iconified and listed, and stays so."""
        lost = time.monotonic()
        if not _soon(program.iconified_window, TRAY_LOSS_LIMIT_S):
            raise AssertionError(f"{TRAY_LOSS_LIMIT_S} s after {what} the window is not iconified and "
                                 f"listed: {self.windows_of(program)}")
        self.note(f"the window came back iconified {time.monotonic() - lost:.1f} s after {what}")
        self.expect_iconified(program, what)

    def expect_iconified(self, program, how, timeout=10):
        """After how, the main window is an iconified window that the window
        manager still lists (its taskbar entry), and stays so; returns its id."""
        try:
            wid = wait_for(program.iconified_window, timeout, "an iconified window")
        except Timeout:
            raise AssertionError(f"after {how} there is no iconified, listed window: {self.windows_of(program)}; "
                                 f"tray icons {program.tray_icons()}")
        self.check("_NET_WM_STATE_HIDDEN" in self.desktop.net_wm_state(wid),
                   f"after {how} the iconified window lacks _NET_WM_STATE_HIDDEN")
        self.hold(lambda: program.iconified_window() == wid, HOLD_S,
                  f"after {how} the window did not stay iconified and listed: {self.windows_of(program)}")
        self.check(program.process.poll() is None, f"the program ended after {how}")
        self.check(not program.tray_icons(), f"after {how} the program has an icon in the tray")
        return wid

    def expect_withdrawn(self, program, wid, how, timeout=10):
        """After how, the main window is neither mapped nor listed by the
        window manager: the program has left the taskbar for a tray."""
        try:
            wait_for(lambda: wid not in self.desktop.client_list() and not self.desktop.viewable(wid), timeout,
                     "the window to be withdrawn")
        except Timeout:
            self.check(False, f"after {how} the window is not withdrawn: {self.windows_of(program)}")

    def expect_in_xembed_tray(self, program, wid, how, timeout=15):
        """After how, the window is withdrawn and the icon embedded in the tray."""
        try:
            icon = program.wait_tray_icon(timeout)
        except Timeout:
            raise AssertionError(f"after {how} no icon is embedded in the tray; windows: {self.windows_of(program)}")
        self.expect_withdrawn(program, wid, how)
        return icon

    def restore_from_taskbar(self, program, wid):
        """Activates the window as a taskbar entry does (_NET_ACTIVE_WINDOW,
        which makes openbox de-iconify it)."""
        self.desktop.xdotool("windowactivate", wid)
        try:
            wait_for(lambda: wid in program.main_window_ids(), 10, "the window to be mapped")
        except Timeout:
            raise AssertionError(f"activating the taskbar entry did not bring the window back: "
                                 f"{self.windows_of(program)}")

    # -- StatusNotifierItem --------------------------------------------------

    def expect_sni_item(self, stand_in, program, how, timeout=10):
        """After how, exactly one item of the program is registered with the
        watcher, under the name org.kde.StatusNotifierItem-<pid>-<n>."""
        try:
            items = wait_for(lambda: stand_in.items_of(program.pid), timeout, "the program's item")
        except Timeout:
            raise AssertionError(f"after {how} the program registered no StatusNotifierItem; the watcher "
                                 f"lists {stand_in.items()}")
        self.check(len(items) == 1, f"after {how} the program has {len(items)} items: {items}")
        item = items[0]
        service, _, path = item.partition("/")
        self.check(re.fullmatch(rf"org\.kde\.StatusNotifierItem-{program.pid}-\d+", service) is not None,
                   f"the item's bus name is {service!r}")
        self.check("/" + path == "/StatusNotifierItem", f"the item's object is /{path}")
        return item

    def expect_no_sni_item(self, stand_in, program, how, timeout=10):
        try:
            wait_for(lambda: not stand_in.items_of(program.pid), timeout, "the item to go")
        except Timeout:
            self.check(False, f"after {how} the program's item is still registered: {stand_in.items()}")

    def sni_click(self, stand_in, item, method, count=1, gap_ms=0):
        """Has the host call the item's method; every call must be answered
        (a call that never returns would hang a panel)."""
        outcomes = stand_in.click(item, method, count, gap_ms)
        for number, (answered, seconds, error) in enumerate(outcomes, 1):
            timed_out = "Timeout was reached" in error or "NoReply" in error
            # A later call of a double click may find the item gone already.
            self.check(answered or (number > 1 and not timed_out),
                       f"{method} call {number} of {count} failed after {seconds:.2f} s: {error}")
        return outcomes

    def expect_sni_properties(self, properties, tip, crossed_out):
        """The item's properties as a host reads them: fixed values, no menu,
        the tip as its tooltip's title (plain text), and the icon's pixels."""
        fixed = {"Category": "ApplicationStatus", "Id": "tollimar", "Title": "Tollimar", "Status": "Active",
                 "ItemIsMenu": False}
        for key, value in fixed.items():
            self.check(properties.get(key) == value, f"item property {key} is {properties.get(key)!r}, "
                                                     f"expected {value!r}")
        self.check("Menu" not in properties,
                   f"the item has a Menu property ({properties.get('Menu')!r}): a host then opens that "
                   "menu and never calls ContextMenu")
        tooltip = properties.get("ToolTip")
        if self.check(isinstance(tooltip, tuple) and len(tooltip) == 4, f"ToolTip is {tooltip!r}"):
            self.check(tooltip[2] == tip, f"ToolTip title is {tooltip[2]!r}, expected {tip!r}")
        pixmaps = properties.get("IconPixmap") or []
        if not self.check(pixmaps, "IconPixmap is empty"):
            return
        for width, height, data in pixmaps:
            self.check(width > 0 and height > 0 and len(data) == width * height * 4,
                       f"an IconPixmap of {width}x{height} holds {len(data)} bytes")
        width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
        red = argb_red_share(width, height, bytes(data))
        sizes = ", ".join(f"{w}x{h}" for w, h, _ in pixmaps)
        self.note(f"IconPixmap sizes {sizes}; red share of the largest {red:.3f}")
        self.expect_image(red, crossed_out, "IconPixmap")

    def sni_restore(self, stand_in, program, item, count=2, gap_ms=100):
        """count Activates gap_ms apart bring the window back, showing in the
        accessibility tree, and the item leaves the watcher."""
        self.sni_click(stand_in, item, "Activate", count, gap_ms)
        try:
            wait_for(program.window_showing, 10, "the window to show")
        except Timeout:
            raise AssertionError(f"{count} Activate calls {gap_ms} ms apart did not bring the window back")
        self.expect_no_sni_item(stand_in, program, f"{count} Activate calls")
        unregistered = [e for e in stand_in.events() if e[1] == "item-unregistered" and e[2] == item]
        self.check(unregistered, "the watcher saw no StatusNotifierItemUnregistered for the item")


def argb_red_share(width, height, argb):
    """red_share of an icon pixmap as StatusNotifierItem carries it: ARGB32,
    each pixel's bytes in network order (alpha, red, green, blue)."""
    pixels = width * height
    red = sum(1 for i in range(0, pixels * 4, 4)
              if argb[i] > 128 and argb[i + 1] > 190 and argb[i + 2] < 70 and argb[i + 3] < 70)
    return red / max(pixels, 1)


def red_share(rgb):
    """The share of strongly red pixels: the crossed-out image's red cross."""
    pixels = len(rgb) // 3
    red = sum(1 for i in range(0, pixels * 3, 3)
              if rgb[i] > 190 and rgb[i + 1] < 70 and rgb[i + 2] < 70)
    return red / max(pixels, 1)


# ---------------------------------------------------------------------------


def window_and_controls(s):
    """The window "Tollimar" opens at 305,188 with a 345x120 client area,
    every control reachable by its name and role, in the design state."""
    program = s.launch()
    window = program.wait_window_shown()
    s.shot("opened")
    acc = program.window()
    s.check(acc.name == WINDOW_TITLE, f"window name {acc.name!r}")
    s.check(s.desktop.x(["xdotool", "getwindowname", str(window)]).strip() == WINDOW_TITLE,
            "window title is not 'Tollimar'")
    s.note(f"the window's accessible role is {a11y.role(acc)!r}")
    s.expect_frame_at_design_place(window)
    x, y, _, _ = s.desktop.geometry(window)
    s.check(a11y.extents(acc) == (x, y) + CLIENT_SIZE,
            f"accessible extents {a11y.extents(acc)}, expected {(x, y) + CLIENT_SIZE}")

    # name, role, and (left, top[, width, height]) inside the window
    controls = [
        (TIMER_BOX, "check box", (16, 8)),
        (INTERVAL_FIELD, "spin button", None),
        (INTERVAL_FIELD, "label", (16, 32)),
        # a check box's extents are its clickable part: only its corner is the widget's
        (START_MINIMISED_BOX, "check box", (168, 0)),
        (CONNECT_AT_START_BOX, "check box", (168, 24)),
        (CODE_FIELD, "label", (0, 56)),
        (CODE_FIELD, "password text", (64, 48, 281, 21)),
        ("Connect", "button", (3, 74, 75, 25)),
        ("Save", "button", (91, 74, 75, 25)),
        ("Hide", "button", (179, 74, 75, 25)),
        ("Quit", "button", (267, 74, 75, 25)),
        ("Стан", "status bar", (0, 101, 345)),
    ]
    for name, role_name, place in controls:
        if role_name == "status bar":
            # Found by its role: while it carries no name of its own, Qt names
            # it by its current message (empty at start).
            found = a11y.find_all(acc, None, role_name)
            if found:
                s.check(name in (found[0].name, found[0].description),
                        f"status bar named {found[0].name!r}, described {found[0].description!r}: "
                        f"neither is {name!r}")
        else:
            found = a11y.find_all(acc, name, role_name)
        if not s.check(len(found) == 1, f"{role_name} {name!r}: found {len(found)}"):
            continue
        control = found[0]
        states = a11y.states(control)
        s.check({"showing", "visible", "enabled"} <= states, f"{role_name} {name!r} states {sorted(states)}")
        box = a11y.extents(control)
        inside = (box[0] - x, box[1] - y, box[2], box[3])
        if place is not None:
            s.check(inside[:len(place)] == place, f"{role_name} {name!r} at {inside}, expected {place}")
        if role_name == "status bar" and inside[3] != 19:
            s.note(f"the status line is {inside[3]} px high (designed 19); it reaches "
                   f"{inside[1] + inside[3] - CLIENT_SIZE[1]} px below the client area")
        if name == INTERVAL_FIELD and role_name == "spin button":
            # the spin field at 64,24 57x21
            s.check(64 <= inside[0] and 24 <= inside[1] and inside[0] + inside[2] <= 121
                    and inside[1] + inside[3] <= 45, f"interval field at {inside}, outside 64,24 57x21")

    # The design state: code empty, interval 60, boxes clear.
    s.check(a11y.character_count(program.code_field()) == 0, "the code field is not empty")
    s.check(a11y.text(program.interval_field()) == "60",
            f"interval reads {a11y.text(program.interval_field())!r}")
    for box in (TIMER_BOX, START_MINIMISED_BOX, CONNECT_AT_START_BOX):
        s.check("checked" not in a11y.states(program.check_box(box)), f"{box!r} is checked at start")
    s.check(not program.tray_icons(), "a tray icon is shown while the window is")
    s.check(not s.service.requests, "a request was sent at start without a settings file")

    # Resizing the window gives it back its own size.
    s.desktop.x(["xdotool", "windowsize", str(window), "500", "300"], check=False)
    time.sleep(0.5)
    _, _, width, height = s.desktop.geometry(window)
    s.check((width, height) == CLIENT_SIZE, f"after a resize request the client area is {width}x{height}")
    s.quit(program)


def connect_address_set(s):
    """A code typed with blanks round it goes out trimmed and encoded, in the
    exact request; an empty reply reads "Адресу встановлено"."""
    s.service.answer(REPLY_EMPTY)
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "  my code-1  ")
    s.shot("code-typed")
    s.press(program, "Connect")
    received = s.expect_request(1, b"dmn=my+code%2D1")
    s.check(received.after_body == b"", f"bytes after the body: {received.after_body!r}")
    s.expect_status(program, ADDRESS_SET)
    shot = s.shot("address-set")
    # The pictures for the README: the window with an outcome, and the tray.
    s.desktop.crop(shot, "400x200+280+160", os.path.join(s.desktop.screens_dir, "screenshot.png"))
    s.hide(program)
    s.desktop.crop(s.shot("in-tray"), "200x40+600+440", os.path.join(s.desktop.screens_dir, "screenshot-tray.png"))
    s.expect_tray(program, ADDRESS_SET, crossed_out=False)
    s.restore(program)
    s.quit(program)


def connect_service_message(s):
    """A code in Cyrillic, typed on the keyboard, goes out in code page 1251;
    the reply "Wrong code" is shown as it is, with the crossed-out icon."""
    s.service.answer(reply_with_body(b"Wrong code"))
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "Жук")
    s.press(program, "Connect")
    s.expect_request(1, b"dmn=%C6%F3%EA")
    s.expect_status(program, "Wrong code")
    s.shot("wrong-code")
    s.hide(program)
    s.expect_tray(program, "Wrong code", crossed_out=True)
    s.restore(program)
    s.quit(program)


def service_stopped(s):
    """With the service gone, Connect reads "Відсутній зв’язок" in place of
    the earlier outcome."""
    s.service.answer(REPLY_EMPTY)
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "ABC123")
    s.press(program, "Connect")
    s.expect_request(1, b"dmn=ABC123")
    s.expect_status(program, ADDRESS_SET)
    s.service.stop()
    try:
        s.press(program, "Connect")
        s.expect_status(program, NO_CONNECTION)
        s.shot("no-connection")
        s.hide(program)
        s.expect_tray(program, NO_CONNECTION, crossed_out=True)
        s.restore(program)
        s.quit(program)
    finally:
        s.service.start()
    s.check(len(s.service.requests) == 1, f"{len(s.service.requests)} requests, expected 1")


def hide_and_restore(s):
    """Hide puts the program in the tray; single and right clicks on the icon
    do nothing; a map of the hidden window from outside is undone; a left
    double click brings the window back where it was, with its fields as
    they were."""
    program = s.launch()
    window = program.wait_window_shown()
    s.type_code(program, "KEEP1")
    s.set_interval(program, "15")
    a11y.toggle(program.check_box(CONNECT_AT_START_BOX))
    wait_for(lambda: "checked" in a11y.states(program.check_box(CONNECT_AT_START_BOX)), 5,
             "the connect-at-start box to be checked")
    s.shot("before-hide")

    icon = s.hide(program)
    s.shot("hidden")
    s.check(not program.window_showing(), "the window's accessible is still showing after Hide")
    s.check(not program.main_window_ids(), "the main window is still mapped after Hide")
    panel = s.desktop.tray_panel()
    s.check(panel is not None and icon.id in [w.id for w in panel.descendants()],
            "the icon is not inside the tray's panel")
    s.check(icon.width > 0 and icon.height > 0, f"tray icon of size {icon.width}x{icon.height}")
    s.expect_tray(program, STARTING, crossed_out=False)

    # Single left click, then a right click: nothing happens.
    for button, what in ((1, "single left click"), (3, "right click")):
        program.click_tray_icon(button=button)
        # Watched until well past the double-click interval.
        s.hold(lambda: not program.main_window_ids(), HOLD_S, f"a {what} on the tray icon showed the window")
        s.check(program.tray_icons(), f"a {what} on the tray icon removed it")
        s.check(len(a11y.top_levels(program.app())) == 1 or all(
            a11y.role(t) != "menu" for t in a11y.top_levels(program.app())), f"a {what} opened a menu")

    # A window manager that maps the hidden window (xfwm4 does, as a
    # minimised window goes into the tray) has it withdrawn again at once.
    s.desktop.xdotool("windowmap", window)
    program.wait_window_gone(timeout=5)
    s.hold(lambda: not program.main_window_ids(), HOLD_S, "the hidden window, mapped from outside, came back")
    s.check(program.tray_icons(), "a map of the hidden window from outside removed the tray icon")

    window = s.restore(program)
    s.shot("restored")
    s.expect_frame_at_design_place(window)
    s.check(program.window_showing(), "the window's accessible is not showing after the double click")
    s.check("_NET_WM_STATE_SKIP_TASKBAR" not in s.desktop.net_wm_state(window),
            "the restored window keeps out of the taskbar")
    s.check(a11y.character_count(program.code_field()) == 5, "the code field lost its text")
    s.check(a11y.text(program.interval_field()) == "15",
            f"interval reads {a11y.text(program.interval_field())!r} after restore")
    s.check("checked" in a11y.states(program.check_box(CONNECT_AT_START_BOX)),
            "the connect-at-start box lost its check")
    # The code itself, as the program sends it.
    s.press(program, "Connect")
    s.expect_request(1, b"dmn=KEEP1")
    s.expect_status(program, ADDRESS_SET)
    s.quit(program)


def timer_update(s):
    """With the timer box checked and a 1-minute interval, one update comes a
    minute later, while the program sits in the tray, and its failure shows
    on the tray icon."""
    s.service.answer(b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "TICK")
    s.set_interval(program, "1")
    a11y.toggle(program.check_box(TIMER_BOX))
    wait_for(lambda: "checked" in a11y.states(program.check_box(TIMER_BOX)), 5, "the timer box to be checked")
    checked_at = time.monotonic()
    s.hide(program)
    s.expect_tray(program, STARTING, crossed_out=False)
    s.check(not s.service.requests, "checking the timer box ran an update at once")
    requests = s.service.wait_for_requests(1, 90)
    s.require(requests, "no update came within 90 s of checking the timer box")
    after = requests[0].at - checked_at
    s.note(f"the timer's update came {after:.1f} s after the box was checked")
    s.check(55 <= after <= 70, f"the update came {after:.1f} s after the box was checked, not about 60 s")
    s.expect_request(1, b"dmn=TICK")
    s.expect_tray(program, NO_CONNECTION, crossed_out=True)
    s.shot("after-tick")
    s.check(len(s.service.requests) == 1, f"{len(s.service.requests)} updates in one period")
    s.restore(program)
    s.expect_status(program, NO_CONNECTION)
    s.quit(program)


# How soon an update must follow a change of the network: 2 s of settling,
# then the exchange.
NETWORK_FOLLOW_LIMIT_S = 5
# Updates for the network are this far apart at least.
NETWORK_SPACING_S = 30


def ip(*commands):
    """Runs ip(8) commands, one a line as `ip -batch` takes them, in the
    run's own network namespace."""
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True, check=True,
                   capture_output=True, timeout=20)


def network_follow(s):
    """With the timer on and 60 minutes, hidden in the tray, in the run's own
    network: the default route's return, and after the 30 s spacing a move to
    another link, are each followed by exactly one update within 5 s, shown
    on the tray icon as a tick's."""
    # The links and routes made here must never touch the machine's own.
    s.require(os.environ.get(OWN_NETWORK), "the run has no network namespace of its own")
    # Two veth pairs; the gateways are on the far side of each link, as
    # routers would be, and nothing sent there leaves the namespace.
    ip("link add a0 type veth peer name a1", "link add b0 type veth peer name b1",
       "link set a0 up", "link set a1 up", "link set b0 up", "link set b1 up",
       "address add 192.0.2.10/24 dev a0", "address add 198.51.100.10/24 dev b0",
       "route add default via 192.0.2.1 dev a0")
    s.on_exit(lambda: ip("link del a0", "link del b0"))
    s.service.answer(REPLY_EMPTY, reply_with_body(b"Moved"))
    # Start minimised and periodic update; no connect at start.
    program = s.launch(b"domain=NET1\r\ntime=60\r\noption=101\r\n")
    program.wait_tray_icon()
    s.hold(lambda: not s.service.requests, 3, "the start ran an update")  # past the settling time

    s.step("the default route goes with its link")
    ip("link set a0 down")
    # Past the settling time, so that the program has looked and seen it gone.
    s.hold(lambda: not s.service.requests, 3, "losing the route ran an update")

    s.step("the link and its route come back")
    ip("link set a0 up", "route add default via 192.0.2.1 dev a0")
    back = time.monotonic()
    requests = s.service.wait_for_requests(1, 15)
    s.require(requests, "no update followed the route's return within 15 s")
    after = requests[0].at - back
    s.note(f"the update came {after:.1f} s after the route came back")
    s.check(after <= NETWORK_FOLLOW_LIMIT_S, f"the update came {after:.1f} s after the route came back")
    s.expect_request(1, b"dmn=NET1")
    s.expect_tray(program, ADDRESS_SET, crossed_out=False)
    s.shot("route-back")

    s.step("the spacing passes without a change")
    s.hold(lambda: len(s.service.requests) == 1, requests[0].at + NETWORK_SPACING_S + 1 - time.monotonic(),
           "a second update came without a change of the network")

    s.step("the network moves to another link")
    ip("route replace default via 198.51.100.1 dev b0", "address del 192.0.2.10/24 dev a0")
    moved = time.monotonic()
    requests = s.service.wait_for_requests(2, 15)
    s.require(len(requests) >= 2, "no update followed the move within 15 s")
    after = requests[1].at - moved
    s.note(f"the update came {after:.1f} s after the move to another link")
    s.check(after <= NETWORK_FOLLOW_LIMIT_S, f"the update came {after:.1f} s after the move to another link")
    s.expect_request(2, b"dmn=NET1")
    s.expect_tray(program, "Moved", crossed_out=True)
    s.shot("moved")
    s.hold(lambda: len(s.service.requests) == 2, 5, "a move was followed by more than one update")
    s.restore(program)
    s.expect_status(program, "Moved")
    s.quit(program)


def save_settings(s):
    """Save writes the three lines, each with CR LF, readable and writable by
    the user only."""
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "ABC123")
    s.press(program, "Save")
    path = program.settings_path
    # Save puts a whole new file in place: once it is there, it is complete.
    wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 10, "the settings file")
    with open(path, "rb") as file:
        content = file.read()
    s.check(content == b"domain=ABC123\r\ntime=60\r\noption=000\r\n", f"settings file holds {content!r}")
    mode = stat.S_IMODE(os.stat(path).st_mode)
    s.check(mode == 0o600, f"settings file mode {mode:o}, expected 600")

    # The boxes go out in the order start minimised, connect at start, timer.
    a11y.toggle(program.check_box(CONNECT_AT_START_BOX))
    a11y.toggle(program.check_box(TIMER_BOX))
    wait_for(lambda: "checked" in a11y.states(program.check_box(TIMER_BOX)), 5, "the timer box to be checked")
    s.press(program, "Save")
    wait_for(lambda: open(path, "rb").read().endswith(b"option=011\r\n"), 10, "the second Save")
    with open(path, "rb") as file:
        content = file.read()
    s.check(content == b"domain=ABC123\r\ntime=60\r\noption=011\r\n", f"after the second Save: {content!r}")
    s.check(not s.service.requests, "Save sent a request")
    s.shot("saved")
    s.quit(program)


def start_in_tray_connected(s):
    """A settings file with "option=110" starts the program in the tray and
    connects at once; the window is never shown until the icon is double
    clicked."""
    s.service.answer(reply_with_body(b"\n"))
    settings = "domain=Жук\r\ntime=60\r\noption=110\r\n".encode("cp1251")
    program = s.launch(settings)
    seen_window = []

    def connected_in_tray():
        if program.main_window_ids():
            seen_window.append(time.monotonic())
        return s.service.requests and program.tray_icons()

    wait_for(connected_in_tray, 20, "the request and the tray icon")
    # Watch a while longer: the window must stay away.
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        connected_in_tray()
        time.sleep(0.05)
    s.shot("started-in-tray")
    s.check(not seen_window, "the main window was shown at start")
    s.expect_request(1, b"dmn=%C6%F3%EA")
    s.check(not program.window_showing(), "the window's accessible is showing")
    s.expect_tray(program, ADDRESS_SET, crossed_out=False)

    s.restore(program)
    s.shot("restored")
    s.expect_status(program, ADDRESS_SET)
    s.check(a11y.character_count(program.code_field()) == 3, "the code field does not hold the 3 letters")
    s.check(a11y.text(program.interval_field()) == "60", "interval is not 60")
    s.check("checked" in a11y.states(program.check_box(START_MINIMISED_BOX)), "start minimised is clear")
    s.check("checked" in a11y.states(program.check_box(CONNECT_AT_START_BOX)), "connect at start is clear")
    s.check("checked" not in a11y.states(program.check_box(TIMER_BOX)), "the timer box is checked")
    s.check(len(s.service.requests) == 1, f"{len(s.service.requests)} requests, expected 1")
    s.quit(program)


def bad_time_value(s):
    """A "time" line that is not a whole number stops the reading with the
    error box; the window then opens with what was read before it."""
    settings = b"domain=BAD1\r\ntime=abc\r\noption=110\r\n"
    program = s.launch(settings)
    box = wait_for(lambda: a11y.showing_top_levels(program.app(), ("alert", "dialog")), 20, "the error box")[0]
    s.note(f"the error box's accessible role is {a11y.role(box)!r}")
    message = "'abc' is not a valid integer value."
    s.check(box.name == "Tollimar", f"error box caption {box.name!r}, expected 'Tollimar'")
    texts = [c.name for c in a11y.walk(box) if a11y.role(c) == "label"] + [box.description]
    s.check(message in texts, f"error box texts {texts}, expected {message!r}")
    try:
        dialog = wait_for(lambda: s.desktop.windows_named(program.pid, "Tollimar", "DIALOG"), 5,
                          "the error box's window")[0]
        s.wait_painted(dialog)
    except Timeout:
        s.check(False, "no X dialog window titled 'Tollimar' for the error box")
    s.shot("error-box")
    s.check(not program.main_window_ids(), "the main window is shown under the error box")
    buttons = a11y.find_all(box, None, "button")
    s.check([b.name for b in buttons] == ["OK"], f"error box buttons {[b.name for b in buttons]}")
    s.check(not a11y.find_all(box, "Connect", "button"), "the error box holds the main window")
    s.check(not s.service.requests, "a request went out while reading the settings")
    a11y.press(buttons[0])

    window = program.wait_window_shown()
    s.shot("window-after-error")
    s.expect_frame_at_design_place(window)
    s.check(program.window_showing(), "the main window is not showing after the error box")
    s.check(a11y.character_count(program.code_field()) == 4, "the code read before the error is gone")
    s.check(a11y.text(program.interval_field()) == "60", "the interval changed")
    for caption in (START_MINIMISED_BOX, CONNECT_AT_START_BOX, TIMER_BOX):
        s.check("checked" not in a11y.states(program.check_box(caption)),
                f"{caption!r} is checked though its line comes after the error")
    s.hold(lambda: not s.service.requests, 1, "a request went out though the option line was not read")
    s.check(not program.tray_icons(), "the program went to the tray")
    s.quit(program)


def quit_with_mouse(s):
    """After a round trip through the tray, a mouse click on Quit ends the
    program with status 0 and leaves no window and no tray icon."""
    program = s.launch(b"domain=Q\r\ntime=60\r\noption=100\r\n")
    program.wait_tray_icon(20)
    s.check(not program.main_window_ids(), "the window is shown though start minimised is set")
    window = s.restore(program)
    x, y, _, _ = s.desktop.geometry(window)
    s.desktop.activate(window)
    s.desktop.click(x + 267 + 37, y + 74 + 12)  # the Quit button's middle
    status = program.wait_exit()
    s.check(status == 0, f"the program ended with status {status}, expected 0")
    s.check(not program.tray_icons(), "a tray icon of the ended program is still in the tray")
    s.check(not s.desktop.visible_windows(program.pid), "a window of the ended program is still mapped")
    s.check(s.ctx.desktop.tray_process.poll() is None, "the tray ended with the program")
    s.shot("after-quit")


# -- trays that are not there, come late, go away ----------------------------


def no_tray_iconifies(s):
    """Without a tray, Hide, a window-manager minimise and start minimised
    each leave the window iconified with its taskbar entry; a tray that
    appears then takes the program in, and a double click on its icon brings
    the window back."""
    s.without_xembed_tray()
    ways_in = [
        # what takes the window away, the settings file, what the user does to the shown window
        ("Hide", None, lambda program, wid: s.press(program, "Hide")),
        ("a window-manager minimise", None, lambda program, wid: s.desktop.xdotool("windowminimize", wid)),
        ("start minimised", b"domain=NT\r\ntime=60\r\noption=100\r\n", None),
    ]
    for number, (how, settings, act) in enumerate(ways_in, 1):
        s.step(how)
        program = s.launch(settings, env=INPUT_LOG_ENV)
        shown = None
        if act is not None:
            shown = program.wait_window_shown()
            act(program, shown)
        wid = s.expect_iconified(program, how)
        if shown is not None:
            s.check(wid == shown, f"after {how} the iconified window {wid:#x} is not the one shown ({shown:#x})")
        # Window managers that keep to the hints (mutter) would not minimise
        # it otherwise.
        s.check(s.desktop.allows_minimise(wid), f"after {how} the iconified window's hints forbid minimising")
        s.shot(f"iconified-by-{number}")

        s.desktop.start_tray()
        s.expect_in_xembed_tray(program, wid, f"{how} and the tray starting")
        s.shot(f"moved-into-tray-{number}")
        s.expect_double_click_restores(program, wid, f"after {how} and the tray starting, a double click on the icon")
        s.check(program.main_window_ids() == [wid], f"after {how} the double click showed windows "
                                                   f"{program.main_window_ids()}, not {wid:#x}")
        s.check(not s.desktop.allows_minimise(wid), f"after {how} the restored window's hints allow minimising: "
                                                    "its caption bar may show a button")
        s.expect_frame_at_design_place(wid)
        s.quit(program)
        s.desktop.stop_tray()


def tray_goes_away(s):
    """Hidden in the tray, the program stays hidden when the tray restarts at
    once, and its icon comes back; when the tray stays away, the window comes
    back iconified after a short grace, its taskbar entry restores it, and
    when the tray returns, the program moves into it again."""
    program = s.launch()
    wid = program.wait_window_shown()
    s.hide(program)

    s.desktop.stop_tray()
    away = time.monotonic()
    s.desktop.start_tray()
    s.note(f"the tray restarted within {time.monotonic() - away:.1f} s")
    s.expect_in_xembed_tray(program, wid, "the tray restarting")
    s.hold(lambda: wid not in s.desktop.client_list() and program.tray_icons(), TRAY_GRACE_S + HOLD_S,
           f"after the tray restarted the program left it: {s.windows_of(program)}")
    s.shot("back-in-restarted-tray")
    s.restore(program)

    s.hide(program)
    s.desktop.stop_tray()
    s.expect_back_iconified(program, "the tray went away")
    s.shot("iconified-after-tray-went")
    s.restore_from_taskbar(program, wid)
    s.expect_frame_at_design_place(wid)
    s.check(program.window_showing(), "the window's accessible is not showing after the taskbar restored it")

    s.press(program, "Hide")
    s.expect_iconified(program, "Hide without a tray")
    s.desktop.start_tray()
    s.expect_in_xembed_tray(program, wid, "the tray coming back")
    s.restore(program)
    s.quit(program)


def _soon(predicate, timeout):
    """Whether predicate comes true within timeout seconds."""
    try:
        wait_for(predicate, timeout, "")
        return True
    except Timeout:
        return False


# -- StatusNotifierItem hosts -------------------------------------------------


def sni_tray(s):
    """With a StatusNotifierItem host as the only tray, Hide registers the
    program's item with the properties a host reads; ContextMenu,
    SecondaryActivate, Scroll and one Activate do nothing; two Activates, or
    three as a panel sends, bring the window back once and take the item
    away; a reply of markup is the tooltip's title as it is."""
    s.without_xembed_tray()
    tray = s.sni_tray()
    program = s.launch()
    wid = program.wait_window_shown()
    s.check(not tray.items_of(program.pid), "an item is registered while the window is shown")
    s.press(program, "Hide")
    item = s.expect_sni_item(tray, program, "Hide")
    s.expect_withdrawn(program, wid, "Hide")
    s.check(not program.window_showing(), "the window's accessible is showing after Hide")
    s.shot("hidden-in-sni-host")
    s.expect_sni_properties(tray.properties(item), STARTING, crossed_out=False)

    # A right click, a middle click, a scroll, one left click: nothing.
    for method in ("ContextMenu", "SecondaryActivate", "Scroll", "Activate"):
        s.sni_click(tray, item, method)
        s.hold(lambda: not program.window_showing() and tray.items_of(program.pid) == [item], HOLD_S,
               f"after {method} the window showed or the item went")
        menus = [t for t in a11y.top_levels(program.app()) if a11y.role(t) in ("menu", "popup menu")]
        s.check(not menus, f"after {method} the program opened a menu")

    # Two Activates 100 ms apart, three as a panel sends them for one
    # double click, two with no gap: each brings the window back, once.
    for round_number, (count, gap_ms) in enumerate(((2, 100), (3, 40), (2, 0)), 1):
        if round_number > 1:
            s.press(program, "Hide")
            item = s.expect_sni_item(tray, program, f"Hide (round {round_number})")
            s.expect_withdrawn(program, wid, f"Hide (round {round_number})")
        s.sni_restore(tray, program, item, count, gap_ms)
        s.check(wid in program.main_window_ids(), f"{count} Activates: the main window is not mapped")
        s.hold(program.window_showing, HOLD_S, f"after {count} Activates {gap_ms} ms apart the window "
                                               "did not stay shown")
        s.check(not tray.items_of(program.pid), f"after {count} Activates an item is registered again")
    s.shot("restored-by-activate")
    s.expect_frame_at_design_place(wid)

    # The service's reply, markup and all, is the tooltip's title as it is.
    markup = "<b>bold</b> & <i>x</i>"
    s.service.answer(reply_with_body(markup.encode()))
    s.press(program, "Connect")
    s.expect_request(1, b"dmn=")
    s.expect_status(program, markup)
    s.press(program, "Hide")
    item = s.expect_sni_item(tray, program, "Hide after a reply of markup")
    s.expect_sni_properties(tray.properties(item), markup, crossed_out=True)
    s.sni_restore(tray, program, item)
    s.quit(program)


def sni_host_appears_late(s):
    """Started minimised without a tray, the program waits iconified; a
    StatusNotifierItem host that appears 5 s later takes it in (whether the
    watcher comes with its host or before it), and two Activates bring the
    window back."""
    s.without_xembed_tray()
    # how the panel comes: with its host at once, or a watcher first whose host registers later
    for number, watcher_first in enumerate((False, True), 1):
        how = "a watcher whose host registers later" if watcher_first else "a watcher with its host"
        program = s.launch(b"domain=LATE\r\ntime=60\r\noption=100\r\n")
        wid = s.expect_iconified(program, "start minimised without a tray")
        if watcher_first:
            tray = s.sni_tray(host=False)
            s.hold(lambda: program.iconified_window() == wid, HOLD_S,
                   f"a watcher without a host took the window away: {s.windows_of(program)}")
            if tray.items_of(program.pid):
                s.note("the program registered its item with a watcher that had no host")
        time.sleep(max(program.started_at + 5 - time.monotonic(), 0))
        if watcher_first:
            tray.start_host()
        else:
            tray = s.sni_tray()
        item = s.expect_sni_item(tray, program, how)
        s.expect_withdrawn(program, wid, how)
        s.shot(f"moved-into-late-host-{number}")
        s.sni_restore(tray, program, item)
        s.check(wid in program.main_window_ids(), "two Activates: the main window is not mapped")
        s.quit(program)
        tray.stop()


def sni_panel_restarts(s):
    """Hidden in a StatusNotifierItem host, the program registers again with
    a panel that restarts within the grace, and two Activates restore; a
    panel that stays away gives the window back iconified, and one that
    returns takes the program in again."""
    s.without_xembed_tray()
    tray = s.sni_tray()
    program = s.launch()
    wid = program.wait_window_shown()
    s.press(program, "Hide")
    item = s.expect_sni_item(tray, program, "Hide")
    s.expect_withdrawn(program, wid, "Hide")

    tray.stop(crash=True)
    away = time.monotonic()
    tray.start()
    s.note(f"the panel was away {time.monotonic() - away:.1f} s")
    item = s.expect_sni_item(tray, program, "the panel restarting")
    s.hold(lambda: wid not in s.desktop.client_list() and not s.desktop.viewable(wid),
           TRAY_GRACE_S + HOLD_S, f"the window came back though the panel returned: {s.windows_of(program)}")
    s.sni_restore(tray, program, item)

    s.press(program, "Hide")
    item = s.expect_sni_item(tray, program, "Hide")
    tray.stop(crash=True)
    s.expect_back_iconified(program, "the panel went away")
    s.shot("iconified-after-panel-went")
    tray.start()
    item = s.expect_sni_item(tray, program, "the panel coming back")
    s.expect_withdrawn(program, wid, "the panel coming back")
    s.sni_restore(tray, program, item)
    s.quit(program)


# -- the XEmbed tray: a double click right after Hide --------------------------


def double_click_after_hide(s):
    """A double click on the tray icon as soon as it is embedded restores the
    window, twice in a row, and so does one after a single click, a right
    click and Escape on the icon, and one right after the next Hide."""
    program = s.launch(env=INPUT_LOG_ENV)
    wid = program.wait_window_shown()
    for round_number in (1, 2):
        s.hide(program)
        s.expect_double_click_restores(program, wid, f"a double click as soon as the icon was embedded "
                                                     f"(round {round_number})", settle=0)

    s.hide(program)
    program.click_tray_icon(button=1)
    s.hold(lambda: not program.main_window_ids() and program.tray_icons(), HOLD_S,
           "a single click on the icon changed something")
    program.click_tray_icon(button=3)
    s.desktop.key("Escape")
    s.hold(lambda: not program.main_window_ids() and program.tray_icons(), HOLD_S,
           "a single click, a right click and Escape on the icon changed something")
    s.expect_double_click_restores(program, wid, "a double click after a single click, a right click and Escape")
    s.hide(program)
    s.expect_double_click_restores(program, wid, "a double click as soon as the icon was embedded after that",
                                   settle=0)
    s.quit(program)


# -- one program per directory -------------------------------------------------


def second_start(s):
    """A second start in the directory of a running program brings that
    program's window forward, from the tray or from the taskbar, shows
    nothing itself and ends with status 0; in another directory a second
    program runs beside the first."""
    first = s.launch()
    wid = first.wait_window_shown()
    for where, with_tray in (("the tray", True), ("the taskbar", False)):
        if with_tray:
            s.hide(first)
        else:
            s.without_xembed_tray()
            s.press(first, "Hide")
            s.expect_iconified(first, "Hide without a tray")
        second = s.launch(directory=first.dir)
        started = time.monotonic()
        shown = []

        def second_ended():
            if second.process.poll() is None and s.desktop.visible_windows(second.pid):
                shown.append(time.monotonic())
            return second.process.poll() is not None
        if not _soon(second_ended, 10):
            s.check(False, f"a second start in the same directory ({where}) still runs after 10 s")
            second.stop()
            continue
        s.note(f"a second start in the same directory ({where}) ended after {time.monotonic() - started:.1f} s")
        s.check(second.process.returncode == 0, f"the second start ended with status {second.process.returncode}")
        s.check(not shown, f"the second start ({where}) showed a window")
        if not _soon(lambda: wid in first.main_window_ids(), 10):
            raise AssertionError(f"the second start did not bring the window forward from {where}: "
                                 f"{s.windows_of(first)}")
        s.check(not first.tray_icons(), f"brought forward from {where}, the program keeps its tray icon")
        s.check(_soon(lambda: s.desktop.active_window() == wid, 5),
                f"brought forward from {where}, the window is not the active one "
                f"(active: {s.desktop.active_window()})")
        s.check(first.window_showing(), f"brought forward from {where}, the window's accessible is not showing")
        s.shot(f"brought-forward-from-{'tray' if with_tray else 'taskbar'}")

    other = s.launch()
    other_wid = other.wait_window_shown()
    s.hold(lambda: other.process.poll() is None and first.process.poll() is None, HOLD_S,
           "with two directories, one of the programs ended")
    s.check(first.main_window_ids() == [wid] and other_wid != wid,
            f"two programs: windows {first.main_window_ids()} and {other.main_window_ids()}")
    s.shot("two-programs")
    s.quit(other)
    s.quit(first)


# -- the screen -----------------------------------------------------------------


def scaled_screen(s):
    """At QT_SCALE_FACTOR=2 on a 1024x768 screen the window, twice its size,
    moves just enough from its place to lie wholly on the screen."""
    screen = Desktop(s.ctx.processes, s.desktop.screens_dir, 1024, 768, name="scaled")
    s.on_exit(screen.stop)
    screen.start(s.desktop.env, tray=False)
    screen.begin_scenario(s.desktop.scenario_prefix + "-1024x768")
    program = s.launch(env={"QT_SCALE_FACTOR": "2"}, desktop=screen)
    wid = program.wait_window_shown()
    x, y, width, height = screen.settled_geometry(wid)
    s.check((width, height) == (2 * CLIENT_SIZE[0], 2 * CLIENT_SIZE[1]),
            f"client area {width}x{height}, expected twice 345x120")
    extents = screen.frame_extents(wid)
    s.require(extents is not None, "the window manager gave no _NET_FRAME_EXTENTS")
    left, right, top, bottom = extents
    frame = (x - left, y - top, width + left + right, height + top + bottom)
    s.note(f"frame {frame[2]}x{frame[3]} at {frame[0]},{frame[1]} on the 1024x768 screen")
    s.check(frame[0] >= 0 and frame[1] >= 0 and frame[0] + frame[2] <= screen.width
            and frame[1] + frame[3] <= screen.height, f"the frame {frame} reaches off the 1024x768 screen")
    # Its place in device pixels, moved back only as far as the screen's edge asks.
    want = (min(2 * DESIGN_FRAME_ORIGIN[0], screen.width - frame[2]),
            min(2 * DESIGN_FRAME_ORIGIN[1], screen.height - frame[3]))
    s.check(frame[:2] == want, f"the frame is at {frame[:2]}, expected {want}: its place moved just enough")
    s.wait_painted(wid, desktop=screen)
    s.shot("scaled", desktop=screen)
    s.quit(program)


def wayland_smoke(s):
    """On Wayland (weston, headless) the program connects at start with the
    exact request, stays up, hides into a StatusNotifierItem host and comes
    back on two Activates; hidden again, a second start in its directory with
    a launcher's activation token brings it back and ends with status 0."""
    weston = Weston(s.ctx.processes, s.ctx.root)
    s.on_exit(weston.stop)
    weston.start(s.desktop.env)
    tray = s.sni_tray()
    program = s.launch(b"domain=WAY1\r\ntime=60\r\noption=010\r\n", env=weston.program_env())
    s.expect_request(1, b"dmn=WAY1")
    if not _soon(program.window_showing, 20):
        raise AssertionError("the window is not showing in the accessibility tree")
    s.hold(lambda: program.process.poll() is None, HOLD_S, "the program ended")
    with open(f"/proc/{program.pid}/maps") as maps:
        s.check("libqwayland" in maps.read(), "the program does not run on Qt's Wayland platform plugin")
    s.expect_status(program, ADDRESS_SET)

    s.press(program, "Hide")
    item = s.expect_sni_item(tray, program, "Hide on Wayland")
    if not _soon(lambda: not program.window_showing(), 10):
        s.check(False, "after Hide the window's accessible is still showing")
    s.expect_sni_properties(tray.properties(item), ADDRESS_SET, crossed_out=False)
    s.sni_restore(tray, program, item)

    # The token goes to the compositor over the program's own connection;
    # weston 10 offers no activation, so the window only comes back.
    s.press(program, "Hide")
    s.expect_sni_item(tray, program, "a second Hide on Wayland")
    if not _soon(lambda: not program.window_showing(), 10):
        s.check(False, "after the second Hide the window's accessible is still showing")
    second = s.launch(directory=program.dir, env=dict(weston.program_env(), XDG_ACTIVATION_TOKEN="e2e-token_TIME1"))
    if _soon(lambda: second.process.poll() is not None, 10):
        s.check(second.process.returncode == 0, f"the second start ended with status {second.process.returncode}")
    else:
        s.check(False, "a second start on Wayland still runs after 10 s")
        second.stop()
    s.check(_soon(program.window_showing, 10), "a second start on Wayland did not bring the window back")
    s.check(program.process.poll() is None, "the program ended after a second start")
    s.check(weston.running(), "weston ended")
    s.quit(program)


ALL = [
    window_and_controls,
    connect_address_set,
    connect_service_message,
    service_stopped,
    hide_and_restore,
    timer_update,
    network_follow,
    save_settings,
    start_in_tray_connected,
    bad_time_value,
    quit_with_mouse,
    no_tray_iconifies,
    tray_goes_away,
    sni_tray,
    sni_host_appears_late,
    sni_panel_restarts,
    double_click_after_hide,
    second_start,
    scaled_screen,
    wayland_smoke,
]
