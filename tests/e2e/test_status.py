"""`brisvane status [--json]` against the real executable, with the clock set by faketime."""
import json
import re

import pytest

from conftest import DEFAULT_CONFIG

FRIDAY = "2025-03-14 10:00:00"
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ")


@pytest.fixture
def configured(app, tools):
    app.config.write_text(json.dumps(DEFAULT_CONFIG, indent=4))
    tools.add("timedatectl", output="yes\n")
    return app


def usage_file(app):
    return app.install / "usage_file.json"


@pytest.mark.parametrize("name, usage, ntp, now, expected", [
    ("used today", '{"date": "2025-03-14", "seconds": 3605}', "yes", FRIDAY,
     '{"limit_hours": 9, "used_seconds": 3605, "remaining_minutes": 479, "usage_readable": true, '
     '"ntp_verified": true}'),
    ("clock not confirmed", '{"date": "2025-03-14", "seconds": 3605}', "no", FRIDAY,
     '{"limit_hours": 9, "used_seconds": 3605, "remaining_minutes": 479, "usage_readable": true, '
     '"ntp_verified": false}'),
    ("unreadable usage file", '{"date": "2025-03-14", "sec', "yes", FRIDAY,
     '{"limit_hours": 9, "used_seconds": null, "remaining_minutes": null, "usage_readable": false, '
     '"ntp_verified": true}'),
    ("yesterday's file", '{"date": "2025-03-13", "seconds": 30000}', "yes", FRIDAY,
     '{"limit_hours": 9, "used_seconds": 0, "remaining_minutes": 540, "usage_readable": true, '
     '"ntp_verified": true}'),
    ("limit used up", '{"date": "2025-03-14", "seconds": 40000}', "yes", FRIDAY,
     '{"limit_hours": 9, "used_seconds": 40000, "remaining_minutes": 0, "usage_readable": true, '
     '"ntp_verified": true}'),
    ("no file yet", None, "yes", FRIDAY,
     '{"limit_hours": 9, "used_seconds": 0, "remaining_minutes": 540, "usage_readable": true, '
     '"ntp_verified": true}'),
    ("weekend profile", '{"date": "2025-03-15", "seconds": 60}', "yes", "2025-03-15 10:00:00",
     '{"limit_hours": 10, "used_seconds": 60, "remaining_minutes": 599, "usage_readable": true, '
     '"ntp_verified": true}'),
])
def test_json_line(configured, tools, name, usage, ntp, now, expected):
    tools.add("timedatectl", output=ntp + "\n")
    if usage is not None:
        usage_file(configured).write_text(usage)
    r = configured.run("status", "--json", faketime=now)
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected + "\n"
    # Log lines never reach standard output; they go to standard error.
    assert "Config file is read from " in r.stderr
    assert all(LOG_LINE.match(line) for line in r.stderr.splitlines()), r.stderr
    if ntp == "no":
        assert "NTP not confirmed (unsynced); using the local clock unverified." in r.stderr
    if usage is None:
        assert usage_file(configured).read_text() == '{"date": "2025-03-14", "seconds": 0}'
    elif usage.startswith('{"date": "2025-03-1'):
        assert usage_file(configured).read_text() == usage  # status never rewrites the record


@pytest.mark.parametrize("usage, ntp, expected", [
    ('{"date": "2025-03-14", "seconds": 3605}', "yes",
     "--- Usage Status ---\nDaily Limit: 9h\nRemaining:   479 minutes\n"),
    ("[1, 2", "no",
     "--- Usage Status ---\nDaily Limit: 9h\nRemaining:   unknown (usage file not readable)\n"
     "[!] Clock not verified against NTP; this reading may be off.\n"),
])
def test_text_form(configured, tools, usage, ntp, expected):
    tools.add("timedatectl", output=ntp + "\n")
    usage_file(configured).write_text(usage)
    r = configured.run("status", faketime=FRIDAY)
    assert (r.returncode, r.stdout) == (0, expected), r.stderr


def test_failing_timedatectl_counts_as_unconfirmed(configured, tools):
    # What timedatectl does on a machine not booted with systemd.
    tools.add("timedatectl", output="System has not been booted with systemd as init system (PID 1).\n", rc=1)
    r = configured.run("status", "--json", faketime=FRIDAY)
    assert r.returncode == 0
    assert json.loads(r.stdout)["ntp_verified"] is False
    assert "Error at ntp_state: " in r.stderr and "NTP not confirmed (unknown)" in r.stderr


@pytest.mark.parametrize("content", [None, "{not json", '{"weekday": {}}'])
def test_unreadable_configuration_exits_1(app, tools, content):
    tools.add("timedatectl", output="yes\n")
    if content is not None:
        app.config.write_text(content)
    r = app.run("status", "--json", faketime=FRIDAY)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.strip()
