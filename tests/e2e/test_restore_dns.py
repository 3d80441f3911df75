"""`brisvane restore-dns`: gives the machine its resolvers back from the saved state, without a running service."""
import json

import pytest

IP_LINKS = ("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default\n"
            "2: enp3s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group default\n")


@pytest.fixture
def linux_tools(tools):
    tools.add("ip", output=IP_LINKS)
    tools.add("resolvectl", output="Link 2 (enp3s0): 192.168.1.1\n")
    return tools


def test_restore_dns_replays_the_saved_state_and_deletes_it(app, linux_tools):
    state = app.install / "dns_state.json"
    state.write_text(json.dumps({"os": "Linux", "primary": "127.0.0.1",
                                 "links": {"enp3s0": ["192.168.1.1"], "wlp2s0": []}}, indent=2))

    r = app.run("restore-dns")

    assert r.returncode == 0, r.stderr
    assert linux_tools.calls("resolvectl") == [["revert", "enp3s0"], ["revert", "wlp2s0"], ["flush-caches"]]
    assert linux_tools.calls("ip") == []
    assert not state.exists()
    assert "System DNS restored" in app.log_text()

    # The record is gone, so a second run has nothing to do.
    r = app.run("restore-dns")
    assert r.returncode == 0, r.stderr
    assert len(linux_tools.calls()) == 3


@pytest.mark.parametrize("content", [None, "{}", '{"os": "Linux", "links": {"enp3s0'])
def test_restore_dns_without_a_readable_record_changes_nothing(app, linux_tools, content):
    state = app.install / "dns_state.json"
    if content is not None:
        state.write_text(content)

    r = app.run("restore-dns")

    assert r.returncode == 0, r.stderr
    assert linux_tools.calls() == []
    if content is None:
        assert not state.exists()
    else:
        assert state.read_text() == content  # an unreadable record is kept for a person to look at
    broken = content not in (None, "{}")
    assert ("Failed to read dns_state: " in app.log_text()) == broken
