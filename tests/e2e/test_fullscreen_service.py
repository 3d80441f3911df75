"""`brisvane service` in fullscreen mode on a real X server: at a block or a break it starts the real
`brisvane warning` in the logged-in user's session through `sudo -u USER env ...`, keeps one up at a time and
starts the next one within a tick of the last one ending; the usage history fills once a minute meanwhile.

The fake `sudo` records its arguments and then runs the `env ...` command it was given, so the warning really
opens its window on the Xvfb. The service runs in a private mount namespace in which /tmp/.X11-unix lists only
that Xvfb's socket, as on a machine with one display (other X servers on this machine cannot be picked), and in
which the user's runtime directory exists."""
# ctest-resource-lock: port47654
import json
import os
import signal
import sqlite3
import subprocess
import tempfile
import time
from contextlib import closing
from pathlib import Path

import pytest

from conftest import DEFAULT_CONFIG, wait_until

TICK = 5.0
USER, UID = "kid", 4711
BLOCK_REASON = "Usage limit reached / Night block active"
BREAK_REASON = "Break time (Pomodoro)"


@pytest.fixture
def display():
    """An Xvfb with one 1024x768 screen; yields its display name."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset", "-screen", "0",
                               "1024x768x24"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    yield ":" + number
    server.terminate()
    server.wait(timeout=10)


def private_machine(display, sockets_dir):
    """A command prefix that runs the rest in a private mount namespace that looks like a machine with one
    display and one logged-in user: /tmp/.X11-unix holds just the entry of `display` (clients reach the server
    through its abstract socket) and /run is a fresh one with the user's runtime directory, so nothing the
    warning makes there is left on this machine."""
    (Path(sockets_dir) / f"X{display[1:]}").touch()
    script = ('mount --bind "$0" /tmp/.X11-unix && mount -t tmpfs -o mode=755 run /run'
              f' && mkdir -p -m 700 /run/user/{UID} && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(sockets_dir)]


class FullscreenService:
    def __init__(self, app, tools, display, tmp_path):
        self.app = app
        self.tools = tools
        self.display = display
        self.proc = None
        tools.add("timedatectl", output="yes\n")
        tools.add("shutdown")
        tools.add("systemctl")
        tools.answer("loginctl", ["list-sessions"], f"      3 {UID} {USER} seat0 tty2\n")
        tools.answer("loginctl", ["show-session", "3", "-p", "Type"], "x11\n")
        tools.answer("loginctl", ["show-session", "3", "-p", "Active"], "yes\n")
        tools.add("sudo", exec_after=2)  # drops "-u USER" and runs the `env ...` command as it is
        self.sockets = Path(tempfile.mkdtemp(dir=tmp_path))
        app.config.write_text(json.dumps(dict(DEFAULT_CONFIG, mode="fullscreen"), indent=4))
        self.usage_path.write_text(json.dumps({"date": "2025-03-14", "seconds": 100}))

    @property
    def usage_path(self):
        return self.app.install / "usage_file.json"

    def usage(self):
        try:
            return json.loads(self.usage_path.read_text())
        except (OSError, ValueError):
            return None

    def start(self, at):
        self.proc = self.app.start("service", faketime=at, wrapper=private_machine(self.display, self.sockets))

    def warnings(self):
        """Process ids of the running `brisvane warning` processes started from this install."""
        pids = []
        for entry in Path("/proc").iterdir():
            try:
                argv = (entry / "cmdline").read_bytes().split(b"\0")
                state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError, ValueError):
                continue
            if argv[:2] == [str(self.app.exe).encode(), b"warning"] and state != "Z":
                pids.append(int(entry.name))
        return pids

    def visible_windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "brisvane"], capture_output=True,
                             text=True, timeout=20, env={**os.environ, "DISPLAY": self.display}).stdout
        return out.split()

    def launches(self):
        return self.tools.calls("sudo")

    def expected_launch(self, reason):
        return ["-u", USER, "env", f"DISPLAY={self.display}", "XAUTHORITY=", f"XDG_RUNTIME_DIR=/run/user/{UID}",
                f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{UID}/bus", "QT_QPA_PLATFORM=wayland;xcb",
                str(self.app.exe), "warning", "--reason", reason]

    def history(self):
        """Rows of the history store in the install directory; [] until the table exists."""
        db = self.app.install / "usage_history.db"
        if not db.exists():
            return []
        with closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True)) as conn:
            try:
                return conn.execute("SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history"
                                    " ORDER BY date").fetchall()
            except sqlite3.OperationalError:
                return []

    def wait_for(self, predicate, timeout):
        assert wait_until(predicate, timeout=timeout), self.app.log_text()

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        # The warning outlives the service by design and holds the service's output pipes open meanwhile. Whatever
        # the service started carries this run's private tools directory in its environment.
        marker = f"FAKE_TOOLS_DIR={self.tools.state}".encode()
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "environ").read_bytes().split(b"\0"):
                    os.kill(int(entry.name), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                continue
        self.proc.communicate(timeout=10)


@pytest.fixture
def service(app, tools, display, tmp_path):
    s = FullscreenService(app, tools, display, tmp_path)
    yield s
    s.stop()


def test_block_keeps_one_warning_up_and_starts_the_next_within_a_tick_of_its_end(service, tools):
    service.start("2025-03-14 21:00:00")
    service.wait_for(lambda: len(service.warnings()) == 1 and service.visible_windows(), timeout=TICK + 15)
    first = service.warnings()[0]
    assert service.launches() == [service.expected_launch(BLOCK_REASON)]

    # Ticks pass while the warning is up: nothing more is started, nothing counted, nothing shut down.
    time.sleep(2 * TICK)
    assert service.warnings() == [first]
    assert len(service.launches()) == 1

    # The loop logs the line before it launches: the next tick after the end is at most one tick away.
    showing = f"] Showing fullscreen warning: {BLOCK_REASON}\n"
    assert service.app.log_text().count(showing) == 1
    os.kill(first, signal.SIGTERM)
    ended = time.monotonic()
    service.wait_for(lambda: service.app.log_text().count(showing) == 2, timeout=TICK + 2)
    assert time.monotonic() - ended <= TICK + 1
    service.wait_for(lambda: [p for p in service.warnings() if p != first] and service.visible_windows(), timeout=15)
    assert service.launches() == [service.expected_launch(BLOCK_REASON)] * 2

    log = service.app.log_text()
    assert log.count(showing) == 2
    assert service.usage() == {"date": "2025-03-14", "seconds": 100}
    assert service.history() == []  # nothing is recorded during a block
    assert tools.calls("systemctl") == []
    assert "Error happens" not in log


def test_break_shows_the_warning_while_the_count_grows_and_the_history_fills_each_minute(service, tools):
    # Ten seconds before a new minute: the first tick records at once, the second, ending in the next minute, again.
    service.start("2025-03-14 10:55:50")
    service.wait_for(lambda: len(service.warnings()) == 1 and service.visible_windows(), timeout=TICK + 15)
    assert service.launches() == [service.expected_launch(BREAK_REASON)]

    seen = []

    def counted_to(target):
        seconds = (service.usage() or {}).get("seconds")
        if seconds is not None and (not seen or seen[-1] != seconds):
            seen.append(seconds)
        return seconds is not None and seconds >= target

    service.wait_for(lambda: counted_to(115) and service.history() and service.history()[0][1] >= 110,
                     timeout=3 * TICK + 5)
    assert seen[-2:] == [110, 115]
    rows = service.history()
    assert len(rows) == 1
    date, seconds, limit, profile, updated_at = rows[0]
    assert (date, limit, profile) == ("2025-03-14", 9 * 3600, "weekday")
    assert seconds == 110  # the running total, replaced at the first tick that ended in minute 56
    assert updated_at.startswith("2025-03-14T10:56:"), updated_at

    assert len(service.launches()) == 1  # the first warning is still up
    assert service.app.log_text().count(f"] Showing fullscreen warning: {BREAK_REASON}\n") == 1
    assert tools.calls("systemctl") == []
