#!/usr/bin/env python3
"""The relay (tests/wine/relay.py) over loopback, without Wine: requests good and malformed, the
frames it answers with, and the end of a program whose connection drops."""
import json
import os
import socket
import struct
import tempfile
import unittest

from relaylib import Relay, gone, wait_until


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="relay-test-")
        cls.relay = Relay(cls.dir)
        cls.port = cls.relay.port
        cls.token = cls.relay.token

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=30)

    def exchange(self, raw):
        """Sends raw request bytes; returns ({kind: bytes}, end object or None)."""
        with self.connect() as s:
            s.sendall(raw)
            return self.read_reply(s)

    def read_reply(self, s):
        streams = {b"o": b"", b"e": b""}
        buf = b""
        while True:
            part = s.recv(65536)
            if not part:
                return streams, None
            buf += part
            while len(buf) >= 5:
                size = struct.unpack(">I", buf[1:5])[0]
                if len(buf) < 5 + size:
                    break
                kind, payload, buf = buf[:1], buf[5:5 + size], buf[5 + size:]
                if kind == b"x":
                    return streams, json.loads(payload)
                streams[kind] += payload

    @staticmethod
    def frame(obj):
        body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        return struct.pack(">I", len(body)) + body

    def signed(self, request):
        """The frame of request with the relay's token."""
        return self.frame(dict(request, token=self.token))

    def run_request(self, **request):
        return self.exchange(self.signed(request))

    def test_malformed_requests_get_a_clear_error_and_the_relay_serves_on(self):
        cases = [  # (name, raw bytes, text expected in the error)
            ("not JSON", self.frame(b"{nope"), "not UTF-8 JSON"),
            ("not UTF-8", self.frame(b"\xff\xfe"), "not UTF-8 JSON"),
            ("not an object", self.frame([1, 2]), "not a JSON object"),
            ("no token", self.frame({"argv": ["/bin/true"]}), "token"),
            ("wrong token", self.frame({"argv": ["/bin/true"], "token": "x" * 32}), "token"),
            ("token a number", self.frame({"argv": ["/bin/true"], "token": 5}), "token"),
            ("no argv", self.signed({"cwd": None}), "argv must be"),
            ("empty argv", self.signed({"argv": []}), "argv must be"),
            ("argv of numbers", self.signed({"argv": ["/bin/true", 3]}), "argv must be"),
            ("NUL in argv", self.signed({"argv": ["/bin/true", "a\0b"]}), "NUL"),
            ("cwd a number", self.signed({"argv": ["/bin/true"], "cwd": 4}), "cwd must be"),
            ("env a list", self.signed({"argv": ["/bin/true"], "env": []}), "env must map"),
            ("env name with =", self.signed({"argv": ["/bin/true"], "env": {"A=B": "c"}}),
             "env must map"),
            ("merge a string", self.signed({"argv": ["/bin/true"], "merge": "yes"}),
             "merge must be"),
            ("too large", struct.pack(">I", 1 << 30), "too large"),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                _, end = self.exchange(raw)
                self.assertIsNotNone(end)
                self.assertEqual(end["status"], 125)
                self.assertIn(expected, end["error"])
        for name, raw in (("cut short in the length", b"\x00\x00"),
                          ("cut short in the body", struct.pack(">I", 100) + b"{")):
            with self.subTest(name):
                with self.connect() as s:
                    s.sendall(raw)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(s.recv(1), b"")
        streams, end = self.run_request(argv=["/bin/echo", "still here"])
        self.assertEqual((streams[b"o"], end), (b"still here\n", {"status": 0}))

    def test_programs_that_cannot_start(self):
        plain = os.path.join(self.dir, "plain-file")
        with open(plain, "w") as f:
            f.write("echo not a script\n")
        os.chmod(plain, 0o644)
        for name, program, status in (("missing", "/nonexistent/prog", 127),
                                      ("not executable", plain, 126)):
            with self.subTest(name):
                _, end = self.run_request(argv=[program])
                self.assertEqual(end["status"], status)
                self.assertIn(program, end["error"])

    def test_scripts_without_execute_permission_run_through_their_interpreter(self):
        cases = [  # (name, first line, output)
            ("shell", "#!/bin/sh", b"sh:a b|c\n"),
            ("line written on Windows", "#!/bin/sh\r", b"sh:a b|c\n"),
            ("interpreter with an argument", "#!/usr/bin/env -S sh -e", b"sh:a b|c\n"),
        ]
        for name, first, out in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "script")
                with open(path, "w") as f:
                    f.write(first + '\nprintf "sh:%s|%s\\n" "$1" "$2"\n')
                os.chmod(path, 0o644)
                streams, end = self.run_request(argv=[path, "a b", "c"])
                self.assertEqual((streams[b"o"], end), (out, {"status": 0}))

    def test_streams_status_signal_and_environment(self):
        sh = "/bin/sh"
        cases = [  # (name, request extras, stdout, stderr, end)
            ("separate streams", {"argv": [sh, "-c", "printf a; printf b >&2; printf c"]},
             b"ac", b"b", {"status": 0}),
            ("merged in order", {"argv": [sh, "-c", "printf a; printf b >&2; printf c"],
                                 "merge": True}, b"abc", b"", {"status": 0}),
            ("exit status", {"argv": [sh, "-c", "exit 9"]}, b"", b"", {"status": 9}),
            ("signal", {"argv": [sh, "-c", "kill -KILL $$"]}, b"", b"", {"signal": 9}),
            ("environment: given values, this PATH, HOME filled in",
             {"argv": [sh, "-c", 'printf "%s|%s|%s" "$KT_X" "$PATH" "$HOME"'],
              "env": {"KT_X": "x y", "PATH": "C:\\windows"}},
             f"x y|{os.environ['PATH']}|{os.environ.get('HOME', '')}".encode(), b"",
             {"status": 0}),
            ("working directory", {"argv": [sh, "-c", "pwd"], "cwd": self.dir},
             self.dir.encode() + b"\n", b"", {"status": 0}),
            ("standard input is empty", {"argv": [sh, "-c", "wc -c"]}, b"0\n", b"",
             {"status": 0}),
        ]
        for name, request, out, err, end in cases:
            with self.subTest(name):
                streams, got = self.run_request(**request)
                self.assertEqual((streams[b"o"], streams[b"e"], got), (out, err, end))

    def test_dropped_connection_kills_the_program_and_its_children(self):
        pids = os.path.join(self.dir, "pids")
        script = f"sleep 1000 & echo $$ $! > '{pids}.t'; mv '{pids}.t' '{pids}'; wait"
        s = self.connect()
        s.sendall(self.signed({"argv": ["/bin/sh", "-c", script]}))
        self.assertTrue(wait_until(lambda: os.path.exists(pids)))
        with open(pids) as f:
            shell, child = (int(p) for p in f.read().split())
        self.assertFalse(gone(shell))
        s.close()
        self.assertTrue(wait_until(lambda: gone(shell) and gone(child)))

    def test_large_output_arrives_whole(self):
        data = os.urandom(3 << 20)
        path = os.path.join(self.dir, "blob")
        with open(path, "wb") as f:
            f.write(data)
        streams, end = self.run_request(argv=["/bin/cat", path])
        self.assertEqual(end, {"status": 0})
        self.assertTrue(streams[b"o"] == data, f"{len(streams[b'o'])} of {len(data)} bytes")


if __name__ == "__main__":
    unittest.main()
