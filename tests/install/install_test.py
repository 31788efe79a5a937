#!/usr/bin/env python3
"""The install into a temporary prefix, checked as a Linux desktop sees it: the tree holds the two
programs, the desktop entry (valid, the handler of "vorn" links) and the icons; the installed
console answers --version; the installed desktop program runs under Xvfb and a "vorn://" link
opened through the desktop entry reaches it and opens its file; an agent's MCP entry, written by
the desktop core that stands beside the installed programs, names the installed console, which
answers tools/list to the MCP SDK's client.

usage (as ctest runs it): dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 install_test.py <build folder> <vorn_invoke>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from real_peer import skip_without_peer  # noqa: E402

BUILD, INVOKE = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def env_for(home, prefix):
    env = dict(os.environ)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_DATA_DIR"):
        env.pop(k, None)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update(HOME=home, VORN_WEB_CONSOLE="1", NO_COLOR="1", XDG_RUNTIME_DIR=runtime,
               XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share",
               PATH=os.path.join(prefix, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"))
    return env


def installed_tree(prefix):
    files = set()
    for root, _, names in os.walk(prefix):
        for n in names:
            files.add(os.path.relpath(os.path.join(root, n), prefix))
    return files


def focus_and_type(text):
    ids = []
    wait_for(lambda: ids.extend(subprocess.run(["xdotool", "search", "--name", "Vorn"], capture_output=True,
                                               text=True).stdout.split()) or ids, 30)
    if not ids:
        return False
    wid = ids[-1]
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    width, height = int(vals.get("WIDTH", "800")), int(vals.get("HEIGHT", "600"))
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(width // 2), str(height // 2)], check=False)
    subprocess.run(["xdotool", "click", "1"], check=False)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "ctrl+End"], check=False)
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=False)
    subprocess.run(["xdotool", "key", "ctrl+s"], check=False)
    return True


def invoke(env, cmd, args, program=INVOKE):
    line = json.dumps({"id": 1, "cmd": cmd, "args": args}) + "\n"
    out = subprocess.run([program], input=line, capture_output=True, text=True, env=env, timeout=60).stdout
    for reply in out.splitlines():
        try:
            msg = json.loads(reply)
        except ValueError:
            continue
        if isinstance(msg, dict) and msg.get("id") == 1:
            return msg
    return {"err": "no answer: " + out[-500:]}


def main():
    for tool in ("desktop-file-validate", "update-desktop-database", "gio", "xdotool"):
        if not shutil.which(tool):
            return skip_without_peer(tool + " is not installed")
    work = tempfile.mkdtemp(prefix="vorn-install-")
    prefix = os.path.join(work, "prefix")
    home = os.path.join(work, "home")
    os.makedirs(home)
    proc = None
    try:
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
        check(done.returncode == 0, "cmake --install: %s" % done.stderr[-500:])
        expected = {"bin/vorn", "bin/vorn-cli", "share/applications/io.vorn.app.desktop",
                    "share/icons/hicolor/32x32/apps/io.vorn.app.png", "share/icons/hicolor/128x128/apps/io.vorn.app.png"}
        tree = installed_tree(prefix)
        check(tree == expected, "the installed tree: %s" % sorted(tree ^ expected))
        for program in ("bin/vorn", "bin/vorn-cli"):
            check(os.access(os.path.join(prefix, program), os.X_OK), program + " is executable")
        entry = os.path.join(prefix, "share/applications/io.vorn.app.desktop")
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        check(valid.returncode == 0 and "error" not in valid.stdout, "the desktop entry validates: " + valid.stdout)
        check("x-scheme-handler/vorn;" in read(entry), "the entry handles vorn links")
        subprocess.run(["update-desktop-database", os.path.join(prefix, "share/applications")], check=False)

        env = env_for(home, prefix)
        version = subprocess.run([os.path.join(prefix, "bin/vorn-cli"), "--version"], capture_output=True, text=True,
                                 env=env, timeout=60)
        check(version.returncode == 0 and "0.94.21" in version.stdout, "vorn-cli --version: %r" % version.stdout)

        # The desktop program, then a link opened the way a browser or a file manager opens it.
        check("err" not in invoke(env, "register_user_identity", {"input": "ann"}), "an identity for the window")
        note = os.path.join(home, "linked note.txt")
        with open(note, "w") as f:
            f.write("abc")
        out_path = os.path.join(work, "out.txt")
        proc = subprocess.Popen([os.path.join(prefix, "bin/vorn")], stdout=open(out_path, "w"),
                                stderr=subprocess.STDOUT, env=env)
        check(wait_for(lambda: "[PERF]" in read(out_path), 60), "the installed program drew its page")
        time.sleep(1.5)  # the splash ends
        link = "vorn://text/?path=" + urllib.parse.quote(note, safe="")
        opened = subprocess.run(["gio", "open", link], capture_output=True, text=True, env=env, timeout=60)
        check(opened.returncode == 0, "gio open %s: %s" % (link, opened.stderr))
        time.sleep(1.5)  # the second launch hands the link over and the tab opens
        check(focus_and_type("XYZ"), "the window is found")
        check(wait_for(lambda: read(note) == "abcXYZ", 20), "the linked file opened and saved: %r" % read(note))
        proc.terminate()
        proc.wait(20)
        proc = None

        # The MCP entry of an agent, written by the desktop core beside the installed programs.
        beside = os.path.join(prefix, "bin", "vorn_invoke")
        shutil.copy(INVOKE, beside)
        os.makedirs(os.path.join(home, ".config", "Claude"), exist_ok=True)
        answer = invoke(env, "install_agent_skill", {"agent": "claude-desktop"}, beside)
        check("err" not in answer, "install_agent_skill claude-desktop: %s" % answer)
        os.remove(beside)
        config = os.path.join(home, ".config", "Claude", "claude_desktop_config.json")
        if os.path.exists(config):
            server = json.loads(read(config))["mcpServers"]["vorn"]
            check(server["command"] == os.path.join(prefix, "bin", "vorn-cli"), "the entry names the installed console: %s" % server)
            tools = subprocess.run(["node", os.path.join(here, "list_tools.mjs"), server["command"], *server["args"]],
                                   capture_output=True, text=True, env=env, timeout=120)
            check(tools.returncode == 0 and "vorn_run_extension" in tools.stdout.split(),
                  "the entry's command answers tools/list: %r %r" % (tools.stdout[-300:], tools.stderr[-300:]))
        else:
            check(False, "no MCP entry was written")
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
