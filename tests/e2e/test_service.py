"""`brisvane service` end to end: the real executable ticking every 5 seconds on a clock set by faketime, with
recording stand-ins for systemctl, shutdown and timedatectl first on PATH, so nothing is really shut down."""
# ctest-resource-lock: port47654
import json
import sqlite3
import subprocess
import time
from contextlib import closing

import pytest

from conftest import DEFAULT_CONFIG, wait_until

TICK = 5.0


def profile(limit, pomodoro, start, end):
    return {"DAILY_LIMIT_HOURS": limit, "POMODORO_START": pomodoro, "BLOCK_START": start, "BLOCK_END": end}


class Service:
    def __init__(self, app, tools):
        self.app = app
        self.tools = tools
        self.proc = None
        tools.add("timedatectl", output="yes\n")
        tools.add("shutdown")
        tools.add("systemctl")

    def write_config(self, config):
        self.app.config.write_text(json.dumps(config, indent=4))

    def write_usage(self, date, seconds):
        self.usage_path.write_text(json.dumps({"date": date, "seconds": seconds}))

    @property
    def usage_path(self):
        return self.app.install / "usage_file.json"

    def usage(self):
        try:
            return json.loads(self.usage_path.read_text())
        except (OSError, ValueError):
            return None

    def start(self, at, *args):
        self.proc = self.app.start(*(args or ("service",)), faketime=at)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.communicate(timeout=10)

    def log(self):
        return self.app.log_text()

    def logged(self, text):
        return text in self.log()

    def wait_for(self, predicate, ticks=3):
        assert wait_until(predicate, timeout=ticks * TICK + 5), self.log()


@pytest.fixture
def service(app, tools):
    s = Service(app, tools)
    yield s
    s.stop()


def test_start_cancels_pending_shutdowns_and_counts_five_seconds_per_tick(service, tools):
    service.write_config(DEFAULT_CONFIG)
    service.write_usage("2025-03-14", 100)
    service.start("2025-03-14 10:00:00")
    seen = []

    def counted_to(target):
        seconds = (service.usage() or {}).get("seconds")
        if seconds is not None and (not seen or seen[-1] != seconds):
            seen.append(seconds)
        return seconds is not None and seconds >= target

    service.wait_for(lambda: counted_to(110))
    assert seen[-2:] == [105, 110]
    assert tools.calls("shutdown")[0] == ["-c"]
    log = service.log()
    assert log.index("Pending shutdowns cancelled.") < log.index("Config file is read from ")
    assert tools.calls("systemctl") == []
    assert service.usage()["date"] == "2025-03-14"


def test_night_window_powers_off_on_every_tick_and_counts_nothing(service, tools):
    service.write_config(DEFAULT_CONFIG)
    service.write_usage("2025-03-14", 100)
    service.start("2025-03-14 20:00:00")
    service.wait_for(lambda: len(tools.calls("systemctl")) >= 2)
    assert all(argv == ["poweroff", "-i"] for argv in tools.calls("systemctl"))
    assert service.usage() == {"date": "2025-03-14", "seconds": 100}
    assert service.log().count("] shutdown time\n") >= 2
    assert "] Linux shutdown\n" in service.log()


def test_pomodoro_break_suspends_on_every_tick_while_counting(service, tools):
    service.write_config(DEFAULT_CONFIG)
    service.write_usage("2025-03-14", 100)
    service.start("2025-03-14 10:55:00")
    service.wait_for(lambda: len(tools.calls("systemctl")) >= 2)
    assert all(argv == ["suspend", "-i"] for argv in tools.calls("systemctl"))
    service.wait_for(lambda: service.usage()["seconds"] >= 110, ticks=1)
    assert "] suspend time\n" in service.log()


def test_pause_is_announced_once_and_counting_resumes_when_it_clears(service, tools):
    paused = dict(DEFAULT_CONFIG, paused=True)
    service.write_config(paused)
    service.write_usage("2025-03-14", 100)
    service.start("2025-03-14 10:00:00")
    service.wait_for(lambda: service.logged("Enforcement paused: skipping limits/usage accumulation"))
    # Nothing happens while paused, so there is nothing to wait for but the ticks themselves.
    time.sleep(TICK + 1)
    assert service.usage() == {"date": "2025-03-14", "seconds": 100}
    service.write_config(DEFAULT_CONFIG)
    service.wait_for(lambda: service.usage()["seconds"] >= 105, ticks=2)
    assert service.log().count("Enforcement paused: skipping limits/usage accumulation") == 1
    assert tools.calls("systemctl") == []


def test_change_of_day_resets_the_usage_file_after_recording_the_finished_day(service, tools):
    quiet = profile(9, 60, "01:00", "02:00")
    service.write_config(dict(DEFAULT_CONFIG, weekday=quiet, weekend=quiet))
    service.write_usage("2025-03-14", 1000)
    service.start("2025-03-14 23:59:50")
    service.wait_for(lambda: (service.usage() or {}).get("date") == "2025-03-15")
    assert "Day changed 2025-03-14 -> 2025-03-15: resetting usage" in service.log()
    usage = service.usage()
    assert usage["seconds"] in (0, 5)
    service.wait_for(lambda: service.usage()["seconds"] >= 5, ticks=1)
    # The tick whose sleep crossed midnight recorded the finished day's total under that day; the new day's
    # first record waits for the next minute.
    with closing(sqlite3.connect(service.app.install / "usage_history.db")) as db:
        rows = db.execute("SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history").fetchall()
    assert [row[:4] for row in rows] == [("2025-03-14", 1010, 9 * 3600, "weekday")]
    assert rows[0][4].startswith("2025-03-15T00:00:0"), rows


def test_unconfirmed_clock_waits_and_counts_nothing(service, tools):
    tools.add("timedatectl", output="no\n")
    service.write_config(DEFAULT_CONFIG)
    service.start("2025-03-14 10:00:00")
    service.wait_for(lambda: service.logged("] Waiting NTP..\n"), ticks=1)
    assert not service.usage_path.exists()
    assert tools.calls("systemctl") == []


@pytest.mark.parametrize("args", [("service",), ()])
def test_missing_configuration_ends_the_service_with_status_0(app, tools, args):
    tools.add("shutdown")
    tools.add("timedatectl", output="yes\n")
    r = app.run(*args, faketime="2025-03-14 10:00:00", timeout=30)
    assert r.returncode == 0
    assert tools.calls("shutdown") == [["-c"]]
    log = app.log_text()
    assert "] Early config read failed (proxy starts with empty blocklist): " in log
    assert "] Service Error: " in log
    assert "Service Error: " in r.stdout  # the service logs to its standard output as well


def test_profile_value_that_is_not_a_number_ends_the_loop(service, tools):
    bad = dict(DEFAULT_CONFIG, weekday=profile("nine", 55, "20:00", "07:00"))
    service.write_config(bad)
    proc = service.start("2025-03-14 10:00:00")
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the loop did not end: " + service.log())
    assert proc.returncode == 0
    assert '] Error happens: DAILY_LIMIT_HOURS is not a number: "nine"\n' in service.log()
