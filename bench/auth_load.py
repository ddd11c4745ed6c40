#!/usr/bin/env python3
"""Drives quorvane-tool serve's POST /verify with wrk beside nginx serving a static file of the
answer's size on the same machine, alternating, at 16, 64 and 256 connections; then valid
requests on new connections while 1,000 idle and 200 one-byte-a-second clients are held open,
and the service's memory through header floods and refused bodies. With --cores, the service and
nginx run on that many processors each (taskset, the same ones for both, wrk on others), once per
count, for how each grows with the processors it is given.
   bench/auth_load.py [--runs N] [--seconds S] [--cores 2,4,8] [--connections 64] [--tool PATH]"""
import argparse
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "build", "bin", "quorvane-tool")
KEY = "k" * 64
EXE, GRF = "e" * 64, "a" * 64
BODY = json.dumps({"data_ini": "[Data]\n0=data.grf\n", "grf_hashes": {"data.grf": GRF},
                   "exe_hash": EXE}, separators=(",", ":"))
ANSWER = json.dumps({"key1": 1, "key2": 2, "key3": 3, "status": "success"}, separators=(",", ":"))


def signed_headers(body=BODY, key=KEY):
    stamp = str(int(time.time()))
    digest = hashlib.sha256(body.encode()).hexdigest()
    signature = hmac.new(key.encode(), f"{stamp}:{digest}".encode(), hashlib.sha256).hexdigest()
    return stamp, signature


def wrk_script(path, body=BODY, key=KEY):
    """A POST signed once: replayed within the service's timestamp window, which the service
    accepts (two players with one installation in one second send the same bytes)."""
    stamp, signature = signed_headers(body, key)
    with open(path, "w") as out:
        out.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(body)}\n'
                  f'wrk.headers["Content-Type"] = "application/json"\n'
                  f'wrk.headers["X-Timestamp"] = "{stamp}"\n'
                  f'wrk.headers["X-Signature"] = "{signature}"\n')


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m|h)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60e3, "h": 3600e3}[unit]


def pinned(cpus):
    return ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []


def run_wrk(url, connections, seconds, script=None, cpus=None):
    threads = min(4, len(cpus)) if cpus else 2
    command = pinned(cpus) + ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                              "--latency", "--timeout", "5s"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [url], check=True, capture_output=True, text=True).stdout
    if "Requests/sec" not in out or "50%" not in out:
        sys.exit(f"wrk gave no figures for {url} at {connections} connections:\n{out}")
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", out)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non_2xx:
        errors += int(non_2xx.group(1))
    return {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            "p99": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)), "errors": errors}


def start_service(work, *extra, cpus=None):
    port_file = os.path.join(work, "serve.port")
    if os.path.exists(port_file):
        os.remove(port_file)
    log = open(os.path.join(work, "access.log"), "w")
    process = subprocess.Popen(pinned(cpus) + [TOOL, "serve", os.path.join(work, "site"), "--config",
                                os.path.join(work, "serve.json"), "--port-file", port_file,
                                "--idle-timeout", "120", *extra],
                               stdout=log, stderr=subprocess.DEVNULL)
    while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
        time.sleep(0.02)
    return process, int(open(port_file).read())


def start_nginx(work, cpus=None):
    port = free_port()
    static = os.path.join(work, "static")
    os.makedirs(static, exist_ok=True)
    with open(os.path.join(static, "answer.json"), "w") as out:
        out.write(ANSWER)
    config = os.path.join(work, "nginx.conf")
    with open(config, "w") as out:
        out.write(f"""worker_processes {len(cpus) if cpus else "auto"};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    access_log {work}/nginx-access.log;
    keepalive_requests 1000000;
    server {{ listen 127.0.0.1:{port}; root {static}; }}
}}
""")
    process = subprocess.Popen(pinned(cpus) + ["nginx", "-c", config, "-p", work],
                               stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.02)
    return process, port


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def verify_once(port):
    stamp, signature = signed_headers()
    request = (f"POST /verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"X-Timestamp: {stamp}\r\nX-Signature: {signature}\r\nConnection: close\r\n"
               f"Content-Length: {len(BODY)}\r\n\r\n{BODY}").encode()
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return (time.perf_counter() - started) * 1000, answer.startswith(b"HTTP/1.1 200")


def held_clients(port, pid):
    """Valid requests on new connections while idle and slow clients are held open."""
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
    slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
    stop = threading.Event()
    cut = []

    def dribble(sock):
        started = time.monotonic()
        try:
            sock.sendall(b"POST /verify HTTP/1.1\r\n")
            while not stop.is_set():
                sock.sendall(b"X")
                stop.wait(1.0)
            sock.recv(1)
        except OSError:
            pass
        cut.append(time.monotonic() - started)

    threads = [threading.Thread(target=dribble, args=(s,), daemon=True) for s in slow]
    for t in threads:
        t.start()
    time.sleep(1)
    times, failed = [], 0
    for _ in range(300):
        ms, ok = verify_once(port)
        times.append(ms)
        failed += not ok
    times.sort()
    held_rss = rss_mib(pid)
    for t in threads:
        t.join(timeout=30)
    stop.set()
    for s in idle + slow:
        s.close()
    return {"p50": times[len(times) // 2], "p99": times[int(len(times) * 0.99) - 1],
            "failed": failed, "slow_cut_max": max(cut, default=0),
            "slow_cut": len(cut), "rss": held_rss}


def floods(port, pid, work):
    """Header floods and refused bodies at load: the service's memory during and after."""
    before = rss_mib(pid)
    peak = before
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(b"GET / HTTP/1.1\r\n")
                    for _ in range(64 * 1024):  # 64 MiB of header lines unless cut off
                        s.sendall(b"X-Flood: " + b"y" * 1014 + b"\r\n")
            except OSError:
                pass

    floods = [threading.Thread(target=flood, daemon=True) for _ in range(4)]
    for t in floods:
        t.start()
    bad = os.path.join(work, "bad.lua")
    wrk_script(bad, key="x" * 64)  # signed with the wrong key: every one refused 401
    refused = subprocess.Popen(["wrk", "-t1", "-c64", "-d8s", "-s", bad,
                                f"http://127.0.0.1:{port}/verify"], stdout=subprocess.DEVNULL)
    while refused.poll() is None:
        peak = max(peak, rss_mib(pid))
        time.sleep(0.2)
    stop.set()
    for t in floods:
        t.join(timeout=10)
    time.sleep(2)
    return before, peak, rss_mib(pid)


def median(runs, field):
    return statistics.median(r[field] for r in runs)


def compare_with_nginx(work, args, cores=None):
    """The load table: serve and nginx alternating, on `cores` processors each when given."""
    usable = sorted(os.sched_getaffinity(0))
    cpus = usable[:cores] if cores else None
    client_cpus = usable[cores:] if cores else None
    service, port = start_service(work, cpus=cpus)
    nginx, nginx_port = start_nginx(work, cpus=cpus)
    script = os.path.join(work, "post.lua")
    try:
        for connections in args.connections:
            ours, theirs = [], []
            for _ in range(args.runs):
                wrk_script(script)
                ours.append(run_wrk(f"http://127.0.0.1:{port}/verify", connections,
                                    args.seconds, script, client_cpus))
                theirs.append(run_wrk(f"http://127.0.0.1:{nginx_port}/answer.json",
                                      connections, args.seconds, cpus=client_cpus))
            ratios = [o["rate"] / t["rate"] for o, t in zip(ours, theirs)]
            quiet = max(range(args.runs), key=lambda i: ours[i]["rate"] + theirs[i]["rate"])
            print(f"{cores or '-':>5} {connections:>5} | {median(ours, 'rate'):>11.0f} "
                  f"{median(ours, 'p50'):>5.2f}ms {median(ours, 'p99'):>5.2f}ms "
                  f"{sum(r['errors'] for r in ours):>4} | {median(theirs, 'rate'):>11.0f} "
                  f"{median(theirs, 'p50'):>5.2f}ms {median(theirs, 'p99'):>5.2f}ms | "
                  f"{statistics.median(ratios):.2f} ({ratios[quiet]:.2f}; "
                  f"{ours[quiet]['rate']:.0f} vs {theirs[quiet]['rate']:.0f}/s)", flush=True)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait()
        service.send_signal(signal.SIGTERM)
        service.wait()


def main():
    global TOOL
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--cores", type=lambda text: [int(n) for n in text.split(",")],
                        help="processor counts to give the service and nginx, e.g. 2,4,8")
    parser.add_argument("--connections", type=lambda text: [int(n) for n in text.split(",")],
                        default=[16, 64, 256])
    parser.add_argument("--tool", default=TOOL, help="the quorvane-tool to measure")
    args = parser.parse_args()
    TOOL = args.tool
    if args.cores and max(args.cores) >= len(os.sched_getaffinity(0)):
        sys.exit(f"--cores needs more processors than {max(args.cores)} (wrk runs on others)")
    for program in ("wrk", "nginx"):
        if not shutil.which(program) and not os.path.exists(f"/usr/sbin/{program}"):
            sys.exit(f"{program} is missing: run scripts/setup-deps.sh")
    os.environ["PATH"] += ":/usr/sbin"
    with tempfile.TemporaryDirectory(prefix="qv-auth-load-") as work:
        os.makedirs(os.path.join(work, "site"))
        with open(os.path.join(work, "site", "manifest.json"), "w") as out:
            json.dump({"version": "1", "patches": [],
                       "file_hashes": {"Quorvane.exe": [EXE], "data.grf": [GRF]}}, out)
        with open(os.path.join(work, "serve.json"), "w") as out:
            json.dump({"signing_key": KEY, "keys": {"key1": 1, "key2": 2, "key3": 3}}, out)
        print(f"POST /verify (quorvane-tool serve) vs GET of a {len(ANSWER)}-byte file "
              f"(nginx), {args.seconds} s each, {args.runs} alternating runs")
        print(f"{'cores':>5} {'conns':>5} | {'serve req/s':>11} {'p50':>7} {'p99':>7} {'err':>4} | "
              f"{'nginx req/s':>11} {'p50':>7} {'p99':>7} | ratio median (quiet run)")
        for cores in args.cores or [None]:
            compare_with_nginx(work, args, cores)
        if args.cores:
            return

        service, port = start_service(work, "--request-timeout", "10")
        try:
            held = held_clients(port, service.pid)
            print(f"New connections while 1,000 idle and 200 slow clients are held open: "
                  f"p50 {held['p50']:.2f} ms, p99 {held['p99']:.2f} ms, {held['failed']} of 300 "
                  f"failed; the slow clients cut off after at most {held['slow_cut_max']:.1f} s "
                  f"({held['slow_cut']} of 200); service memory {held['rss']:.1f} MiB")
            before, peak, after = floods(port, service.pid, work)
            print(f"Service memory through 4 header floods and 64 connections of refused "
                  f"requests: {before:.1f} MiB before, {peak:.1f} MiB at most, {after:.1f} MiB "
                  f"after")
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait()


if __name__ == "__main__":
    main()
