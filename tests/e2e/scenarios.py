"""What a user does with the program and what they must see, one function
per scenario. Each starts the program afresh in its own working directory."""

import os
import stat
import time

import accessibility as a11y
from desktop import Timeout, wait_for
from program import (CODE_FIELD, CONNECT_AT_START_BOX, INTERVAL_FIELD, START_MINIMISED_BOX, TIMER_BOX,
                     WINDOW_TITLE, Program)
from service import REPLY_EMPTY, expected_request, reply_with_body

ADDRESS_SET = "Адресу встановлено"
NO_CONNECTION = "Відсутній зв’язок"
STARTING = "Запуск"

# Where the window opens (its frame's top left corner) and its client size.
DESIGN_FRAME_ORIGIN = (305, 188)
CLIENT_SIZE = (345, 120)


class Scenario:
    """Runs one scenario's steps and keeps its findings. check() notes a
    failure and goes on; require() (or any exception) ends the scenario."""

    def __init__(self, ctx, name):
        self.ctx = ctx
        self.name = name
        self.failures = []
        self.notes = []
        self.programs = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def require(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def note(self, message):
        self.notes.append(message)

    def launch(self, settings=None):
        program = Program(self.ctx.binary, self.ctx.desktop, self.ctx.processes, self.ctx.work_root,
                          self.name, settings)
        self.programs.append(program)
        return program.start()

    def shot(self, step):
        return self.ctx.desktop.screenshot(step)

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
                                  "accessibility tree: the status bar's accessible name 'Стан' hides "
                                  "QStatusBar's message from AT-SPI")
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
        red = red_share(program.tray_icon_pixels(keep_as="tray-icon"))
        if crossed_out:
            self.check(red > 0.08, f"tray icon should be the crossed-out image; red share {red:.3f}")
        else:
            self.check(red < 0.02, f"tray icon should be the normal image; red share {red:.3f}")

    def expect_frame_at_design_place(self, window):
        x, y, width, height = self.desktop.geometry(window)
        extents = self.desktop.frame_extents(window)
        self.check((width, height) == CLIENT_SIZE, f"client area {width}x{height}, expected 345x120")
        if self.check(extents is not None, "the window manager gave no _NET_FRAME_EXTENTS"):
            frame = (x - extents[0], y - extents[2])
            self.check(frame == DESIGN_FRAME_ORIGIN, f"window frame at {frame}, expected (305, 188)")

    def quit(self, program):
        self.press(program, "Quit")
        status = program.wait_exit()
        self.check(status == 0, f"the program ended with status {status}, expected 0")
        self.check(not program.tray_icons(), "a tray icon of the ended program is still in trayer")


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
        (INTERVAL_FIELD, "text", None),
        (INTERVAL_FIELD, "label", (16, 32)),
        # a check box's extents are its clickable part: only its corner is the widget's
        (START_MINIMISED_BOX, "check box", (168, 0)),
        (CONNECT_AT_START_BOX, "check box", (168, 24)),
        (CODE_FIELD, "label", (0, 56)),
        (CODE_FIELD, "password text", (64, 48, 281, 21)),
        ("Connect", "push button", (3, 74, 75, 25)),
        ("Save", "push button", (91, 74, 75, 25)),
        ("Hide", "push button", (179, 74, 75, 25)),
        ("Quit", "push button", (267, 74, 75, 25)),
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
        if name == INTERVAL_FIELD and role_name == "text":
            # the edit part of the spin field at 64,24 57x21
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
    do nothing; a left double click brings the window back where it was,
    with its fields as they were."""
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
            "the icon is not inside trayer's panel")
    s.check(icon.width > 0 and icon.height > 0, f"tray icon of size {icon.width}x{icon.height}")
    s.expect_tray(program, STARTING, crossed_out=False)

    # Single left click, then a right click: nothing happens.
    for button, what in ((1, "single left click"), (3, "right click")):
        program.click_tray_icon(button=button)
        time.sleep(1.5)  # well past the double-click interval
        s.check(not program.main_window_ids(), f"a {what} on the tray icon showed the window")
        s.check(program.tray_icons(), f"a {what} on the tray icon removed it")
        s.check(len(a11y.top_levels(program.app())) == 1 or all(
            a11y.role(t) != "menu" for t in a11y.top_levels(program.app())), f"a {what} opened a menu")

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


def save_settings(s):
    """Save writes the three lines, each with CR LF, readable and writable by
    the user only."""
    program = s.launch()
    program.wait_window_shown()
    s.type_code(program, "ABC123")
    s.press(program, "Save")
    path = program.settings_path
    wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 10, "the settings file")
    time.sleep(0.2)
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
        wait_for(lambda: s.desktop.windows_named(program.pid, "Tollimar", "DIALOG"), 5,
                 "the error box's window")
    except Timeout:
        s.check(False, "no X dialog window titled 'Tollimar' for the error box")
    time.sleep(0.5)  # mapped is not yet painted
    s.shot("error-box")
    s.check(not program.main_window_ids(), "the main window is shown under the error box")
    buttons = a11y.find_all(box, None, "push button")
    s.check([b.name for b in buttons] == ["OK"], f"error box buttons {[b.name for b in buttons]}")
    s.check(not a11y.find_all(box, "Connect", "push button"), "the error box holds the main window")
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
    time.sleep(1)
    s.check(not s.service.requests, "a request went out though the option line was not read")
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
    s.check(not program.tray_icons(), "a tray icon of the ended program is still in trayer")
    s.check(not s.desktop.visible_windows(program.pid), "a window of the ended program is still mapped")
    s.check(s.ctx.desktop.trayer.poll() is None, "trayer ended with the program")
    s.shot("after-quit")


ALL = [
    window_and_controls,
    connect_address_set,
    connect_service_message,
    service_stopped,
    hide_and_restore,
    timer_update,
    save_settings,
    start_in_tray_connected,
    bad_time_value,
    quit_with_mouse,
]
