"""Runs that found no network namespace of their own share this machine's
127.0.0.1:80, so they take turns at it: each holds an exclusive lock on one
file for as long as it runs, and a second run waits for the first to end
rather than fail to listen. A run in a namespace of its own takes no turn.
"""

import fcntl
import os
import tempfile

from tollimar_harness.service import OWN_NETWORK

LOCK_NAME = "tollimar-e2e-port-80.lock"


def wait_for_turn(what):
    """Returns once this process may use 127.0.0.1:80 (at once in a network
    of its own). The turn lasts until the process ends; the lock's
    descriptor is not passed on to the processes it starts."""
    if os.environ.get(OWN_NETWORK):
        return
    path = os.path.join(tempfile.gettempdir(), LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"{what}: waiting for another run to finish with 127.0.0.1:80", flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
