"""What the relay's tests share: a relay of their own, and waiting on conditions."""
import os
import secrets
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_until(condition, seconds=30):
    """condition()'s first true value, checked every 20 ms; its last, false one when seconds pass
    first."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


def gone(pid):
    """True once pid has ended (a zombie waiting for a reaper counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Relay:
    """tests/wine/relay.py on an ephemeral port with a fresh token; stop() ends it."""

    def __init__(self, work_dir):
        port_file = os.path.join(work_dir, "relay.port")
        self.token = secrets.token_hex(16)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "relay.py"),
                                      "--port-file", port_file], stdout=subprocess.DEVNULL,
                                     env=dict(os.environ, KELLOMA_TEST_RELAY_TOKEN=self.token))
        if not wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, 10) \
                or not os.path.exists(port_file):
            self.stop()
            raise RuntimeError("the relay did not start")
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
