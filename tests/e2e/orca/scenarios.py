"""What a blind user does with the program under Orca, and what Orca must
say (and must never say), one function per scenario."""

import os
import re
import tempfile
import time

from tollimar_harness.scenario_runs import Findings
from tollimar_harness.service import REPLY_EMPTY, reply_with_body
from tollimar_harness.waits import wait_for

WINDOW_TITLE = "Tollimar"
ADDRESS_SET = "Адресу встановлено"
NO_CONNECTION = "Відсутній зв’язок"
# The code the scenarios type; its characters must never be heard.
CODE = "SECRET42"


class Program:
    """One run of the program, started as a desktop starts it: nothing
    turns Qt's accessibility on but the screen reader that runs."""

    def __init__(self, binary, desktop, processes, directory, name):
        self.desktop = desktop
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb")
        for name_ in ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY"):
            env.pop(name_, None)
        self.process = processes.start(f"tollimar-{name}", [binary], cwd=directory, env=env)
        self.processes = processes

    def windows(self, kind="NORMAL"):
        return self.desktop.windows_named(self.process.pid, WINDOW_TITLE, kind)

    def wait_window(self, kind="NORMAL", timeout=20):
        return wait_for(lambda: self.windows(kind), timeout, f"the program's {kind.lower()} window")[0]

    def wait_exit(self, timeout=15):
        return self.process.wait(timeout)

    def stop(self):
        self.processes.stop(self.process)


class Scenario(Findings):
    """Runs one scenario's steps and keeps its findings. check() notes a
    failure and goes on; any exception ends the scenario."""

    def __init__(self, name, binary, desktop, service, reader, processes, work_root):
        super().__init__()
        self.name = name
        self.binary = binary
        self.desktop = desktop
        self.service = service
        self.reader = reader
        self.processes = processes
        self.work_root = work_root
        os.makedirs(work_root, exist_ok=True)
        self.programs = []
        # Texts that Orca must never say, anywhere in the run.
        self.never = []

    def step(self, what):
        print(f"    - {what}", flush=True)

    def launch(self, settings=None):
        directory = tempfile.mkdtemp(prefix=f"{self.name}-", dir=self.work_root)
        if settings is not None:
            with open(os.path.join(directory, "tollimar.cfg"), "wb") as file:
                file.write(settings)
        program = Program(self.binary, self.desktop, self.processes, directory, self.name)
        self.programs.append(program)
        return program

    # -- keys and words ----------------------------------------------------

    def keys(self, *keys, quiet=1.0):
        """Presses keys (xdotool's names, "Insert+KP_Enter" for Orca's
        commands) one after another and returns what Orca said until it
        was quiet for quiet seconds."""
        mark = self.reader.mark()
        for key in keys:
            self.desktop.xdotool("key", key)
            time.sleep(0.15)
        return self.reader.wait_quiet(mark, quiet)

    def said(self, utterances, *wanted, what):
        """Checks that each of wanted (text or pattern) is in one of the
        utterances; returns whether all were."""
        joined = " | ".join(utterances)
        ok = True
        for want in wanted:
            if isinstance(want, re.Pattern):
                found = any(want.search(u) for u in utterances)
            else:
                found = any(want in u for u in utterances)
            ok = self.check(found, f"{what}: Orca did not say {getattr(want, 'pattern', want)!r}; "
                                   f"it said: {joined!r}") and ok
        return ok

    def end(self):
        for program in self.programs:
            if program.process.poll() is None:
                program.stop()
        everything = self.reader.since(0)
        for forbidden in self.never:
            for text in everything:
                if forbidden(text):
                    self.failures.append(f"Orca said {text!r}, which gives the code away")
            # The whole lines too, what went to the speech server among them.
            for line in self.reader.speech_lines:
                if forbidden(line.split("SPEECH", 1)[1]) and not any(forbidden(t) for t in everything):
                    self.failures.append(f"the speech log gives the code away: {line!r}")
        for line in self.reader.unread:
            self.failures.append(f"a SPEECH OUTPUT line the runner cannot read: {line!r}")


def start(s, settings=None):
    """Starts the program and waits for Orca to read its window and the
    control with the focus; returns the program and what Orca said."""
    mark = s.reader.mark()
    program = s.launch(settings)
    program.wait_window()
    s.reader.wait_said(re.compile(r".*\bTollimar\b.*"), mark, timeout=20)
    return program, s.reader.wait_quiet(mark, 1.5)


# Role words, as one Orca or another says them.
BUTTON = r"(push )?button"
# A modifier key's name, as Orca's key echo says it.
MODIFIER_KEY = re.compile(r"((left|right) )?(shift|control|alt|super)")
CHECK_BOX = r"check ?box"
# The controls in the order Tab reaches them from Connect, with the words
# Orca must say for each: its label or caption and its role.
TAB_ORDER = [
    ("Код домена", r"password text"),
    ("Save", BUTTON),
    ("запуск в згорнутому стані", CHECK_BOX),
    ("Підключення при старті", CHECK_BOX),
    ("Quit", BUTTON),
    ("Hide", BUTTON),
    ("хвилин", r"spin ?button"),
    ("Робота по таймеру", CHECK_BOX),
    ("Connect", BUTTON),
]
CODE_FIELD_TABS = 1
INTERVAL_TABS = 7
# Orca's commands, desktop layout: the Orca key is Insert.
TITLE = ("Insert+KP_Enter",)
STATUS_BAR = ("Insert+KP_Enter", "Insert+KP_Enter")  # twice within Orca's double-press time
WHERE_AM_I = ("KP_Enter",)
REVIEW_BOTTOM = ("Insert+KP_Page_Up",)  # flat review: to the end of the window
REVIEW_LINE = ("KP_Up",)                # flat review: the current line
REVIEW_ITEM = ("KP_Begin",)             # flat review: the current item


def words_for(name, role):
    return re.compile(re.escape(name) + r"\b.*\b" + role + r"\b|" + role + r"\b.*" + re.escape(name))


def gives_code_away(text):
    """Whether an utterance holds the code: one of its characters alone
    (as a key echo or a deleted character says it), or three of them in a
    row."""
    bare = text.strip().rstrip(".")
    if len(bare) == 1 and bare.upper() in CODE:
        return True
    return any(CODE[i:i + 3] in text for i in range(len(CODE) - 2))


def tab_to(s, tabs):
    for _ in range(tabs):
        words = s.keys("Tab")
    return words


# ---------------------------------------------------------------------------


def tab_cycle(s):
    """Tab goes round the controls in the window's order, and Orca names
    each with its label and role; Space on a check box says its state."""
    program, words = start(s)
    # Orca 43 and 48 say the window's role ("Tollimar frame"), Orca 51 its
    # name alone; a plain widget's role ("filler") is never said.
    s.said(words, re.compile(r"\bTollimar\b.*\bframe\b|\bframe\b.*\bTollimar\b|^Tollimar\.?$"),
           words_for("Connect", BUTTON), what="the window at start")
    s.check(not any("filler" in w for w in words), f"the window at start was said to be a filler: {words}")
    for name, role in TAB_ORDER:
        words = s.keys("Tab")
        s.said(words, words_for(name, role), what=f"Tab to {name!r}")
        if name == "хвилин":
            s.said(words, re.compile(r"\b60\b"), what="the interval's value")
        if name == "Підключення при старті":
            s.said(s.keys("space"), re.compile(r"(?<!not )\bchecked\b"), what="Space on a clear check box")
            s.said(s.keys("space"), re.compile(r"\bnot checked\b"), what="Space on a checked check box")


def code_typed_never_spoken(s):
    """A code typed, deleted, selected and reviewed in the code field is
    never spoken: Orca hears one star for each character."""
    s.never.append(gives_code_away)
    program, _ = start(s)
    s.said(tab_to(s, CODE_FIELD_TABS), words_for("Код домена", r"password text"), what="the code field")
    s.step("typing the code")
    mark = s.reader.mark()
    s.desktop.xdotool("type", "--delay", 120, CODE)
    typed = s.reader.wait_quiet(mark, 1.0)
    s.note(f"typing {len(CODE)} characters: {typed}")
    s.check(typed, "Orca said nothing while the code was typed")
    # Orca 51 also echoes the Shift that the capitals are typed with.
    stars = [t for t in typed if not MODIFIER_KEY.fullmatch(t.strip())]
    s.check(stars and all(t.strip() in ("*", "star") for t in stars),
            f"typing the code, Orca said more than stars: {typed}")
    s.step("deleting, selecting, reviewing")
    for keys in (("BackSpace",), ("BackSpace",), ("Left",), ("Delete",), ("shift+Home",), ("End",),
                 ("ctrl+a",), WHERE_AM_I, REVIEW_LINE, REVIEW_ITEM, ("Home",), ("shift+Right",)):
        s.note(f"{'+'.join(keys)}: {s.keys(*keys)}")


def code_from_file_never_spoken(s):
    """A code read from the settings file is not spoken when the field is
    reached, selected, moved through or reviewed."""
    s.never.append(gives_code_away)
    program, _ = start(s, settings=f"domain={CODE}\r\n".encode())
    s.said(tab_to(s, CODE_FIELD_TABS), words_for("Код домена", r"password text"), what="the code field")
    for keys in (WHERE_AM_I, ("ctrl+a",), ("Home",), ("Right",), ("shift+End",), REVIEW_LINE, REVIEW_ITEM):
        s.note(f"{'+'.join(keys)}: {s.keys(*keys)}")


def connect_and_hear(s, outcome, presses=2):
    """Space on Connect, presses times: each time Orca says the outcome,
    once, without being asked."""
    for press in range(presses):
        words = s.keys("space", quiet=1.5)
        if s.said(words, outcome, what=f"Connect, press {press + 1}"):
            count = sum(outcome in w for w in words)
            s.check(count == 1, f"Connect, press {press + 1}: the outcome was said {count} times: {words}")


def outcome_address_set(s):
    """Connect with an empty reply: Orca says "Адресу встановлено" unasked."""
    s.service.answer(REPLY_EMPTY)
    start(s, settings=b"domain=SET1\r\n")
    connect_and_hear(s, ADDRESS_SET)


def outcome_service_message(s):
    """Connect with a reply from the service: Orca says the reply unasked."""
    s.service.answer(reply_with_body("Невірний код".encode("cp1251")))
    start(s, settings=b"domain=WRONG1\r\n")
    connect_and_hear(s, "Невірний код")


def outcome_no_connection(s):
    """Connect with the service gone: Orca says "Відсутній зв’язок" unasked."""
    s.service.stop()
    start(s, settings=b"domain=LOST1\r\n")
    connect_and_hear(s, NO_CONNECTION)


def outcome_of_timer(s):
    """The timer's update, while the window is active and the focus is in
    the code field, is said once; the next tick, with the same outcome, is
    not."""
    s.service.answer(REPLY_EMPTY)
    start(s, settings=b"domain=TICK1\r\ntime=1\r\noption=001\r\n")
    tab_to(s, CODE_FIELD_TABS)
    mark = s.reader.mark()
    started = time.monotonic()
    s.service.wait_for_requests(1, 75)
    s.check(s.service.requests, "the timer sent no request within 75 s")
    s.reader.wait_said(re.compile(".*" + re.escape(ADDRESS_SET) + ".*"), mark, timeout=10)
    s.note(f"the tick's outcome was said {time.monotonic() - started:.1f} s after the focus moved")
    mark = s.reader.mark()
    s.service.wait_for_requests(2, 75)
    words = s.reader.wait_quiet(mark, 3.0)
    s.check(len(s.service.requests) >= 2, "the timer sent no second request")
    s.check(ADDRESS_SET not in " ".join(words), f"the second tick's same outcome was said again: {words}")


def error_box(s):
    """A bad number in the settings file: Orca reads the error box."""
    mark = s.reader.mark()
    program = s.launch(settings=b"domain=BAD1\r\ntime=abc\r\n")
    program.wait_window("DIALOG")
    s.reader.wait_said(re.compile(r".*'abc' is not a valid integer value\..*"), mark, timeout=20)
    words = s.reader.wait_quiet(mark, 1.5)
    # Orca 43 and 48 say the box's role ("alert"), Orca 51 its title alone.
    s.said(words, "Tollimar", "'abc' is not a valid integer value.", words_for("OK", BUTTON), what="the error box")
    words = s.keys("Return", quiet=1.5)
    s.said(words, re.compile(r"\bTollimar\b"), what="the window after the error box")
    # Orca 48 may take the new active window from the key press that closed
    # the box, and the focus already there as known: then it names the
    # window ("Tollimar frame") and not the button. Otherwise, and in Orca
    # 43, it names both.
    if not any(words_for("Connect", BUTTON).search(w) for w in words):
        s.note(f"after the error box Orca named the window but not the focused button: {words}")


def status_bar_and_title(s):
    """After Connect, Orca's "speak the title" says "Tollimar" and "speak
    the status bar" the outcome."""
    s.service.answer(REPLY_EMPTY)
    start(s, settings=b"domain=SET1\r\n")
    s.keys("space", quiet=1.5)
    s.said(s.keys(*TITLE), "Tollimar", what="speak the title")
    tab_to(s, CODE_FIELD_TABS)  # from another control too
    s.said(s.keys(*STATUS_BAR), ADDRESS_SET, what="speak the status bar")


def flat_review(s):
    """Flat review reaches the status line: its last line holds the outcome."""
    s.service.answer(REPLY_EMPTY)
    start(s, settings=b"domain=SET1\r\n")
    s.keys("space", quiet=1.5)
    words = s.keys(*REVIEW_BOTTOM)
    if not any(ADDRESS_SET in w for w in words):
        words += s.keys(*REVIEW_LINE)
    s.said(words, ADDRESS_SET, what="flat review's last line")


def interval_up_down(s):
    """Up and Down in the interval field say its new value."""
    start(s)
    s.said(tab_to(s, INTERVAL_TABS), words_for("хвилин", r"spin ?button"), re.compile(r"\b60\b"),
           what="the interval field")
    for key, value in (("Up", "61"), ("Up", "62"), ("Down", "61")):
        s.said(s.keys(key), re.compile(rf"^{value}\b"), what=f"{key} to {value}")


ALL = [
    tab_cycle,
    code_typed_never_spoken,
    code_from_file_never_spoken,
    outcome_address_set,
    outcome_service_message,
    outcome_no_connection,
    outcome_of_timer,
    error_box,
    status_bar_and_title,
    flat_review,
    interval_up_down,
]
