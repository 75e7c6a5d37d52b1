"""Bounded waits, and watching that something stays so."""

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


def hold(predicate, seconds, interval=0.1):
    """Polls predicate for seconds (the negative check: nothing happens
    meanwhile); returns None when it was true at every poll, else how many
    seconds in it first was not."""
    started = time.monotonic()
    while True:
        elapsed = time.monotonic() - started
        if not predicate():
            return elapsed
        if elapsed >= seconds:
            return None
        time.sleep(min(interval, max(seconds - elapsed, 0)))
