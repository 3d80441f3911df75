"""The control port of the real service, spoken to with raw lines over TCP: framing, time-outs, the password
rules, and the writers of config.json under concurrent requests. The service runs on a clock set by faketime with
recording stand-ins for systemctl, shutdown and timedatectl, so nothing is really shut down."""
# ctest-resource-lock: port47654
import json
import os
import select
import socket
import threading
import time

import pytest

from conftest import DEFAULT_CONFIG, wait_until

HOST, PORT = "127.0.0.1", 47654
TICK = 5.0
BAD_REQUEST = b'{"ok": false, "error": "bad request"}\n'


def exchange(data: bytes, end=False, timeout=30.0) -> bytes:
    """Sends `data` as it is and reads until the service closes the connection."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(data)
        if end:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


def read_to_end(s) -> bytes:
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def request(action, password="", payload=None):
    line = json.dumps({"action": action, "password": password, "payload": payload or {}}) + "\n"
    reply = exchange(line.encode())
    assert reply.endswith(b"\n") and reply.count(b"\n") == 1, reply
    return json.loads(reply)


@pytest.fixture
def service(app, tools):
    if os.geteuid() != 0:
        pytest.skip("needs root: the service hands its files to root and listens on 127.0.0.1:47654")
    tools.add("timedatectl", output="yes\n")
    tools.add("shutdown")
    tools.add("systemctl")
    app.config.write_text(json.dumps(DEFAULT_CONFIG, indent=4))
    proc = app.start("service", faketime="2025-03-14 10:00:00")
    listening = "Control server listening on 127.0.0.1:47654"
    assert wait_until(lambda: listening in app.log_text() or proc.poll() is not None, timeout=30)
    assert listening in app.log_text(), app.log_text()
    yield app
    if proc.poll() is None:
        proc.terminate()
        proc.communicate(timeout=10)


def set_first_password(password="secret"):
    assert request("set_password", payload={"new_password": password}) == {"ok": True}


def test_unreadable_lines_are_bad_requests_and_the_service_keeps_serving(service):
    # A connection that sends nothing is answered once its 5 seconds are up.
    with socket.create_connection((HOST, PORT), timeout=30) as s:
        started = time.monotonic()
        assert read_to_end(s) == BAD_REQUEST
        assert 4.5 <= time.monotonic() - started < 10
    assert exchange(b"not json\n") == BAD_REQUEST
    assert exchange(b'{"action": "status"', end=True) == BAD_REQUEST

    # A line far beyond the cap is answered while the client is still sending it.
    with socket.create_connection((HOST, PORT), timeout=30) as s:
        sender = threading.Thread(target=lambda: s.sendall(b"x" * (3 << 20)), daemon=True)
        sender.start()
        assert read_to_end(s) == BAD_REQUEST
        sender.join(timeout=30)

    # Valid JSON that is not a request gets no reply at all.
    assert exchange(b"[1, 2, 3]\n") == b""
    status = request("status")
    assert status["ok"] is True and status["data"]["password_set"] is False


def test_password_rules_and_the_delay_after_a_wrong_one(service):
    assert request("bogus") == {"ok": False, "error": "no password set; run 'set-password' as admin first"}
    assert request("set_password", payload={"new_password": ""}) == {"ok": False, "error": "empty password"}
    set_first_password("secret")
    assert "Control password set (bootstrap)" in service.log_text()
    assert request("status")["data"]["password_set"] is True
    assert request("bogus", "secret") == {"ok": False, "error": "unknown action: bogus"}
    assert request("set_password", "secret", {"new_password": "x"}) == {
        "ok": False, "error": "unknown action: set_password"}

    # The pause after a wrong password holds that connection alone: a status asked while it runs is answered
    # before it.
    with socket.create_connection((HOST, PORT), timeout=30) as wrong:
        started = time.monotonic()
        wrong.sendall(b'{"action": "bogus", "password": "wrong"}\n')
        assert request("status")["ok"] is True
        assert select.select([wrong], [], [], 0)[0] == [], "status waited for the wrong password's pause"
        assert json.loads(read_to_end(wrong)) == {"ok": False, "error": "invalid password"}
        assert time.monotonic() - started >= 1.0


def test_save_config_rewrites_the_file_and_reloads_the_service(service):
    set_first_password()
    config = dict(DEFAULT_CONFIG, DNS_BLOCKLIST=["Ads.Example.com", "ads.example.com", "*.track.example"],
                  DNS_STATS=True)
    assert request("save_config", "secret", {"config": config}) == {"ok": True}
    saved = json.loads(service.config.read_text(encoding="utf-8"))
    assert saved["DNS_BLOCKLIST"] == ["*.track.example", "ads.example.com"]
    assert saved["DNS_STATS"] is True and saved["paused"] is False
    assert service.config.read_text(encoding="utf-8").startswith('{\n    "weekday": {\n        ')
    assert oct(service.config.stat().st_mode & 0o777) == "0o644"
    assert wait_until(lambda: "Config reloaded via control server" in service.log_text(), timeout=10)

    refused = dict(DEFAULT_CONFIG, weekday=dict(DEFAULT_CONFIG["weekday"], BLOCK_END="24:00"))
    reply = request("save_config", "secret", {"config": refused})
    assert reply == {"ok": False, "error": "weekday.BLOCK_END: invalid time '24:00': hour must be in 0..23"}
    assert json.loads(service.config.read_text(encoding="utf-8")) == saved


def usage_seconds(app):
    try:
        return json.loads((app.install / "usage_file.json").read_text())["seconds"]
    except (OSError, ValueError, KeyError):
        return None


def test_pause_and_resume_reach_the_loop_within_a_tick(service):
    set_first_password()
    assert wait_until(lambda: (usage_seconds(service) or 0) >= 5, timeout=3 * TICK)
    assert request("pause", "secret") == {"ok": True}
    assert wait_until(lambda: "Enforcement paused: skipping limits/usage accumulation" in service.log_text(),
                      timeout=TICK + 2), service.log_text()
    paused_at = usage_seconds(service)
    assert request("resume", "secret") == {"ok": True}
    assert wait_until(lambda: usage_seconds(service) > paused_at, timeout=TICK + 2)
    assert "Enforcement paused=True" in service.log_text()
    assert "Enforcement paused=False" in service.log_text()


def test_concurrent_writers_keep_every_acknowledged_change(service):
    set_first_password()
    replies = {}

    def save(i):
        config = dict(DEFAULT_CONFIG, **{f"marker_{i:02d}": i})
        replies[f"save {i}"] = request("save_config", "secret", {"config": config})

    def pause(i):
        replies[f"pause {i}"] = request("pause", "secret")

    threads = [threading.Thread(target=save, args=(i,)) for i in range(10)]
    threads += [threading.Thread(target=pause, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(replies) == 20
    assert all(r == {"ok": True} for r in replies.values()), replies

    saved = json.loads(service.config.read_text(encoding="utf-8"))
    assert {k: v for k, v in saved.items() if k.startswith("marker_")} == {f"marker_{i:02d}": i for i in range(10)}
    assert saved["paused"] is True
    assert saved["weekday"] == DEFAULT_CONFIG["weekday"]
    assert wait_until(lambda: service.log_text().count("Config reloaded via control server") == 10, timeout=10)
