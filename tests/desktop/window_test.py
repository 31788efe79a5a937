#!/usr/bin/env python3
"""The desktop window under Xvfb and a session bus: the page's bridge self-test, the centred
1100x700 window, the single-instance hand-over of a second launch, the daily log file, and the
test build's switches (a wrong page digest, a failing context builder).

usage (as ctest runs it): dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 window_test.py <path of vorn>
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from real_peer import skip_without_peer  # noqa: E402

VORN = sys.argv[1]
failures = []
passed = 0


def check(cond, what):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what, flush=True)


def env_for(home, **extra):
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("VORN_DATA_DIR", None)
    env.update(HOME=home, VORN_WEB_CONSOLE="1", NO_COLOR="1", VORN_LOG="info,vorn=debug")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = runtime
    env.update(extra)
    return env


def wait_for(path, predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if predicate(text):
            return text
        time.sleep(0.2)
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def pixel(x, y):
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    out = subprocess.run(["convert", "xwd:-", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         input=xwd, capture_output=True, check=True).stdout.decode()
    # "0,0: (31,122,92)  #1F7A5C  srgb(31,122,92)"
    for line in out.splitlines():
        if "#" in line and not line.startswith("#"):
            return line.split("#")[1][:6].upper()
    return ""


def main():
    if not (shutil.which("xwd") and shutil.which("convert")):
        return skip_without_peer("xwd or convert is not installed")
    home = tempfile.mkdtemp(prefix="vorn-window-")
    out_path = os.path.join(home, "stdout.txt")
    out = open(out_path, "w")
    first = subprocess.Popen([VORN, "first.md", "second one.md"], stdout=out, stderr=subprocess.STDOUT,
                             env=env_for(home))
    try:
        text = wait_for(out_path, lambda t: "selftest frame:" in t and "open-paths" in t, 60)
        lines = text.splitlines()

        def has(fragment):
            return any(fragment in l for l in lines)

        check(has('selftest nope: err Command nope not found'), "nope is not found")
        check(has('selftest version: ok "0.94.21"'), "app version")
        check(has('selftest set_title: err Command plugin:window|set_title not allowed by ACL'), "set_title refused")
        check(has('selftest set_focus: ok null'), "set_focus allowed")
        check(has('selftest fs: err forbidden path: /etc/hostname'), "fs scope")
        check(has('selftest frame: err Command plugin:app|version not allowed by ACL'), "sandboxed frame refused")
        opened = [l for l in lines if "open-paths " in l and "CONSOLE" in l]
        check(len(opened) == 1 and '["first.md","second one.md"]' in opened[0], "launch paths once, in order: %r" % opened)

        # The window: 1100x700 centred on 1280x800, so from (90,50) to (1190,750).
        time.sleep(1)
        check(pixel(640, 400) == "1F7A5C", "placeholder colour in the middle: %s" % pixel(640, 400))
        check(pixel(95, 55) == "1F7A5C", "placeholder colour near the top left corner")
        check(pixel(1185, 745) == "1F7A5C", "placeholder colour near the bottom right corner")
        check(pixel(85, 400) != "1F7A5C", "nothing left of the window")
        check(pixel(640, 755) != "1F7A5C", "nothing below the window")

        # Second launches hand over their paths and end with 0.
        second = subprocess.run([VORN, "--x", "a b", "c"], env=env_for(home), capture_output=True, timeout=60)
        check(second.returncode == 0, "second launch exits 0 (%d)" % second.returncode)
        text = wait_for(out_path, lambda t: '["a b","c"]' in t, 20)
        opened = [l for l in text.splitlines() if "open-paths " in l and "CONSOLE" in l]
        check(sum('["a b","c"]' in l for l in opened) == 1, "second launch paths once: %r" % opened)
        bare = subprocess.run([VORN], env=env_for(home), capture_output=True, timeout=60)
        check(bare.returncode == 0, "bare second launch exits 0")
        time.sleep(1.5)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            opened_after = [l for l in f.read().splitlines() if "open-paths " in l and "CONSOLE" in l]
        check(len(opened_after) == 2, "no open-paths without arguments: %r" % opened_after)

        # The day's log file.
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        log_file = os.path.join(home, ".config", "vorn", "logs", "debug.log." + day)
        check(os.path.exists(log_file), "daily log file " + log_file)
        if os.path.exists(log_file):
            with open(log_file, encoding="utf-8") as f:
                records = [json.loads(l) for l in f if l.strip()]
            check(len(records) > 0, "log records")
            check(all(list(r)[:4] == ["timestamp", "level", "fields", "target"] for r in records), "record keys in order")
            check(all("\x1b" not in json.dumps(r) for r in records), "no colour in the file")
    finally:
        first.terminate()
        try:
            first.wait(10)
        except subprocess.TimeoutExpired:
            first.kill()
        out.close()

    # A digest the policy does not list: the page's inline script is refused.
    home2 = tempfile.mkdtemp(prefix="vorn-window-")
    out2_path = os.path.join(home2, "stdout.txt")
    with open(out2_path, "w") as out2:
        proc = subprocess.Popen([VORN], stdout=out2, stderr=subprocess.STDOUT,
                                env=env_for(home2, VORN_TEST_WRONG_DIGEST="1"))
        try:
            text = wait_for(out2_path, lambda t: "Refused to execute" in t, 40)
            check("Refused to execute" in text, "wrong digest refused")
            check("selftest ready" not in text, "no self-test with a wrong digest")
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()

    # A context builder that fails: one line on standard error, status 101.
    home3 = tempfile.mkdtemp(prefix="vorn-window-")
    failed = subprocess.run([VORN], env=env_for(home3, VORN_TEST_CONTEXT_PANIC="1"), capture_output=True, timeout=60)
    check(failed.returncode == 101, "context failure exits 101 (%d)" % failed.returncode)
    check(failed.stderr.decode().strip() == "the generated application context panicked during its creation",
          "context failure line: %r" % failed.stderr)

    for h in (home, home2, home3):
        shutil.rmtree(h, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
