#!/usr/bin/env python3
"""Times the patcher's download_file against `curl -o` fetching the same 1 GiB file from the same
loopback server, in one run, and reports the download's peak resident memory.
   bench/download.py [--runs N]"""
import argparse
import functools
import http.server
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")


def timed(command):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return time.perf_counter() - start, usage.ru_maxrss * 1024


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    work = os.path.join(ROOT, "build", "bench-data")
    serve = os.path.join(work, "serve")
    os.makedirs(serve, exist_ok=True)
    source = os.path.join(serve, "big.bin")
    if not os.path.exists(source) or os.path.getsize(source) != 1 << 30:
        with open(source, "wb") as out:
            for _ in range(1024):
                out.write(os.urandom(1 << 20))

    handler = functools.partial(QuietHandler, directory=serve)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/big.bin"
    target = os.path.join(work, "downloaded.bin")

    ours, curl, peak = [], [], 0
    for _ in range(args.runs):
        seconds, rss = timed([os.path.join(BIN, "bench_download"), url, target])
        ours.append(seconds)
        peak = max(peak, rss)
        curl.append(timed(["curl", "-s", "-o", target, url])[0])
    os.remove(target)
    server.shutdown()
    ours_median, curl_median = statistics.median(ours), statistics.median(curl)
    print(f"download_file: median {ours_median:.2f} s ({1 / ours_median:.2f} GiB/s)")
    print(f"curl -o:       median {curl_median:.2f} s ({1 / curl_median:.2f} GiB/s)")
    print(f"throughput ratio ours / curl: {curl_median / ours_median:.2f}  (target >= 0.9)")
    print(f"download_file peak RSS: {peak / 2**20:.1f} MiB  (target < 32 MiB)")


if __name__ == "__main__":
    sys.exit(main())
