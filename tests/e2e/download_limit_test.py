#!/usr/bin/env python3
"""The patcher's download cap measured on the wire: a loopback server counts what it sends of a
file entry, and every 10 s window of the transfer keeps within 10 % of the cap the player gave
(/limit); the progress line says the download is capped; the cap is remembered in the game
folder, and without one of the player's the manifest's download_limit holds.
   download_limit_test.py TOOL PATCHER"""
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
CHUNK = 16 * 1024
FAILURES = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""),
          flush=True)
    if not condition:
        FAILURES.append(what)


class Site(http.server.ThreadingHTTPServer):
    """Serves the folder; of the big file, records when each piece left (seconds, bytes)."""
    daemon_threads = True

    def __init__(self, folder):
        self.folder = folder
        self.sent = []
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def setup(self):
        # A small send buffer: what the server has sent is what the client has taken in, give
        # or take these bytes, so the counts measure the patcher's pace, not the kernel's.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
        super().setup()

    def do_GET(self):
        path = os.path.join(self.server.folder, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        record = self.path.endswith("big.bin")
        try:
            for at in range(0, len(data), CHUNK):
                self.wfile.write(data[at:at + CHUNK])
                if record:
                    self.server.sent.append((time.monotonic(), len(data[at:at + CHUNK])))
        except OSError:
            pass


def windows(sent, length):
    """Bytes sent in each window of `length` seconds that lies within the transfer, its start
    moved by a tenth of a second each time."""
    if not sent:
        return []
    first, last = sent[0][0], sent[-1][0]
    counts = []
    start = first
    while start + length <= last:
        counts.append(sum(n for t, n in sent if start <= t < start + length))
        start += 0.1
    return counts


def steady_rate(sent):
    """MB/s from the transfer's first second on (the connection's buffers fill at its start)."""
    steady = [(t, n) for t, n in sent if t >= sent[0][0] + 1] if sent else []
    seconds = steady[-1][0] - steady[0][0] if len(steady) > 1 else 0
    return (sum(n for _, n in steady[1:]) / seconds / MIB if seconds else 0), seconds


def patcher_run(patcher, game, base, switches=(), stop_after=None):
    env = dict(os.environ, QUORVANE_MANIFEST_URL=base + "/manifest.json",
               QUORVANE_AUTH_BASE_URL=base, QUORVANE_MANIFEST_PUBLIC_KEYS="",
               QUORVANE_LOG="info")
    process = subprocess.Popen([patcher, "/tui", *switches], cwd=game, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = process.communicate(timeout=stop_after)
    except subprocess.TimeoutExpired:
        process.kill()
        output, _ = process.communicate()
    return output


def new_game(work, name):
    game = os.path.join(work, name)
    os.makedirs(game)
    with open(os.path.join(game, "patcher_state.json"), "w") as f:
        f.write('{"last_applied_patch_id": 0}')
    return game


def main():
    tool, patcher = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="qv-limit-") as work:
        site_dir = os.path.join(work, "site")
        os.makedirs(site_dir)
        with open(os.path.join(site_dir, "big.bin"), "wb") as f:
            f.write(os.urandom(12 * MIB))
        site = Site(site_dir)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{site.server_address[1]}"
        manifest = os.path.join(site_dir, "manifest.json")
        # The operator's default, 4 MB/s, which the player's own cap replaces.
        for command in (["manifest", "create", manifest, "--version", "1"],
                        ["manifest", "add-file", manifest, "--path", "big.bin", "--local",
                         os.path.join(site_dir, "big.bin"), "--base-url", base + "/"],
                        ["manifest", "set-download-limit", manifest, "4MB"]):
            subprocess.run([tool, *command], check=True, capture_output=True)
        check(json.load(open(manifest)).get("download_limit") == "4MB",
              "the tool writes the manifest's download_limit")
        refused = subprocess.run([tool, "manifest", "set-download-limit", manifest, "1KB"],
                                 capture_output=True, text=True)
        check(refused.returncode != 0 and "1KB is not a download rate" in refused.stderr,
              "the tool refuses a rate players could not take", refused.stderr.strip())

        # The player's cap, 1 MB/s, over the operator's 4 MB/s: 12 s of transfer.
        game = new_game(work, "capped")
        started = time.monotonic()
        output = patcher_run(patcher, game, base, ["/limit:1MB"])
        counts = windows(site.sent, 10)
        check(len(site.sent) * CHUNK >= 12 * MIB, "the whole file was sent", output[-2000:])
        check(len(counts) >= 10, "the transfer lasted longer than 10 s",
              f"{time.monotonic() - started:.1f} s")
        if counts:
            low, high = min(counts) / 10 / MIB, max(counts) / 10 / MIB
            print(f"1 MB/s cap: every 10 s window between {low:.3f} and {high:.3f} MB/s")
            check(0.9 <= low and high <= 1.1, "every 10 s window is within 10 % of 1 MB/s",
                  f"{low:.3f}..{high:.3f} MB/s")
        check("(capped)" in output, "the progress line says the download is capped", output[-800:])
        check("Downloads are capped at 1 MB/s (the player's /limit)" in output,
              "the log names the cap and where it came from", output[-800:])
        settings = json.load(open(os.path.join(game, "patcher_settings.json")))
        check(settings.get("download_limit") == MIB, "the cap is remembered in the game folder",
              str(settings))
        check(open(os.path.join(game, "big.bin"), "rb").read() ==
              open(os.path.join(site_dir, "big.bin"), "rb").read(), "the file arrived whole")

        # Without a cap of the player's, the manifest's default.
        site.sent.clear()
        output = patcher_run(patcher, new_game(work, "default"), base)
        rate, seconds = steady_rate(site.sent)
        print(f"manifest's 4 MB/s: {rate:.3f} MB/s over {seconds:.1f} s")
        check(3.6 <= rate <= 4.4, "the manifest's default holds without a /limit", f"{rate:.3f}")
        check("Downloads are capped at 4 MB/s (the manifest's download_limit)" in output,
              "the log says the manifest's default is in force", output[-800:])

        # Remembered: the same folder again, without the switch, downloads at the player's cap.
        os.remove(os.path.join(game, "big.bin"))
        with open(os.path.join(game, "patcher_state.json"), "w") as f:
            f.write('{"last_applied_patch_id": 0}')
        site.sent.clear()
        output = patcher_run(patcher, game, base, stop_after=5)
        check("Downloads are capped at 1 MB/s (the player's /limit)" in output,
              "the next run takes the remembered cap", output[-800:])
        rate, seconds = steady_rate(site.sent)
        print(f"remembered 1 MB/s: {rate:.3f} MB/s over {seconds:.1f} s")
        check(0.85 <= rate <= 1.15, "the remembered cap, not the manifest's 4 MB/s, holds in the next run",
              f"{rate:.3f}")

        # /limit:off takes it away, whatever the manifest says; a bad rate is refused.
        output = patcher_run(patcher, game, base, ["/limit:off"])
        check("Downloads are capped" not in output, "/limit:off downloads without a cap",
              output[-800:])
        settings = json.load(open(os.path.join(game, "patcher_settings.json")))
        check(settings.get("download_limit") == 0, "/limit:off is remembered", str(settings))
        refused = subprocess.run([patcher, "/tui", "/limit:fast"], cwd=game, capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL, timeout=30)
        check(refused.returncode == 2 and "/limit:fast is not a download rate" in refused.stderr,
              "a rate the patcher cannot read is refused with what to give",
              refused.stderr.strip())
        site.shutdown()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")
    print("The download cap checks passed.")


if __name__ == "__main__":
    main()
