"""Bounded waits."""

import time


class Timeout(AssertionError):
    pass


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something true, at most timeout
    seconds; returns that value or raises Timeout naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"gave up after {timeout:g} s waiting for {what}")
        time.sleep(interval)
