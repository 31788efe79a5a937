#!/usr/bin/env python3
"""An installed extension's user interface in the real program under Xvfb: `vorn <board>.tvwb`
opens the board in the Tavlo extension, whose module the page loads through the shell's asset
scheme from the extensions folder that the program seeds at start. The pointer drags a shape
(found on the screen by its colour) and the file on disk then holds the shape at its new place;
the canvas draws it there, and a restart brings the board's tab back in the extension.
Screenshots of the board, the home screen, the settings and Discover Devices are kept in the
output folder, and a hovered primary button must keep its label readable.

usage (as ctest runs it): dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 extension_window_test.py <vorn> <vorn_invoke> <output folder>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
from real_peer import skip_without_peer  # noqa: E402
from window_kit import (Checks, Screen, focus, invoke, launch, page_ready, read, register_identity,  # noqa: E402
                        screenshot, stop, wait_for, window_id)

VORN, INVOKE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
check = Checks()
# The shape's own fill, a colour nothing else on the screen has.
FILL = (0xC8, 0x1E, 0xD2)
SHAPE = {"x": 80, "y": 60, "width": 200, "height": 120}
DRAG = (150, 90)
# The light theme's accent, the background of primary buttons.
ACCENT = (0x1F, 0x6F, 0x52)


def shapes_on_disk(path):
    """The shapes the board file holds, read from its bytes: JSON lines, one record each, a shape's
    line {"type": "shape", "pageId", "shape": {...}}; a later line for the same shape wins."""
    found = {}
    for line in read(path).splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and record.get("type") == "shape" and isinstance(record.get("shape"), dict):
            found[record["shape"].get("id")] = record["shape"]
    return found


def fill_box():
    """Where the shape's fill is drawn on the screen, or None while it is not drawn."""
    return Screen().box_of(FILL)


def drag(start, delta):
    x, y = start
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "mousedown", "1"], check=True)
    for step in range(1, 6):
        subprocess.run(["xdotool", "mousemove", str(x + delta[0] * step // 5), str(y + delta[1] * step // 5)],
                       check=True)
        time.sleep(0.05)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)


def main():
    if not os.environ.get("DISPLAY"):
        return skip_without_peer("no X display (run under xvfb-run)")
    for tool in ("xdotool", "xwd", "convert"):
        if not shutil.which(tool):
            return skip_without_peer(tool + " is not installed")
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    home = tempfile.mkdtemp(prefix="vorn-ext-window-")
    folder = os.path.join(home, "boards")
    os.makedirs(folder)
    board = os.path.join(folder, "plan.tvwb")
    with open(board, "w"):
        pass
    register_identity(INVOKE, home)

    def tavlo(*words):
        reply = invoke(INVOKE, home, "run_extension", {"name": "vorn--tavlo", "action": words[0], "args": list(words[1:])},
                       handed=[folder])
        answer = json.loads(reply)
        if answer.get("status") != "ok":
            raise RuntimeError("tavlo %s: %r" % (" ".join(words), answer))
        return answer.get("data") or {}

    page = tavlo("page", "add", board, "Plan")["id"]
    hex_fill = "#%02x%02x%02x" % FILL
    shape = tavlo("shape", "add", board, "rectangle", "--page", page, "--fill", hex_fill,
                  *sum((["--" + k, str(v)] for k, v in SHAPE.items()), []))["id"]
    before = read(board)
    out_path = os.path.join(home, "out.txt")
    proc = launch(VORN, home, [board], out_path)
    try:
        moved_to = drive(board, shape, before, out_path)
        stop(proc)
        # A restart brings the board's tab back, in the extension and not as text.
        if moved_to:
            proc = launch(VORN, home, [], out_path)
            check(page_ready(out_path), "the restarted page drew its first frame")
            check(wait_for(lambda: fill_box() == moved_to, 60),
                  "the restored tab draws the board: %r, want %r" % (fill_box(), moved_to))
    finally:
        stop(proc)
    return report(home, out_path)


def drive(board, shape, before, out_path):
    check(window_id() is not None, "the window is shown")
    check(page_ready(out_path), "the page drew its first frame")
    # The board's module is loaded and has drawn the shape: its fill shows on the screen.
    box = [None]

    def drawn():
        box[0] = fill_box()
        return box[0] is not None

    if not check(wait_for(drawn, 60), "the board draws its shape"):
        screenshot(os.path.join(OUT, "board-not-drawn.png"))
        return None
    left, top, right, bottom = box[0]
    size = (right - left + 1, bottom - top + 1)
    check(all(abs(got - want) <= 4 for got, want in zip(size, (SHAPE["width"], SHAPE["height"]))),
          "the shape is drawn at its size: %r" % (size,))
    screenshot(os.path.join(OUT, "board.png"))
    check(read(board) == before, "opening the board writes nothing")

    # Drag it by its middle; the move goes through the extension's back end into the file.
    drag(((left + right) // 2, (top + bottom) // 2), DRAG)
    want = (SHAPE["x"] + DRAG[0], SHAPE["y"] + DRAG[1])
    check(wait_for(lambda: tavlo_shape(board, shape) == want, 30),
          "the moved shape is in the file: %r, want %r" % (tavlo_shape(board, shape), want))
    after = [None]

    def redrawn():
        after[0] = fill_box()
        return after[0] is not None and (after[0][0] - left, after[0][1] - top) == DRAG

    if not check(wait_for(redrawn, 20),
                 "the canvas draws the shape where it was dragged: %r then %r" % (box[0], after[0])):
        return None
    screenshot(os.path.join(OUT, "board-moved.png"))

    # The main screens, kept for a look at their styling.
    wid = window_id()
    if check(wid is not None, "the window is found"):
        focus(wid)
        subprocess.run(["xdotool", "key", "ctrl+shift+e"], check=False)
        time.sleep(1)
        screenshot(os.path.join(OUT, "home.png"))
        subprocess.run(["xdotool", "key", "ctrl+comma"], check=False)
        time.sleep(1)
        screenshot(os.path.join(OUT, "settings.png"))
        subprocess.run(["xdotool", "key", "Escape"], check=False)
        hovered_primary_is_readable()
    check(tavlo_shape(board, shape) == want, "nothing else moved the shape: %r" % (tavlo_shape(board, shape),))
    return after[0]


def luminance(rgb):
    """The relative luminance of an sRGB colour, as the contrast ratio of WCAG 2 defines it."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def hovered_primary_is_readable():
    """Discover Devices' SCAN is a primary button (the accent colour): under the pointer its label
    keeps a contrast of at least 4.5 with its background."""
    subprocess.run(["xdotool", "key", "ctrl+shift+n"], check=False)
    box = [None]

    def shown():
        box[0] = Screen().box_of(ACCENT)
        return box[0] is not None

    if not check(wait_for(shown, 20), "Discover Devices shows its primary button"):
        screenshot(os.path.join(OUT, "devices-not-shown.png"))
        return
    left, top, right, bottom = box[0]
    screenshot(os.path.join(OUT, "devices.png"))
    subprocess.run(["xdotool", "mousemove", str((left + right) // 2), str((top + bottom) // 2)], check=True)
    # The hover rule has applied once the button's background is no longer the plain accent.
    check(wait_for(lambda: Screen().pixel(left + 2, (top + bottom) // 2) != ACCENT, 10),
          "the hovered primary button changes its look")
    screen = Screen()
    screenshot(os.path.join(OUT, "devices-hover.png"))
    pixels = [screen.pixel(x, y) for y in range(top + 2, bottom - 1) for x in range(left + 2, right - 1)]
    background = max(set(pixels), key=pixels.count)
    best = max(contrast(background, p) for p in pixels)
    check(best >= 4.5, "the hovered primary button is readable: contrast %.2f on %r" % (best, background))


def tavlo_shape(board, shape_id):
    """The shape's place as the file's bytes hold it."""
    record = shapes_on_disk(board).get(shape_id) or {}
    return record.get("x"), record.get("y")



def report(home, out_path):
    check.refused_nothing(read(out_path))
    if check.failures:
        shutil.copy(out_path, os.path.join(OUT, "console.txt"))
    shutil.rmtree(home, ignore_errors=True)
    return check.exit_status()


if __name__ == "__main__":
    sys.exit(main())
