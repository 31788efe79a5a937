"""vorn_invoke's standard output carries answers and events only: a writing sheet verb's reply
line and the log's readable copy go to the standard error.

Usage: invoke_output_test.py <vorn_invoke>
"""
import json
import os
import subprocess
import sys
import tempfile


def main() -> int:
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vorn-invoke-out-") as home:
        for d in (".config", ".local/share", ".cache", "Documents"):
            os.makedirs(os.path.join(home, d))
        sheet = os.path.join(home, "a.vnss")
        open(sheet, "w").close()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "NO_COLOR": "1",
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        requests = [
            # The sheet stands for a file the person opened (the shell hands it over so).
            {"handed": [sheet]},
            {"id": 1, "cmd": "vnss_execute",
             "args": {"verb": "cell_set", "filepath": sheet, "args": {"row": 0, "col": 0, "value": "2"}}},
            {"id": 2, "cmd": "vnss_execute",
             "args": {"verb": "row_add", "filepath": sheet, "args": {}}},
        ]
        run = subprocess.run([exe], input="".join(json.dumps(r) + "\n" for r in requests), env=env,
                             capture_output=True, text=True, timeout=60)
        answers = {}
        for line in run.stdout.splitlines():
            msg = json.loads(line)  # every line is JSON
            if "event" in msg:
                continue
            assert set(msg) in ({"id", "ok"}, {"id", "err"}), f"not an answer or event: {line}"
            answers[msg["id"]] = msg
        for i in (1, 2):
            assert "ok" in answers.get(i, {}), f"request {i}: {answers.get(i)}\n{run.stderr}"
        assert answers[1]["ok"]["status"] == "ok"
        # The engine's own reply lines, one per write, and the log went to the standard error.
        assert run.stderr.count('{"status":"ok"}') == 2, run.stderr
        assert "[info]" in run.stderr, run.stderr
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
