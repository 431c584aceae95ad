"""The operator guide's recipes run as written: every shell block marked
`<!-- tested: NAME -->` in docs/operator/service.md, systemd.md and
scale-out.md, in that order, as root, each page under `unshare --mount --net
--pid` with overlays over the system's folders. docs/testing.md lists what
this runner adds to the text (host names, `online` and `serves PORT` blocks,
pasted `export` lines, `systemctl enable --now`)."""

import os
import pathlib
import re
import shlex
import shutil
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCK_RE = re.compile(r"^<!-- tested: (\S+?)((?:, [\w ]+)*) -->\n```sh\n(.*?)^```$", re.M | re.S)
OVERLAID = ["/etc", "/opt", "/run", "/srv", "/usr/local", "/var/lib", "/var/log"]
NEEDS = ["unshare", "nsenter", "script", "runuser", "useradd", "redis-server",
         "systemd-analyze", "openssl", "ip"]


@pytest.fixture(scope="module")
def state(tmp_path_factory):
    missing = [n for n in NEEDS if shutil.which(n) is None]
    if os.geteuid() != 0 or missing:
        (pytest.fail if os.environ.get("CI") else pytest.skip)(
            f"needs root and {missing} (scripts/run_tests.sh installs them)")
    return tmp_path_factory.mktemp("recipes")


@pytest.mark.parametrize("page", ["service.md", "systemd.md", "scale-out.md"])
def test_operator_recipe_runs_as_written(page, state):
    got = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--propagation",
                          "private", sys.executable, __file__, page, str(os.getpid()), state],
                         capture_output=True, text=True, timeout=900)
    out = got.stdout + got.stderr
    assert got.returncode == 0, re.sub(r"PEMU_API_KEY=\S+", "PEMU_API_KEY=***", out)


def listening(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1).close() or True
    except OSError:
        return False


def run_page(page, host_pid, state):
    for ns in ("net", "mnt"):  # never on the machine's own
        assert os.readlink(f"/proc/self/ns/{ns}") != os.readlink(f"/proc/{host_pid}/ns/{ns}")
    for d in OVERLAID:
        up, work = (os.path.join(state, kind + d.replace("/", "_")) for kind in ("up", "work"))
        os.makedirs(up, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={d},upperdir={up},workdir={work}", d], check=True)
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 pemux.internal broker\n")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(f"{state}/bin", exist_ok=True)
    with open(f"{state}/bin/systemctl", "w") as f:
        f.write(f'#!/bin/sh\nexec {sys.executable} {__file__} systemctl "$@"\n')
    os.chmod(f"{state}/bin/systemctl", 0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PEMU_", "PEMUX_"))}
    env.update(RECIPE_STATE=state, PATH=f"{state}/bin:/usr/local/bin:/usr/sbin:/usr/bin")
    for name, marks, code in BLOCK_RE.findall((ROOT / "docs/operator" / page).read_text()):
        log = f"{state}/{name}.log"
        cmd = ["script", "-qefc", shlex.join(["bash", "-euo", "pipefail", "-c", code]), log]
        if "online" in marks:
            cmd = ["nsenter", f"--net=/proc/{host_pid}/ns/net", *cmd]
        proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        port, deadline = re.search(r"serves (\d+)", marks), time.monotonic() + 60
        while port and not listening(int(port[1])):
            if proc.poll() not in (None, 0) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        ok = listening(int(port[1])) if port else proc.wait(timeout=600) == 0
        time.sleep(1 if port else 0)  # what a server prints once it listens
        out = pathlib.Path(log).read_text(errors="replace").replace("\r", "")
        if not ok:
            journals = "".join(p.read_text() for p in pathlib.Path(state).glob("*.service"))
            sys.exit(f"{page} ({name}) failed:\n{out}\n{journals}")
        env.update(shlex.split(line)[1].split("=", 1) for line in out.splitlines()
                   if line.startswith("export "))


def systemctl(args, state):
    assert args[:2] == ["enable", "--now"], args
    text = pathlib.Path(f"/etc/systemd/system/{args[2]}.service").read_text()
    unit = dict(re.findall(r"^(\w+)=(.*)$", text, re.M))  # the last of each
    creds = f"/run/credentials/{args[2]}"
    dirs = {creds: "0700"}
    for key, base in (("StateDirectory", "/var/lib/"), ("LogsDirectory", "/var/log/")):
        if key in unit:
            dirs[base + unit[key]] = unit.get(key + "Mode", "0755")
    for path, mode in dirs.items():
        os.makedirs(path, exist_ok=True)
        os.chmod(path, int(mode, 8))
    for name, source in re.findall(r"^LoadCredential=([^:\n]+):(.*)$", text, re.M):
        shutil.copy(source, f"{creds}/{name}")
    subprocess.run(["chown", "-R", f"{unit['User']}:", *dirs], check=True)
    argv = shlex.split(unit["ExecStart"].replace("${CREDENTIALS_DIRECTORY}", creds))
    os.umask(int(unit.get("UMask", "0022"), 8))
    with open(f"{state}/{args[2]}.service", "ab") as journal:
        subprocess.Popen(["runuser", "-u", unit["User"], "--", *argv],
                         stdin=subprocess.DEVNULL, stdout=journal, stderr=journal,
                         start_new_session=True)  # not hung up with the terminal


if __name__ == "__main__":
    if sys.argv[1] == "systemctl":
        systemctl(sys.argv[2:], os.environ["RECIPE_STATE"])
    else:
        run_page(sys.argv[1], int(sys.argv[2]), sys.argv[3])
