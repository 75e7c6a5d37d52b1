"""The stand-in activation service: a loopback listener on port 80 that keeps
every request's bytes exactly as they arrived and answers with the bytes the
scenario has scripted. Stopping it closes the listener, so the next
connection is refused as by a host with nothing on port 80."""

import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

# An empty answer: the address is set.
REPLY_EMPTY = b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"


def reply_with_body(body, status=b"200 OK"):
    """A reply whose body ends when the connection closes (no Content-Length)."""
    return b"HTTP/1.0 " + status + b"\r\nContent-Type: text/html\r\n\r\n" + body


# Set once a run is in a network namespace of its own.
OWN_NETWORK = "TOLLIMAR_E2E_OWN_NETWORK"


def enter_own_network(script):
    """Runs script again, with the same arguments, in a network namespace of
    its own (same process, through unshare), so that its stand-in service on
    port 80 meets neither another run nor a real server on this machine;
    there, brings the loopback interface up and returns. Also returns when
    that cannot be done: the run then shares the machine's port 80."""
    if os.environ.get(OWN_NETWORK):
        bring_up_loopback()
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        print("e2e: note: no network namespace of its own (" + probe.stderr.decode(errors="replace").strip()
              + "); the run shares this machine's 127.0.0.1:80", flush=True)
        return
    env = dict(os.environ, **{OWN_NETWORK: "1"})
    os.execvpe("unshare", ["unshare", "--net", "--", "/usr/bin/python3", os.path.abspath(script),
                           *sys.argv[1:]], env)


def bring_up_loopback():
    """A new network namespace has its loopback interface down; no tool is
    needed to bring it up (SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP)."""
    import fcntl
    import struct
    ifreq = "16sH22x"  # struct ifreq: the name, then ifr_flags at the start of a 24-byte union
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        flags = struct.unpack(ifreq, fcntl.ioctl(control, 0x8913, struct.pack(ifreq, b"lo", 0)))[1]
        fcntl.ioctl(control, 0x8914, struct.pack(ifreq, b"lo", flags | 0x1))


def port_80_problem(host):
    """Why the stand-in service cannot listen on host:80, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind((host, 80))
        probe.listen(1)
        return None
    except OSError as error:
        return error
    finally:
        probe.close()


@dataclass
class Received:
    head: bytes          # request line and header lines with the empty line that ends them
    body: bytes          # exactly Content-Length bytes
    after_body: bytes    # anything that came after the body (should be nothing)
    at: float            # time.monotonic() when the whole request had arrived
    raw: bytes = field(init=False)

    def __post_init__(self):
        self.raw = self.head + self.body + self.after_body


class StandInService:
    def __init__(self, host="127.0.0.1", port=80):
        self.host = host
        self.port = port
        self._listener = None
        self._thread = None
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._replies = []
        self._default = REPLY_EMPTY
        self.requests = []
        self.errors = []

    # -- scripting ---------------------------------------------------------

    def answer(self, *replies):
        """The next requests get these replies in turn; the last one then
        answers every later request."""
        with self._lock:
            self._replies = list(replies[:-1])
            self._default = replies[-1]

    def _next_reply(self):
        with self._lock:
            return self._replies.pop(0) if self._replies else self._default

    # -- running -----------------------------------------------------------

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, self.port))
        listener.listen(8)
        listener.settimeout(0.1)
        self._listener = listener
        self._stopping.clear()
        self._thread = threading.Thread(target=self._serve, name="stand-in service", daemon=True)
        self._thread.start()

    def stop(self):
        """Closes the listener: from now on connections are refused."""
        if self._thread is None:
            return
        self._stopping.set()
        self._thread.join(10)
        self._listener.close()
        self._thread = None
        self._listener = None

    @property
    def running(self):
        return self._thread is not None

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with connection:
                try:
                    self._handle(connection)
                except Exception as error:  # recorded, and the scenario reports it
                    self.errors.append(f"{type(error).__name__}: {error}")

    def _handle(self, connection):
        connection.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed before the end of the head: {data!r}")
            data += chunk
            if len(data) > 1 << 20:
                raise ValueError("head over 1 MiB")
        end = data.index(b"\r\n\r\n") + 4
        head, rest = data[:end], data[end:]
        match = re.search(rb"\r\ncontent-length:\s*(\d+)\r\n", head, re.IGNORECASE)
        length = int(match.group(1)) if match else 0
        while len(rest) < length:
            chunk = connection.recv(65536)
            if not chunk:
                break
            rest += chunk
        # Whatever follows the body within a short while is kept too: the
        # client must send nothing after it.
        connection.settimeout(0.25)
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except socket.timeout:
            pass
        received = Received(head, rest[:length], rest[length:], time.monotonic())
        reply = self._next_reply()
        with self._arrived:
            self.requests.append(received)
            self._arrived.notify_all()
        connection.settimeout(10)
        try:
            connection.sendall(reply)
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the client may have given up; the request is recorded all the same

    # -- observing ---------------------------------------------------------

    def wait_for_requests(self, count, timeout):
        """Waits until count requests in all have arrived; returns them all
        (possibly fewer, when the time ran out)."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
            return list(self.requests)


def expected_request(body, host=b"localhost"):
    """The request exactly as the program puts it on the wire."""
    return (b"POST /activate.php HTTP/1.0\r\n"
            b"Connection: keep-alive\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n"
            b"Host: " + host + b"\r\n"
            b"Accept: text/html, */*\r\n"
            b"User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            b"\r\n" + body)
