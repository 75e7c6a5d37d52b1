"""Orca as a blind user runs it, headless: speech-dispatcher with espeak-ng
speaking into libao's null driver, Orca with its default settings (desktop
layout, Insert as the Orca key) in the run's private home, and what Orca
says read back from the SPEECH OUTPUT lines of its debug log.

The debug log is a pseudo-terminal: Python line-buffers a file that is a
terminal, so each line reaches the reader as Orca writes it, and the reader
drains it all the time (Orca logs every event at its debug level, and a full
terminal would block it)."""

import os
import pty
import re
import subprocess
import threading
import time
import tty

from tollimar_harness.waits import Timeout, wait_for

# "12:34:56.789012 - SPEECH OUTPUT: 'text'", then, in Orca 43, the voice:
# " voice=uppercase" when it is not the default one, and the voice's
# settings as a dict, a list of them, or None, right after the closing quote
# or after a space (the lines for single characters); Orca 51 prints the
# dict over several lines, of which only the first holds the marker. The
# text may hold quotes itself.
_SPEECH_LINE = re.compile(r"SPEECH OUTPUT: '(?P<text>.*)'(?: voice=\w+)?\s*(?:\{.*|\[.*\]|None)?\s*$")
# The lines that hold what goes to the speech server, whole.
_SPEECH_MARKS = ("SPEECH OUTPUT", "SPEECH DISPATCHER: Speaking")
# What Orca says once it is up and listening, in the C locale.
READY_UTTERANCE = "Screen reader on."

SPEECHD_CONF = """\
# speech-dispatcher for a run without a sound card: espeak-ng synthesises,
# libao's null driver takes the sound.
AudioOutputMethod "libao"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
LanguageDefaultModule "en" "espeak-ng"
LogLevel 1
"""


class Utterance:
    def __init__(self, number, text, at):
        self.number = number  # its place among everything said in the run
        self.text = text
        self.at = at          # time.monotonic() when the reader saw it

    def __repr__(self):
        return repr(self.text)


class ScreenReader:
    """speech-dispatcher and Orca in the run's environment env (a private
    HOME and XDG directories, the X display, the session bus)."""

    def __init__(self, processes, env, log_dir):
        self.processes = processes
        self.env = dict(env, GSETTINGS_BACKEND="memory")
        self.log_dir = log_dir
        self.said = []
        self.speech_lines = []  # every whole log line that holds speech
        self.unread = []        # SPEECH OUTPUT lines the pattern did not read
        self._lock = threading.Condition()
        self._orca = None
        self._reader = None
        self._master = None
        self._slave = None
        self.started_in = None  # seconds from start to "Screen reader on."

    # -- starting ----------------------------------------------------------

    def _configure(self):
        home = self.env["HOME"]
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "speech-dispatcher")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "speechd.conf"), "w") as conf:
            conf.write(SPEECHD_CONF)
        # libao reads its default driver from the user's ~/.libao.
        with open(os.path.join(home, ".libao"), "w") as ao:
            ao.write("default_driver=null\n")

    def start(self, timeout=60):
        self._configure()
        started = time.monotonic()
        self.processes.start("speech-dispatcher", [
            "speech-dispatcher", "--run-single", "--timeout", "0",
            "--communication-method", "unix_socket", "--socket-path", "default",
            "--log-dir", self.log_dir], env=self.env)
        socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "speech-dispatcher", "speechd.sock")
        wait_for(lambda: os.path.exists(socket_path), 20, "speech-dispatcher's socket")

        self._master, slave = pty.openpty()
        tty.setraw(slave)  # no echo, no line editing: the bytes as Orca writes them
        slave_path = os.ttyname(slave)
        self._raw_log = open(os.path.join(self.log_dir, "orca-debug.log"), "wb")
        self._reader = threading.Thread(target=self._read, name="orca log", daemon=True)
        self._reader.start()
        self._orca = self.processes.start("orca", [
            "orca", "--debug", f"--debug-file={slave_path}"], env=self.env)
        # The terminal stays open on this side too: with no writer left (before
        # Orca opens it, after it ends), reading it would fail.
        self._slave = slave
        try:
            self.wait_said(READY_UTTERANCE, since=0, timeout=timeout)
        except Timeout:
            if self._orca.poll() is not None:
                raise RuntimeError(f"Orca ended with status {self._orca.returncode} before it was ready; "
                                   f"see {self.log_dir}/orca.log")
            raise
        self.started_in = time.monotonic() - started
        return self

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:  # the last writer closed the terminal
                break
            if not chunk:
                break
            self._raw_log.write(chunk)
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
                if not any(mark in line for mark in _SPEECH_MARKS):
                    continue
                match = _SPEECH_LINE.search(line)
                with self._lock:
                    self.speech_lines.append(line)
                    if match:
                        self.said.append(Utterance(len(self.said), match.group("text"), time.monotonic()))
                        self._lock.notify_all()
                    elif "SPEECH OUTPUT" in line:
                        self.unread.append(line)
        self._raw_log.close()

    def stop(self):
        if self._orca is not None:
            self.processes.stop(self._orca)
            self._orca = None
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None

    @property
    def running(self):
        return self._orca is not None and self._orca.poll() is None

    # -- what was said -----------------------------------------------------

    def mark(self):
        """A place in what was said: the utterances after it are since(mark)."""
        with self._lock:
            return len(self.said)

    def since(self, mark):
        with self._lock:
            return [u.text for u in self.said[mark:]]

    def wait_said(self, wanted, since, timeout=10):
        """Waits for an utterance after since that is wanted (a string, or a
        compiled pattern it must match in full); returns it. The timeout
        names what was said meanwhile."""
        def matches(text):
            return wanted.fullmatch(text) if isinstance(wanted, re.Pattern) else text == wanted
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for utterance in self.said[since:]:
                    if matches(utterance.text):
                        return utterance
                left = deadline - time.monotonic()
                if left <= 0:
                    said = [u.text for u in self.said[since:]]
                    raise Timeout(f"Orca did not say {getattr(wanted, 'pattern', wanted)!r} within "
                                  f"{timeout:g} s; it said {said}")
                self._lock.wait(left)

    def wait_quiet(self, since, quiet=1.0, timeout=15):
        """Waits until Orca has said nothing for quiet seconds, counted from
        its last utterance after since (or from now, when there is none);
        returns what it said after since."""
        started = time.monotonic()
        deadline = started + timeout
        with self._lock:
            while True:
                last = max([started] + [u.at for u in self.said[since:]])
                now = time.monotonic()
                if now - last >= quiet:
                    return [u.text for u in self.said[since:]]
                if now >= deadline:
                    raise Timeout(f"Orca kept talking for {timeout:g} s: {[u.text for u in self.said[since:]]}")
                self._lock.wait(min(last + quiet, deadline) - now)
