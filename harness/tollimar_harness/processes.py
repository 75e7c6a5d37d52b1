"""The processes a run starts, and their end: each in its own process group,
recorded in a file so that nothing outlives the run even when the run itself
is killed."""

import os
import signal
import subprocess


def start_time_of(pid):
    """The process's start time in clock ticks (field 22 of /proc/<pid>/stat),
    which tells a process from a later one that reuses its number."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


class Processes:
    """Every process the run starts, each in its own process group, so
    that stopping one takes its children with it. Their numbers also go to a
    file the outer run reads, so nothing outlives the run even when this
    process is killed."""

    def __init__(self, log_dir, pid_file):
        self.log_dir = log_dir
        self.pid_file = pid_file
        self.running = []

    def start(self, name, argv, **kwargs):
        log = open(os.path.join(self.log_dir, f"{name}.log"), "ab")
        kwargs.setdefault("stdout", log)
        kwargs.setdefault("stderr", log)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, start_new_session=True, **kwargs)
        log.close()
        process.name = name
        self.running.append(process)
        with open(self.pid_file, "a") as pids:
            pids.write(f"{process.pid} {start_time_of(process.pid)}\n")
        return process

    def stop(self, process, grace=3.0):
        """Ends the process and its group: TERM, then KILL after grace seconds."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)  # whatever is left of its group
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def kill_recorded(pid_file):
    """Kills every process named in pid_file that is still the same process."""
    try:
        with open(pid_file) as pids:
            lines = pids.read().split("\n")
    except OSError:
        return
    for line in lines:
        parts = line.split()
        if len(parts) != 2:
            continue
        pid = int(parts[0])
        if parts[1] == "None" or str(start_time_of(pid)) != parts[1]:
            continue
        for kill in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
            try:
                kill()
            except (ProcessLookupError, PermissionError):
                pass


def exit_on_end_signals():
    """Makes SIGTERM and SIGHUP end this process as an exception would
    (SystemExit with status 128 + the signal), so that its finally clauses
    stop what it started."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
