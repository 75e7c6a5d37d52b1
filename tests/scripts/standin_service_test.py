"""The stand-in service of scripts/run, on a free loopback port: the three
answers it gives by the domain code, in the bytes an HTTP/1.0 server sends,
to requests exactly as the program puts them on the wire.

  python3 tests/scripts/standin_service_test.py
"""

import os
import socket
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "scripts", "standin-service")


def request(body, target=b"/activate.php"):
    """A request as the program sends it: HTTP/1.0, asking to keep the
    connection, which an HTTP/1.0 server closes all the same."""
    return (b"POST " + target + b" HTTP/1.0\r\n"
            b"Connection: keep-alive\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n"
            b"Host: localhost\r\n"
            b"Accept: text/html, */*\r\n"
            b"User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            b"\r\n" + body)


def exchange(port, data):
    """Sends data and reads until the server closes; (status line, headers
    with lower-case names, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(data)
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    status_line, *lines = head.split(b"\r\n")
    headers = {}
    for line in lines:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return status_line.decode(), headers, body


class StandInService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process = subprocess.Popen([sys.executable, SERVICE, "--port", "0"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = cls.process.stdout.readline().decode()
        if not ready.startswith("listening on 127.0.0.1:"):
            cls.process.kill()
            raise RuntimeError(f"the service did not start: {ready!r} "
                               f"{cls.process.stderr.read().decode()!r}")
        cls.port = int(ready.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(10)
        cls.process.stdout.close()
        cls.process.stderr.close()

    def test_answers_by_code(self):
        rows = [
            # name, form body, status, body (None: any non-empty message)
            ("a code sets the address", b"dmn=ABC123", 200, b""),
            ("an empty code sets the address", b"dmn=", 200, b""),
            ("no field at all sets the address", b"", 200, b""),
            ("fail only as the whole code", b"dmn=fails", 200, b""),
            ("msg only at the start", b"dmn=amsg", 200, b""),
            ("fail gets an error status", b"dmn=fail", 500, None),
            ("msg gets a message", b"dmn=msg1", 200, None),
            ("msg alone gets a message", b"dmn=msg", 200, None),
        ]
        for name, form, status, body in rows:
            with self.subTest(name):
                status_line, headers, reply = exchange(self.port, request(form))
                self.assertEqual(status_line.split(" ")[:2], ["HTTP/1.0", str(status)])
                self.assertTrue(headers.get("content-type", "").startswith("text/"))
                self.assertEqual(headers.get("content-length"), str(len(reply)))
                if body is None:
                    self.assertNotIn(reply, (b"", b"\n"))
                else:
                    self.assertEqual(reply, body)

    def test_message_names_the_code_in_code_page_1251(self):
        # "msg" and the Cyrillic letter Zhe (0xC6 in code page 1251), encoded
        # the way the program encodes every byte but letters and digits.
        _, headers, reply = exchange(self.port, request(b"dmn=msg%C6+1"))
        self.assertIn("windows-1251", headers["content-type"])
        self.assertIn("msgЖ 1".encode("cp1251"), reply)

    def test_other_path_is_not_found(self):
        status_line, _, _ = exchange(self.port, request(b"dmn=ABC123", target=b"/other.php"))
        self.assertEqual(status_line.split(" ")[1], "404")

    def test_taken_port_is_reported_in_one_line(self):
        second = subprocess.run([sys.executable, SERVICE, "--port", str(self.port)],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, b"")
        lines = second.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f"127.0.0.1:{self.port}", lines[0])


if __name__ == "__main__":
    unittest.main()
