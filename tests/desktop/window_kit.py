"""What the tests of the real program under Xvfb share: a HOME of their own, launching and stopping
`vorn`, finding and focusing its window, and screenshots of the X screen."""
import json
import os
import subprocess
import time


class Checks:
    """The failed checks of one test program, printed as they happen; `exit_status` sums them up."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, flush=True)
        return cond

    def refused_nothing(self, console_text):
        """The page's console shows no script or resource refused by the shell's policy."""
        refused = [line for line in console_text.splitlines() if "Refused to" in line]
        self(not refused, "no refused script: %s" % refused[:3])

    def exit_status(self):
        if self.failures:
            print("%d failure(s)" % len(self.failures))
            return 1
        print("ok")
        return 0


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


def invoke(invoke_path, home, cmd, args, handed=()):
    """One command through `vorn_invoke` in the HOME, after handing it `handed` as the shell does
    with the paths it is launched with; the answer's result, or an exception with its error."""
    lines = ""
    if handed:
        lines += json.dumps({"handed": list(handed)}) + "\n"
    lines += json.dumps({"id": 1, "cmd": cmd, "args": args}) + "\n"
    out = subprocess.run([invoke_path], input=lines, capture_output=True, text=True, env=env_for(home),
                         timeout=120).stdout
    for line in out.splitlines():
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if isinstance(answer, dict) and answer.get("id") == 1:
            if "err" in answer:
                raise RuntimeError("%s: %s" % (cmd, answer["err"]))
            return answer.get("ok")
    raise RuntimeError("%s: no answer in %r" % (cmd, out[-500:]))


def register_identity(invoke_path, home):
    """Gives the HOME a user identity, so that the page opens on the tab and not on the onboarding."""
    invoke(invoke_path, home, "register_user_identity", {"input": "ann"})


def window_id():
    ids = []
    wait_for(lambda: ids.extend(subprocess.run(["xdotool", "search", "--name", "Vorn"], capture_output=True,
                                               text=True).stdout.split()) or ids, 30)
    return ids[-1] if ids else None


def geometry(wid):
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    return int(vals.get("X", "0")), int(vals.get("Y", "0")), int(vals.get("WIDTH", "800")), int(vals.get("HEIGHT", "600"))


def focus(wid):
    """Gives the window the keyboard without a window manager: `windowfocus` fails there
    (BadMatch) and `windowactivate` needs one, but with no manager the X focus follows the
    pointer, so moving it onto the window and clicking puts the keys into the page (the click
    lands in the middle of the window)."""
    _, _, width, height = geometry(wid)
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(width // 2), str(height // 2)], check=False)
    subprocess.run(["xdotool", "click", "1"], check=False)
    time.sleep(0.3)


def page_ready(out_path, seconds=60):
    """The page reports its first frame after mounting on the console ("[PERF] ... frame=")."""
    return wait_for(lambda: "[PERF]" in read(out_path), seconds)


def launch(vorn, home, args, out_path):
    out = open(out_path, "w")
    return subprocess.Popen([vorn, *args], stdout=out, stderr=subprocess.STDOUT, env=env_for(home))


def stop(proc):
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def screenshot(png_path):
    """The whole X screen as a PNG file."""
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    subprocess.run(["convert", "xwd:-", "png:" + png_path], input=xwd, check=True)


class Screen:
    """The X screen's pixels, read through ImageMagick as a binary PPM."""

    def __init__(self):
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
        ppm = subprocess.run(["convert", "xwd:-", "-depth", "8", "ppm:-"], input=xwd, capture_output=True,
                             check=True).stdout
        fields, pos = [], 0
        while len(fields) < 4:  # magic, width, height, maximum value
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":  # a comment, to the end of its line
                pos = ppm.index(b"\n", pos)
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = ppm[pos + 1:]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def box_of(self, colour):
        """The bounding box (left, top, right, bottom) of the pixels of exactly `colour`, or None."""
        left = top = None
        right = bottom = -1
        row_bytes = bytes(colour)
        for y in range(self.height):
            row = self.pixels[3 * y * self.width:3 * (y + 1) * self.width]
            first = row.find(row_bytes)
            while first != -1 and first % 3:
                first = row.find(row_bytes, first + 1)
            if first == -1:
                continue
            last = row.rfind(row_bytes)
            while last != -1 and last % 3:
                last = row.rfind(row_bytes, 0, last + 2)
            top = y if top is None else top
            bottom = y
            left = first // 3 if left is None else min(left, first // 3)
            right = max(right, last // 3)
        return None if top is None else (left, top, right, bottom)
