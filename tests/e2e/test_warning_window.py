"""`brisvane warning` on a real X server with two screens: one black window over each screen, red text, no
focus taken, gone by itself after 30 seconds."""
import os
import re
import subprocess
import time

import pytest

from conftest import wait_until

REASON = 'say "stop", now'
SCREENS = [(1024, 768), (800, 600)]


@pytest.fixture
def xserver():
    """An Xvfb with one X screen per entry of SCREENS, which Qt reports as that many screens."""
    read_fd, write_fd = os.pipe()
    args = ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset"]
    for i, (w, h) in enumerate(SCREENS):
        args += ["-screen", str(i), f"{w}x{h}x24"]
    server = subprocess.Popen(args, pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = ":" + f.readline().strip()
    yield display
    server.terminate()
    server.wait(timeout=10)


def x(display, *args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20,
                          env={**os.environ, "DISPLAY": display}).stdout


def visible_warnings(display, screen):
    out = x(display, "xdotool", "search", "--screen", str(screen), "--onlyvisible", "--class", "brisvane")
    return [int(w) for w in out.split()]


def geometry(display, window):
    info = x(display, "xwininfo", "-id", str(window))
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def screenshot(display):
    """The screen as rows of (r, g, b), read from a binary PPM."""
    data = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, timeout=30, check=True).stdout
    _, width, height, maxval, pixels = re.match(rb"(P6)\s+(\d+)\s+(\d+)\s+(\d+)\s(.*)", data, re.S).groups()
    width, height = int(width), int(height)
    assert int(maxval) == 255
    return [[tuple(pixels[(y * width + i) * 3:(y * width + i) * 3 + 3]) for i in range(width)] for y in range(height)]


def test_one_black_window_per_screen_with_the_red_reason_closing_after_30_seconds(app, xserver, tmp_path):
    # A program that has the keyboard before the warning appears, and must keep it.
    keeper = subprocess.Popen(["xmessage", "-name", "keeper", "typing here"], env={**os.environ, "DISPLAY": xserver},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: x(xserver, "xdotool", "search", "--name", "keeper").strip(), timeout=10)
        keeper_id = int(x(xserver, "xdotool", "search", "--name", "keeper").split()[0])
        x(xserver, "xdotool", "windowfocus", "--sync", str(keeper_id))
        assert int(x(xserver, "xdotool", "getwindowfocus")) == keeper_id

        started = time.monotonic()
        proc = app.start("warning", "--reason", REASON, env={"DISPLAY": xserver, "QT_QPA_PLATFORM": "wayland;xcb"})
        try:
            assert wait_until(lambda: all(visible_warnings(xserver, s) for s in range(len(SCREENS))), timeout=15)
            time.sleep(0.5)  # let a stray extra window show up if there is one
            for screen, (w, h) in enumerate(SCREENS):
                windows = visible_warnings(xserver, screen)
                assert len(windows) == 1, f"screen {screen}: {windows}"
                assert geometry(xserver, windows[0]) == (0, 0, w, h)
                props = x(xserver, "xprop", "-id", str(windows[0]))
                assert "_NET_WM_STATE_ABOVE" in props
                assert re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x\d+, 0x0,", props), props  # no frame
                assert "Client accepts input or input focus: False" in props

            assert int(x(xserver, "xdotool", "getwindowfocus")) == keeper_id
            stack = x(xserver, "xwininfo", "-root", "-children")  # topmost first
            assert stack.index('"brisvane": ("brisvane"') < stack.index('"keeper"')

            for screen, (w, h) in enumerate(SCREENS):
                pixels = screenshot(f"{xserver}.{screen}")
                assert (len(pixels[0]), len(pixels)) == (w, h)
                corners = [pixels[y][i] for y in (0, h - 1) for i in (0, w - 1)]
                assert corners == [(0, 0, 0)] * 4, corners
                middle = [p for row in pixels[h // 2 - 40:h // 2 + 40] for p in row]
                red = sum(1 for r, g, b in middle if r > 200 and g < 60 and b < 60)
                assert red > 2000, f"screen {screen}: {red} red pixels in the middle band"
                assert all(g < 60 and b < 60 for _, g, b in middle), "only black and red on the warning"

            assert proc.wait(timeout=60) == 0
            elapsed = time.monotonic() - started
            assert elapsed >= 30, elapsed
            assert all(not visible_warnings(xserver, s) for s in range(len(SCREENS)))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        keeper.kill()
        keeper.wait()
    assert "Warning screen failed" not in app.log_text()


def test_a_display_that_cannot_be_reached_is_logged_and_ends_at_once(app):
    r = app.run("warning", "--reason", REASON, env={"DISPLAY": ":65000", "QT_QPA_PLATFORM": "xcb"}, timeout=30)
    assert r.returncode == 1
    assert re.search(r"^\[[\d\- :]{19}\] Warning screen failed: .+$", app.log_text(), re.M), app.log_text()
