"""`config`: an administrator answers the setup's questions in a real terminal (tmux), typing as a person would."""
import json
import shutil
import subprocess

import pytest

from conftest import wait_until

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

STORED = {
    "mode": "fullscreen",
    "paused": True,
    "TRACK_WINDOW_TITLES": True,
    "DNS_STATS": True,
    "weekday": {"DAILY_LIMIT_HOURS": 6, "POMODORO_START": 50, "BLOCK_START": "7:00", "BLOCK_END": "06:45"},
    "weekend": {"DAILY_LIMIT_HOURS": 12, "POMODORO_START": 30, "BLOCK_START": "22:00", "BLOCK_END": "08:00"},
    "DNS_BLOCKLIST": ["zeta.example", "alpha.example", "zeta.example", "re:^café\\.fr$"],
}


class Terminal:
    """One program running in a private tmux server, 120 columns by 40 lines."""

    def __init__(self, tmp_path, argv, env):
        self.socket = str(tmp_path / "tmux.sock")
        self.status_file = tmp_path / "exit-status"
        self.env = env
        # A shell between tmux and the program records its exit status: tmux does not always reap a pane's
        # process in time to report it. remain-on-exit keeps the screen readable after the program ends; the
        # program waits for its first answer by then, so setting it second is not late.
        script = '"$@"; echo $? > "$STATUS_FILE"'
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", "-s", "setup", "-e", f"STATUS_FILE={self.status_file}",
                  "--", "/bin/sh", "-c", script, "sh", *argv, ";", "set-option", "-t", "setup", "remain-on-exit", "on")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True, text=True,
                              check=True, timeout=30).stdout

    def screen(self):
        """Everything the program printed so far, wrapped lines joined, trailing blanks trimmed."""
        text = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "setup")
        lines = [line.rstrip() for line in text.splitlines() if not line.startswith("Pane is dead (")]
        return "\n".join(lines).rstrip("\n")

    def wait_for(self, prompt, count=1):
        """Waits until `prompt` shows for the `count`th time, at the end of the screen: the program waits there."""
        shown = prompt.rstrip()  # the screen keeps no trailing blanks
        ok = wait_until(lambda: (s := self.screen()).count(shown) >= count and s.endswith(shown), timeout=15)
        assert ok, f"never saw {prompt!r} ({count}x):\n{self.screen()}"

    def type(self, text=""):
        if text:
            self.tmux("send-keys", "-t", "setup", "-l", text)
        self.tmux("send-keys", "-t", "setup", "Enter")

    def answer(self, prompt, text="", count=1):
        self.wait_for(prompt, count)
        self.type(text)

    def exit_status(self):
        ended = wait_until(lambda: self.status_file.exists() and self.status_file.read_text().endswith("\n"),
                           timeout=15)
        assert ended, self.screen()
        return int(self.status_file.read_text())

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=30)


@pytest.fixture
def terminal(tmp_path, app):
    opened = []

    def open_(*args, **env):
        t = Terminal(tmp_path, [str(app.exe), *args], app.env(**env))
        opened.append(t)
        return t

    yield open_
    for t in opened:
        t.close()


def test_administrator_sets_up_profiles_and_blocklist_and_restarts_the_service(app, tools, terminal):
    tools.add("systemctl", output="Job for brisvane.service queued and finished.\n")
    app.config.write_text(json.dumps(STORED, ensure_ascii=False), encoding="utf-8")
    term = terminal("config")

    term.answer("  Daily Limit (Hours) [current: 6]: ", "7")
    assert term.screen().startswith("=== DE Zozur Iriruro Setup ===\n\n--- Weekday (Mon-Fri) ---\n")
    term.answer("  Pomodoro Start (minute of hour) [current: 50]: ")
    # The stored 7:00 is not HH:MM: Enter cannot keep it, and neither can typing it again.
    start = "  Block Start [current: 7:00]: "
    term.answer(start)
    term.answer(start, "7:00", count=2)
    term.answer(start, "21:15", count=3)
    assert term.screen().count("  [!] Error: Use HH:MM format (e.g., 23:00)") == 2
    term.answer("  Block End [current: 06:45]: ")

    term.answer("  Daily Limit (Hours) [current: 12]: ", "eight")
    term.answer("  Daily Limit (Hours) [current: 12]: ", "8", count=2)
    assert "  [!] Error: Enter a whole number (e.g., 9)" in term.screen()
    term.answer("  Pomodoro Start (minute of hour) [current: 30]: ")
    term.answer("  Block Start [current: 22:00]: ", "23:30")
    term.answer("  Block End [current: 08:00]: ")

    term.wait_for("  > ")
    assert "  current: zeta.example, alpha.example, zeta.example, re:^café\\.fr$" in term.screen()
    typed = ["  Ads.Example.NET", "*.tracker.example", "ads.example.net", "bad pattern"]
    for n, line in enumerate(typed, start=1):
        term.answer("  > ", line, count=n)
    assert "  Invalid pattern 'bad pattern': " in term.screen()
    term.answer("  > ", "", count=len(typed) + 1)
    term.answer("[y/N]\n  > ", "Y")
    term.answer("Restart service to apply changes? (y/n): ", "y")

    assert term.exit_status() == 0
    screen = term.screen()
    assert f"✅ Configuration saved: {app.config}\n" in screen
    assert screen.endswith("Restarting service...\nDone.")
    assert "Job for" not in screen  # the service manager's own output stays hidden
    assert tools.calls("systemctl") == [["restart", "brisvane"]]
    assert app.config.read_bytes() == """{
    "mode": "normal",
    "DNS_BLOCKLIST": [
        "*.tracker.example",
        "ads.example.net"
    ],
    "DNS_STATS": false,
    "weekday": {
        "DAILY_LIMIT_HOURS": 7,
        "POMODORO_START": 50,
        "BLOCK_START": "21:15",
        "BLOCK_END": "06:45"
    },
    "weekend": {
        "DAILY_LIMIT_HOURS": 8,
        "POMODORO_START": 30,
        "BLOCK_START": "23:30",
        "BLOCK_END": "08:00"
    }
}""".encode("utf-8")


def test_enter_everywhere_keeps_the_list_and_writes_it_back_in_utf8(app, tools, terminal):
    tools.add("systemctl")
    stored_valid = {**STORED, "weekday": {**STORED["weekday"], "BLOCK_START": "19:00"}}
    app.config.write_text(json.dumps(stored_valid), encoding="utf-8")  # non-ASCII as \u escapes
    term = terminal("config")
    for n in range(1, 9):
        term.answer("]: ", count=n)
    term.answer("  > ")
    term.answer("(y/n): ", "n")

    assert term.exit_status() == 0
    assert "[y/N]" not in term.screen()
    assert tools.calls() == []
    text = app.config.read_text(encoding="utf-8")
    assert '"re:^café\\\\.fr$"' in text
    written = json.loads(text)
    assert list(written) == ["mode", "DNS_BLOCKLIST", "DNS_STATS", "weekday", "weekend"]
    assert written["DNS_BLOCKLIST"] == ["alpha.example", "re:^café\\.fr$", "zeta.example"]
    assert (written["mode"], written["DNS_STATS"]) == ("normal", False)
    assert written["weekday"] == stored_valid["weekday"] and written["weekend"] == STORED["weekend"]


def test_ctrl_d_ends_the_dialogue_in_the_users_language_without_saving(app, tools, terminal):
    prefs = app.home / ".local" / "share" / "brisvane" / "prefs.json"
    prefs.parent.mkdir(parents=True)
    prefs.write_text('{"lang": "de"}', encoding="utf-8")
    original = json.dumps(STORED, ensure_ascii=False, indent=1)
    app.config.write_text(original, encoding="utf-8")
    term = terminal("config")

    term.answer("  Tageslimit (Stunden) [aktuell: 6]: ", "5")
    assert term.screen().startswith("=== DE Zozur Iriruro – Einrichtung ===\n")
    term.wait_for("[aktuell: 50]: ")
    term.tmux("send-keys", "-t", "setup", "C-d")

    assert term.exit_status() == 1
    assert term.screen().endswith("[!] Eingabe beendet. Es wurde nichts gespeichert.")
    assert app.config.read_text(encoding="utf-8") == original
    assert sorted(p.name for p in app.install.iterdir()) == ["brisvane", "config.json"]
    assert tools.calls() == []
