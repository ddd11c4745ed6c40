#!/usr/bin/env python3
"""A game folder on a file system with an unreadable sector (faulty_fs.py, FUSE): the file that
cannot be read is reported as damaged by `quorvane-tool hash` and `client verify`, and the
patcher's check at start and its /repair replace it from the client index; nothing dies of a
signal.
   unreadable_test.py TOOL PATCHER   (exit 77 = skipped: FUSE cannot be mounted here)"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SIGNING_KEY = "c" * 64
FAILURES = []
MiB = 1 << 20


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""),
          flush=True)
    if not condition:
        FAILURES.append(what)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fuse_python():
    """An interpreter that has fusepy (the test's own, or the system's), or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import fusepy"], stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


class FaultyMount:
    """FOLDER seen at MOUNTPOINT through faulty_fs.py, one range of one file unreadable."""

    def __init__(self, python, folder, mountpoint, faulty, start, length):
        self.mountpoint = mountpoint
        os.makedirs(mountpoint, exist_ok=True)
        self.process = subprocess.Popen(
            [python, os.path.join(HERE, "faulty_fs.py"), folder, mountpoint, faulty, str(start),
             str(length)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for _ in range(200):
            if os.path.ismount(mountpoint) or self.process.poll() is not None:
                break
            time.sleep(0.025)
        if not os.path.ismount(mountpoint):
            self.close()
            output = self.process.stdout.read().strip()
            raise OSError(f"FUSE cannot be mounted here: {output or 'no mount appeared'}")

    def close(self):
        if os.path.ismount(self.mountpoint):
            subprocess.run(["umount", self.mountpoint], check=False)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))


class Release:
    """A client, its index published on a running `quorvane-tool serve`, and a manifest that
    vouches for the archive and the large file and names the index."""

    def __init__(self, tool, work, rng):
        self.tool, self.work = tool, work
        self.client = os.path.join(work, "client")
        self.site = os.path.join(work, "site")
        os.makedirs(self.site)
        entries = os.path.join(work, "entries")
        for i in range(40):  # incompressible: an archive of about 10 MiB
            write_random(os.path.join(entries, "data", f"e{i:03}.bin"), 256 * 1024, rng)
        os.makedirs(self.client)
        self.run_tool("grf", "create", os.path.join(self.client, "data.grf"), entries)
        write_random(os.path.join(self.client, "data", "big.bin"), 12 * MiB, rng)
        with open(os.path.join(self.client, "readme.txt"), "w") as f:
            f.write("read me\n" * 500)
        exe = os.path.join(self.client, "Quorvane.exe")
        with open(exe, "wb") as f:
            # A script that exits at once, followed by the key block the key step writes into.
            f.write(b"#!/bin/sh\nexit 0\n" + bytes.fromhex("c1e81025ff7f0000") +
                    bytes.fromhex("c7410401000000c7410802000000c7410c03000000") + b"\n" * 16)
        os.chmod(exe, 0o755)
        with open(os.path.join(self.client, "data.ini"), "w") as f:
            f.write("[Data]\n0=data.grf\n")
        self.hashes = {name: self.run_tool("hash", os.path.join(self.client, name)).split()[0]
                       for name in ("data.grf", "data/big.bin")}
        config = os.path.join(work, "serve.json")
        with open(config, "w") as f:
            json.dump({"signing_key": SIGNING_KEY, "keys": {"key1": 7, "key2": 8, "key3": 9},
                       "accepted_exe_hashes": [self.run_tool("exe", "hash", exe).strip()],
                       "accepted_grf_hashes": [self.hashes["data.grf"]]}, f)
        port_file = os.path.join(work, "port")
        self.server = subprocess.Popen([tool, "serve", self.site, "--config", config,
                                        "--port-file", port_file],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.025)
        self.base = f"http://127.0.0.1:{open(port_file).read().strip()}"
        self.index = json.loads(self.run_tool("client", "index", self.client, "--site", self.site,
                                              "--base-url", self.base, "--last-id", "0"))
        with open(os.path.join(self.site, "manifest.json"), "w") as f:
            json.dump({"version": "1", "patches": [],
                       "file_hashes": {name: [hash] for name, hash in self.hashes.items()},
                       "client_index": self.index}, f)
        self.env = dict(os.environ, QUORVANE_LOG="warn",
                        QUORVANE_MANIFEST_URL=self.base + "/manifest.json",
                        QUORVANE_AUTH_BASE_URL=self.base, QUORVANE_AUTH_SIGNING_KEY=SIGNING_KEY)
        self.expected = {name: digest(os.path.join(self.client, name))
                         for name in ("data.grf", "data/big.bin", "readme.txt")}

    def run_tool(self, *args):
        return subprocess.run([self.tool, *args], check=True, capture_output=True,
                              text=True).stdout

    def close(self):
        self.server.terminate()
        self.server.wait()


# Which file has the bad sector, where, and how the patcher meets it: the check at every start
# (the vouched archive; the large file, read as pieces on two threads) or /repair (every file
# of the index, the small one too).
CASES = [
    ("data/big.bin", 5 * MiB, 4096, []),
    ("data.grf", 4 * MiB + 8192, 4096, []),
    ("data.grf", 6 * MiB, 8192, ["/repair"]),
    ("readme.txt", 0, 4096, ["/repair"]),
]


def run_case(python, tool, patcher, release, faulty, start, length, args):
    name = f"{faulty} unreadable at bytes {start}-{start + length - 1}, patcher {args or 'start'}"
    folder = os.path.join(release.work, "game")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(release.client, folder)
    mount = FaultyMount(python, folder, os.path.join(release.work, "mnt"), faulty, start, length)
    try:
        seen = os.path.join(mount.mountpoint, faulty)
        hashed = subprocess.run([tool, "hash", seen], capture_output=True, text=True)
        check(hashed.returncode == 1 and f"{seen} is damaged (cannot be read: " in hashed.stderr,
              f"{name}: quorvane-tool hash reports it damaged",
              f"exit {hashed.returncode}, {hashed.stderr.strip()}")
        verified = subprocess.run([tool, "client", "verify", mount.mountpoint, "--index",
                                   release.index["url"]], capture_output=True, text=True)
        check(verified.returncode == 1 and
              f"damaged  {faulty} (cannot be read: " in verified.stdout,
              f"{name}: client verify lists it as damaged",
              f"exit {verified.returncode}, {verified.stdout.strip()} {verified.stderr.strip()}")
        run = subprocess.run([patcher, "/tui", *args], cwd=mount.mountpoint, env=release.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=120)
        check(run.returncode == 0, f"{name}: the patcher completes its run",
              f"exit {run.returncode}, {run.stderr.strip()[-2000:]}")
        check(f"{faulty} is damaged (cannot be read: " in run.stderr,
              f"{name}: the patcher's log says it is damaged (cannot be read)",
              run.stderr.strip()[-2000:])
    finally:
        mount.close()
    for file, expected in release.expected.items():
        check(digest(os.path.join(folder, file)) == expected,
              f"{name}: {file} holds the release's content afterwards")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, patcher = (os.path.abspath(path) for path in sys.argv[1:])
    python = fuse_python()
    if python is None:
        print("skipped: fusepy is missing (Debian: python3-fusepy)")
        return SKIP
    if not os.path.exists("/dev/fuse"):
        print("skipped: there is no /dev/fuse here")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qv-unreadable-") as work:
        release = Release(tool, work, random.Random(20270102))
        try:
            try:
                FaultyMount(python, release.client, os.path.join(work, "probe"), "readme.txt",
                            0, 1).close()
            except OSError as error:
                print(f"skipped: {error}")
                return SKIP
            for case in CASES:
                run_case(python, tool, patcher, release, *case)
        finally:
            release.close()
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
