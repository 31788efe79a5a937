#!/usr/bin/env python3
"""Front-end size and start-up paint: every JS chunk of the build (minified bytes), the initial JS
(the entry script and the chunks the page preloads) and all JS; then five launches of the real
program in a fresh HOME, each giving the first contentful paint and the first frame after the root
mounted (from navigation start, and from exec), as the page reports them on its console.
Targets: all JS <= 1,500,000 bytes; first frame after mount <= 500 ms from navigation start.

usage: dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 size_and_paint.py <front-end build folder> <vorn>
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LAUNCHES = 5


def sizes(dist):
    chunks = []
    for root, _dirs, names in os.walk(dist):
        for n in sorted(names):
            if n.endswith((".js", ".mjs")):
                full = os.path.join(root, n)
                chunks.append(("/" + os.path.relpath(full, dist), os.path.getsize(full)))
    html = open(os.path.join(dist, "index.html"), encoding="utf-8").read()
    initial = set(re.findall(r'<script[^>]+src="([^"]+)"', html)) | set(re.findall(r'rel="modulepreload"[^>]+href="([^"]+)"', html))
    return chunks, initial


def launch(vorn):
    home = tempfile.mkdtemp(prefix="vorn-bench-")
    env = dict(os.environ)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_DATA_DIR"):
        env.pop(k, None)
    env.update(HOME=home, VORN_WEB_CONSOLE="1", NO_COLOR="1")
    out_path = os.path.join(home, "out.txt")
    with open(out_path, "w") as out:
        started = time.time() * 1000.0
        proc = subprocess.Popen([vorn], stdout=out, stderr=subprocess.STDOUT, env=env)
        found = None
        end = time.time() + 60
        while time.time() < end and found is None:
            time.sleep(0.1)
            m = re.search(r"\[PERF\] fcp=(\S+) frame=(\S+) origin=(\S+)", open(out_path, errors="replace").read())
            if m:
                found = m
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    if not found:
        return None
    fcp = None if found.group(1) == "none" else float(found.group(1))
    frame = float(found.group(2))
    origin = float(found.group(3))
    return fcp, frame, origin + frame - started, (origin + fcp - started) if fcp is not None else None


def median(values):
    values = [v for v in values if v is not None]
    return "n/a" if not values else "%.1f ms" % statistics.median(values)


def main():
    dist, vorn = sys.argv[1], sys.argv[2]
    chunks, initial = sizes(dist)
    total = sum(s for _, s in chunks)
    first = sum(s for p, s in chunks if p in initial)
    for path, size in sorted(chunks, key=lambda c: -c[1]):
        print("%-48s %9d%s" % (path, size, "  (initial)" if path in initial else ""))
    print("initial JS: %d bytes" % first)
    print("all JS: %d bytes (target <= 1500000: %s)" % (total, "met" if total <= 1500000 else "MISSED"))
    runs = [r for r in (launch(vorn) for _ in range(LAUNCHES)) if r is not None]
    if not runs:
        print("no launch reported its paint")
        return 1
    print("launches: %d" % len(runs))
    print("first contentful paint: %s from navigation start, %s from exec" % (median([r[0] for r in runs]), median([r[3] for r in runs])))
    frame = statistics.median([r[1] for r in runs])
    print("first frame after mount: %.1f ms from navigation start (target <= 500 ms: %s), %s from exec"
          % (frame, "met" if frame <= 500 else "MISSED", median([r[2] for r in runs])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
