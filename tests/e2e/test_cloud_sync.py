"""The real service linked to the stand-in cloud service: what the first call reports, and how remote unlocks and
signed policies are obeyed or refused, with the sync interval of 60 seconds running in real time."""
# ctest-resource-lock: port47654
import calendar
import json
import sqlite3
import sys
import time
from pathlib import Path

import pytest

from conftest import control, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_standin import CloudStandin  # noqa: E402

START = "2025-03-14 10:00:00"  # a Friday, in UTC
START_UNIX = calendar.timegm(time.strptime(START, "%Y-%m-%d %H:%M:%S"))
INTERVAL = 60
TICK = 5
PASSWORD = "Zoë's pass ✓"
TOKEN = "token-for-device-7"
DEVICE_ID = 7

# The break from minute 0 makes the loop suspend on every tick until a policy says otherwise.
CONFIG = {
    "weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 0, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "weekend": {"DAILY_LIMIT_HOURS": 10, "POMODORO_START": 45, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "DNS_BLOCKLIST": [],
    "TRACK_WINDOW_TITLES": True,
}
# No POMODORO_START on a weekday: no break at all.
POLICY = {
    "weekday": {"DAILY_LIMIT_HOURS": 8, "BLOCK_START": "22:00", "BLOCK_END": "06:30", "note": "für heute"},
    "weekend": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 50, "BLOCK_START": "23:00", "BLOCK_END": "07:00"},
}
QUEUED = [  # inserted out of order; they must go out oldest first
    ("resumed", "2025-03-13T09:00:00+00:00", "{}"),
    ("paused", "2025-03-12T18:30:00+00:00", "{}"),
    ("limit_reached", "2025-03-13T21:00:00+00:00", "{}"),
]


def policy_command(cid, nonce, payload, expires_at=START_UNIX + 3600, **sign):
    return {"id": cid, "action": "set_policy", "nonce": nonce, "expires_at": expires_at, "payload": payload,
            "sign": {"password": PASSWORD, **sign}}


def prepare_install(app):
    install = app.install
    (install / "config.json").write_text(json.dumps(CONFIG, indent=4), encoding="utf-8")
    r = app.run("set-password", input=f"{PASSWORD}\n{PASSWORD}\n")
    assert r.returncode == 0, r.stderr

    db = sqlite3.connect(install / "cloud_outbox.db")
    db.execute("CREATE TABLE IF NOT EXISTS outbox (client_event_id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
               "occurred_at TEXT NOT NULL, detail TEXT)")
    db.executemany("INSERT INTO outbox VALUES (?, ?, ?, ?)", [(f"{k}-{at}", k, at, d) for k, at, d in QUEUED])
    db.commit()
    db.close()

    db = sqlite3.connect(install / "usage_history.db")
    db.execute("CREATE TABLE IF NOT EXISTS usage_history (date TEXT PRIMARY KEY, seconds INTEGER NOT NULL DEFAULT 0, "
               "limit_seconds INTEGER, profile TEXT, updated_at TEXT)")
    db.executemany("INSERT INTO usage_history VALUES (?, ?, ?, ?, ?)",
                   [(f"2025-03-{d:02d}", 100 * d, 32400, "weekday", None) for d in range(4, 14)])
    db.commit()
    db.close()


def link(app, base_url):
    """device.json as the service writes it when linking: one line, ASCII, root-only."""
    record = {"token": TOKEN, "base_url": base_url, "device_id": DEVICE_ID, "name": "Zoë's desk",
              "accept_remote_unlock": True, "reporter_token": "ab" * 32}
    path = app.install / "device.json"
    path.write_text(json.dumps(record), encoding="ascii")
    path.chmod(0o600)


@pytest.fixture
def cloud(tmp_path):
    standin = CloudStandin(record_path=tmp_path / "sync_bodies.jsonl").start()
    yield standin
    standin.stop()


def test_linked_service_reports_and_obeys_only_what_it_may(app, tools, cloud):
    for name in ("shutdown", "systemctl"):
        tools.add(name)
    tools.add("timedatectl", output="yes\n")
    prepare_install(app)
    link(app, cloud.url)
    cloud.register(TOKEN, DEVICE_ID)
    salt = json.loads((app.install / "auth.json").read_text())["salt"]

    caps = json.loads(json.dumps(POLICY))
    caps["weekday"]["DAILY_LIMIT_HOURS"] = 0
    # The first answer is slow, so the loop is seen suspending before the policy arrives.
    cloud.answer(delay=2 * TICK, commands=[
        policy_command("p-ok", "n-ok", POLICY),
        policy_command("p-caps", "n-caps", caps),
        policy_command("p-expired", "n-expired", POLICY, expires_at=START_UNIX - 60),
        policy_command("p-other", "n-other", POLICY, device_id=DEVICE_ID + 1),
        policy_command("p-altered", "n-altered", POLICY, alter={"weekend": POLICY["weekday"]}),
    ])
    unlock = {"id": "u1", "action": "unlock", "nonce": "n-unlock", "expires_at": START_UNIX + 3600,
              "payload": {"pause": True, "clear_password": True}}
    cloud.answer(commands=[unlock, dict(unlock, id="u1-again"), policy_command("p-nopw", "n-nopw", POLICY)])

    proc = app.start("service", faketime=START, env={"TZ": "UTC"})
    try:
        def calls(n, timeout):
            assert wait_until(lambda: len(cloud.bodies()) >= n, timeout=timeout), app.log_text()
            return [c["body"] for c in cloud.bodies()]

        def usage():
            try:
                return json.loads((app.install / "usage_file.json").read_text())["seconds"]
            except (OSError, ValueError, KeyError):
                return None

        def suspends():
            return sum(1 for argv in tools.calls("systemctl") if argv == ["suspend", "-i"])

        # --- the first call: status with the signing parameters, the last week, the queued events oldest first.
        first = calls(1, timeout=30)[0]
        status = first["status"]
        assert {k: status[k] for k in ("paused", "ntp_state", "agent_version")} == {
            "paused": False, "ntp_state": "synced", "agent_version": "1.2.3"}
        assert status["policy"] == {"weekday": CONFIG["weekday"], "weekend": CONFIG["weekend"]}
        assert status["control_salt"] == salt and status["control_iterations"] == 200000
        days = first["usage_days"]
        dates = [d["date"] for d in days]
        newest = "2025-03-14" if dates[0] == "2025-03-14" else "2025-03-13"  # today's row if the loop wrote it first
        assert dates == sorted(dates, reverse=True) and len(dates) == 7 and dates[0] == newest
        assert days[0]["time_zone"] and len({d["time_zone"] for d in days}) == 1
        assert all(d["clock_verified"] is True for d in days)
        assert days[dates.index("2025-03-12")] == {"date": "2025-03-12", "time_zone": days[0]["time_zone"],
                                                   "used_seconds": 1200, "limit_seconds": 32400,
                                                   "profile": "weekday", "clock_verified": True}
        events = first["events"]
        assert [(e["kind"], e["occurred_at"]) for e in events[:3]] == sorted(
            [(k, at) for k, at, _ in QUEUED], key=lambda e: e[1])
        assert [e["occurred_at"] for e in events] == sorted(e["occurred_at"] for e in events)
        assert first["acks"] == []

        # --- the signed policy within the caps replaces the two profiles; the rejected ones change nothing.
        assert wait_until(lambda: "Remote policy applied (signature verified)" in app.log_text(), timeout=30)
        text = app.config.read_text(encoding="utf-8")
        written = json.loads(text)
        assert list(written) == ["weekday", "weekend", "DNS_BLOCKLIST", "TRACK_WINDOW_TITLES", "paused"]
        assert written == dict(CONFIG, **POLICY, paused=False)
        assert '\n    "weekday": {\n        "DAILY_LIMIT_HOURS": 8,' in text and "für heute" in text
        assert wait_until(lambda: app.log_text().count("Refusing a policy command with an invalid signature") == 2,
                          timeout=10), app.log_text()
        assert app.log_text().count("Refusing a signed policy that exceeds the built-in caps") == 1
        assert app.config.read_text(encoding="utf-8") == text

        # The loop follows it: no more breaks, and counting goes on (an absent break start is no break).
        assert suspends() >= 1, "the loop did not suspend before the policy arrived"
        seen = usage()
        assert wait_until(lambda: (usage() or 0) >= seen + 2 * TICK, timeout=4 * TICK)
        settled = suspends()
        assert wait_until(lambda: (usage() or 0) >= seen + 4 * TICK, timeout=4 * TICK)
        assert suspends() == settled
        assert "Error happens" not in app.log_text()

        # --- the second call acknowledges the first call's commands in order.
        second = calls(2, timeout=INTERVAL + 30)[1]
        assert second["acks"] == [
            {"id": "p-ok", "result": "ok"},
            {"id": "p-caps", "result": "rejected: exceeds caps"},
            {"id": "p-expired", "result": "rejected: expired"},
            {"id": "p-other", "result": "rejected: bad signature"},
            {"id": "p-altered", "result": "rejected: bad signature"},
        ]
        assert not {e["client_event_id"] for e in second["events"]} & {e["client_event_id"] for e in events}
        assert second["status"]["policy"] == POLICY

        # --- its answer unlocks: enforcement pauses and the password is gone.
        assert wait_until(lambda: "Remote unlock applied: paused, password cleared" in app.log_text(), timeout=30)
        cloud.revoke(TOKEN)  # the third call will be answered with status 401
        assert not (app.install / "auth.json").exists()
        assert json.loads(app.config.read_text(encoding="utf-8")) == dict(CONFIG, **POLICY, paused=True)
        assert wait_until(lambda: "Enforcement paused: skipping limits/usage accumulation" in app.log_text(),
                          timeout=3 * TICK)

        # --- the third call carries those results and the pause event; its 401 ends the link.
        third = calls(3, timeout=INTERVAL + 30)[2]
        assert third["acks"] == [
            {"id": "u1", "result": "ok"},
            {"id": "u1-again", "result": "rejected: replayed nonce"},
            {"id": "p-nopw", "result": "rejected: bad signature"},
        ]
        assert {"kind": "paused", "detail": {"by": "remote unlock"}} in [
            {"kind": e["kind"], "detail": e["detail"]} for e in third["events"]]
        assert third["status"]["paused"] is True and "control_salt" not in third["status"]
        assert json.loads(app.config.read_text(encoding="utf-8")) == dict(CONFIG, **POLICY, paused=True)
        assert wait_until(lambda: not (app.install / "device.json").exists(), timeout=30), app.log_text()
        assert "Cloud link revoked by the server; clearing the device token" in app.log_text()
        assert proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.communicate(timeout=30)



def test_linking_through_the_control_port_starts_reporting_and_unlinking_stops_it(app, tools, cloud):
    for name in ("shutdown", "systemctl"):
        tools.add(name)
    tools.add("timedatectl", output="yes\n")
    (app.install / "config.json").write_text(json.dumps(dict(CONFIG, weekday=CONFIG["weekend"])), encoding="utf-8")
    assert app.run("set-password", input=f"{PASSWORD}\n{PASSWORD}\n").returncode == 0
    cloud.register(TOKEN, DEVICE_ID)

    proc = app.start("service", faketime=START, env={"TZ": "UTC"})
    try:
        assert wait_until(lambda: "Control server listening" in app.log_text(), timeout=30), app.log_text()
        reply = control("link_account", PASSWORD, {"token": TOKEN, "base_url": cloud.url + "/",
                                                   "device_id": DEVICE_ID, "name": "Zoë's desk",
                                                   "accept_remote_unlock": False})
        assert reply["ok"] is True, reply
        reporter = reply["data"]["reporter_token"]
        assert len(reporter) == 64 and int(reporter, 16) >= 0
        device = json.loads((app.install / "device.json").read_text(encoding="ascii"))
        assert device["token"] == TOKEN and device["reporter_token"] == reporter
        assert (app.install / "device.json").stat().st_mode & 0o777 == 0o600

        # The worker finds the link at its next round (at most a minute) and reports the link event.
        assert wait_until(lambda: len(cloud.bodies()) >= 1, timeout=INTERVAL + 30), app.log_text()
        first = cloud.bodies()[0]["body"]
        assert "agent_linked" in [e["kind"] for e in first["events"]]

        assert control("unlink_account", PASSWORD) == {"ok": True}
        assert not (app.install / "device.json").exists()
        assert "Error happens" not in app.log_text()
    finally:
        proc.terminate()
        proc.communicate(timeout=30)
