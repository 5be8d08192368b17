#!/usr/bin/env python3
"""The launcher and the relay together, under Wine: what the Windows test binary relies on.

Usage: launcher_test.py LAUNCHER_EXE, with WINEPREFIX set to a made prefix and WINE naming wine64
(default /usr/lib/wine/wine64). Starts a relay of its own, copies the launcher into a folder beside
.relay files and runs it through Wine as the server and the tests do. Exits 0 when every check
holds; otherwise names each failed check on standard error and exits 1.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from relaylib import Relay, gone, wait_until

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PREFIX = os.environ.get("WINEPREFIX", "")
DRIVE_C = os.path.join(PREFIX, "drive_c")

failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(name)
        sys.stderr.write(f"launcher_test: FAILED {name}{': ' + detail if detail else ''}\n")


class Rig:
    def __init__(self, launcher):
        self.dir = tempfile.mkdtemp(prefix="launcher-test-")
        self.launcher = launcher
        self.relay = Relay(self.dir)
        self.token = self.relay.token
        self.address = f"127.0.0.1:{self.relay.port}"

    def tool(self, name, program):
        """A launcher copy NAME.exe that runs program (a Unix or Windows path)."""
        shutil.copy(self.launcher, os.path.join(self.dir, name + ".exe"))
        with open(os.path.join(self.dir, name + ".relay"), "w", encoding="utf-8") as f:
            f.write(program + "\r\n")
        return os.path.join(self.dir, name + ".exe")

    def env(self, **extra):
        env = dict(os.environ, WINEDEBUG="-all", KELLOMA_TEST_RELAY=self.address,
                   KELLOMA_TEST_RELAY_TOKEN=self.token)
        env.update(extra)
        return env

    def run(self, exe, args, cwd=None, env=None, timeout=120):
        return subprocess.run([WINE, exe] + args, capture_output=True, cwd=cwd,
                              env=env or self.env(), timeout=timeout)

    def close(self):
        self.relay.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def same_file(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def test_arguments_cwd_and_environment(rig):
    script = os.path.join(rig.dir, "reporter.py")
    with open(script, "w") as f:
        f.write("import json, os, sys\n"
                "names = ['KT_PLAIN', 'KT_WINPATH', 'KT_LIST', 'HOME', 'PATH', 'SystemRoot']\n"
                "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(),\n"
                "                  'env': {k: os.environ.get(k) for k in names}}))\n")
    exe = rig.tool("reporter", "/usr/bin/python3")
    os.makedirs(os.path.join(DRIVE_C, "kt dir"), exist_ok=True)
    args = ["a b", "视频 字幕.mp4", "", "x\\y", "-i", "/unix/path", "C:\\kt dir\\new 文件.txt",
            "C:/kt dir", "D", "tail\\"]
    r = rig.run(exe, [script] + args, cwd=os.path.join(DRIVE_C, "kt dir"),
                env=rig.env(KT_PLAIN="plain value", KT_WINPATH="C:\\kt dir",
                            KT_LIST="C:\\a;C:\\b"))
    check("reporter runs", r.returncode == 0, f"status {r.returncode}, {r.stderr[-400:]!r}")
    if r.returncode != 0:
        return
    got = json.loads(r.stdout.decode("utf-8"))
    argv = got["argv"]
    check("argument count", len(argv) == len(args), repr(argv))
    if len(argv) != len(args):
        return
    for i in (0, 1, 2, 3, 4, 5, 8, 9):
        check(f"argument {args[i]!r} unchanged", argv[i] == args[i], repr(argv[i]))
    check("Windows path argument converted, file not yet there",
          same_file(argv[6], os.path.join(DRIVE_C, "kt dir", "new 文件.txt")), argv[6])
    check("Windows path with slashes converted",
          same_file(argv[7], os.path.join(DRIVE_C, "kt dir")), argv[7])
    check("working directory converted", same_file(got["cwd"], os.path.join(DRIVE_C, "kt dir")),
          got["cwd"])
    env = got["env"]
    check("plain variable passed", env["KT_PLAIN"] == "plain value", repr(env["KT_PLAIN"]))
    check("Windows path variable converted",
          env["KT_WINPATH"] is not None and same_file(env["KT_WINPATH"],
                                                      os.path.join(DRIVE_C, "kt dir")),
          repr(env["KT_WINPATH"]))
    check("path list variable left alone", env["KT_LIST"] == "C:\\a;C:\\b", repr(env["KT_LIST"]))
    check("Linux PATH, not Windows'", env["PATH"] == os.environ.get("PATH"), repr(env["PATH"]))
    check("HOME given", env["HOME"] == os.environ.get("HOME"), repr(env["HOME"]))
    check("Windows-only variable dropped", env["SystemRoot"] is None, repr(env["SystemRoot"]))


def test_status_and_streams(rig):
    sh = rig.tool("sh", "/bin/sh")
    cases = [  # (name, script, status, stdout, stderr)
        ("success", "printf out; printf err >&2", 0, b"out", b"err"),
        ("exit status", "exit 7", 7, b"", b""),
        ("signal death", "kill -TERM $$", 128 + signal.SIGTERM, b"", b""),
    ]
    for name, script, status, out, err in cases:
        r = rig.run(sh, ["-c", script])
        check(f"{name}: status", r.returncode == status, f"{r.returncode} != {status}")
        check(f"{name}: standard output", r.stdout == out, repr(r.stdout[:200]))
        # Wine may add its own lines to standard error; the program's must be there.
        check(f"{name}: standard error", err in r.stderr, repr(r.stderr[:200]))


def test_large_output(rig):
    py = rig.tool("py", "/usr/bin/python3")
    size = 8 << 20
    write = f"import sys; sys.stdout.buffer.write(bytes(range(256)) * {size // 256})"
    r = rig.run(py, ["-c", write])
    check("large output: status", r.returncode == 0, str(r.returncode))
    check("large output: every byte", r.stdout == bytes(range(256)) * (size // 256),
          f"{len(r.stdout)} bytes")


def test_failures_are_clear(rig):
    missing = rig.tool("missing", "/nonexistent/program")
    r = rig.run(missing, [])
    check("missing program: status 127", r.returncode == 127, str(r.returncode))
    check("missing program: named", b"/nonexistent/program" in r.stderr, repr(r.stderr[-300:]))
    sh = rig.tool("sh", "/bin/sh")
    r = rig.run(sh, ["-c", "exit 0"], env=rig.env(KELLOMA_TEST_RELAY="127.0.0.1:1"))
    check("relay unreachable: status 125", r.returncode == 125, str(r.returncode))
    check("relay unreachable: said so", b"cannot reach the relay" in r.stderr,
          repr(r.stderr[-300:]))
    r = rig.run(sh, ["-c", "exit 0"], env={k: v for k, v in rig.env().items()
                                           if k != "KELLOMA_TEST_RELAY"})
    check("relay not named: status 125", r.returncode == 125, str(r.returncode))
    check("relay not named: said so", b"KELLOMA_TEST_RELAY" in r.stderr, repr(r.stderr[-300:]))
    r = rig.run(sh, ["-c", "exit 0"], env=rig.env(KELLOMA_TEST_RELAY_TOKEN="wrong" * 8))
    check("wrong token: status 125", r.returncode == 125, str(r.returncode))
    check("wrong token: said so", b"token" in r.stderr, repr(r.stderr[-300:]))


def test_killed_launcher_ends_program(rig):
    def taskkill(name, proc):
        subprocess.run([WINE, "taskkill", "/f", "/im", name + ".exe"], env=rig.env(),
                       capture_output=True, timeout=60)

    def sigkill(_name, proc):
        proc.kill()

    for way, kill in (("taskkill", taskkill), ("SIGKILL of the Wine process", sigkill)):
        name = "stall" + str(len(way))
        exe = rig.tool(name, "/bin/sh")
        pids = os.path.join(rig.dir, name + ".pids")
        proc = subprocess.Popen([WINE, exe, "-c", f"sleep 1000 & echo $$ $! > '{pids}.t'; "
                                 f"mv '{pids}.t' '{pids}'; wait"], env=rig.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            started = wait_until(lambda: os.path.exists(pids), 60)
            check(f"{way}: program started", started)
            if not started:
                continue
            with open(pids) as f:
                shell, child = (int(p) for p in f.read().split())
            kill(name, proc)
            check(f"{way}: program and its child end",
                  wait_until(lambda: gone(shell) and gone(child), 30))
        finally:
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) != 2 or not PREFIX:
        sys.stderr.write("usage: WINEPREFIX=... launcher_test.py LAUNCHER_EXE\n")
        return 2
    rig = Rig(os.path.abspath(sys.argv[1]))
    try:
        for test in (test_arguments_cwd_and_environment, test_status_and_streams,
                     test_large_output, test_failures_are_clear, test_killed_launcher_ends_program):
            test(rig)
    finally:
        rig.close()
    if failures:
        sys.stderr.write(f"launcher_test: {len(failures)} check(s) failed\n")
        return 1
    print("launcher_test: launcher and relay work under Wine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
