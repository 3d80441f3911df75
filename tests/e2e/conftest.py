"""Black-box harness: the real executable in a temporary install directory, HOME in a temporary directory,
and recording fake operating-system tools first on PATH."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

EXE = os.environ.get("BRISVANE_EXE") or str(Path(__file__).resolve().parents[2] / "build" / "brisvane")
FAKE_TOOL = Path(__file__).resolve().parents[1] / "support" / "fake_tool.py"


class Tools:
    """Recording stand-ins for system tools."""

    def __init__(self, root: Path):
        self.bin = root / "fakebin"
        self.state = root / "fakestate"
        self.bin.mkdir()
        self.state.mkdir()

    def _link(self, name):
        link = self.bin / name
        if not link.exists():
            link.symlink_to(FAKE_TOOL)

    def add(self, name, output=None, rc=0, exec_after=None):
        self._link(name)
        if output is not None:
            (self.state / f"{name}.out").write_text(output, encoding="utf-8")
        (self.state / f"{name}.rc").write_text(str(rc))
        if exec_after is not None:
            (self.state / f"{name}.exec").write_text(str(exec_after))

    def answer(self, name, prefix, output="", rc=0):
        """Makes `name` answer calls whose arguments begin with `prefix` with this output and status; the
        first answer added for a prefix wins over later ones and over the tool's default."""
        self._link(name)
        path = self.state / f"{name}.answers.json"
        answers = json.loads(path.read_text(encoding="utf-8")) if path.exists() else []
        answers.append([list(prefix), output, rc])
        path.write_text(json.dumps(answers), encoding="utf-8")

    def calls(self, name=None):
        path = self.state / "calls.jsonl"
        if not path.exists():
            return []
        rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]
        return [r["argv"] for r in rows if name is None or r["tool"] == name] if name else rows


class Brisvane:
    """The executable installed into a temporary directory, run with a private HOME."""

    def __init__(self, root: Path, tools: Tools):
        self.install = root / "install"
        self.home = root / "home"
        self.install.mkdir()
        self.home.mkdir()
        self.exe = self.install / "brisvane"
        shutil.copy2(EXE, self.exe)
        self.tools = tools

    def env(self, **extra):
        env = {
            "PATH": f"{self.tools.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": str(self.home),
            "FAKE_TOOLS_DIR": str(self.tools.state),
            "LANG": "C.UTF-8",
            "TZ": os.environ.get("TZ", "UTC"),
        }
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, *args, input=None, timeout=60, env=None, faketime=None):
        e = self.env(**(env or {}))
        if faketime:
            e.update(faketime_env(faketime))
        return subprocess.run([str(self.exe), *args], input=input, capture_output=True, text=True,
                              timeout=timeout, env=e)

    def start(self, *args, env=None, faketime=None, wrapper=()):
        """Starts the executable in the background; `wrapper` is a command line it is run under, which must
        end by executing it (so the process is the executable itself)."""
        e = self.env(**(env or {}))
        if faketime:
            e.update(faketime_env(faketime))
        return subprocess.Popen([*wrapper, str(self.exe), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=e)

    @property
    def config(self) -> Path:
        return self.install / "config.json"

    @property
    def log(self) -> Path:
        return self.home / "notify.log"

    def log_text(self):
        return self.log.read_text(encoding="utf-8") if self.log.exists() else ""


def faketime_env(start):
    """Environment that starts the process's clock at `start` ("YYYY-MM-DD HH:MM:SS") and lets it run on."""
    lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
    return {"LD_PRELOAD": lib, "FAKETIME": f"@{start}", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "FAKETIME_NO_CACHE": "1"}


DEFAULT_CONFIG = {
    "weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 55, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "weekend": {"DAILY_LIMIT_HOURS": 10, "POMODORO_START": 45, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "DNS_BLOCKLIST": [],
}


@pytest.fixture
def tools(tmp_path):
    return Tools(tmp_path)


@pytest.fixture
def app(tmp_path, tools):
    return Brisvane(tmp_path, tools)


def wait_until(predicate, timeout=10.0, interval=0.05):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def control(action, password="", payload=None):
    """One request to the running service's control port on 127.0.0.1:47654; its reply."""
    import socket
    line = json.dumps({"action": action, "password": password, "payload": payload or {}}) + "\n"
    with socket.create_connection(("127.0.0.1", 47654), timeout=30) as s:
        s.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)
