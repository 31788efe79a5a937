#!/usr/bin/env python3
"""The real program with the built front-end under Xvfb and a session bus: the page starts under
the shell's policy with no refused script, draws itself (a screenshot is kept as a PNG), and
`vorn <file>` opens a tab that xdotool types into and Ctrl+S saves, and
a restart brings the tab back.

usage (as ctest runs it): dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 frontend_window_test.py <vorn> <vorn_invoke> <screenshot.png>
"""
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
from window_kit import (Checks, focus, launch, page_ready, read, register_identity, screenshot, stop,  # noqa: E402
                        wait_for, window_id)

VORN, INVOKE, SHOT = sys.argv[1], sys.argv[2], sys.argv[3]
check = Checks()


def main():
    for tool in ("xdotool", "xwd", "convert"):
        if not shutil.which(tool):
            return skip_without_peer(tool + " is not installed")
    home = tempfile.mkdtemp(prefix="vorn-fe-window-")
    note = os.path.join(home, "note.txt")
    with open(note, "w") as f:
        f.write("abc")
    out_path = os.path.join(home, "out.txt")
    register_identity(INVOKE, home)
    proc = launch(VORN, home, [note], out_path)
    try:
        check(window_id() is not None, "the window is shown")
        check(page_ready(out_path), "the page drew its first frame")
        time.sleep(1.5)  # the splash ends and the tab handed over at launch opens
        screenshot(SHOT)
        check(os.path.getsize(SHOT) > 0, "screenshot written")
        wid = window_id()
        check(wid is not None, "the window is found")
        if wid:
            focus(wid)
            subprocess.run(["xdotool", "key", "ctrl+End"], check=False)
            subprocess.run(["xdotool", "type", "--delay", "30", "XYZ"], check=False)
            subprocess.run(["xdotool", "key", "ctrl+s"], check=False)
            check(wait_for(lambda: read(note) == "abcXYZ", 20), "typed text saved: %r" % read(note))
        stop(proc)
        proc = launch(VORN, home, [], out_path)
        wid = window_id()
        check(page_ready(out_path), "the restarted page drew its first frame")
        time.sleep(1)  # the session's tabs come back
        if wid:
            focus(wid)
            subprocess.run(["xdotool", "key", "ctrl+End"], check=False)
            subprocess.run(["xdotool", "type", "--delay", "30", "!"], check=False)
            subprocess.run(["xdotool", "key", "ctrl+s"], check=False)
            check(wait_for(lambda: read(note) == "abcXYZ!", 20), "the restored tab saves: %r" % read(note))
        check.refused_nothing(read(out_path))
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    return check.exit_status()


if __name__ == "__main__":
    sys.exit(main())
