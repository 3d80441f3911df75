"""The command line as a user meets it: help, usage errors, and `mode`."""
import json
import os
import re
import stat

import pytest

PUBLIC = ["config", "gui", "set-password", "status", "service", "mode"]


def test_help_lists_public_subcommands_in_order_and_hides_the_rest(app):
    r = app.run("--help")
    assert r.returncode == 0
    assert "Brisvane Monitor" in r.stdout
    listed = [m.group(1) for m in re.finditer(r"^\s{2}(\S+)\s{2,}\S", r.stdout, re.M)]
    subcommands = [name for name in listed if not name.startswith("-")]
    assert subcommands == PUBLIC
    assert "warning" not in r.stdout and "restore-dns" not in r.stdout
    assert "Run configuration tool" in r.stdout and "Get or set operating mode" in r.stdout


@pytest.mark.parametrize("args, fragment", [
    (["mode", "other"], "other"),
    (["warning"], "--reason"),
    (["frobnicate"], "frobnicate"),
    (["status", "--bogus"], "--bogus"),
])
def test_usage_errors_exit_2_and_touch_nothing(app, args, fragment):
    original = '{\n    "mode": "normal",\n    "x": 1\n}'
    app.config.write_text(original)
    r = app.run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("usage: brisvane")
    assert "error" in r.stderr and fragment in r.stderr
    assert app.config.read_text() == original


def test_subcommand_help(app):
    r = app.run("mode", "--help")
    assert r.returncode == 0
    assert "Mode to set (omit to show current mode)" in r.stdout
    r = app.run("status", "-h")
    assert r.returncode == 0 and "Output as JSON" in r.stdout


def test_mode_shows_current_mode(app):
    assert app.run("mode").stdout == "Current mode: normal\n"  # no file at all
    app.config.write_text(json.dumps({"mode": "fullscreen"}))
    r = app.run("mode")
    assert (r.returncode, r.stdout) == (0, "Current mode: fullscreen\n")


def test_mode_sets_with_two_space_rewrite_keeping_order_owner_and_mode(app):
    app.config.write_text('{\n    "weekday": {\n        "A": 1\n    },\n    "name": "Zoë ✓",\n    "list": []\n}',
                          encoding="utf-8")
    os.chmod(app.config, 0o644)
    before = os.stat(app.config)
    r = app.run("mode", "fullscreen")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Mode changed to: fullscreen", lines[0])
    assert lines[1] == "Mode set to: fullscreen"
    assert app.config.read_text(encoding="utf-8") == (
        '{\n  "weekday": {\n    "A": 1\n  },\n  "name": "Zoë ✓",\n  "list": [],\n  "mode": "fullscreen"\n}')
    after = os.stat(app.config)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (
        before.st_uid, before.st_gid, stat.S_IMODE(before.st_mode))
    assert re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Mode changed to: fullscreen$", app.log_text(), re.M)
    assert app.run("mode", "normal").returncode == 0
    assert json.loads(app.config.read_text())["mode"] == "normal"
    assert list(json.loads(app.config.read_text())) == ["weekday", "name", "list", "mode"]


@pytest.mark.parametrize("content", [None, "{not json"])
def test_mode_set_failure_exits_1(app, content):
    if content is not None:
        app.config.write_text(content)
    r = app.run("mode", "normal")
    assert r.returncode == 1
    assert r.stderr.strip()
    if content is not None:
        assert app.config.read_text() == content
