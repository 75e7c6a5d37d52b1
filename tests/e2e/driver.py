#!/usr/bin/python3
"""Drives the real tollimar program end to end, as a user and a screen
reader would: a private X server with a window manager and a tray host, a
private D-Bus session with the accessibility bus, and a stand-in activation
service on 127.0.0.1:80.

    /usr/bin/python3 tests/e2e/driver.py <tollimar binary> [--screens DIR]
        [--service-host localhost] [--only NAME ...] [--keep-temp]
    /usr/bin/python3 tests/e2e/driver.py --list

--list prints the scenario names, one a line, in the order they run (the
build registers one CTest test per name).

Exit status: 0 when every scenario passes, 1 when one fails, 77 when this
machine cannot run the suite (a tool missing, port 80 not ours to bind)."""

import errno
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "harness")]  # the scenarios; tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

from tollimar_harness import scenario_runs  # noqa: E402

SKIP = scenario_runs.SKIP
IN_SESSION = "TOLLIMAR_E2E_SESSION_ROOT"
# Outer bounds on a run: one scenario takes seconds (the timer's about 70,
# the network's about 50), all of them a few minutes. CTest gives one
# scenario 300 s, so the driver stops first and cleans up.
SCENARIO_RUN_LIMIT_S = 270
FULL_RUN_LIMIT_S = 600

# Debian packages that provide what the run needs.
TOOLS = {
    "Xvfb": "xvfb", "openbox": "openbox", "xdotool": "xdotool",
    "xwininfo": "x11-utils", "xprop": "x11-utils", "xdpyinfo": "x11-utils", "xev": "x11-utils",
    "xsetroot": "x11-xserver-utils", "import": "imagemagick", "convert": "imagemagick",
    "dbus-run-session": "dbus-bin", "dbus-send": "dbus-bin", "weston": "weston", "stdbuf": "coreutils",
    "ip": "iproute2",
}
# Python modules, and the packages that provide them.
MODULES = {"gi": "python3-gi", "gi.repository.Gio": "gir1.2-glib-2.0", "pyatspi": "python3-pyatspi"}


def parse_args():
    return scenario_runs.parse_args(__doc__, "keep the working directories and logs")


def missing_requirements():
    missing = scenario_runs.missing_packages(TOOLS, MODULES)
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.add("at-spi2-core")
    from tollimar_harness.desktop import qt_wayland_plugin_present
    if not qt_wayland_plugin_present():
        missing.add("qt6-wayland")
    return sorted(missing)


def scenario_names():
    return scenario_runs.scenario_names(HERE)


# -- outer: set up the session, run the inner driver in it, clean up ----------


def outer(args):
    refused = scenario_runs.refusal(args, "e2e", scenario_names(), missing_requirements)
    if refused is not None:
        return refused
    from port_turns import wait_for_turn
    from tollimar_harness.service import enter_own_network, port_80_problem
    enter_own_network(__file__)
    wait_for_turn("e2e")
    problem = port_80_problem("127.0.0.1")
    if problem is not None:
        if problem.errno in (errno.EACCES, errno.EPERM):
            print("e2e: SKIP: binding 127.0.0.1:80 needs root (or CAP_NET_BIND_SERVICE)")
            return SKIP
        print(f"e2e: cannot listen on 127.0.0.1:80: {problem}; is something else serving there?")
        return 1

    os.makedirs(args.screens, exist_ok=True)
    from tollimar_harness.session import run_again_in_session
    limit = SCENARIO_RUN_LIMIT_S if args.only else FULL_RUN_LIMIT_S
    return run_again_in_session(__file__, IN_SESSION, "e2e", "e2e", limit, keep=args.keep_temp)


# -- inner: inside the D-Bus session ------------------------------------------


class Context:
    pass


def inner(args):
    from tollimar_harness.desktop import Desktop
    from tollimar_harness.service import StandInService
    root, _logs, processes = scenario_runs.inner_run(IN_SESSION)

    results = []
    service = StandInService()
    try:
        desktop = Desktop(processes, os.path.abspath(args.screens))
        desktop.start(dict(os.environ))
        desktop.map_characters("Жук")
        os.environ["DISPLAY"] = desktop.display
        scenario_runs.start_accessibility_bus(desktop.env)  # before the program starts
        import scenarios  # after DISPLAY: pyatspi connects as it loads
        service.start()
        ctx = Context()
        ctx.binary = os.path.abspath(args.binary)
        ctx.desktop = desktop
        ctx.service = service
        ctx.service_host = args.service_host
        ctx.processes = processes
        ctx.root = root
        ctx.work_root = os.path.join(root, "work")
        os.makedirs(ctx.work_root, exist_ok=True)
        for number, function in enumerate(scenarios.ALL, 1):
            if args.only and function.__name__ not in args.only:
                continue
            prefix = f"{number:02d}-{function.__name__}"
            for old in os.listdir(desktop.screens_dir):
                if old.startswith(prefix + "-") and old.endswith(".png"):
                    os.remove(os.path.join(desktop.screens_dir, old))
            desktop.begin_scenario(prefix)
            results.append(run_scenario(ctx, scenarios, function))
    finally:
        service.stop()
        processes.stop_all()

    print()
    print(f"{'scenario':28} result")
    for name, failures, notes, seconds in results:
        print(f"{name:28} {'PASS' if not failures else 'FAIL'}  ({seconds:.1f} s)")
    print(f"screenshots: {os.path.abspath(args.screens)}")
    return 0 if results and all(not failures for _, failures, _, _ in results) else 1


def run_scenario(ctx, scenarios, function):
    name = function.__name__
    scenario = scenarios.Scenario(ctx, name)
    ctx.service.requests.clear()
    ctx.service.errors.clear()
    ctx.service.answer(scenarios.REPLY_EMPTY)
    if not ctx.service.running:
        ctx.service.start()
    ctx.desktop.start_tray()  # unless it runs: every scenario starts with the tray
    print(f"--- {name}: {function.__doc__.split(chr(10))[0].strip()} ...", flush=True)
    started = time.monotonic()
    try:
        scenario_runs.run_steps(function, scenario, ctx.desktop)
    finally:
        for program in scenario.programs:
            if program.process is not None and program.process.poll() is None:
                if not scenario.failures:
                    scenario.failures.append("the program was still running at the end of the scenario")
                program.stop()
        for cleanup in reversed(scenario.cleanups):
            try:
                cleanup()
            except Exception as error:
                scenario.failures.append(f"cleaning up: {type(error).__name__}: {error}")
    for error in ctx.service.errors:
        scenario.failures.append(f"stand-in service: {error}")
    seconds = time.monotonic() - started
    scenario.print_notes_and_failures()
    if scenario.failures:
        for program in scenario.programs:
            log = program.log().strip()
            if log:
                print("    program output:\n      " + log.replace("\n", "\n      "))
    print(f"--- {name}: {'PASS' if not scenario.failures else 'FAIL'} ({seconds:.1f} s)", flush=True)
    return name, scenario.failures, scenario.notes, seconds


def main():
    return scenario_runs.dispatch(parse_args(), HERE, [(IN_SESSION, inner)], outer)


if __name__ == "__main__":
    sys.exit(main())
