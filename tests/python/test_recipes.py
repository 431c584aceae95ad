"""The operator guide's recipes (docs/operator/), run as written by
helpers/run_recipes.py, as root, in mount and network namespaces of their
own: a real redis-server with a password, the systemd units as the install
steps put them (checked with systemd-analyze verify), keys made as the
service's user, solves through each setup."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
NEEDS = ["unshare", "nsenter", "runuser", "useradd", "redis-server", "systemd-analyze",
         "openssl", "ip"]


def test_operator_recipes_run_as_written(tmp_path):
    missing = [n for n in NEEDS if shutil.which(n) is None]
    if os.geteuid() != 0 or missing:
        (pytest.fail if os.environ.get("CI") else pytest.skip)(
            f"needs root and {missing} (scripts/run_tests.sh installs them)")
    got = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private",
                          sys.executable, str(HERE / "helpers" / "run_recipes.py"),
                          str(os.getpid()), str(tmp_path)],
                         capture_output=True, text=True, timeout=900)
    assert got.returncode == 0, got.stdout + got.stderr
