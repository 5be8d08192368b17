#!/usr/bin/env python3
"""Runs Linux programs for Windows programs under Wine (the other half of tests/wine/launcher.cc).

Listens on 127.0.0.1 (an ephemeral port unless --port is given) and, once ready, prints the port on
standard output and writes it to --port-file if given. Each connection carries one request: a
4-byte big-endian length and a UTF-8 JSON object
    {"token": "...", "argv": [program, args...], "cwd": "/dir" or null, "env": {"NAME": "value"},
     "merge": bool}
The token must equal the relay's environment variable KELLOMA_TEST_RELAY_TOKEN: any local user can
reach a loopback port, but only the user running the tests can read that variable.
The program runs in a session of its own with standard input from /dev/null (nothing the server or
the tests start reads it, and ffmpeg would take stray input as commands), the environment given
plus this relay's PATH (and HOME, which Wine does not pass on). Replies are frames of one type byte,
a 4-byte big-endian length and the payload: b"o" standard output, b"e" standard error (or both in
b"o" when merge is true, in the order written), and last b"x" with a JSON object {"status": n},
{"signal": n} or {"error": "text", "status": n} when the program could not start.

When the connection drops before the program ends (the launcher ended or was killed), the
program's whole process group is killed. Ending the relay (SIGTERM, SIGINT) kills every program
it still runs.
"""
import argparse
import hmac
import json
import os
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading

MAX_REQUEST = 16 << 20
CHUNK = 64 << 10

_live_lock = threading.Lock()
_live = set()  # process group ids of programs still running


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return bytes(data)


def parse_request(raw, token):
    """The request as (argv, cwd, env, merge); ValueError with the reason when it is malformed or
    does not carry token."""
    try:
        req = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ValueError(f"request is not UTF-8 JSON: {e}") from None
    if not isinstance(req, dict):
        raise ValueError("request is not a JSON object")
    given = req.get("token")
    if not isinstance(given, str) or not hmac.compare_digest(given.encode(), token.encode()):
        raise ValueError("wrong or missing token (KELLOMA_TEST_RELAY_TOKEN)")
    argv = req.get("argv")
    if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv):
        raise ValueError("argv must be a non-empty list of strings")
    cwd = req.get("cwd")
    if cwd is not None and not isinstance(cwd, str):
        raise ValueError("cwd must be a string or null")
    env = req.get("env", {})
    if not isinstance(env, dict) or not all(
            isinstance(k, str) and isinstance(v, str) and k and "=" not in k and "\0" not in k + v
            for k, v in env.items()):
        raise ValueError("env must map names to strings")
    merge = req.get("merge", False)
    if not isinstance(merge, bool):
        raise ValueError("merge must be true or false")
    if any("\0" in a for a in argv):
        raise ValueError("argv holds a NUL character")
    return argv, cwd, env, merge


def script_command(argv):
    """argv as the system would run it were its program executable: files written from Windows,
    which has no execute permission to give, run through the interpreter on their "#!" line."""
    path = argv[0]
    if not os.path.isfile(path) or os.access(path, os.X_OK):
        return argv
    try:
        with open(path, "rb") as f:
            first = f.readline(256)
    except OSError:
        return argv
    if not first.startswith(b"#!"):
        return argv
    # As the kernel does: the interpreter, then the rest of the line as one argument.
    interpreter = first[2:].strip().decode("utf-8", errors="replace").split(None, 1)
    return interpreter + argv if interpreter else argv


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.send_lock = threading.Lock()
        self.dropped = False

    def send_frame(self, kind, payload):
        with self.send_lock:
            if self.dropped:
                return False
            try:
                self.request.sendall(kind + struct.pack(">I", len(payload)) + payload)
                return True
            except OSError:
                self.dropped = True
                return False

    def end(self, reply):
        self.send_frame(b"x", json.dumps(reply).encode())

    def handle(self):
        conn = self.request
        head = _recv_exact(conn, 4)
        if head is None:
            return
        size = struct.unpack(">I", head)[0]
        if size > MAX_REQUEST:
            self.end({"error": f"relay: request of {size} bytes is too large", "status": 125})
            return
        raw = _recv_exact(conn, size)
        if raw is None:
            return
        try:
            argv, cwd, env, merge = parse_request(raw, self.server.token)
        except ValueError as e:
            self.end({"error": f"relay: {e}", "status": 125})
            return
        env = dict(env)
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        if "HOME" not in env and "HOME" in os.environ:
            env["HOME"] = os.environ["HOME"]
        if cwd is not None and not os.path.isdir(cwd):
            cwd = None
        try:
            with _live_lock:
                proc = subprocess.Popen(
                    script_command(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT if merge else subprocess.PIPE, cwd=cwd, env=env,
                    start_new_session=True, close_fds=True)
                _live.add(proc.pid)
        except OSError as e:
            status = 127 if isinstance(e, FileNotFoundError) else 126
            self.end({"error": f"relay: cannot run {argv[0]}: {e.strerror or e}", "status": status})
            return

        finished = threading.Event()
        group_lock = threading.Lock()

        def kill_once_dropped():
            with group_lock:
                if not finished.is_set():
                    _kill_group(proc.pid)

        def watch_connection():
            # The launcher never sends after its request: anything here means it went away.
            try:
                conn.recv(1)
            except OSError:
                pass
            with self.send_lock:
                self.dropped = True
            kill_once_dropped()

        def pump(stream, kind):
            with stream:
                while True:
                    data = os.read(stream.fileno(), CHUNK)
                    if not data:
                        return
                    if not self.send_frame(kind, data):
                        kill_once_dropped()

        threading.Thread(target=watch_connection, daemon=True).start()
        pumps = [threading.Thread(target=pump, args=(proc.stdout, b"o"), daemon=True)]
        if not merge:
            pumps.append(threading.Thread(target=pump, args=(proc.stderr, b"e"), daemon=True))
        for t in pumps:
            t.start()
        for t in pumps:
            t.join()
        rc = proc.wait()
        with group_lock:
            finished.set()
        with _live_lock:
            _live.discard(proc.pid)
        self.end({"signal": -rc} if rc < 0 else {"status": rc})
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Parallel tests start many programs at once.
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    token = os.environ.get("KELLOMA_TEST_RELAY_TOKEN", "")
    if len(token) < 16:
        sys.stderr.write("relay: KELLOMA_TEST_RELAY_TOKEN must hold a secret of 16 characters or "
                         "more, shared with the launchers\n")
        return 2
    server = Server(("127.0.0.1", args.port), Handler)
    server.token = token

    def stop(signum, _frame):
        with _live_lock:
            for pgid in list(_live):
                _kill_group(pgid)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
