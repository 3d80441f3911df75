"""scripts/install.sh into a temporary install directory, with a recording systemctl standing in for systemd."""
import filecmp
import os
import subprocess
from pathlib import Path

import pytest

from conftest import EXE

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install.sh"
DEFAULT_CONFIG = ROOT / "packaging" / "config.default.json"


@pytest.fixture
def installer(tmp_path, tools):
    prefix = tmp_path / "opt" / "brisvane"
    units = tmp_path / "units"
    tools.add("sudo", exec_after=0)  # runs what it is given, so a non-root run behaves like a root one

    def run(*args, systemd_state="offline"):
        tools.add("systemctl", output=systemd_state + "\n", rc=0 if systemd_state == "running" else 1)
        env = {
            "PATH": f"{tools.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": str(tmp_path),
            "FAKE_TOOLS_DIR": str(tools.state),
            "BRISVANE_PREFIX": str(prefix),
            "BRISVANE_EXE": EXE,
            "BRISVANE_UNIT_DIR": str(units),
        }
        return subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True, env=env, timeout=120)

    run.prefix = prefix
    run.units = units
    return run


def test_without_systemd_installs_the_files_and_says_how_to_run_by_hand(installer, tools):
    r = installer()
    assert r.returncode == 0, r.stderr
    exe = installer.prefix / "brisvane"
    assert filecmp.cmp(exe, EXE, shallow=False)
    assert os.stat(exe).st_mode & 0o777 == 0o755
    assert (installer.prefix / "config.json").read_text() == DEFAULT_CONFIG.read_text()
    assert "systemd is not running on this machine" in r.stdout
    assert f"{exe} service" in r.stdout
    assert not installer.units.exists()
    assert tools.calls("systemctl") == [["is-system-running"]]


def test_an_existing_configuration_is_kept(installer):
    installer.prefix.mkdir(parents=True)
    mine = '{"weekday": {}, "weekend": {}, "mode": "fullscreen"}'
    (installer.prefix / "config.json").write_text(mine)
    assert installer().returncode == 0
    assert (installer.prefix / "config.json").read_text() == mine


def test_with_systemd_installs_enables_and_starts_the_unit_then_uninstalls(installer, tools):
    r = installer(systemd_state="running")
    assert r.returncode == 0, r.stderr
    unit = (installer.units / "brisvane.service").read_text()
    assert f"ExecStart={installer.prefix}/brisvane service\n" in unit
    assert f"WorkingDirectory={installer.prefix}\n" in unit
    assert "User=root\n" in unit and "Restart=always\n" in unit and "WantedBy=multi-user.target\n" in unit
    assert tools.calls("systemctl") == [["is-system-running"], ["daemon-reload"], ["enable", "brisvane.service"],
                                        ["restart", "brisvane.service"]]
    assert "shuts this machine down" in r.stdout

    before = len(tools.calls("systemctl"))
    r = installer("--uninstall", systemd_state="running")
    assert r.returncode == 0, r.stderr
    assert tools.calls("systemctl")[before:] == [["is-system-running"], ["stop", "brisvane.service"],
                                                 ["disable", "brisvane.service"], ["is-system-running"],
                                                 ["daemon-reload"]]
    assert not (installer.units / "brisvane.service").exists()
    # restore-dns was asked for; data and executable stay.
    assert f"Restoring DNS settings: {installer.prefix}/brisvane restore-dns" in r.stdout
    assert (installer.prefix / "brisvane").exists() and (installer.prefix / "config.json").exists()


@pytest.mark.parametrize("prefix", ["relative/dir", "/opt/with blank", "/opt/a&b", "/opt/a#b"])
def test_unusable_prefix_is_refused(tools, prefix):
    env = {"PATH": os.environ["PATH"], "BRISVANE_PREFIX": prefix, "BRISVANE_EXE": EXE}
    r = subprocess.run(["bash", str(SCRIPT)], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 2
    assert "BRISVANE_PREFIX" in r.stderr
