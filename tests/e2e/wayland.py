"""A private Wayland compositor for the end-to-end run: weston with its
headless backend, in a runtime directory of its own."""

import os
import tempfile

from tollimar_harness.waits import wait_for

# weston's headless backend draws nothing unless told to; pixman is its
# renderer that needs no GPU.
WESTON_ARGS = ["--backend=headless-backend.so", "--use-pixman", "--width=800", "--height=480",
               "--idle-time=0", "--no-config", "--shell=desktop-shell.so"]


class Weston:
    def __init__(self, processes, parent_dir):
        self.processes = processes
        self.runtime_dir = tempfile.mkdtemp(prefix="wayland-", dir=parent_dir)
        # Wayland clients refuse a runtime directory others can enter.
        os.chmod(self.runtime_dir, 0o700)
        self.socket = "tollimar-e2e"
        self.process = None

    def start(self, base_env, timeout=20):
        self.env = dict(base_env, XDG_RUNTIME_DIR=self.runtime_dir, WAYLAND_DISPLAY=self.socket)
        self.env.pop("DISPLAY", None)
        self.process = self.processes.start("weston", ["weston", f"--socket={self.socket}", *WESTON_ARGS],
                                            env=self.env)
        socket_path = os.path.join(self.runtime_dir, self.socket)
        wait_for(lambda: self.process.poll() is not None or os.path.exists(socket_path), timeout,
                 "weston's socket")
        if self.process.poll() is not None:
            raise RuntimeError(f"weston ended with status {self.process.returncode}; see its log")
        return self

    def program_env(self):
        """What a client needs to run on this compositor."""
        return {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": self.socket,
                "XDG_RUNTIME_DIR": self.runtime_dir}

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is not None:
            self.processes.stop(self.process)
            self.process = None
