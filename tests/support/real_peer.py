"""Skipping a test whose real peer or tool is missing, for the Python test programs.

On a developer's machine a missing tool skips the test (exit status 77, which ctest reports as
skipped). Under CI (CI=true) it fails instead, so that CI cannot pass without running it.
"""

import os
import sys


def running_in_ci():
    return os.environ.get("CI") in ("true", "1")


def skip_without_peer(why):
    """The exit status for a test that cannot run because `why`: 77 (skipped), or 1 under CI."""
    if running_in_ci():
        print(f"FAIL: {why} (CI=true: these tests must run; scripts/setup.sh installs what they need)",
              file=sys.stderr)
        return 1
    print(f"skipped: {why}")
    return 77
