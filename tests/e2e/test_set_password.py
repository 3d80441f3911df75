"""`set-password`: the administrator sets or resets the control password, from a pipe or a terminal."""
import hashlib
import json
import os
import pty
import select
import shutil
import stat
import subprocess
import tempfile
import termios
import time

import pytest

WARNING = "[!] Run as root (sudo) so the password file is protected (root-only)."


def verifies(record, password):
    derived = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(record["salt"]),
                                  record["iterations"])
    return derived.hex() == record["hash"]


@pytest.fixture
def recorded(tools):
    """chown and chmod are recorded instead of run, so the file's own mode shows what the program wrote."""
    tools.add("chown")
    tools.add("chmod")
    return tools


def test_piped_password_is_stored_root_only_and_verifies(app, recorded):
    auth = app.install / "auth.json"
    auth.write_text('{"salt": "00", "hash": "00", "iterations": 1}')  # replaced without asking for it
    os.chmod(auth, 0o600)
    password = "Zoë's pass ✓"
    r = app.run("set-password", input=f"{password}\n{password}\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "Control password set."
    assert (WARNING in r.stdout) == (os.geteuid() != 0)
    assert "New control password: " in r.stderr and "Confirm: " in r.stderr
    assert password not in r.stdout + r.stderr

    text = auth.read_text(encoding="ascii")
    record = json.loads(text)
    assert text == json.dumps(record)  # one line, ", " and ": ", no line feed
    assert list(record) == ["salt", "hash", "iterations"] and record["iterations"] == 200000
    assert len(record["salt"]) == 32 and len(record["hash"]) == 64
    assert verifies(record, password)
    assert not verifies(record, "Zoë's pass")
    assert stat.S_IMODE(auth.stat().st_mode) == 0o600
    assert recorded.calls("chown") == [["root:root", str(auth)]]
    assert recorded.calls("chmod") == [["600", str(auth)]]
    assert sorted(p.name for p in app.install.iterdir()) == ["auth.json", "brisvane"]


@pytest.mark.parametrize("typed, message, rc", [
    ("first\nsecond\n", "[!] Passwords do not match; aborted.", 0),
    ("first\nfirst \n", "[!] Passwords do not match; aborted.", 0),
    ("\n", "[!] Empty password; aborted.", 0),
    ("", None, 1),
    ("only-once\n", None, 1),
])
def test_nothing_changes_unless_both_entries_agree(app, recorded, typed, message, rc):
    auth = app.install / "auth.json"
    original = '{"salt": "00", "hash": "00", "iterations": 1}'
    auth.write_text(original)
    r = app.run("set-password", input=typed)
    assert r.returncode == rc
    if message:
        assert r.stdout.splitlines()[-1] == message
    else:
        assert "error" in r.stderr
    assert "Control password set." not in r.stdout
    assert auth.read_text() == original
    assert recorded.calls() == []


def _read_until(fd, needle, transcript, timeout=20.0):
    deadline = time.monotonic() + timeout
    while needle not in transcript[0]:
        left = deadline - time.monotonic()
        assert left > 0, f"never saw {needle!r} in {transcript[0]!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            transcript[0] += os.read(fd, 4096).decode("utf-8", "replace")


def test_terminal_entry_is_not_echoed_and_echo_comes_back(app, recorded):
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([str(app.exe), "set-password"], stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                             env=app.env(), start_new_session=True)
        transcript = [""]
        _read_until(master, "New control password: ", transcript)
        os.write(master, "tty-sëcret\n".encode())
        _read_until(master, "Confirm: ", transcript)
        os.write(master, "tty-sëcret\n".encode())
        out, _ = p.communicate(timeout=60)
        assert p.returncode == 0
        assert out.decode() == "Control password set.\n"
        while select.select([master], [], [], 0.2)[0]:
            try:
                transcript[0] += os.read(master, 4096).decode("utf-8", "replace")
            except OSError:
                break
        assert "tty-sëcret" not in transcript[0]
        assert termios.tcgetattr(slave)[3] & termios.ECHO, "echo must be switched back on"
    finally:
        os.close(master)
        os.close(slave)
    assert verifies(json.loads((app.install / "auth.json").read_text()), "tty-sëcret")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the command as an ordinary user")
def test_ordinary_user_is_warned_and_the_password_is_still_stored():
    root = tempfile.mkdtemp(prefix="brisvane-setpw-")
    try:
        os.chmod(root, 0o777)
        exe = os.path.join(root, "brisvane")
        shutil.copy2(os.environ.get("BRISVANE_EXE") or "../../build/brisvane", exe)
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "LANG": "C.UTF-8"}
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "set-password"],
                           input="pw\npw\n", capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert lines[0] == WARNING
        assert lines[-1] == "Control password set."
        auth = os.path.join(root, "auth.json")
        assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
        with open(auth) as f:
            assert verifies(json.load(f), "pw")
    finally:
        shutil.rmtree(root)
