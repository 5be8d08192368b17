#!/usr/bin/env python3
"""The Windows server under Wine, seen from outside as a headset and the dashboard see it.

Usage: blackbox_test.py PATH/TO/kelloma-server.exe

Environment:
  WINE                the Wine loader (default /usr/lib/wine/wine64)
  WINEPREFIX          the Wine prefix to run in; without it a fresh one is made under build/
  KELLOMA_WINE_TOOLS  a folder holding ffmpeg.exe and ffprobe.exe; when given it goes first on
                      Wine's search path and the server must find both tools there

The server runs headless on a free loopback port in the prefix's own user profile, so its data
directory is the one a Windows user would have. It is started through start /wait /b, as from a
console window: a desktop program hears Ctrl+C only through a console it shares, and Wine gives
none to a program started straight from Linux. The discovery check needs UDP port 13399 free on
this machine. Exit status 0 only when every check passes.
"""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
DISCOVERY_PORT = 13399
MIB = 1 << 20
START_TIMEOUT = 90  # a first start in a fresh prefix sets the prefix up
STOP_TIMEOUT = 30

EXE = None  # set from the command line
PREFIX = None
OWN_PREFIX = False


def windows_path(unix_path):
    """The path of a Linux file as a Windows program under Wine names it: C: is the prefix's
    drive_c (a program installed there sees itself on C:), Z: the Linux root."""
    path = os.path.abspath(unix_path)
    drive_c = os.path.join(os.path.abspath(PREFIX), "drive_c")
    if path == drive_c or path.startswith(drive_c + os.sep):
        return "C:" + (path[len(drive_c):] or "/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def discovery_port_is_free():
    """Whether a server started now could take the discovery port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", DISCOVERY_PORT))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wine_env():
    env = dict(os.environ)
    env["WINEPREFIX"] = PREFIX
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "mscoree,mshtml=")
    tools = os.environ.get("KELLOMA_WINE_TOOLS")
    if tools:
        env["WINEPATH"] = windows_path(tools) + (";" + env["WINEPATH"] if env.get("WINEPATH") else "")
    return env


def data_dir():
    """The data directory in the prefix's user profile: the profile, then .local/share/kelloma."""
    return os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), ".local", "share", "kelloma")


class Server:
    """One kelloma-server.exe under Wine, started from a console; its standard error goes to a
    file. The console's Ctrl+C reaches every program in it, start.exe too, which waits for the
    server and ends with its status."""

    def __init__(self, port, args=(), wait=True):
        self.port = port
        self.addr = "127.0.0.1:%d" % port
        self.log = tempfile.NamedTemporaryFile(prefix="kelloma-box-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(
            [WINE, "start", "/wait", "/b", windows_path(EXE), "-no-tray", "-addr", self.addr,
             *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
            env=wine_env(), start_new_session=True)
        if wait:
            self.wait_ready()

    def url(self, path):
        return "http://%s%s" % (self.addr, path)

    def stderr(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server ended with status %s before answering; its log:\n%s"
                                     % (self.proc.returncode, self.stderr()))
            try:
                with urllib.request.urlopen(self.url("/api/ping"), timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, socket.timeout):
                pass
            time.sleep(0.2)
        raise AssertionError("server did not answer /api/ping within %d s; its log:\n%s"
                             % (START_TIMEOUT, self.stderr()))

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server did not end within %d s; its log:\n%s"
                                 % (timeout, self.stderr()))

    def quit(self):
        """Ctrl+C, which Wine hands to the console control handlers as a Windows console would."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)


def request(server, path, method="GET", body=None, headers=None, admin=False):
    """(status, headers, body bytes) of one request; admin requests carry the dashboard's Origin."""
    hdrs = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        hdrs["Content-Type"] = "application/json"
    if admin:
        hdrs["Origin"] = "http://" + server.addr
    req = urllib.request.Request(server.url(path), data=data, method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def get_json(server, path, **kw):
    status, _, body = request(server, path, **kw)
    if status != 200:
        raise AssertionError("%s answered %d: %s" % (path, status, body.decode("utf-8", "replace")))
    return json.loads(body)


def media_bytes(size, seed):
    """Bytes that differ at every offset, so a range from the wrong place never matches."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += (b"%d:%d|" % (seed, block)) * 64
        block += 1
    return bytes(out[:size])


class Library:
    """The folder the root is added from: names in Chinese, Japanese and with an emoji, a two-part
    film, a folder of two unrelated videos, and entries no listing shows."""

    SINGLE = "日本語の映画.mp4"
    SINGLE_SIZE = 3 * MIB + 512 * 1024  # three whole MiB and a partial one
    EMOJI = "🎬 夏の旅.mkv"
    FILM_DIR = "東京物語"
    FILM_PARTS = ["Film.part2.mp4", "Film.part1.mp4"]  # written out of order
    CLIPS_DIR = "电影合集"
    CLIPS = ["海边.mp4", "山顶.mp4"]

    def __init__(self, base):
        self.dir = os.path.join(base, "媒体库")
        os.makedirs(self.dir)
        self.write(self.SINGLE, media_bytes(self.SINGLE_SIZE, 1))
        self.write(self.EMOJI, media_bytes(4096, 2))
        for i, name in enumerate(self.FILM_PARTS):
            self.write(os.path.join(self.FILM_DIR, name), media_bytes(200_000 + i, 10 + i))
        for i, name in enumerate(self.CLIPS):
            self.write(os.path.join(self.CLIPS_DIR, name), media_bytes(1000 + i, 20 + i))
        self.write(".hidden.mp4", b"hidden")
        self.write("说明.txt", "不是视频".encode("utf-8"))
        self.write(os.path.join("$RECYCLE.BIN", "old.mp4"), b"old")
        os.makedirs(os.path.join(self.dir, "空文件夹"))

    def write(self, rel, data):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(os.path.join(self.dir, rel), "rb") as f:
            return f.read()


class BlackBoxTest(unittest.TestCase):
    """The checks share one running server; they run in the order of their names."""

    FILM_FIRST = Library.FILM_DIR + "/Film.part1.mp4"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kelloma-box-", dir=os.path.join(ROOT, "build"))
        cls.lib = Library(cls.work)
        data = data_dir()
        if os.path.exists(data):
            # A fresh start; only ever in a prefix made for tests, never in someone's own.
            if os.sep + "build" + os.sep not in PREFIX + os.sep:
                raise AssertionError("%s already holds server data and the prefix is not under a "
                                     "build folder; give a fresh WINEPREFIX" % data)
            shutil.rmtree(data)
        # Class clean-ups run even when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.port = free_port()
        cls.root_id = None
        cls.server = None
        cls.addClassCleanup(lambda: cls.server and cls.server.kill())
        # Servers the test binary started may still be ending and holding it.
        deadline = time.monotonic() + 60
        while not discovery_port_is_free() and time.monotonic() < deadline:
            time.sleep(0.5)
        cls.server = Server(cls.port, ["-name", "盒子 PC"])

    def test_1_ping_and_status(self):
        ping = get_json(self.server, "/api/ping")
        self.assertEqual(ping["ok"], True, ping)
        self.assertEqual(ping["name"], "盒子 PC", "the -name flag seeds the display name")
        status = get_json(self.server, "/api/admin/status", admin=True)
        self.assertEqual(status["port"], self.port)
        self.assertEqual(status["discoveryPort"], DISCOVERY_PORT)
        tools = os.environ.get("KELLOMA_WINE_TOOLS")
        if tools:
            self.assertTrue(status["ffmpegReady"] and status["ffprobeReady"],
                            "ffmpeg.exe and ffprobe.exe in %s (on WINEPATH) were not found" % tools)
        self.assertTrue(os.path.isfile(os.path.join(data_dir(), "config.json")),
                        "the first start writes config.json in %s" % data_dir())

    def test_2_root_listing(self):
        # The dashboard posts the folder as the Windows folder picker returns it: backslashes,
        # here with a trailing one too.
        status, _, body = request(self.server, "/api/admin/roots", method="POST", admin=True,
                                  body={"label": "", "dir": windows_path(self.lib.dir) + "\\"})
        self.assertEqual(status, 200, body.decode("utf-8", "replace"))
        roots = json.loads(body)["roots"]
        added = [r for r in roots if r["label"] == "媒体库"]
        self.assertEqual(len(added), 1, "the root is labelled by its folder's name: %s" % roots)
        self.assertTrue(added[0]["exists"], added[0])
        self.assertEqual(added[0]["videoCount"], 5, "single, emoji, the film once, two clips")
        type(self).root_id = added[0]["id"]

        ping = get_json(self.server, "/api/ping")
        self.assertIn({"id": self.root_id, "label": "媒体库", "videoCount": 5}, ping["roots"])

        listing = get_json(self.server, "/api/list?" + urllib.parse.urlencode(
            {"root": self.root_id, "path": "", "mode": "folder"}))
        entries = {e["relPath"]: e for e in listing["entries"]}
        self.assertEqual(sorted(entries), sorted([
            Library.CLIPS_DIR, self.FILM_FIRST, Library.SINGLE, Library.EMOJI]),
            "listed: %s" % json.dumps(listing, ensure_ascii=False))

        clips = entries[Library.CLIPS_DIR]
        self.assertEqual((clips["name"], clips["isDir"], clips["videoCount"]),
                         (Library.CLIPS_DIR, True, 2))
        self.assertIs(listing["entries"][0]["isDir"], True, "folders come first")

        film = entries[self.FILM_FIRST]
        self.assertEqual(film["name"], Library.FILM_DIR)
        self.assertEqual(film["parts"], 2)
        self.assertIs(film["isDir"], False)
        self.assertEqual(film["partPaths"], [Library.FILM_DIR + "/Film.part1.mp4",
                                             Library.FILM_DIR + "/Film.part2.mp4"])
        self.assertEqual(film["size"], 200_000 + 200_001)
        for rel, url in zip(film["partPaths"], film["partMediaUrls"]):
            status, _, body = request(self.server, url)
            self.assertEqual(status, 200, url)
            self.assertEqual(body, self.lib.read(rel), "%s serves %s" % (url, rel))

        single = entries[Library.SINGLE]
        self.assertEqual((single["name"], single["parts"], single["size"]),
                         ("日本語の映画", 1, Library.SINGLE_SIZE))
        self.assertEqual(single["mediaUrl"], "/api/media?" + urllib.parse.urlencode(
            {"path": Library.SINGLE, "root": self.root_id}))
        emoji = entries[Library.EMOJI]
        self.assertIn("夏の旅", emoji["name"])

        inside = get_json(self.server, "/api/list?" + urllib.parse.urlencode(
            {"root": self.root_id, "path": Library.CLIPS_DIR}))
        self.assertEqual(sorted(e["relPath"] for e in inside["entries"]),
                         sorted(Library.CLIPS_DIR + "/" + n for n in Library.CLIPS))

        flat = get_json(self.server, "/api/list?" + urllib.parse.urlencode(
            {"root": self.root_id, "mode": "flat"}))
        self.assertEqual(len(flat["entries"]), 5, json.dumps(flat, ensure_ascii=False))

    def test_3_byte_ranges(self):
        self.assertIsNotNone(self.root_id, "needs the root of the listing check")
        data = self.lib.read(Library.SINGLE)
        size = len(data)
        url = "/api/media?" + urllib.parse.urlencode({"path": Library.SINGLE, "root": self.root_id})
        for name, first, last in [("start", 0, MIB - 1), ("middle", MIB + 12345, 2 * MIB + 12344),
                                  ("last, partial", 3 * MIB, 4 * MIB - 1)]:
            status, headers, body = request(self.server, url,
                                            headers={"Range": "bytes=%d-%d" % (first, last)})
            end = min(last, size - 1)
            self.assertEqual(status, 206, name)
            self.assertEqual(headers["Content-Range"], "bytes %d-%d/%d" % (first, end, size), name)
            self.assertEqual(len(body), end - first + 1, name)
            self.assertTrue(body == data[first:end + 1], "%s: bytes differ from the file" % name)
        status, headers, _ = request(self.server, url, headers={"Range": "bytes=%d-" % (size + 1)})
        self.assertEqual((status, headers["Content-Range"]), (416, "bytes */%d" % size))

    def test_4_discovery(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            reply = None
            deadline = time.monotonic() + 15
            while reply is None and time.monotonic() < deadline:
                s.sendto(b"KELLOMA_DISCOVER\n", ("127.0.0.1", DISCOVERY_PORT))
                try:
                    reply, _ = s.recvfrom(512)
                except socket.timeout:
                    pass
        log = self.server.stderr()
        self.assertNotIn("discovery udp listen skipped", log,
                         "UDP port %d is taken on this machine; the check needs it free"
                         % DISCOVERY_PORT)
        self.assertIsNotNone(reply, "no answer to a discovery probe on UDP %d" % DISCOVERY_PORT)
        self.assertEqual(reply, json.dumps({"app": "kelloma", "name": "盒子 PC", "port": self.port},
                                           ensure_ascii=False, separators=(",", ":")).encode())

    def test_5_second_copy_is_refused(self):
        second = Server(self.port, wait=False)
        try:
            status = second.wait_exit()
            self.assertEqual(status, 1, "a headless second copy on a taken port ends with 1")
            self.assertIn("listen %s: " % self.server.addr, second.stderr())
        finally:
            second.kill()
        self.assertEqual(get_json(self.server, "/api/ping")["ok"], True,
                         "the first copy keeps serving")

    def test_6_secrets_protected_and_kept_across_restart(self):
        password, api_key = "pä$$ 密码 🔑", "jf-KEY-0123456789"
        sources = [{"kind": "smb", "host": "nas", "share": "/Movies/", "username": "u",
                    "password": password},
                   {"kind": "jellyfin", "host": "http://192.168.1.20:8096", "apiKey": api_key}]
        for src in sources:
            status, _, body = request(self.server, "/api/admin/network-sources", method="POST",
                                      admin=True, body=src)
            self.assertEqual(status, 200, body.decode("utf-8", "replace"))
        shown = json.loads(body)["networkSources"]
        self.assertEqual([(n["hasPassword"], n["hasApiKey"]) for n in shown],
                         [(True, False), (False, True)])
        self.assertNotIn(password, body.decode("utf-8"), "the dashboard never sees a secret")

        self.assertEqual(self.server.quit(), 0, "Ctrl+C ends the headless server normally")
        self.server.kill()
        config_path = os.path.join(data_dir(), "config.json")
        with open(config_path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")
        for secret in (password, api_key):
            self.assertNotIn(secret.encode("utf-8"), raw, "a plain secret in %s" % config_path)
            self.assertNotIn(json.dumps(secret)[1:-1], text, "an escaped secret in config.json")
        stored = json.loads(text)["networkSources"]
        self.assertTrue(stored[0]["password"].startswith("dpapi:v1:"), stored[0])
        self.assertTrue(stored[1]["apiKey"].startswith("dpapi:v1:"), stored[1])
        self.assertEqual(stored[0]["share"], "Movies")

        type(self).server = Server(self.port)
        got = get_json(self.server, "/api/network-sources")["sources"]
        self.assertEqual([(n["kind"], n.get("password"), n.get("apiKey")) for n in got],
                         [("smb", password, None), ("jellyfin", None, api_key)])
        ping = get_json(self.server, "/api/ping")
        self.assertIn(self.root_id, [r["id"] for r in ping["roots"]], "the root survives too")


def make_prefix():
    """A fresh prefix of this test's own under build/, set up before the server's first start."""
    global PREFIX, OWN_PREFIX
    PREFIX = os.path.join(ROOT, "build", "wine-blackbox")
    OWN_PREFIX = True
    shutil.rmtree(PREFIX, ignore_errors=True)
    subprocess.run([WINE, "wineboot", "--init"], env=wine_env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=300)


def main():
    global EXE, PREFIX
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    EXE = os.path.abspath(sys.argv[1])
    if not os.path.isfile(EXE):
        print("blackbox: no server at %s" % EXE, file=sys.stderr)
        return 2
    PREFIX = os.environ.get("WINEPREFIX")
    if not PREFIX:
        make_prefix()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(BlackBoxTest)
    result = unittest.TextTestRunner(verbosity=2, failfast=False).run(suite)
    if OWN_PREFIX:
        subprocess.run([WINESERVER, "-k"], env=wine_env(), check=False)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
