#!/usr/bin/env python3
"""The real program with the built front-end under Xvfb and a session bus: the page starts under
the shell's policy with no refused script, draws itself (a screenshot is kept as a PNG), and
`vorn <file>` opens a tab that xdotool types into and Ctrl+S saves, and
a restart brings the tab back.

usage (as ctest runs it): dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 frontend_window_test.py <vorn> <vorn_invoke> <screenshot.png>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from real_peer import skip_without_peer  # noqa: E402

VORN, INVOKE, SHOT = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def env_for(home):
    env = dict(os.environ)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_DATA_DIR"):
        env.pop(k, None)
    env.update(HOME=home, VORN_WEB_CONSOLE="1", NO_COLOR="1")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = runtime
    return env


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.25)
    return predicate()


def register_identity(home):
    """Gives the HOME a user identity, so that the page opens on the tab and not on the onboarding."""
    line = json.dumps({"id": 0, "cmd": "register_user_identity", "args": {"input": "ann"}}) + "\n"
    subprocess.run([INVOKE], input=line, capture_output=True, text=True, env=env_for(home), timeout=60)


def window_id():
    ids = []
    wait_for(lambda: ids.extend(subprocess.run(["xdotool", "search", "--name", "Vorn"], capture_output=True,
                                               text=True).stdout.split()) or ids, 30)
    return ids[-1] if ids else None


def focus(wid):
    """Gives the window the keyboard without a window manager: `windowfocus` fails there
    (BadMatch) and `windowactivate` needs one, but with no manager the X focus follows the
    pointer, so moving it onto the window and clicking puts the keys into the page (the click
    lands in the editor, below the tab bar)."""
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    width, height = int(vals.get("WIDTH", "800")), int(vals.get("HEIGHT", "600"))
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(width // 2), str(height // 2)], check=False)
    subprocess.run(["xdotool", "click", "1"], check=False)
    time.sleep(0.3)


def page_ready(out_path, seconds=60):
    """The page reports its first frame after mounting on the console ("[PERF] ... frame=")."""
    return wait_for(lambda: "[PERF]" in read(out_path), seconds)


def launch(home, args, out_path):
    out = open(out_path, "w")
    return subprocess.Popen([VORN, *args], stdout=out, stderr=subprocess.STDOUT, env=env_for(home))


def stop(proc):
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    for tool in ("xdotool", "xwd", "convert"):
        if not shutil.which(tool):
            return skip_without_peer(tool + " is not installed")
    home = tempfile.mkdtemp(prefix="vorn-fe-window-")
    note = os.path.join(home, "note.txt")
    with open(note, "w") as f:
        f.write("abc")
    out_path = os.path.join(home, "out.txt")
    register_identity(home)
    proc = launch(home, [note], out_path)
    try:
        check(window_id() is not None, "the window is shown")
        check(page_ready(out_path), "the page drew its first frame")
        time.sleep(1.5)  # the splash ends and the tab handed over at launch opens
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
        subprocess.run(["convert", "xwd:-", "png:" + SHOT], input=xwd, check=True)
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
        proc = launch(home, [], out_path)
        wid = window_id()
        check(page_ready(out_path), "the restarted page drew its first frame")
        time.sleep(1)  # the session's tabs come back
        if wid:
            focus(wid)
            subprocess.run(["xdotool", "key", "ctrl+End"], check=False)
            subprocess.run(["xdotool", "type", "--delay", "30", "!"], check=False)
            subprocess.run(["xdotool", "key", "ctrl+s"], check=False)
            check(wait_for(lambda: read(note) == "abcXYZ!", 20), "the restored tab saves: %r" % read(note))
        text = read(out_path)
        refused = [line for line in text.splitlines() if "Refused to" in line]
        check(not refused, "no refused script: %s" % refused[:3])
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
