#!/usr/bin/python3
"""The real program with Orca, the way a blind user meets it: Orca runs
first, with its default settings, and the program is started as a desktop
starts it (Qt turns its accessibility on because a screen reader runs).
Everything is done with real key presses (XTEST, through xdotool), and what
Orca says is read from the SPEECH OUTPUT lines of its debug log.

    /usr/bin/python3 tests/e2e/orca/run.py <tollimar binary> [--only NAME ...]
        [--screens DIR] [--service-host localhost] [--keep-temp]
    /usr/bin/python3 tests/e2e/orca/run.py --list

Each scenario runs in a session of its own: a PID namespace (Orca refuses
to start while pgrep finds another Orca), a network namespace with the
stand-in activation service on 127.0.0.1:80, a private home with the
per-user directories, Xvfb with openbox and the harness's XEmbed tray, a
D-Bus session with the accessibility bus, speech-dispatcher with espeak-ng
into libao's null driver, and Orca. Nothing here depends on the release: Orca's words are matched by
what they must hold and must not hold, not as one release phrases them.

Exit status: 0 when every scenario passes, 1 when one fails, 77 when this
machine cannot run them (a package missing, not root)."""

import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(E2E)), "harness")]
sys.dont_write_bytecode = True  # nothing written into the source tree

from tollimar_harness import scenario_runs  # noqa: E402

SKIP = scenario_runs.SKIP
IN_NAMESPACES = "TOLLIMAR_ORCA_NAMESPACES"
IN_SESSION = "TOLLIMAR_ORCA_SESSION_ROOT"
# A scenario takes some seconds; Orca's start about as many. CTest gives
# one scenario 240 s, so the run stops first and cleans up.
SCENARIO_RUN_LIMIT_S = 200

# Debian packages that provide what the run needs.
TOOLS = {
    "orca": "orca", "speech-dispatcher": "speech-dispatcher", "espeak-ng": "espeak-ng",
    "Xvfb": "xvfb", "openbox": "openbox", "xdotool": "xdotool",
    "xwininfo": "x11-utils", "xprop": "x11-utils", "xdpyinfo": "x11-utils", "xmodmap": "x11-xserver-utils",
    "xsetroot": "x11-xserver-utils", "import": "imagemagick", "dbus-run-session": "dbus-bin",
    "dbus-send": "dbus-bin", "unshare": "util-linux",
}
SPEECHD_MODULE_GLOBS = ("/usr/lib/speech-dispatcher-modules/sd_espeak-ng", "/usr/lib/*/speech-dispatcher-modules/sd_espeak-ng")
MODULES = {"gi": "python3-gi", "pyatspi": "python3-pyatspi"}


def parse_args():
    return scenario_runs.parse_args(__doc__, "keep the session's directory and logs")


def scenario_names():
    return scenario_runs.scenario_names(HERE)


def missing_requirements():
    import glob
    missing = scenario_runs.missing_packages(TOOLS, MODULES)
    if not any(glob.glob(pattern) for pattern in SPEECHD_MODULE_GLOBS):
        missing.add("speech-dispatcher-espeak-ng")
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.add("at-spi2-core")
    return sorted(missing)


# -- outer: one pair of namespaces per scenario -----------------------------


def outer(args):
    known = scenario_names()
    refused = scenario_runs.refusal(args, "orca", known, missing_requirements)
    if refused is not None:
        return refused
    if os.geteuid() != 0:
        print("orca: SKIP: the sessions' PID and network namespaces need root")
        return SKIP
    os.makedirs(args.screens, exist_ok=True)
    from tollimar_harness.service import OWN_NETWORK
    statuses = []
    for name in args.only or known:
        argv = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                "/usr/bin/python3", os.path.abspath(__file__), os.path.abspath(args.binary),
                "--screens", os.path.abspath(args.screens), "--service-host", args.service_host,
                "--only", name] + (["--keep-temp"] if args.keep_temp else [])
        env = dict(os.environ, **{IN_NAMESPACES: "1", OWN_NETWORK: "1"})
        statuses.append(subprocess.run(argv, env=env).returncode)
    if any(status not in (0, SKIP) for status in statuses):
        return 1
    return SKIP if statuses and all(status == SKIP for status in statuses) else 0


def in_namespaces(args):
    """PID 1 of the scenario's PID namespace: the loopback interface up,
    then the session around the inner run."""
    from tollimar_harness.service import enter_own_network, port_80_problem
    from tollimar_harness.session import run_again_in_session
    enter_own_network(__file__)  # in the namespace already: brings up lo
    problem = port_80_problem("127.0.0.1")
    if problem is not None:
        print(f"orca: cannot listen on 127.0.0.1:80: {problem}")
        return 1
    # Orca's words in its own language, whatever the caller's locale.
    return run_again_in_session(__file__, IN_SESSION, "orca", "orca", SCENARIO_RUN_LIMIT_S,
                                keep=args.keep_temp, more_env={"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})


# -- inner: inside the D-Bus session ------------------------------------------


def inner(args):
    from tollimar_harness.desktop import Desktop
    from tollimar_harness.service import StandInService
    from screen_reader import ScreenReader
    import scenarios

    root, logs, processes = scenario_runs.inner_run(IN_SESSION)
    (name,) = args.only
    function = getattr(scenarios, name)
    service = StandInService()
    reader = None
    scenario = None
    started = time.monotonic()
    try:
        desktop = Desktop(processes, os.path.abspath(args.screens), name=f"orca-{name}")
        desktop.start(dict(os.environ))
        desktop.begin_scenario(f"orca-{name}")
        # Orca and the program find the accessibility bus on the session bus.
        scenario_runs.start_accessibility_bus(desktop.env)
        service.start()
        reader = ScreenReader(processes, desktop.env, logs).start()
        print(f"--- {name}: {function.__doc__.split(chr(10))[0].strip()} ...", flush=True)
        print(f"    Orca was ready {reader.started_in:.1f} s after it started", flush=True)
        scenario = scenarios.Scenario(name, os.path.abspath(args.binary), desktop, service, reader,
                                      processes, os.path.join(root, "work"))
        try:
            scenario_runs.run_steps(function, scenario, desktop)
        finally:
            scenario.end()
    except Exception as error:
        print(f"orca: the session could not be set up: {type(error).__name__}: {error}")
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        service.stop()
        if reader is not None:
            reader.stop()
        processes.stop_all()

    for error in service.errors:
        scenario.failures.append(f"stand-in service: {error}")
    print("    Orca said, in order:")
    for text in reader.since(0):
        print(f"      SPEECH OUTPUT: '{text}'")
    scenario.print_notes_and_failures()
    if scenario.failures:
        for log in sorted(os.listdir(logs)):
            if log.startswith("tollimar"):
                with open(os.path.join(logs, log), "rb") as file:
                    text = file.read().decode(errors="replace").strip()
                if text:
                    print(f"    {log}:\n      " + text.replace("\n", "\n      "))
    seconds = time.monotonic() - started
    print(f"--- {name}: {'PASS' if not scenario.failures else 'FAIL'} ({seconds:.1f} s)", flush=True)
    return 0 if not scenario.failures else 1


def main():
    return scenario_runs.dispatch(parse_args(), HERE, [(IN_SESSION, inner), (IN_NAMESPACES, in_namespaces)], outer)


if __name__ == "__main__":
    sys.exit(main())
