#!/usr/bin/env python3
"""The interactive prompt on a pseudo-terminal: banner, prompt, help, a command, the up arrow
recalling it, a PIN box printed while a line is being typed keeping that line, and Ctrl+D."""

import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CLI = sys.argv[1]
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>]|\r")


class Pty:
    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.raw = b""

    def text(self):
        return ANSI.sub(b"", self.raw).decode("utf-8", "replace")

    def expect(self, needle, timeout=20.0, after=0):
        deadline = time.time() + timeout
        while True:
            at = self.text().find(needle, after)
            if at >= 0:
                return at + len(needle)
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("did not see %r; screen so far:\n%s" % (needle, self.text()))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("the program ended before %r:\n%s" % (needle, self.text()))
                self.raw += chunk

    def send(self, data):
        os.write(self.fd, data)

    def wait(self, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if ready:
                    self.raw += os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        os.kill(self.pid, 9)
        raise AssertionError("the prompt did not end:\n" + self.text())


def main():
    root = tempfile.mkdtemp(prefix="vorn-pty-")
    try:
        for d in ("data", "home", "config", "run", "space"):
            os.makedirs(os.path.join(root, d))
        os.chmod(os.path.join(root, "run"), 0o700)
        space = os.path.join(root, "space")
        with open(os.path.join(space, "a.txt"), "w") as f:
            f.write("hello")
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TERM": "xterm",
            "VORN_DATA_DIR": os.path.join(root, "data"),
            "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "VORN_LISTEN": "127.0.0.1:%d" % port,
        }
        subprocess.run([CLI, "-o", "json", "create", "demo", "--path", space], env=env, check=True,
                       stdout=subprocess.DEVNULL)

        p = Pty([CLI], env)
        at = p.expect("Vorn CLI — type 'help' for commands, 'quit' to exit")
        at = p.expect("vorn> ", after=at)
        p.send(b"help\r")
        at = p.expect("Available commands:", after=at)
        at = p.expect("    vorn_cli status --output json", after=at)
        at = p.expect("vorn> ", after=at)
        p.send(b"status\r")
        at = p.expect("Status : not started", after=at)
        at = p.expect("vorn> ", after=at)
        p.send(b"\x1b[A")  # up arrow: the last line comes back
        at = p.expect("status", after=at)
        p.send(b"\r")
        at = p.expect("Status : not started", after=at)
        at = p.expect("vorn> ", after=at)

        p.send(("use %s\r" % space).encode())
        at = p.expect("Sync started for 'demo'", after=at)
        at = p.expect("vorn> ", after=at)
        ours = re.search(r"endpoint: ([0-9a-f]{64})", p.text()).group(1)

        # A second device dials this one: its PIN request arrives while "sta" is being typed.
        other = dict(env, VORN_DATA_DIR=os.path.join(root, "other"), VORN_LISTEN="127.0.0.1:0",
                     VORN_PEERS="%s@127.0.0.1:%d" % (ours, port))
        daemon = subprocess.Popen([CLI, "serve"], env=other, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            if b"Vorn daemon running" not in daemon.stdout.readline() + daemon.stdout.readline():
                raise AssertionError("the second device's daemon did not start")
            p.send(b"sta")
            at = p.expect("sta", after=at)
            subprocess.run([CLI, "-o", "json", "connect", ours], env=other, check=True, stdout=subprocess.DEVNULL)
            at = p.expect("[ACTION REQUIRED] Peer wants to connect!", timeout=30, after=at)
            at = p.expect("Type 'pin ", after=at)
            at = p.expect("vorn> sta", after=at)
            p.send(b"tus\r")
            at = p.expect("Status : active", after=at)
            at = p.expect("vorn> ", after=at)
            # The prompt's pin row answers the request, by the short id and in any case.
            with open(os.path.join(root, "other", "vorn.log")) as log:
                theirs = re.search(r"endpoint ready, id=([0-9a-f]{64})", log.read()).group(1)
            p.send(("pin %s maybe\r" % theirs[:8]).encode())
            at = p.expect("answer 'accept' or 'reject'", after=at)
            at = p.expect("vorn> ", after=at)
            p.send(("pin %s Reject\r" % theirs[:8]).encode())
            at = p.expect("PIN rejected.", after=at)
            at = p.expect("vorn> ", after=at)
        finally:
            daemon.send_signal(2)
            daemon.wait(timeout=30)

        p.send(b"\x04")  # Ctrl+D on an empty line ends the prompt
        code = p.wait()
        if code != 0:
            raise AssertionError("exit status %d:\n%s" % (code, p.text()))
        print("prompt on a terminal: ok")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
