"""DNS blocking through the real service: a configured blocklist arms the proxy on 127.0.0.1:53 and takes the
resolver over (recording stand-ins for `ip` and `resolvectl` first on PATH), allowed names reach a real dnsmasq in
a network namespace of the test's own, and every way the service ends gives the resolver back or leaves a record
that the next start replays."""
# ctest-resource-lock: port53
# ctest-resource-lock: port47654
import json
import os
import shutil
import socket
import sqlite3
import stat
import subprocess

import pytest

from conftest import DEFAULT_CONFIG, control, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root: binds port 53 and creates a network namespace")

LINK = "brv0"
IP_LINKS = ("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default\n"
            f"2: {LINK}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT\n")
BLOCKLIST = ["blocked.example", "*.ads.test"]
ALLOWED_NAME, ALLOWED_ADDRESS = "allowed.test", "192.0.2.7"
# Reported as the link's resolver where no query is meant to leave the machine.
UNUSED_UPSTREAM = "192.0.2.53"


@pytest.fixture
def upstream():
    """dnsmasq answering allowed.test, alone in a network namespace reached through a veth pair; its address."""
    ip, dnsmasq = shutil.which("ip"), shutil.which("dnsmasq")
    if not ip or not dnsmasq:
        pytest.skip("ip and dnsmasq are needed for the upstream resolver")
    n = os.getpid() % 16384
    namespace, host_if, ns_if = f"brvns{n}", f"brvh{n}", f"brvn{n}"
    host_ip, ns_ip = f"10.213.{n // 64}.{n % 64 * 4 + 1}", f"10.213.{n // 64}.{n % 64 * 4 + 2}"

    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True, text=True)

    server = None
    try:
        run(ip, "netns", "add", namespace)
        run(ip, "link", "add", host_if, "type", "veth", "peer", "name", ns_if)
        run(ip, "link", "set", ns_if, "netns", namespace)
        run(ip, "addr", "add", f"{host_ip}/30", "dev", host_if)
        run(ip, "link", "set", host_if, "up")
        for argv in (["addr", "add", f"{ns_ip}/30", "dev", ns_if], ["link", "set", ns_if, "up"],
                     ["link", "set", "lo", "up"]):
            run(ip, "netns", "exec", namespace, ip, *argv)
        server = subprocess.Popen(
            [ip, "netns", "exec", namespace, dnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts",
             "--conf-file=/dev/null", "--pid-file", "--bind-interfaces", f"--listen-address={ns_ip}",
             f"--address=/{ALLOWED_NAME}/{ALLOWED_ADDRESS}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        assert wait_until(lambda: dig(ALLOWED_NAME, server=ns_ip)[1] == [ALLOWED_ADDRESS], timeout=10), \
            "dnsmasq did not answer"
        yield ns_ip
    finally:
        if server:
            server.terminate()
            server.communicate(timeout=10)
        # Deleting the namespace deletes the veth pair with it.
        subprocess.run([ip, "netns", "del", namespace], capture_output=True)


def dig(name, tcp=False, server="127.0.0.1"):
    """(status, addresses) of one A query; status None when nothing answered."""
    argv = ["dig", f"@{server}", "-p", "53", name, "A", "+tries=1", "+time=3", "+noall", "+comments", "+answer"]
    out = subprocess.run(argv + (["+tcp"] if tcp else []), capture_output=True, text=True, timeout=20).stdout
    status = next((line.split("status: ")[1].split(",")[0] for line in out.splitlines() if "status: " in line),
                  None)
    answers = [line.split()[-1] for line in out.splitlines() if line and not line.startswith(";")]
    return status, answers


class DnsService:
    def __init__(self, app, tools):
        self.app = app
        self.tools = tools
        self.proc = None
        tools.add("timedatectl", output="yes\n")
        tools.add("shutdown")
        tools.add("systemctl")
        tools.add("ip", output=IP_LINKS)

    def configure(self, resolver, **extra):
        self.tools.add("resolvectl", output=f"Link 2 ({LINK}): {resolver}\n")
        self.app.config.write_text(json.dumps(dict(DEFAULT_CONFIG, DNS_BLOCKLIST=BLOCKLIST, **extra), indent=4))

    def start(self, at="2025-03-14 10:00:00"):
        self.proc = self.app.start("service", faketime=at)
        return self.proc

    def wait_logged(self, text, count=1, timeout=20):
        assert wait_until(lambda: self.app.log_text().count(text) >= count, timeout=timeout), self.app.log_text()

    def terminate(self):
        self.proc.terminate()
        self.proc.communicate(timeout=20)
        return self.proc.returncode

    @property
    def state_file(self):
        return self.app.install / "dns_state.json"

    def resolvectl_calls(self):
        return self.tools.calls("resolvectl")


@pytest.fixture
def service(app, tools):
    s = DnsService(app, tools)
    yield s
    if s.proc and s.proc.poll() is None:
        s.proc.kill()
        s.proc.communicate(timeout=20)
    # Nothing here reverts a real resolver, but a leftover record would be replayed by the next test's service.
    if s.state_file.exists():
        s.state_file.unlink()


def test_armed_service_blocks_forwards_counts_and_gives_the_resolver_back_on_sigterm(service, upstream):
    service.configure(upstream, DNS_STATS=True)
    # Ten seconds before a minute ends: the first tick drains what was counted, the next minute drains again.
    service.start(at="2025-03-14 10:00:50")
    service.wait_logged("DNS enforcement armed (2 patterns)")

    assert json.loads(service.state_file.read_text()) == {
        "os": "Linux", "primary": "127.0.0.1", "links": {LINK: [upstream]}}
    assert service.resolvectl_calls() == [
        ["dns", LINK],                                                       # the upstreams, read first
        ["dns", LINK], ["dns", LINK, "127.0.0.1"], ["domain", LINK, "~."],  # the takeover
        ["flush-caches"]]

    for tcp in (False, True):
        assert dig("blocked.example", tcp=tcp) == ("NXDOMAIN", []), f"tcp={tcp}"
        assert dig("tracker.ads.test", tcp=tcp) == ("NXDOMAIN", []), f"tcp={tcp}"
        assert dig(ALLOWED_NAME, tcp=tcp) == ("NOERROR", [ALLOWED_ADDRESS]), f"tcp={tcp}"

    stats = service.app.install / "dns_stats.db"

    def counted():
        if not stats.exists():
            return []
        with sqlite3.connect(stats) as db:
            return db.execute("SELECT domain, queries, blocked FROM domain_usage ORDER BY domain").fetchall()
    assert wait_until(lambda: counted() == [("ads.test", 2, 2), ("allowed.test", 2, 0),
                                            ("blocked.example", 2, 2)], timeout=30), counted()
    assert stat.S_IMODE(stats.stat().st_mode) == 0o600

    calls_before = len(service.resolvectl_calls())
    assert service.terminate() == 0
    assert service.resolvectl_calls()[calls_before:] == [["revert", LINK], ["flush-caches"]]
    assert not service.state_file.exists()
    assert "System DNS restored" in service.app.log_text()


def test_killed_service_leaves_its_record_and_the_next_start_replays_it_before_arming(service):
    service.configure(UNUSED_UPSTREAM)
    service.start()
    service.wait_logged("DNS enforcement armed (2 patterns)")
    service.proc.kill()
    service.proc.communicate(timeout=20)
    assert json.loads(service.state_file.read_text())["links"] == {LINK: [UNUSED_UPSTREAM]}

    calls_before = len(service.resolvectl_calls())
    service.start()
    service.wait_logged("DNS enforcement armed (2 patterns)", count=2)
    assert service.resolvectl_calls()[calls_before:] == [
        ["revert", LINK], ["flush-caches"],                                 # the crashed run's record
        ["dns", LINK],
        ["dns", LINK], ["dns", LINK, "127.0.0.1"], ["domain", LINK, "~."], ["flush-caches"]]
    assert "dns_state remnants found" not in service.app.log_text()
    assert service.terminate() == 0
    assert not service.state_file.exists()


def test_port_53_taken_leaves_the_resolver_untouched(service):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        try:
            holder.bind(("127.0.0.1", 53))
        except OSError as e:
            pytest.skip(f"port 53 is in use already: {e}")
        service.configure(UNUSED_UPSTREAM)
        service.start()
        service.wait_logged("DNS enforcement failed to arm: ")
        assert "DNS enforcement failed to arm: [Errno 98] Address already in use" in service.app.log_text()
        assert service.terminate() == 0
    finally:
        holder.close()
    assert service.resolvectl_calls() == [["dns", LINK]]  # read, never changed
    assert not service.state_file.exists()
    assert "DNS enforcement armed" not in service.app.log_text()



def test_a_saved_blocklist_arms_the_running_service_and_an_empty_one_disarms_it(service, upstream):
    service.configure(upstream)
    service.app.config.write_text(json.dumps(DEFAULT_CONFIG, indent=4))  # nothing to block at start
    service.start()
    service.wait_logged("Control server listening on 127.0.0.1:47654")
    assert "DNS enforcement armed" not in service.app.log_text()
    assert not service.state_file.exists()
    assert control("set_password", payload={"new_password": "pw"}) == {"ok": True}

    config = dict(DEFAULT_CONFIG, DNS_BLOCKLIST=["Blocked.Example", "blocked.example"])
    assert control("save_config", "pw", {"config": config}) == {"ok": True}
    service.wait_logged("DNS enforcement armed (1 patterns)")
    assert json.loads(service.app.config.read_text())["DNS_BLOCKLIST"] == ["blocked.example"]
    assert service.state_file.exists()
    assert dig("blocked.example") == ("NXDOMAIN", [])
    assert dig(ALLOWED_NAME) == ("NOERROR", [ALLOWED_ADDRESS])

    assert control("save_config", "pw", {"config": dict(DEFAULT_CONFIG, DNS_BLOCKLIST=[])}) == {"ok": True}
    service.wait_logged("DNS enforcement disarmed")
    assert not service.state_file.exists()
    assert ["revert", LINK] in service.resolvectl_calls()
    assert dig("blocked.example")[0] is None  # nothing listens on 127.0.0.1:53 any more
    assert service.terminate() == 0
