"""What the runners of named scenarios share (tests/e2e/driver.py and
tests/e2e/orca/run.py): their arguments, the names of their scenarios, the
checks before a run, the accessibility bus, and the findings a scenario
keeps and reports."""

import argparse
import ast
import os
import shutil
import subprocess
import sys
import traceback

SKIP = 77


def parse_args(doc, keep_help):
    """The program, --screens, --service-host, --only NAME ..., --keep-temp
    (keep_help says what it keeps) and --list; the first paragraph of doc
    describes the runner."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--screens", default=os.path.join(os.getcwd(), "screens"))
    parser.add_argument("--service-host", default="localhost")
    parser.add_argument("--only", nargs="*", default=None, help="run only these scenarios")
    parser.add_argument("--keep-temp", action="store_true", help=keep_help)
    parser.add_argument("--list", action="store_true", help="print the scenario names and end")
    args = parser.parse_args()
    if args.binary is None and not args.list:
        parser.error("the tollimar binary is required")
    return args


def scenario_names(directory):
    """The names in ALL of directory/scenarios.py, read without importing
    it (it may need the session's accessibility bus)."""
    with open(os.path.join(directory, "scenarios.py")) as source:
        tree = ast.parse(source.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "ALL" for t in node.targets):
            return [element.id for element in node.value.elts]
    return []


def dispatch(args, directory, stages, outer):
    """What a start of the runner does: with --list, prints the names of
    the scenarios in directory; else runs the first of stages (the variable
    that marks a run inside, the function that does it) whose variable is
    set, or outer, with args. Returns the exit status."""
    if args.list:
        print("\n".join(scenario_names(directory)))
        return 0
    for marker, stage in stages:
        if os.environ.get(marker):
            return stage(args)
    return outer(args)


def missing_packages(tools, modules):
    """The Debian packages of tools (a program: its package) that are not
    on the path and of modules (a Python module: its package) that Debian's
    interpreter cannot import."""
    missing = {package for tool, package in tools.items() if shutil.which(tool) is None}
    for module, package in modules.items():
        if subprocess.run(["/usr/bin/python3", "-c", f"import {module}"], capture_output=True).returncode:
            missing.add(package)
    return missing


def refusal(args, what, known, missing_requirements):
    """Why the run of args cannot go on, said under what: 1 for no program
    or an unknown scenario name, SKIP for a service host that the stand-in
    cannot stand in for or a missing package; None when it can go on.
    missing_requirements is called only when the rest is in order."""
    if not os.path.isfile(args.binary) or not os.access(args.binary, os.X_OK):
        print(f"{what}: no program at {args.binary}")
        return 1
    if args.service_host not in ("localhost", "127.0.0.1"):
        print(f"{what}: SKIP: the program was built for the service host {args.service_host!r}; "
              "the stand-in service can only stand in for a loopback host (localhost or 127.0.0.1)")
        return SKIP
    unknown = [name for name in args.only or [] if name not in known]
    if unknown:
        print(f"{what}: no scenario named {', '.join(unknown)}; there are: {', '.join(known)}")
        return 1
    missing = missing_requirements()
    if missing:
        print(f"{what}: SKIP: missing Debian packages: " + " ".join(missing))
        return SKIP
    return None


def inner_run(marker):
    """The start of the inner run, in the session whose directory the
    variable marker names: its logs folder made, the processes it starts
    logged there and recorded for the outer run, and the signals that end
    it turned into an exit, so that it stops them. Returns the session's
    directory, the logs folder and the Processes."""
    from tollimar_harness.processes import Processes, exit_on_end_signals
    root = os.environ[marker]
    logs = os.path.join(root, "logs")
    os.makedirs(logs, exist_ok=True)
    processes = Processes(logs, os.path.join(root, "pids"))
    exit_on_end_signals()
    return root, logs, processes


def start_accessibility_bus(env):
    """Asks the session bus for the accessibility bus, which comes up on
    request: Qt only joins it when it is there as the program starts."""
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                   env=env, capture_output=True, timeout=20, check=True)


class Findings:
    """What a scenario or a case found: failures (it fails) and notes
    (reported). check() notes a failure and goes on. With say_notes, a
    note is printed as it is taken; else the runner prints them all."""

    def __init__(self, say_notes=False):
        self.failures = []
        self.notes = []
        self.say_notes = say_notes

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def note(self, message):
        self.notes.append(message)
        if self.say_notes:
            print(f"    note: {message}", flush=True)

    def print_notes_and_failures(self):
        for note in self.notes:
            print(f"    note: {note}")
        for failure in self.failures:
            print(f"    FAIL: {failure}")


def run_steps(function, scenario, desktop):
    """Runs function(scenario); an exception it raises ends it as one of
    the scenario's failures, with its traceback in the output and a
    screenshot of desktop named "failed"."""
    try:
        function(scenario)
    except Exception as error:
        scenario.failures.append(f"stopped: {type(error).__name__}: {error}")
        traceback.print_exc(file=sys.stdout)
        try:
            desktop.screenshot("failed")
        except Exception:
            pass
