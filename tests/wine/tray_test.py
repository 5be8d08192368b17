#!/usr/bin/env python3
"""The Windows tray under Wine as a person meets it: the icon in the taskbar's notification area of
a Wine virtual desktop on an X server of the test's own (Xvfb), its tip, a left click opening the
dashboard, the right-click menu in English and in Chinese, the autostart item's check mark, and
quitting from the menu or with Ctrl+C.

Usage: tray_test.py PATH/TO/kelloma-server.exe

Environment:
  WINE  the Wine loader (default /usr/lib/wine/wine64)

Needs Xvfb, xdotool and xwd (scripts/setup --windows installs them) and the locale sources of the
locales package. The test makes its own prefix (build/wine-tray: the virtual desktop is a setting
of the prefix) and compiles the zh_CN.UTF-8 and en_US.UTF-8 locales into build/test/locale, which
Wine reads through LOCPATH without any change to the machine. Wine takes the user interface
language from LC_MESSAGES and the regional settings (code page, and with them the fonts linked in
for Chinese) from the other categories. Every run has Chinese regional settings (LANG) and the
English one an English interface (LC_MESSAGES), so the two menus share their font and differ by
language alone. (With English regional settings Wine draws Chinese labels as empty boxes.)

Screenshots of the whole desktop land in build/test/screenshots: tray-icon.png (the icon with its
tip), tray-en.png and tray-zh.png (the menu open; the Chinese one with autostart on). Besides its
checks on statuses and the port, the test judges pixels: the icon's colours where the tray is, the
menu's rows, the check mark, the menus of the two languages differing, the icon gone after a quit.
Exit status 0 only when every check passes.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox_test as box  # noqa: E402
from relaylib import wait_until  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
PREFIX = os.path.join(ROOT, "build", "wine-tray")
LOCALES = os.path.join(ROOT, "build", "test", "locale")
SHOTS = os.path.join(ROOT, "build", "test", "screenshots")
WIDTH, HEIGHT = 1024, 768
START_TIMEOUT = 90  # a first start in a fresh prefix sets the prefix up
STOP_TIMEOUT = 30

EXE = None  # set from the command line
box.PREFIX = PREFIX  # names the paths box.windows_path gives


def port_is_free(port):
    """Whether a new listener can take port (connections of the old one may linger closing)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
            return True
        except OSError:
            return False


class Shot:
    """One screenshot of the X screen (xwd), as rows of (red, green, blue)."""

    def __init__(self, display):
        data = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                              capture_output=True, check=True).stdout
        (header_size, _, _, _, width, height, _, byte_order, _, _, _, bits_per_pixel,
         bytes_per_line, _, red_mask, green_mask, blue_mask, _, _, ncolors) = \
            struct.unpack(">20I", data[:80])
        step = bits_per_pixel // 8
        order = "little" if byte_order == 0 else "big"
        shifts = [(m & -m).bit_length() - 1 for m in (red_mask, green_mask, blue_mask)]
        start = header_size + ncolors * 12
        self.width, self.height = width, height
        self.rows = []
        for y in range(height):
            line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
            pixels = (int.from_bytes(line[i:i + step], order) for i in range(0, len(line), step))
            self.rows.append([tuple((p >> s) & 255 for s in shifts) for p in pixels])

    def at(self, x, y):
        return self.rows[y][x]

    def box(self, box):
        """The pixels inside box (left, top, right, bottom; right and bottom excluded)."""
        left, top, right, bottom = box
        return [row[left:right] for row in self.rows[top:bottom]]

    def changed(self, other, area):
        """The bounding box of the pixels that differ from other inside area, or None."""
        left, top, right, bottom = area
        xs, ys = [], []
        for y in range(top, bottom):
            mine, theirs = self.rows[y], other.rows[y]
            for x in range(left, right):
                if mine[x] != theirs[x]:
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None

    def save(self, name):
        """Writes the screenshot as build/test/screenshots/NAME (PNG) and returns its path."""
        os.makedirs(SHOTS, exist_ok=True)
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body)))

        path = os.path.join(SHOTS, name)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
        return path


def dark(p):
    return sum(p) < 3 * 100


def make_locales():
    """zh_CN.UTF-8 and en_US.UTF-8 compiled into LOCALES, once."""
    for name, source in (("zh_CN.UTF-8", "zh_CN"), ("en_US.UTF-8", "en_US")):
        target = os.path.join(LOCALES, name)
        if not os.path.isdir(target):
            os.makedirs(LOCALES, exist_ok=True)
            done = subprocess.run(["localedef", "-i", source, "-f", "UTF-8", target],
                                  capture_output=True, text=True)
            if not os.path.isdir(target):
                raise AssertionError("localedef could not compile %s (is the locales package "
                                     "installed?): %s" % (name, done.stderr))


class Desktop:
    """Xvfb, the test's prefix set to a virtual desktop with a taskbar, and a console program that
    keeps that desktop open between the server's runs."""

    def __init__(self, work):
        self.xvfb = self.holder = None
        self.display = ""
        self.path = os.environ.get("PATH", "")
        try:
            self.start(work)
        except BaseException:
            self.close()
            raise

    def start(self, work):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
             "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

        self.browser_log = os.path.join(work, "opened.txt")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        # Wine hands web addresses to the Linux desktop's opener; this one notes them.
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.browser_log)
        os.chmod(opener, 0o755)
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "")

        self.make_prefix()
        self.holder = subprocess.Popen([WINE, "cmd"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=self.env(), start_new_session=True)
        # The taskbar is up when the bottom row is no longer the desktop's colour.
        self.empty = wait_until(self.taskbar_shown, START_TIMEOUT)
        if not self.empty:
            path = Shot(self.display).save("tray-no-taskbar.png")
            raise AssertionError("no taskbar showed on the virtual desktop (see %s)" % path)
        time.sleep(2)  # drawn whole
        self.empty = Shot(self.display)
        self.taskbar_top = next(y for y in range(HEIGHT - 1, 0, -1)
                                if self.empty.at(WIDTH // 2, y) != self.empty.at(WIDTH // 2,
                                                                                  HEIGHT - 1))
        self.taskbar_top += 1

    def taskbar_shown(self):
        shot = Shot(self.display)
        return shot if shot.at(WIDTH // 2, HEIGHT - 1) != shot.at(WIDTH // 2, HEIGHT // 2) else None

    def env(self, ui="en_US.UTF-8"):
        """Wine's environment with ui as the user interface language (LC_MESSAGES)."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("LC_") and k != "LANGUAGE"}
        env.update({"WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "DISPLAY": self.display,
                    "LOCPATH": LOCALES, "LANG": "zh_CN.UTF-8", "LC_MESSAGES": ui,
                    "PATH": self.path})
        if not self.display:
            del env["DISPLAY"]
        env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "mscoree,mshtml=")
        env.pop("WINEPATH", None)
        return env

    def make_prefix(self):
        subprocess.run([WINESERVER, "-k"], env=self.env(), stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(PREFIX, ignore_errors=True)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        headless = self.env()
        headless.pop("DISPLAY", None)
        subprocess.run([WINE, "wineboot", "--init"], env=headless, check=True, timeout=300, **quiet)
        # The profile's folders must not lead to this machine's home (the server lists some).
        profile = os.path.join(PREFIX, "drive_c", "users")
        for user in os.listdir(profile):
            for name in os.listdir(os.path.join(profile, user)):
                path = os.path.join(profile, user, name)
                if os.path.islink(path):
                    os.unlink(path)
                    os.mkdir(path)
        # "shell" is the virtual desktop's name that brings the taskbar and its notification area.
        for key, value, data in (("HKCU\\Software\\Wine\\Explorer", "Desktop", "shell"),
                                 ("HKCU\\Software\\Wine\\Explorer\\Desktops", "shell",
                                  "%dx%d" % (WIDTH, HEIGHT))):
            subprocess.run([WINE, "reg", "add", key, "/v", value, "/d", data, "/f"], env=headless,
                           check=True, **quiet)
        subprocess.run([WINESERVER, "-w"], env=headless, check=False)

    def opened(self):
        try:
            with open(self.browser_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env(), check=True)

    def close(self):
        if self.holder and self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.holder.pid, signal.SIGKILL)
                self.holder.wait()
        subprocess.run([WINESERVER, "-k"], env=self.env(), stderr=subprocess.DEVNULL, check=False)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()


class TrayServer:
    """kelloma-server.exe in tray mode on the desktop, standard error into a file. Started
    straight from Linux, or through start /wait /b as from a console window, which is how a
    desktop program shares a console and so hears its Ctrl+C."""

    def __init__(self, desktop, work, ui, args=(), console=False):
        self.desktop = desktop
        self.port = box.free_port()
        self.log_path = os.path.join(work, "server-%d.log" % self.port)
        command = [WINE, EXE, "-addr", "127.0.0.1:%d" % self.port, *args]
        if console:
            command = [WINE, "start", "/wait", "/b", box.windows_path(EXE), *command[2:]]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log,
                                         env=desktop.env(ui), start_new_session=True)
        if not wait_until(self.answers, START_TIMEOUT):
            raise AssertionError("the server did not answer: %s" % self.log())
        # The icon is what changed in the taskbar's right half since the desktop was empty.
        area = (WIDTH // 2, desktop.taskbar_top, WIDTH, HEIGHT)
        self.icon = wait_until(lambda: Shot(desktop.display).changed(desktop.empty, area), 30)
        if not self.icon:
            raise AssertionError("no icon showed in the taskbar's notification area")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("server ended with status %s: %s"
                                 % (self.proc.returncode, self.log()))
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/ping" % self.port,
                                        timeout=2) as r:
                return r.status == 200
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return False

    def status(self):
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/admin/status" % self.port,
            headers={"Origin": "http://127.0.0.1:%d" % self.port})
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.load(r)

    def icon_centre(self):
        left, top, right, bottom = self.icon
        return (left + right) // 2, (top + bottom) // 2

    def open_menu(self):
        """Right-clicks the icon, moves the pointer off it (its tip would cover the menu) and
        returns the screenshot and the menu's box."""
        x, y = self.icon_centre()
        self.desktop.xdotool("mousemove", x, y, "click", 3)
        self.desktop.xdotool("mousemove", WIDTH // 3, HEIGHT // 3)
        area = (0, 0, WIDTH, self.desktop.taskbar_top)
        time.sleep(1)
        menu = wait_until(lambda: Shot(self.desktop.display).changed(self.desktop.empty, area), 10)
        if not menu:
            raise AssertionError("no menu showed after a right click on the icon")
        time.sleep(0.5)  # drawn whole
        shot = Shot(self.desktop.display)
        return shot, shot.changed(self.desktop.empty, area)

    def wait_exit(self):
        try:
            return self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("server did not end within %d s: %s"
                                 % (STOP_TIMEOUT, self.log()))

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def menu_rows(shot, box):
    """The menu's item rows, top to bottom, as (top, bottom) spans of rows holding dark (text)
    pixels; the separator, a light line, holds none. A gap of a few rows (under a letter whose
    descender is drawn light) stays inside its item."""
    left, top, right, bottom = box
    spans = []
    for y in range(top, bottom):
        if any(dark(p) for p in shot.rows[y][left + 1:right - 1]):
            if spans and y - spans[-1][1] <= 3:
                spans[-1] = (spans[-1][0], y + 1)
            else:
                spans.append((y, y + 1))
    return spans


def text_left(shot, box, rows):
    """The leftmost column with text in any of the rows: where the labels begin."""
    return min(x for top, bottom in rows for y in range(top, bottom)
               for x in range(box[0] + 1, box[2] - 1) if dark(shot.at(x, y)))


class TrayTest(unittest.TestCase):
    """The runs share one desktop; they run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "xwd", "localedef"):
            if not shutil.which(tool):
                raise AssertionError("%s is missing; scripts/setup --windows installs it" % tool)
        make_locales()
        cls.work = tempfile.mkdtemp(prefix="kelloma-tray-", dir=os.path.join(ROOT, "build"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.desktop = Desktop(cls.work)
        cls.addClassCleanup(cls.desktop.close)
        cls.menus = {}

    def start(self, ui, args=(), console=False):
        server = TrayServer(self.desktop, self.work, ui, args, console)
        self.addCleanup(server.kill)
        return server

    def assert_icon_drawn(self, shot, box):
        """The drawn icon, however the tray scales it: its dark blue square, the white triangle
        and the coloured rays."""
        left, top, right, bottom = box
        self.assertTrue(12 <= right - left <= 36 and 12 <= bottom - top <= 36,
                        "icon box %s is not icon-sized" % (box,))
        pixels = [p for row in shot.box(box) for p in row]
        navy = [p for p in pixels if p[0] < 60 and p[1] < 65 and 30 <= p[2] < 110 and p[2] > p[0]]
        white = [p for p in pixels if min(p) > 215]
        rays = [p for p in pixels if p[2] > 200 and (p[1] > 150 > p[0] or p[0] > 150 > p[1])]
        self.assertGreater(len(navy), len(pixels) // 4, "the dark square is missing")
        self.assertGreater(len(white), 4, "the white triangle is missing")
        self.assertGreater(len(rays), 2, "the cyan and violet rays are missing")

    def assert_quits_cleanly(self, server):
        self.assertEqual(server.wait_exit(), 0, server.log())
        # Wine closes a program's sockets a moment after its end is reported.
        self.assertTrue(wait_until(lambda: port_is_free(server.port), 5),
                        "port %d still taken" % server.port)
        area = (WIDTH // 2, self.desktop.taskbar_top, WIDTH, HEIGHT)
        self.assertIsNotNone(
            wait_until(lambda: Shot(self.desktop.display).changed(self.desktop.empty, area) is None,
                       10), "the icon stayed in the notification area after the quit")

    def click_row(self, box, row):
        self.desktop.xdotool("mousemove", (box[0] + box[2]) // 2, (row[0] + row[1]) // 2,
                             "click", 1)

    def test_1_english_menu_tip_and_left_click(self):
        server = self.start("en_US.UTF-8", ["-open"])
        url = "http://127.0.0.1:%d/" % server.port
        self.assertEqual(wait_until(self.desktop.opened, 30), [url], "-open opens the dashboard")

        # The tip shows while the pointer rests on the icon.
        x, y = server.icon_centre()
        self.desktop.xdotool("mousemove", x, y)
        time.sleep(2)
        shot = Shot(self.desktop.display)
        shot.save("tray-icon.png")
        self.assert_icon_drawn(shot, server.icon)
        self.assertIsNotNone(shot.changed(self.desktop.empty, (0, 0, WIDTH, server.icon[1])),
                             "no tip showed over the icon")

        self.desktop.xdotool("click", 1)
        self.assertEqual(wait_until(lambda: len(self.desktop.opened()) == 2 and
                                    self.desktop.opened(), 30), [url, url],
                         "a left click opens the dashboard")

        # A second copy on the same port shows the first one's dashboard and ends.
        second = subprocess.run([WINE, EXE, "-addr", "127.0.0.1:%d" % server.port],
                                env=self.desktop.env(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=START_TIMEOUT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(wait_until(lambda: len(self.desktop.opened()) == 3 and
                                    self.desktop.opened(), 30), [url] * 3)

        shot, box = server.open_menu()
        shot.save("tray-en.png")
        rows = menu_rows(shot, box)
        self.assertEqual(len(rows), 4, "four labelled items in %s" % (box,))
        self.assertLessEqual(box[3], server.icon[3], "the menu opens upwards from the pointer")
        type(self).menus["en"] = shot.box(box)

        self.click_row(box, rows[3])
        self.assert_quits_cleanly(server)

    def test_2_chinese_menu_and_autostart_check_mark(self):
        server = self.start("zh_CN.UTF-8")
        self.assertFalse(server.status()["autostart"])
        shot, box = server.open_menu()
        rows = menu_rows(shot, box)
        self.assertEqual(len(rows), 4)
        if "en" in self.menus:
            self.assertTrue(shot.box(box) != self.menus["en"],
                            "the Chinese menu looks like the English one")
        margin = (box[0] + 1, text_left(shot, box, rows) - 1)

        def check_mark(shot, row):
            return sum(dark(shot.at(x, y)) for y in range(*row) for x in range(*margin))

        self.assertEqual(check_mark(shot, rows[1]), 0, "no check mark while autostart is off")
        self.click_row(box, rows[1])
        self.assertTrue(wait_until(lambda: server.status()["autostart"], 10),
                        "the autostart item turns autostart on")

        unchecked = box
        shot, box = server.open_menu()
        shot.save("tray-zh.png")
        self.assertEqual(box, unchecked, "the menu moved between showings")
        rows = menu_rows(shot, box)
        self.assertEqual(len(rows), 4)
        self.assertGreater(check_mark(shot, rows[1]), 3, "the autostart item shows a check mark")
        for other in (0, 2, 3):
            self.assertEqual(check_mark(shot, rows[other]), 0, "a check mark on item %d" % other)

        self.click_row(box, rows[1])
        self.assertTrue(wait_until(lambda: not server.status()["autostart"], 10),
                        "the checked item turns autostart off")
        shot, box = server.open_menu()
        self.click_row(box, menu_rows(shot, box)[3])
        self.assert_quits_cleanly(server)

    def test_3_ctrl_c_in_the_console_quits_the_tray(self):
        server = self.start("en_US.UTF-8", console=True)
        os.killpg(server.proc.pid, signal.SIGINT)
        self.assert_quits_cleanly(server)


def main():
    global EXE
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    EXE = os.path.abspath(sys.argv[1])
    if not os.path.isfile(EXE):
        print("tray_test: no server at %s" % EXE, file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(TrayTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
