#!/usr/bin/env python3
"""The Windows downloads under Wine, as a user unpacks, installs, runs and removes them.

Usage: package_test.py PACKAGE_DIR LAUNCHER_EXE

PACKAGE_DIR holds what scripts/package-windows makes: kelloma-server-<version>-windows-x64.zip and
kelloma-server-<version>-setup.exe. LAUNCHER_EXE is the test launcher (tests/wine/launcher.cc);
a copy of it stands in for Windows' netsh.exe and hands each run to tests/fakes/netsh through a
relay of this test's own, so that the installer's firewall step can be watched.

Runs in a fresh Wine prefix of its own, build/wine-package (WINE names the loader, default
/usr/lib/wine/wine64); the servers it starts listen on free loopback ports. The checks share the
prefix and run in the order of their names. Exit status 0 only when every check passes.
"""

import getpass
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import blackbox_test as box  # noqa: E402  (its Server runs the program in box.PREFIX)
from relaylib import Relay, wait_until  # noqa: E402

PREFIX = os.path.join(ROOT, "build", "wine-package")
WINE = box.WINE
WINESERVER = box.WINESERVER
FAKE_NETSH = os.path.join(ROOT, "tests", "fakes", "netsh")
STEP_TIMEOUT = 120

USER = getpass.getuser()
PROFILE = os.path.join(PREFIX, "drive_c", "users", USER)
INSTALL_DIR = os.path.join(PROFILE, "AppData", "Local", "Programs", "Kelloma Server")
INSTALL_DIR_WIN = "C:\\users\\%s\\AppData\\Local\\Programs\\Kelloma Server" % USER
UNINSTALLER = os.path.join(INSTALL_DIR, "uninstall.exe")
SHORTCUT = os.path.join(PROFILE, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                        "Programs", "Kelloma Server.lnk")
DATA_DIR = os.path.join(PROFILE, ".local", "share", "kelloma")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KellomaServer"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
RUN_VALUE = "KellomaServer"
# The autostart value as the server writes it: its own path, quoted.
AUTOSTART = '"%s\\kelloma-server.exe"' % INSTALL_DIR_WIN

LICENCES = ["README.txt", "boost.txt", "curl.txt", "fmt.txt", "gcc-runtime.txt", "libpng.txt",
            "libzip.txt", "mingw-w64.txt", "nlohmann-json.txt", "re2.txt", "uchardet.txt",
            "zlib.txt"]
PROGRAM_FILES = ["README.txt", "kelloma-server.exe"] + ["licenses/" + n for n in LICENCES]

# No menu entries or file associations in the Linux desktop of whoever runs the tests.
DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"


def wine_env(**extra):
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES=DLL_OVERRIDES)
    env.update(extra)
    return env


def prefix_processes():
    """The command lines of the processes that run in the prefix, for a failure's message."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("WINEPREFIX=%s" % PREFIX).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append("%s: %s" % (pid, f.read().replace(b"\0", b" ").decode("utf-8",
                                                                                  "replace")))
        except OSError:
            pass
    return "\n".join(found)


def wine(args, env=None, timeout=STEP_TIMEOUT):
    try:
        return subprocess.run([WINE] + args, env=env or wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s did not end within %d s; running in the prefix:\n%s"
                             % (" ".join(args), timeout, prefix_processes())) from None


def wait_for_prefix():
    """Waits until every program in the prefix and its wineserver have ended."""
    try:
        subprocess.run([WINESERVER, "-w"], env=wine_env(), timeout=STEP_TIMEOUT, check=True)
    except subprocess.TimeoutExpired:
        raise AssertionError("the prefix did not come to rest within %d s; running in it:\n%s"
                             % (STEP_TIMEOUT, prefix_processes())) from None


def reg_values(key):
    """The values of a registry key as {name: (type, data)}, or None when the key is missing."""
    r = wine(["reg", "query", key])
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("    "):
            name, kind, *data = line.strip().split("    ", 2)
            values[name] = (kind, data[0].strip() if data else "")
    return values


def run_value():
    """The autostart value's text, or None when it is not there."""
    return (reg_values(RUN_KEY) or {}).get(RUN_VALUE, (None, None))[1]


def files_under(path):
    return sorted(os.path.relpath(os.path.join(d, f), path).replace(os.sep, "/")
                  for d, _, names in os.walk(path) for f in names)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_prefix():
    """A fresh prefix whose profile folders are its own, not links into the Linux home (the
    server's default media folders are among them)."""
    # The wineserver of an earlier run writes the registry as it ends.
    subprocess.run([WINESERVER, "-k"], env=wine_env(), stderr=subprocess.DEVNULL, check=False)
    wait_for_prefix()
    shutil.rmtree(PREFIX, ignore_errors=True)
    r = wine(["wineboot", "--init"], timeout=300)
    if r.returncode != 0:
        raise AssertionError("wineboot failed: %s" % r.stderr.decode("utf-8", "replace")[-2000:])
    for name in os.listdir(PROFILE):
        link = os.path.join(PROFILE, name)
        if os.path.islink(link):
            os.unlink(link)
            os.mkdir(link)


class PackageTest(unittest.TestCase):
    """One user's life with the downloads; the checks run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        def one(pattern_end):
            found = [n for n in os.listdir(PACKAGE_DIR) if n.startswith("kelloma-server-")
                     and n.endswith(pattern_end)]
            if len(found) != 1:
                raise AssertionError("expected one kelloma-server-*%s in %s, found %s"
                                     % (pattern_end, PACKAGE_DIR, found))
            return os.path.join(PACKAGE_DIR, found[0])

        cls.zip = one("-windows-x64.zip")
        cls.setup = one("-setup.exe")
        cls.version = os.path.basename(cls.setup)[len("kelloma-server-"):-len("-setup.exe")]
        cls.work = tempfile.mkdtemp(prefix="kelloma-package-", dir=os.path.join(ROOT, "build"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        make_prefix()
        cls.addClassCleanup(subprocess.run, [WINESERVER, "-k"], env=wine_env(), check=False)
        box.PREFIX = PREFIX

    def start_server(self, exe):
        """The program headless on a free port, answering /api/ping; stopped after the check."""
        box.EXE = exe
        server = box.Server(box.free_port())
        self.addCleanup(server.kill)
        return server

    def install(self, *options, status=0, env=None):
        r = wine([self.setup, "/S", *options], env=env)
        self.assertEqual(r.returncode, status, "setup /S %s" % " ".join(options))

    def uninstall(self, *options, env=None):
        """The uninstaller, silent; it hands its work to a copy of itself that it does not wait
        for, so this waits until every program in the prefix has ended."""
        r = wine([UNINSTALLER, "/S", *options], env=env)
        self.assertEqual(r.returncode, 0, "the uninstaller did not start")
        wait_for_prefix()

    def test_1_portable_zip(self):
        with zipfile.ZipFile(self.zip) as z:
            self.assertEqual(sorted(z.namelist()), sorted(PROGRAM_FILES))
            # Where a user might unpack it: a folder name with a space and Chinese characters.
            unpacked = os.path.join(self.work, "便携 版")
            z.extractall(unpacked)
        for name in PROGRAM_FILES:
            self.assertGreater(os.path.getsize(os.path.join(unpacked, name)), 0, name)
        self.assertTrue(read(os.path.join(unpacked, "README.txt")).startswith(b"# Kelloma Server"))
        server = self.start_server(os.path.join(unpacked, "kelloma-server.exe"))
        self.assertIs(box.get_json(server, "/api/ping")["ok"], True)
        self.assertEqual(server.quit(), 0)

    def test_2_silent_install(self):
        # Asked for the firewall rules, which Wine's netsh cannot make: the install goes on.
        self.install("/FIREWALL=1")
        self.assertEqual(files_under(INSTALL_DIR), sorted(PROGRAM_FILES + ["uninstall.exe"]))
        with zipfile.ZipFile(self.zip) as z:
            for name in PROGRAM_FILES:
                self.assertEqual(read(os.path.join(INSTALL_DIR, name)), z.read(name),
                                 "%s differs from the ZIP's" % name)
        self.assertTrue(os.path.isfile(SHORTCUT), SHORTCUT)
        values = reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall entry")
        exe_win = INSTALL_DIR_WIN + "\\kelloma-server.exe"
        uninstaller = '"%s\\uninstall.exe"' % INSTALL_DIR_WIN
        self.assertEqual({k: v for k, v in values.items() if k != "EstimatedSize"}, {
            "DisplayName": ("REG_SZ", "Kelloma Server"),
            "DisplayVersion": ("REG_SZ", self.version),
            "Publisher": ("REG_SZ", "Kelloma"),
            "DisplayIcon": ("REG_SZ", exe_win),
            "InstallLocation": ("REG_SZ", INSTALL_DIR_WIN),
            "UninstallString": ("REG_SZ", uninstaller),
            "QuietUninstallString": ("REG_SZ", uninstaller + " /S"),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        })
        kind, size = values["EstimatedSize"]
        exe_kib = os.path.getsize(os.path.join(INSTALL_DIR, "kelloma-server.exe")) // 1024
        self.assertEqual(kind, "REG_DWORD")
        self.assertTrue(exe_kib <= int(size, 16) < 2 * exe_kib, "EstimatedSize %s KiB" % size)
        self.assertIsNone(run_value(), "autostart is only made when asked for")

    def test_3_installed_program_and_autostart(self):
        server = self.start_server(os.path.join(INSTALL_DIR, "kelloma-server.exe"))
        self.assertIs(box.get_json(server, "/api/ping")["ok"], True)
        with open(os.path.join(DATA_DIR, "keep-me.txt"), "w") as f:
            f.write("the user's own")
        for on in (True, False):
            status, _, body = box.request(server, "/api/admin/settings", method="POST",
                                          body={"autostart": on}, admin=True)
            self.assertEqual(status, 200, body)
            self.assertEqual(run_value(), AUTOSTART if on else None,
                             "the server's own autostart switch, turned %s" % on)
        self.assertEqual(server.quit(), 0)

        for options, expected in [(["/AUTOSTART=1"], AUTOSTART),
                                  ([], AUTOSTART),  # an upgrade keeps the choice
                                  (["/AUTOSTART=0"], None),
                                  (["/AUTOSTART=1"], AUTOSTART)]:
            self.install(*options)
            self.assertEqual(run_value(), expected, "after setup /S %s" % " ".join(options))

    def test_4_running_program_is_left_alone(self):
        exe = os.path.join(INSTALL_DIR, "kelloma-server.exe")
        before = read(exe)
        server = self.start_server(exe)
        self.install(status=2)
        # Run in place (_?=DIR), the uninstaller works itself and its status tells. NSIS takes DIR
        # as the rest of the command line, unquoted, and Wine quotes an argument with a space in
        # it, so the words go in one by one.
        r = wine([UNINSTALLER, "/S", *("_?=" + INSTALL_DIR_WIN).split(" ")])
        self.assertEqual(r.returncode, 2, "the uninstaller must stop while the program runs")
        self.assertIs(box.get_json(server, "/api/ping")["ok"], True)
        self.assertEqual(server.quit(), 0)
        self.assertEqual(read(exe), before)
        self.assertEqual(files_under(INSTALL_DIR), sorted(PROGRAM_FILES + ["uninstall.exe"]))
        self.assertIsNotNone(reg_values(UNINSTALL_KEY))
        self.assertEqual(run_value(), AUTOSTART)

    def test_5_silent_uninstall_keeps_data(self):
        self.uninstall()
        self.assertFalse(os.path.exists(INSTALL_DIR), files_under(INSTALL_DIR))
        self.assertFalse(os.path.exists(SHORTCUT))
        self.assertIsNone(run_value())
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertTrue(os.path.isfile(os.path.join(DATA_DIR, "config.json")))
        self.assertEqual(read(os.path.join(DATA_DIR, "keep-me.txt")), b"the user's own")

    def test_6_firewall_rules(self):
        relay = Relay(self.work)
        self.addCleanup(relay.stop)
        system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
        shutil.copy(LAUNCHER, os.path.join(system32, "netsh.exe"))
        with open(os.path.join(system32, "netsh.relay"), "w") as f:
            f.write(FAKE_NETSH + "\r\n")
        state = os.path.join(self.work, "firewall.json")
        record = os.path.join(self.work, "netsh-runs.jsonl")
        env = wine_env(WINEDLLOVERRIDES=DLL_OVERRIDES + ";netsh.exe=n",
                       KELLOMA_TEST_RELAY="127.0.0.1:%d" % relay.port,
                       KELLOMA_TEST_RELAY_TOKEN=relay.token,
                       FAKE_NETSH_STATE=state, FAKE_NETSH_RECORD=record)

        def rules():
            if not os.path.exists(state):
                return []
            with open(state) as f:
                return sorted(json.load(f), key=lambda r: r["protocol"])

        def changing_runs():
            if not os.path.exists(record):
                return []
            with open(record) as f:
                runs = [json.loads(line)["argv"] for line in f]
            return [a for a in runs if len(a) > 2 and a[2].lower() in ("add", "delete")]

        exe_win = INSTALL_DIR_WIN + "\\kelloma-server.exe"
        expected = [{"name": "Kelloma Server", "dir": "in", "action": "allow", "profile": "private",
                     "program": exe_win, "protocol": proto, "localport": port}
                    for proto, port in (("TCP", "1339"), ("UDP", "13399"))]

        self.install(env=env)
        self.assertEqual(changing_runs(), [], "a silent install asks for no elevation unasked")
        self.install("/FIREWALL=1", env=env)
        self.assertEqual(rules(), expected)
        self.install("/FIREWALL=1", env=env)
        self.assertEqual(rules(), expected, "a second install replaces the rules")

        self.uninstall(env=env)
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertEqual(rules(), expected, "a silent uninstall asks for no elevation unasked")
        self.install(env=env)
        self.uninstall("/FIREWALL=1", env=env)
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertEqual(rules(), [])


def main():
    global PACKAGE_DIR, LAUNCHER
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    PACKAGE_DIR, LAUNCHER = (os.path.abspath(a) for a in sys.argv[1:])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
