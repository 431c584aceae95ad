"""Runs the operator guide's recipes as written: every shell block marked
`<!-- tested: NAME -->` in docs/operator/service.md, systemd.md and
scale-out.md, in that order, each with `bash -euo pipefail` in the
repository's root, as root, on a sandbox of this machine. Started by
tests/python/test_recipes.py as `unshare --mount --net ... run_recipes.py
HOST_PID TMP`: in a mount namespace of its own, /etc, /opt, /run, /srv,
/usr/local, /var/lib and /var/log are overlays whose writes vanish with it, and in a
network namespace of its own only loopback exists. What differs from a
person following the pages:

- /etc/hosts names pemux.internal and broker as 127.0.0.1 (one machine plays
  every machine);
- a block marked `online` runs in the machine's own network (it installs
  from PyPI); the others run where only loopback exists;
- a block marked `serves PORT` goes on in the background, on a terminal of
  its own, and the next block starts once PORT takes connections;
- the `export` lines a block prints are pasted into the shell of the blocks
  after it on the same page, as the pages tell a person to do;
- `systemctl enable --now UNIT` starts the unit as systemd would, with this
  file standing in for systemctl: ExecStart as the unit's User, after making
  its StateDirectory and LogsDirectory that user's and handing over its
  LoadCredential files (no hardening applies);
- after each page, every process it started (all of this network
  namespace's but this one) is stopped.
"""

import os
import pathlib
import pty
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
PAGES = ["docs/operator/service.md", "docs/operator/systemd.md", "docs/operator/scale-out.md"]
BLOCK_RE = re.compile(r"^<!-- tested: (\S+?)((?:, [\w ]+)*) -->\n```sh\n(.*?)^```$", re.M | re.S)
OVERLAID = ["/etc", "/opt", "/run", "/srv", "/usr/local", "/var/lib", "/var/log"]
WAIT_S = 60


def unit_value(text, key):
    values = re.findall(rf"^{key}=(.*)$", text, re.M)
    return values[-1] if values else None


def systemctl(args):
    """`systemctl enable --now UNIT`, as systemd would start the unit."""
    assert args[:2] == ["enable", "--now"] and len(args) == 3, args
    unit = pathlib.Path("/etc/systemd/system") / (args[2].removesuffix(".service") + ".service")
    text = unit.read_text()
    user = unit_value(text, "User")
    for kind, base in (("StateDirectory", "/var/lib"), ("LogsDirectory", "/var/log")):
        if unit_value(text, kind):
            path = os.path.join(base, unit_value(text, kind))
            os.makedirs(path, exist_ok=True)
            subprocess.run(["chown", "-R", f"{user}:", path], check=True)
            os.chmod(path, int(unit_value(text, kind + "Mode") or "0755", 8))
    creds = f"/run/credentials/{unit.name}"  # where systemd puts them
    os.makedirs(creds, mode=0o700)
    for line in re.findall(r"^LoadCredential=(.*)$", text, re.M):
        name, source = line.split(":", 1)
        with open(source) as src, open(os.path.join(creds, name), "w") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(creds, name), 0o400)
    subprocess.run(["chown", "-R", f"{user}:", creds], check=True)
    argv = shlex.split(unit_value(text, "ExecStart").replace("${CREDENTIALS_DIRECTORY}", creds))
    journal = open(os.path.join(os.environ["RECIPE_LOGS"], unit.name + ".log"), "ab")
    os.umask(int(unit_value(text, "UMask") or "0022", 8))
    subprocess.Popen(["runuser", "-u", user, "--", *argv], stdin=subprocess.DEVNULL,
                     stdout=journal, stderr=journal, start_new_session=True)


class Block:
    def __init__(self, page, name, marks, code, env, host_pid):
        self.where = f"{page} ({name})"
        self.marks = [m.strip() for m in marks.split(",") if m.strip()]
        cmd = ["bash", "-euo", "pipefail", "-c", code]
        if "online" in self.marks:
            cmd = ["nsenter", f"--net=/proc/{host_pid}/ns/net", *cmd]
        self.out = []
        master, slave = pty.openpty()  # a terminal, as a person's shell has
        self.proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.reader = threading.Thread(target=self._read, args=(master,), daemon=True)
        self.reader.start()

    def _read(self, fd):
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the terminal's last process has gone
                data = b""
            if not data:
                return os.close(fd)
            self.out.append(data.decode(errors="replace").replace("\r\n", "\n"))

    def output(self):
        return "".join(self.out)

    def finish(self):
        """Waits for the block, or for the port it serves on; the export
        lines it printed."""
        serves = [int(m.split()[1]) for m in self.marks if m.startswith("serves ")]
        if serves:
            deadline = time.monotonic() + WAIT_S
            while not listening(serves[0]):
                if self.proc.poll() not in (None, 0) or time.monotonic() > deadline:
                    raise RecipeFailed(self, f"exit {self.proc.poll()}, "
                                             f"nothing on port {serves[0]}")
                time.sleep(0.2)
            time.sleep(1)  # the lines it prints once it listens
        else:
            try:
                self.proc.wait(timeout=600)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(5)
            if self.proc.returncode != 0:
                raise RecipeFailed(self, f"exit {self.proc.returncode}")
        return dict(shlex.split(line)[1].split("=", 1) for line in
                    self.output().splitlines() if line.startswith("export "))


class RecipeFailed(Exception):
    def __init__(self, block, why):
        super().__init__(f"{block.where}: {why}\n{block.output()}")


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def stop_page():
    """Stops every process of this network namespace but this one."""
    own = os.readlink("/proc/self/ns/net")
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()
                and safe_readlink(f"/proc/{p}/ns/net") == own]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 15
        while any(os.path.exists(f"/proc/{p}") for p in pids) and time.monotonic() < deadline:
            time.sleep(0.2)


def safe_readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def sandbox(tmp):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", tmp], check=True)
    for d in OVERLAID:
        up, work = (os.path.join(tmp, kind + d.replace("/", "_")) for kind in ("up", "work"))
        os.makedirs(up)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={d},upperdir={up},workdir={work}", d], check=True)
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 pemux.internal broker\n")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "systemctl"), "w") as f:
        f.write(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} {shlex.quote(__file__)} "
                "systemctl \"$@\"\n")
    os.chmod(os.path.join(bindir, "systemctl"), 0o755)
    os.makedirs(os.path.join(tmp, "logs"))
    return bindir


def main(host_pid, tmp):
    for ns in ("net", "mnt"):  # never on the machine's own
        assert os.readlink(f"/proc/self/ns/{ns}") != os.readlink(f"/proc/{host_pid}/ns/{ns}")
    bindir = sandbox(tmp)
    base = {k: v for k, v in os.environ.items() if not k.startswith(("PEMU_", "PEMUX_"))}
    base["PATH"] = f"{bindir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    base["RECIPE_LOGS"] = os.path.join(tmp, "logs")
    secrets = []
    try:
        for page in PAGES:
            env = dict(base)
            blocks = BLOCK_RE.findall((ROOT / page).read_text())
            assert blocks, f"{page} has no tested shell block"
            for name, marks, code in blocks:
                pasted = Block(page, name, marks, code, env, host_pid).finish()
                secrets += [v for k, v in pasted.items() if k == "PEMU_API_KEY"]
                env.update(pasted)
                print(f"ran {page} ({name})", flush=True)
            stop_page()
    except RecipeFailed as e:
        text = str(e)
        for log in sorted(pathlib.Path(base["RECIPE_LOGS"]).iterdir()):
            text += f"\n== {log.name}\n{log.read_text(errors='replace')[-4000:]}"
        for s in secrets + re.findall(r"PEMU_API_KEY=(\S+)", text):
            text = text.replace(s, "***")
        print(text)
        stop_page()
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "systemctl":
        systemctl(sys.argv[2:])
    else:
        sys.exit(main(int(sys.argv[1]), sys.argv[2]))
