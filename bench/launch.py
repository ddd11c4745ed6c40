#!/usr/bin/env python3
"""Start to game start of the patcher in terminal mode on an installation of 2 GiB of GRFs with
nothing pending (loopback manifest and authentication service from `quorvane-tool serve`),
against one single-threaded `b3sum` pass over the same files, alternating in one run, warm page
cache:
  - first launch: no hash cache (the file is removed before each such run);
  - second launch: the cache the run before left;
  - a patch run's end: one small pending file, the manifest vouching for every GRF and the
    executable, so the final check and the key step hash the same files (no cache).
   bench/launch.py [--runs N] [--gib G]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")
TOOL = os.path.join(BIN, "quorvane-tool")
PATCHER = os.path.join(BIN, "quorvane-patcher")
SIGNING_KEY = "b" * 64
GRF_COUNT = 4


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                   **kwargs)
    return time.perf_counter() - start


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout


def make_installation(game, gib):
    """GRF_COUNT archives of random bytes (the key step only hashes them), data.ini and a game
    executable that exits at once; kept between runs of the benchmark."""
    os.makedirs(game, exist_ok=True)
    size = (gib << 30) // GRF_COUNT
    names = [f"data{i}.grf" for i in range(GRF_COUNT)]
    for name in names:
        path = os.path.join(game, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as out:
                for _ in range(size >> 20):
                    out.write(os.urandom(1 << 20))
    with open(os.path.join(game, "data.ini"), "w") as f:
        f.write("[Data]\n" + "".join(f"{i}={name}\n" for i, name in enumerate(names)))
    exe = os.path.join(game, "Quorvane.exe")
    with open(exe, "wb") as f:
        f.write(b"#!/bin/sh\nexit 0\n" + bytes.fromhex("c1e81025ff7f0000") +
                bytes.fromhex("c7410401000000c7410802000000c7410c03000000") + b"\n" * 16)
    os.chmod(exe, 0o755)
    time.sleep(2.5)  # the cache trusts files unchanged for two seconds before their hashing
    return [os.path.join(game, name) for name in names] + [exe]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--gib", type=int, default=2)
    args = parser.parse_args()
    work = os.path.join(ROOT, "build", "bench-data", "launch")
    game, site = os.path.join(work, "game"), os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    files = make_installation(game, args.gib)
    grfs = files[:-1]

    with open(os.path.join(site, "small.bin"), "wb") as f:
        f.write(b"x" * 1024)
    small_hash = tool("hash", os.path.join(site, "small.bin")).split()[0]
    grf_hashes = [line.split()[0] for line in tool("hash", *grfs).splitlines()]
    exe_hash = tool("exe", "hash", files[-1]).strip()
    config = os.path.join(work, "serve.json")
    with open(config, "w") as f:
        json.dump({"signing_key": SIGNING_KEY, "keys": {"key1": 7, "key2": 8, "key3": 9},
                   "accepted_exe_hashes": [exe_hash], "accepted_grf_hashes": grf_hashes}, f)
    port_file = os.path.join(work, "port")
    if os.path.exists(port_file):
        os.remove(port_file)
    server = subprocess.Popen([TOOL, "serve", site, "--config", config, "--port-file",
                               port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.025)
        base = f"http://127.0.0.1:{open(port_file).read().strip()}"
        nothing = {"version": "1", "patches": []}
        one_file = {"version": "1", "patches": [
            {"type": "file", "id": 1, "path": "small.bin", "url": base + "/small.bin",
             "hash": small_hash, "size": 1024}],
            "file_hashes": {**{os.path.basename(p): [h] for p, h in zip(grfs, grf_hashes)},
                            "Quorvane.exe": [exe_hash]}}
        for name, manifest in (("nothing.json", nothing), ("one-file.json", one_file)):
            with open(os.path.join(site, name), "w") as f:
                json.dump(manifest, f)
        env = dict(os.environ, QUORVANE_LOG="error", QUORVANE_AUTH_BASE_URL=base,
                   QUORVANE_AUTH_SIGNING_KEY=SIGNING_KEY)
        cache = os.path.join(game, "patcher_hash_cache.txt")
        state = os.path.join(game, "patcher_state.json")

        def launch(manifest):
            return timed([PATCHER, "/tui"], cwd=game,
                         env=dict(env, QUORVANE_MANIFEST_URL=f"{base}/{manifest}"))

        def first_launch():
            if os.path.exists(cache):
                os.remove(cache)
            return launch("nothing.json")

        def patch_run_end():
            for path in (cache, state, os.path.join(game, "small.bin")):
                if os.path.exists(path):
                    os.remove(path)
            return launch("one-file.json")

        subprocess.run(["cat", *files], check=True, stdout=subprocess.DEVNULL)  # warm the cache
        launch("nothing.json")
        times = {"b3sum": [], "first": [], "second": [], "patch": []}
        for _ in range(args.runs):
            times["b3sum"].append(timed(["b3sum", "--num-threads", "1", *files]))
            times["first"].append(first_launch())
            times["second"].append(launch("nothing.json"))
            times["patch"].append(patch_run_end())
    finally:
        server.terminate()
        server.wait()

    reference = statistics.median(times["b3sum"])
    print(f"one single-threaded b3sum pass over {args.gib} GiB + the executable: "
          f"median {reference:.3f} s (quiet {min(times['b3sum']):.3f} s)")
    rows = (("first launch (no cache)", "first", 1.1), ("second launch (cache)", "second", 0.25),
            ("patch run's end + key step", "patch", 1.1))
    for label, key, target in rows:
        ratios = [t / b for t, b in zip(times[key], times["b3sum"])]
        print(f"{label:28} median {statistics.median(times[key]):.3f} s, ratio "
              f"{statistics.median(ratios):.3f} (quiet run {min(ratios):.3f}; target <= {target})")


if __name__ == "__main__":
    sys.exit(main())
