"""The stand-in activation service: a loopback listener on port 80 that keeps
every request's bytes exactly as they arrived and answers with the bytes the
scenario has scripted, or by the domain code in the request (answer_by_code:
what scripts/standin-service answers someone trying the program). Stopping
it closes the listener, so the next connection is refused as by a host with
nothing on port 80.

The end-to-end suite, tests/cli/headless_update.py, bench/run and
scripts/standin-service (which runs main() below) all use this one."""

import argparse
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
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
    """after_body_wait: how long to keep reading after the body before
    answering, to catch bytes a client must not send (the scenarios' check);
    0 answers as soon as the body is in, as a real server does."""

    def __init__(self, host="127.0.0.1", port=80, after_body_wait=0.25):
        self.host = host
        self.port = port
        self.after_body_wait = after_body_wait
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
        answers every later request. A reply is bytes, or a function that
        makes them from the Received request (answer_by_code, say)."""
        with self._lock:
            self._replies = list(replies[:-1])
            self._default = replies[-1]

    def _next_reply(self, received):
        with self._lock:
            reply = self._replies.pop(0) if self._replies else self._default
        return reply(received) if callable(reply) else reply

    # -- running -----------------------------------------------------------

    def start(self):
        """Listens, or raises OSError. Port 0 takes a free port, and port
        then names it."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.host, self.port))
            listener.listen(8)
        except OSError:
            listener.close()
            raise
        listener.settimeout(0.1)
        self.port = listener.getsockname()[1]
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
        if self.after_body_wait > 0:
            connection.settimeout(self.after_body_wait)
            try:
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
            except socket.timeout:
                pass
        received = Received(head, rest[:length], rest[length:], time.monotonic())
        reply = self._next_reply(received)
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


# -- answering by the domain code -----------------------------------------------

ACTIVATION_PATH = "/activate.php"
# The service speaks code page 1251, as the program does.
CHARSET = "cp1251"


def domain_code(received):
    """The code in the form field "dmn" of a request, form-encoded from code
    page 1251; "" when there is none."""
    fields = urllib.parse.parse_qs(received.body.decode("latin-1"), keep_blank_values=True,
                                   encoding=CHARSET, errors="replace")
    return fields.get("dmn", [""])[0]


def plain_reply(status, body):
    """A reply with a Content-Length, as an HTTP/1.0 server sends it."""
    return (b"HTTP/1.0 " + status + b"\r\nServer: tollimar-standin/1\r\n"
            b"Content-Type: text/plain; charset=windows-1251\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def answer_for(code):
    """(status, body) for a domain code: "fail" gets status 500, a code
    starting with "msg" a message for the user, any other code (or none) an
    empty body: the address is set."""
    if code == "fail":
        return b"500 Internal Server Error", b"The stand-in service answers the code \"fail\" with an error."
    if code.startswith("msg"):
        return b"200 OK", f"Тестовий сервіс: повідомлення для коду {code}".encode(CHARSET, "replace")
    return b"200 OK", b""


def answer_by_code(received, log=None):
    """The reply to a request by its domain code (answer_for); a request
    that is not a POST to /activate.php gets 501 or 404. log, when given,
    is called with one line about the request."""
    method, _, rest = received.head.partition(b" ")
    target = rest.split(b" ", 1)[0].decode("latin-1")
    if method != b"POST":
        status, body, what = b"501 Not Implemented", b"Only POST is served here.", f"{method!r}: not a POST"
    elif urllib.parse.urlsplit(target).path != ACTIVATION_PATH:
        status, body, what = b"404 Not Found", b"Not found.", f"{target!r}: not found"
    else:
        code = domain_code(received)
        status, body = answer_for(code)
        outcome = "a message" if body and status == b"200 OK" else (
            "address set" if status == b"200 OK" else f"status {status.split()[0].decode()}")
        what = f"code {code!r}: {outcome}"
    if log:
        log(what)
    return plain_reply(status, body)


def main(argv=None):
    """scripts/standin-service: the stand-in answering by the code, until
    SIGINT or SIGTERM."""
    parser = argparse.ArgumentParser(description="Stand-in for the dynamic DNS service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    options = parser.parse_args(argv)

    def log(line):
        sys.stderr.write(f"stand-in service: {line}\n")
        sys.stderr.flush()

    service = StandInService(options.host, options.port, after_body_wait=0)
    service.answer(lambda received: answer_by_code(received, log))
    try:
        service.start()
    except OSError as error:
        why = error.strerror or str(error)
        if error.errno in (errno.EACCES, errno.EPERM) and options.port < 1024:
            why += " (ports below 1024 need root or CAP_NET_BIND_SERVICE)"
        print(f"The stand-in service could not start on {options.host}:{options.port}: {why}.",
              file=sys.stderr)
        return 1
    ending = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: ending.set())
    print(f"listening on {options.host}:{service.port}", flush=True)
    try:
        while not ending.wait(1):
            for error in service.errors:
                log(error)
            service.errors.clear()
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
