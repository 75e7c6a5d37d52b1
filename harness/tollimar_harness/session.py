"""A run in a session of its own: a private directory (mode 0700) with the
per-user directories under it, an environment that names nothing of the
desktop the run was started from, and a D-Bus session bus around the inner
run, which is the same script started again inside it. Whatever the inner
run started is killed when it ends, even when it was itself killed."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from tollimar_harness.processes import kill_recorded
from tollimar_harness.service import OWN_NETWORK

# The per-user directories a run gets of its own, and the variables that name them.
PRIVATE_DIRECTORIES = (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                       ("XDG_DATA_HOME", "data"), ("HOME", "home"))

# All a run takes from the environment it was started from: where programs
# are, the language and the time zone, and the mark of a network namespace
# of its own (enter_own_network), which the inner run is in as well.
# Nothing else: not the desktop it was started from (display, buses, session
# manager, the desktop's name, which picks Qt's platform theme), not the
# user's directories or temporary directory (a run as another user may not
# enter root's).
PASSED_ON = ("PATH", "LANG", "LC_ALL", "TZ", OWN_NETWORK)
DEFAULT_LANG = "C.UTF-8"


def give_private_directories(root, env):
    """Makes each of PRIVATE_DIRECTORIES under root, mode 0700, and points env at it."""
    for name, sub in PRIVATE_DIRECTORIES:
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[name] = os.path.join(root, sub)


def session_environment(root):
    """The environment of a run in a session of its own: PASSED_ON (LANG
    C.UTF-8 when unset), and private directories under root."""
    env = {name: os.environ[name] for name in PASSED_ON if name in os.environ}
    env.setdefault("LANG", DEFAULT_LANG)
    give_private_directories(root, env)
    return env


def new_run_root(name):
    """A fresh directory for one run, mode 0700, named after name."""
    root = tempfile.mkdtemp(prefix=f"tollimar-{name}-")
    os.chmod(root, 0o700)
    return root


def remove_run_root(root, keep, what):
    """Removes a run's directory, or, when keep, says where it stays."""
    if keep:
        print(f"{what}: kept {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)


def session_argv(script, args, switch=()):
    """The words that run script with args under Debian's interpreter inside
    a D-Bus session of its own; switch (setpriv's words) first, to run it as
    another user."""
    return [*switch, "dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(script), *args]


def run_session(argv, env, limit, root, what, stderr=None, cwd=None):
    """Runs argv (a D-Bus session around an inner run) in a process group of
    its own, in the directory cwd when given, passes on the signals that
    would end this one, and waits at most limit seconds. Then kills what the
    run recorded in root/pids and what is left of the group (the session bus
    and the services it started). Returns the run's exit status, 1 when it
    took too long."""
    session = subprocess.Popen(argv, env=env, start_new_session=True, stderr=stderr, cwd=cwd)

    def forward(signum, _frame):
        try:
            os.killpg(session.pid, signum)
        except ProcessLookupError:
            pass
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    try:
        return session.wait(limit)
    except subprocess.TimeoutExpired:
        print(f"{what}: the run took over {limit} s; stopping it")
        return 1
    finally:
        kill_recorded(os.path.join(root, "pids"))
        try:
            os.killpg(session.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            session.wait(10)
        except subprocess.TimeoutExpired:
            pass


def run_again_in_session(script, marker, name, what, limit, keep=False, more_env=None):
    """Runs script again, with this process's arguments, in a session of its
    own: a new run directory (named after name), session_environment with
    more_env, and marker set to the run directory, which the inner run reads
    to know it is the inner one. Removes the directory afterwards unless
    keep. Returns the inner run's exit status."""
    root = new_run_root(name)
    env = session_environment(root)
    env.update(more_env or {})
    env[marker] = root
    try:
        return run_session(session_argv(script, sys.argv[1:]), env, limit, root, what)
    finally:
        remove_run_root(root, keep, what)
