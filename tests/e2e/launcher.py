#!/usr/bin/python3
"""The menu entry's two actions end to end. The real program runs each
action's Exec line as a launcher runs it, found on PATH, without a display,
in a private home and session bus: "Start at login" writes the autostart
entry, which is then started as a desktop session starts it at login and
reads the settings file of its directory (it posts that file's code to the
stand-in service on 127.0.0.1:80); "Do not start at login" removes it. Each
says what it did in a notification where a notification server runs (a
stand-in records the calls), else on standard output or standard error.

    /usr/bin/python3 tests/e2e/launcher.py <tollimar binary> --menu-entry packaging/tollimar.desktop
        [--service-host localhost] [--screens DIR] [--keep-temp]

Exit status: 0 when every check passes, 1 when one fails, 77 when this
machine cannot run it (a package missing), or when all else passed but
port 80 was not to be had for the settings check (not root)."""

import argparse
import errno
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "panels"),  # the suite's modules; the panels' run_inside
                 os.path.join(os.path.dirname(os.path.dirname(HERE)), "harness")]  # tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

SKIP = 77
RUN_LIMIT_S = 150
# A command waits for nothing but a few bus calls of at most 2 s each: one
# that runs this long hangs.
COMMAND_LIMIT_S = 20

TOOLS = {"desktop-file-validate": "desktop-file-utils", "dbus-run-session": "dbus-bin",
         "dbus-daemon": "dbus-daemon"}
MODULES = {"gi": "python3-gi", "gi.repository.Gio": "gir1.2-glib-2.0"}

# Where the program lies and where the actions run: names with what Exec and
# Path must quote or escape, and what a notification's markup must.
PROGRAM_DIR = 'bin "x" $HOME `y` \\z'
WORK_DIR = "Мої налаштування & <DNS> \\ "
CODE = b"LoginProof"
SETTINGS = b"domain=" + CODE + b"\r\ntime=60\r\noption=010\r\n"  # connect at start
# Our mark in the entry; an entry without it is not ours.
MARK = "X-Tollimar-Autostart"
FOREIGN_ENTRY = "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--menu-entry", required=True)
    parser.add_argument("--service-host", default="localhost")
    parser.add_argument("--screens", default=os.path.join(os.getcwd(), "screens"),
                        help="where screenshots go (this run takes none)")
    parser.add_argument("--keep-temp", action="store_true")
    return parser.parse_args()


def missing_packages():
    from tollimar_harness.desktop import qt_plugin_present
    missing = {package for tool, package in TOOLS.items() if shutil.which(tool) is None}
    for module, package in MODULES.items():
        if subprocess.run(["/usr/bin/python3", "-c", f"import {module}"], capture_output=True).returncode != 0:
            missing.add(package)
    if not qt_plugin_present("libqoffscreen.so"):
        missing.add("libqt6gui6")
    return sorted(missing)


# -- outer: a private session bus and private directories around the inner run --


def outer(args):
    from common import run_outside
    from port_turns import wait_for_turn
    from tollimar_harness.service import enter_own_network
    enter_own_network(__file__)
    wait_for_turn("launcher")
    # No display of any kind: the actions must need none.
    return run_outside(__file__, args, "launcher", "actions", missing_packages(), False, RUN_LIMIT_S)


# -- inner: inside the session --------------------------------------------------


class Run:
    """One run of a command: its exit status and what it printed."""

    def __init__(self, argv, cwd, env):
        started = time.monotonic()
        result = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=COMMAND_LIMIT_S,
                                stdin=subprocess.DEVNULL)
        self.seconds = time.monotonic() - started
        self.status = result.returncode
        self.out = result.stdout.decode(errors="replace")
        self.err = result.stderr.decode(errors="replace")

    def __str__(self):
        return f"status {self.status}, stdout {self.out!r}, stderr {self.err!r} ({self.seconds:.1f} s)"


class Launcher:
    """The menu entry's actions as a launcher starts them, the notification
    stand-in, and the checks of what they did."""

    def __init__(self, args, ctx, findings):
        from gi.repository import GLib
        self.GLib = GLib
        self.processes = ctx.processes
        self.findings = findings
        self.logs = ctx.logs
        self.env = dict(ctx.env)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        # The program is found on PATH, as the actions name it.
        program_dir = os.path.join(ctx.root, PROGRAM_DIR)
        os.makedirs(program_dir)
        self.program = os.path.join(program_dir, "tollimar")
        shutil.copy2(args.binary, self.program)
        self.env["PATH"] = program_dir + os.pathsep + self.env.get("PATH", "/usr/bin:/bin")
        self.work = os.path.join(ctx.work, WORK_DIR)
        os.makedirs(self.work)
        with open(os.path.join(self.work, "tollimar.cfg"), "wb") as settings:
            settings.write(SETTINGS)
        self.entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", "tollimar.desktop")
        self.record = os.path.join(ctx.root, "notifications.jsonl")
        self.standin = None

        self.menu_path = args.menu_entry
        self.menu = GLib.KeyFile()
        self.menu.load_from_file(self.menu_path, GLib.KeyFileFlags.KEEP_TRANSLATIONS)

    def check(self, condition, message):
        return self.findings.check(condition, message)

    # -- the actions ---------------------------------------------------------

    def action(self, name, bus=True, extra=()):
        """Runs the menu entry's action name as a launcher would, in the work
        directory; without bus, with no session bus named at all."""
        group = f"Desktop Action {name}"
        _, argv = self.GLib.shell_parse_argv(self.menu.get_string(group, "Exec"))
        env = dict(self.env)
        if not bus:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        run = Run(argv + list(extra), self.work, env)
        print(f"    {' '.join([name, *extra])}{'' if bus else ' (no bus)'}: {run}", flush=True)
        return run

    def start_standin(self, *options):
        """Starts the notification stand-in with options (--no-markup,
        --no-answer) and waits until it owns its name."""
        from notification_standin import wait_for_owner
        argv = ["/usr/bin/python3", os.path.join(HERE, "notification_standin.py"), self.record, *options]
        self.standin = self.processes.start("notifications", argv, env=self.env)
        wait_for_owner()

    def stop_standin(self):
        self.processes.stop(self.standin)
        self.standin = None

    def notifications(self):
        """The Notify calls recorded so far, and forgets them."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as record:
            calls = [json.loads(line) for line in record]
        os.remove(self.record)
        return calls

    def notified(self, run, summary, body_has, ok=True):
        """Checks that run told its outcome in one notification only."""
        calls = self.notifications()
        if not self.check(len(calls) == 1, f"expected one notification, got {calls}"):
            return
        call = calls[0]
        for field, want in (("app_name", "Tollimar"), ("app_icon", "tollimar"), ("summary", summary),
                            ("replaces_id", 0), ("actions", []), ("expire_timeout", -1)):
            self.check(call[field] == want, f"notification {field} is {call[field]!r}, not {want!r}")
        self.check(call["hints"].get("desktop-entry") == "tollimar", f"notification hints {call['hints']}")
        self.check(body_has in call["body"], f"notification body {call['body']!r} lacks {body_has!r}")
        self.check(run.status == (0 if ok else 1), f"status {run.status}")
        self.check(run.out == "" and run.err == "", "a notified run printed something too")

    def printed(self, run, summary, body_has, ok=True):
        """Checks that run told its outcome on stdout (ok) or stderr."""
        said, quiet = (run.out, run.err) if ok else (run.err, run.out)
        self.check(run.status == (0 if ok else 1), f"status {run.status}")
        self.check(said.startswith(summary + "\n") and body_has in said,
                   f"{said!r} is not {summary!r} with {body_has!r}")
        self.check(quiet == "", f"printed on the other stream: {quiet!r}")
        self.check(not self.notifications(), "notified although no server was there")

    # -- the entry -------------------------------------------------------------

    def entry_is_ours(self):
        """Checks the written entry: valid, ours, the program and the work
        directory in it, as GLib (a session's reader) reads them."""
        if not self.check(os.path.isfile(self.entry) and not os.path.islink(self.entry), "no entry written"):
            return
        self.check(stat.S_IMODE(os.stat(self.entry).st_mode) == 0o600, "the entry is not mode 0600")
        validation = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, timeout=30)
        self.check(validation.returncode == 0 and not validation.stdout,
                   f"desktop-file-validate: {validation.stdout.decode(errors='replace')}")
        entry = self.GLib.KeyFile()
        entry.load_from_file(self.entry, self.GLib.KeyFileFlags.NONE)
        group = "Desktop Entry"
        _, argv = self.GLib.shell_parse_argv(entry.get_string(group, "Exec").replace("%%", "%"))
        self.check(argv == [self.program], f"Exec gives {argv}, not [{self.program!r}]")
        self.check(entry.get_string(group, "Path") == self.work, f"Path is {entry.get_string(group, 'Path')!r}")
        self.check(entry.get_string(group, MARK) == "true", "the entry lacks our mark")

    def start_as_session(self, service):
        """Starts the entry as a session starts it at login (GLib, as GNOME's
        and others' session starters do): its Exec in its Path. With a
        service, the code of that directory's settings must reach it."""
        from tollimar_harness.processes import start_time_of
        from tollimar_harness.waits import Timeout, wait_for
        from gi.repository import Gio
        from tollimar_harness.service import expected_request
        info = Gio.DesktopAppInfo.new_from_filename(self.entry)
        if not self.check(info is not None, "GLib refuses the entry (TryExec?)"):
            return
        context = Gio.AppLaunchContext()
        context.setenv("QT_QPA_PLATFORM", "offscreen")  # a screen that needs no server
        pids = []
        with open(os.path.join(self.logs, "tollimar-at-login.log"), "wb") as log:
            info.launch_uris_as_manager_with_fds([], context, self.GLib.SpawnFlags.DO_NOT_REAP_CHILD, None, None,
                                                 lambda _info, pid, *_: pids.append(pid), None,
                                                 -1, log.fileno(), log.fileno())
        pid = pids[0]
        with open(self.processes.pid_file, "a") as recorded:  # ended with the session at the latest
            recorded.write(f"{pid} {start_time_of(pid)}\n")
        ended = []

        def reaped():
            if not ended and os.waitpid(pid, os.WNOHANG) != (0, 0):
                ended.append(pid)
            return ended
        try:
            self.check(os.readlink(f"/proc/{pid}/cwd") == self.work, "the program at login runs elsewhere")
            # GLib starts it through its gio-launch-desktop, which then
            # becomes the program.
            try:
                wait_for(lambda: os.readlink(f"/proc/{pid}/exe") == self.program, 10, "the program to start")
            except Timeout:
                self.check(False, f"{os.readlink(f'/proc/{pid}/exe')} started at login, not {self.program}")
            if service is not None:
                requests = service.wait_for_requests(1, 20)
                self.check(requests and requests[0].raw == expected_request(b"dmn=" + CODE),
                           f"the service got {[r.raw for r in requests]}, not the code of {WORK_DIR!r}")
            else:
                time.sleep(2)
            self.check(not reaped(), "the program at login ended by itself")
        finally:
            if not reaped():
                os.kill(pid, signal.SIGTERM)
                try:
                    wait_for(reaped, 10, "the program at login to end")
                finally:
                    if not reaped():
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)


def scenario(launcher, service):
    menu, check = launcher.menu, launcher.check
    entry = launcher.entry

    print("--- the menu entry", flush=True)
    validation = subprocess.run(["desktop-file-validate", launcher.menu_path], capture_output=True, timeout=30)
    check(validation.returncode == 0 and not validation.stdout,
          f"desktop-file-validate: {validation.stdout.decode(errors='replace')}")
    check(menu.get_string_list("Desktop Entry", "Actions") == ["start-at-login", "no-start-at-login"],
          "the menu entry's actions are not start-at-login and no-start-at-login")
    for action, name, name_uk in (("start-at-login", "Start at login", "Запускати під час входу"),
                                  ("no-start-at-login", "Do not start at login", "Не запускати під час входу")):
        group = f"Desktop Action {action}"
        check(menu.get_string(group, "Name") == name, f"{group} is not named {name!r}")
        check(menu.get_locale_string(group, "Name", "uk") == name_uk,
              f"{group} is not named {name_uk!r} in Ukrainian")

    print("--- no session bus: told on standard output", flush=True)
    run = launcher.action("start-at-login", bus=False)
    launcher.printed(run, "Tollimar will start at login",
                     f"It will start in {launcher.work} and read tollimar.cfg there.")
    launcher.entry_is_ours()
    launcher.start_as_session(service)
    run = launcher.action("no-start-at-login", bus=False)
    launcher.printed(run, "Tollimar will not start at login", f"Entry removed: {entry}")
    check(not os.path.lexists(entry), "the entry is still there")
    run = launcher.action("no-start-at-login", bus=False)
    launcher.printed(run, "Tollimar will not start at login", "It was not set to start at login")
    run = launcher.action("start-at-login", bus=False, extra=("--now",))
    check(run.status == 2 and "takes no further arguments" in run.err and not os.path.lexists(entry),
          "a word after the command did not make it refuse")

    print("--- a notification server: told in a notification", flush=True)
    launcher.start_standin()
    run = launcher.action("start-at-login")
    # The body is markup for this server: the directory's '&' and '<' escaped.
    launcher.notified(run, "Tollimar will start at login", "Мої налаштування &amp; &lt;DNS&gt;")
    launcher.entry_is_ours()
    run = launcher.action("no-start-at-login")
    launcher.notified(run, "Tollimar will not start at login", f"Entry removed: {entry}")
    check(not os.path.lexists(entry), "the entry is still there")
    launcher.stop_standin()

    launcher.start_standin("--no-markup")
    run = launcher.action("start-at-login")
    launcher.notified(run, "Tollimar will start at login", f"It will start in {launcher.work} and read")
    with open(entry, "w") as foreign:
        foreign.write(FOREIGN_ENTRY)
    run = launcher.action("start-at-login")
    launcher.notified(run, "Tollimar was not set to start at login", "was not written by Tollimar", ok=False)
    launcher.stop_standin()

    print("--- a notification server that does not answer: told on the terminal all the same", flush=True)
    launcher.start_standin("--no-answer")
    run = launcher.action("no-start-at-login")
    check(run.status == 1 and run.err.startswith("Tollimar may still start at login\n") and not run.out,
          f"not told on standard error: {run}")
    check(len(launcher.notifications()) == 1, "the notification it gave up on was not asked for once")
    launcher.stop_standin()

    print("--- a session bus without a notification server: told on standard output and error", flush=True)
    run = launcher.action("no-start-at-login")
    launcher.printed(run, "Tollimar may still start at login",
                     f"{entry} was not written by Tollimar; it is left as it is.", ok=False)
    with open(entry) as left:
        check(left.read() == FOREIGN_ENTRY, "the entry that is not ours was changed")
    os.remove(entry)
    run = launcher.action("start-at-login")
    launcher.printed(run, "Tollimar will start at login", f"Entry written: {entry}")
    run = launcher.action("no-start-at-login")
    launcher.printed(run, "Tollimar will not start at login", f"Entry removed: {entry}")


def inner(args):
    from common import run_inside
    from tollimar_harness.scenario_runs import Findings
    from tollimar_harness.service import StandInService, port_80_problem
    served = []

    def menu_actions(ctx):
        """The menu entry's actions, start at login and not, without a display."""
        findings = Findings(say_notes=True)
        launcher = Launcher(args, ctx, findings)
        ctx.case = launcher  # its findings are the run's
        service = None
        problem = port_80_problem("127.0.0.1")
        if args.service_host not in ("localhost", "127.0.0.1"):
            findings.note(f"the program posts to {args.service_host!r}, which no stand-in can be; "
                          "the settings at login are not checked")
        elif problem is not None and problem.errno in (errno.EACCES, errno.EPERM):
            findings.note("binding 127.0.0.1:80 needs root (or CAP_NET_BIND_SERVICE); "
                          "the settings at login are not checked")
        elif problem is not None:
            findings.failures.append(f"cannot listen on 127.0.0.1:80: {problem}; is something else serving there?")
        else:
            service = StandInService()
            service.start()
            ctx.cleanups.append(service.stop)
            served.append(service)
        scenario(launcher, service)

    status = run_inside(args.binary, "launcher", menu_actions)
    if status == 0 and not served:
        print("launcher: SKIP: everything else passed, but the settings at login were not checked")
        return SKIP
    return status


def main():
    args = parse_args()
    from common import IN_SESSION
    if os.environ.get(IN_SESSION):
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
