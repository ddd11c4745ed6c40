#!/usr/bin/env python3
"""Times `quorvane-tool hash` on a warm 1 GiB file against `b3sum` with its defaults (memory map,
every core), in one run, and measures the two single-threaded reading methods (memory map and
1 MiB reads) the patcher could use.   bench/hash.py [--runs N]"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    work = os.path.join(ROOT, "build", "bench-data")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "hash-1gib.bin")
    if not os.path.exists(path) or os.path.getsize(path) != 1 << 30:
        with open(path, "wb") as out:
            for _ in range(1024):
                out.write(os.urandom(1 << 20))
    subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)  # warm the cache

    ours = statistics.median(timed([os.path.join(BIN, "quorvane-tool"), "hash", path])
                             for _ in range(args.runs))
    b3sum = statistics.median(timed(["b3sum", path]) for _ in range(args.runs))
    print(f"quorvane-tool hash: median {ours:.3f} s ({1 / ours:.2f} GiB/s)")
    print(f"b3sum (defaults):   median {b3sum:.3f} s ({1 / b3sum:.2f} GiB/s)")
    print(f"throughput ratio ours / b3sum: {b3sum / ours:.2f}  (target >= 1.5)")
    methods = subprocess.run([os.path.join(BIN, "bench_hash_methods"), path], check=True,
                             capture_output=True, text=True).stdout.strip()
    print(f"single-threaded BLAKE3, best of three: {methods}")


if __name__ == "__main__":
    sys.exit(main())
