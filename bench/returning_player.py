#!/usr/bin/env python3
"""Times the patcher's run for a player who comes back after weeks against the work no patcher can
avoid, in one run on this machine, at full loopback speed and with the server paced at 40 MiB/s.

  bench/returning_player.py [--rounds N] [--work DIR] [--only full|paced|again|dead-mirror]
                            [--in-place] [--archive-mib N]

The scenario (generated once, cached in the work folder): a ~1 GiB, 100,000-entry data.grf and a
manifest of 12 pending entries: 8 "grf" entries for data.grf (each replaces 40 entries, adds 10
and deletes 10), 3 "file" entries (32, 8 and 16 MiB, the last replacing the first) and a
"delete". nginx serves the files (with `limit_rate` for the paced case), `quorvane-tool serve`
the authentication service. The patcher runs in a fresh copy of the player's folder to the game's
start (the moment the stand-in game is started). The reference, alternating with it: every file downloaded once with curl from the same
server, one after another; the archive written once (cp + sync); the archive hashed once
(b3sum --num-threads 1). Each side starts after a global sync. Prints every round's ratio
patcher / reference, the median and the quiet run: the round whose two sides together took least.
"again" is the full-speed run once more, in a folder whose data.grf the patcher wrote itself in
an earlier run (as a player's is from the second update on), against the same reference.
"dead-mirror" times the full-speed run with every file's URL at a server that accepts
connections and never answers (then at a port that refuses them), the manifest's "mirrors"
sending the patcher on to nginx, against the same run with nginx alone, and prints what the
dead server cost the run.
--archive-mib sets the archive's size with the same entries and patches: below 1 GiB its entries
are smaller, above it a padding entry no patch touches makes up the rest (use a --work folder per
size; an in-place scenario skips the rebuild's archive).
With --in-place the manifest says "grf_layout": "in-place" (the archive patched in place, its
vouched hash that of the patches appended in turn), and each round also prints the bytes the
patcher wrote (its write_bytes, from the kernel's accounting of the process) against the bytes it
downloaded (target: written <= 1.5 x downloaded + 64 MiB).
"""
import argparse
import base64
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grf_apply  # noqa: E402  (the archive generator)

ROOT = grf_apply.ROOT
BIN = os.path.join(ROOT, "build", "bin")
TOOL, PATCHER = os.path.join(BIN, "quorvane-tool"), os.path.join(BIN, "quorvane-patcher")
SIGNING_KEY = "c" * 64
PACED_RATE = "40m"  # nginx: 40 MiB/s per connection
FILES = [("data/movie.bin", 32), ("data/music.bin", 8), ("data/movie.bin", 16)]  # path, MiB
# A stand-in for the game that notes when it was started, followed by the key block.
GAME = (b"#!/bin/sh\ndate +%s.%N > started-at.txt\nexit 0\n" + bytes.fromhex("c1e81025ff7f0000") +
        bytes.fromhex("c7410401000000c7410802000000c7410c03000000") + b"\n" * 16)


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout


def write_patch(path, names, rng, number):
    """Replaces 40 entries, adds 10, deletes 10; `names` follows the archive's entries."""
    picked = rng.sample(sorted(names), 50)
    replaced, deleted = picked[:40], picked[40:]
    added = [f"data\\bench\\release{number}\\added{i:02d}.bin" for i in range(10)]
    files = [{"path": name, "data": base64.b64encode(
        grf_apply.content(rng, grf_apply.entry_size(rng))).decode(), "flags": 1}
        for name in replaced + added]
    with open(path, "w") as out:
        json.dump({"version": 1, "files": files, "delete": deleted}, out)
    names.difference_update(deleted)
    names.update(added)


# The archive's size without padding: what 100,000 entries of the generator's sizes make.
BASE_ARCHIVE_MIB = 1024


def generate(work, entries, archive_mib=BASE_ARCHIVE_MIB):
    """The player's folder, the published site and the manifest's entries (without URLs)."""
    initial, site = os.path.join(work, "initial"), os.path.join(work, "site")
    done = os.path.join(work, "scenario.json")
    if os.path.exists(done):
        scenario = json.load(open(done))
        game = os.path.join(initial, "Quorvane.exe")
        if open(game, "rb").read() != GAME:  # made by an earlier version of this script
            with open(game, "wb") as f:
                f.write(GAME)
            scenario["exe_hash"] = tool("exe", "hash", game).strip()
            json.dump(scenario, open(done, "w"))
        return scenario
    print("generating the scenario (once)...", flush=True)
    shutil.rmtree(initial, ignore_errors=True)
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(initial)
    os.makedirs(site)
    rng = random.Random(42)
    archive = os.path.join(initial, "data.grf")
    # Smaller archives have smaller entries; larger ones a padding entry no patch touches, so
    # that every size has the same entries and patches.
    scale = min(1.0, archive_mib / BASE_ARCHIVE_MIB)
    padding = max(0, archive_mib - BASE_ARCHIVE_MIB) << 20
    names = set(grf_apply.write_archive(archive, entries, rng, scale, padding))
    names.discard("data\\bench\\padding.bin")
    with open(os.path.join(initial, "Quorvane.exe"), "wb") as f:
        f.write(GAME)
    os.chmod(os.path.join(initial, "Quorvane.exe"), 0o755)
    with open(os.path.join(initial, "data.ini"), "w") as f:
        f.write("[Data]\n0=data.grf\n")
    with open(os.path.join(initial, "old_notes.txt"), "w") as f:
        f.write("removed by the eleventh entry")

    final = os.path.join(work, "final.grf")
    if not LAYOUT["in_place"]:
        shutil.copyfile(archive, final)
    patches = []
    for number in range(8):
        name = f"data.grf.{number + 1}.patch.json"
        write_patch(os.path.join(site, name), names, rng, number + 1)
        if not LAYOUT["in_place"]:  # the rebuild's archive; the in-place one: in_place_hash
            tool("grf", "apply", final, os.path.join(site, name))
        patches.append({"type": "grf", "target_grf": "data.grf", "name": name,
                        "patch_hash": tool("hash", os.path.join(site, name)).split()[0],
                        "patch_size": os.path.getsize(os.path.join(site, name))})
    files = []
    for number, (path, mib) in enumerate(FILES):
        name = f"file{number + 1}.bin"
        with open(os.path.join(site, name), "wb") as f:
            f.write(rng.randbytes(mib << 20))
        files.append({"type": "file", "path": path, "name": name, "size": mib << 20,
                      "hash": tool("hash", os.path.join(site, name)).split()[0]})
    # A release chain: archive patches, with the files and the deletion between them.
    order = [patches[0], patches[1], files[0], patches[2], patches[3], files[1], patches[4],
             patches[5], {"type": "delete", "path": "old_notes.txt"}, patches[6], files[2],
             patches[7]]
    for number, entry in enumerate(order):
        entry["id"] = number + 1
    scenario = {"entries": order,
                "grf_hash": None if LAYOUT["in_place"] else tool("hash", final).split()[0],
                "exe_hash": tool("exe", "hash", os.path.join(initial, "Quorvane.exe")).strip(),
                "file_hashes": {"data/movie.bin": files[2]["hash"],
                                "data/music.bin": files[1]["hash"]}}
    json.dump(scenario, open(done, "w"))
    return scenario


def in_place_hash(work, scenario):
    """The vouched hash of the archive the patches give applied in place, one after another."""
    if "grf_hash_in_place" not in scenario:
        final = os.path.join(work, "final-in-place.grf")
        shutil.copyfile(os.path.join(work, "initial", "data.grf"), final)
        for entry in scenario["entries"]:
            if entry["type"] == "grf":
                tool("grf", "apply", "--in-place", final, os.path.join(work, "site", entry["name"]))
        scenario["grf_hash_in_place"] = tool("hash", final).split()[0]
        os.remove(final)
        json.dump(scenario, open(os.path.join(work, "scenario.json"), "w"))
    return scenario["grf_hash_in_place"]


def vouched_archive_hash():
    return SCENARIO["grf_hash_in_place"] if LAYOUT["in_place"] else SCENARIO["grf_hash"]


def downloaded_bytes():
    return sum(e.get("patch_size", e.get("size", 0)) for e in SCENARIO["entries"])


def write_manifest(site, scenario, base, mirrors=None):
    patches = []
    for entry in scenario["entries"]:
        entry = dict(entry)
        name = entry.pop("name", None)
        if entry["type"] == "grf":
            entry["patch_url"] = f"{base}/{name}"
        elif entry["type"] == "file":
            entry["url"] = f"{base}/{name}"
        patches.append(entry)
    hashes = {"data.grf": [vouched_archive_hash()]}
    hashes.update({path: [digest] for path, digest in scenario["file_hashes"].items()})
    manifest = {"version": "1", "patches": patches, "file_hashes": hashes}
    if LAYOUT["in_place"]:
        manifest["grf_layout"] = "in-place"
    if mirrors:
        manifest["mirrors"] = mirrors
    with open(os.path.join(site, "manifest.json"), "w") as f:
        json.dump(manifest, f)


class Servers:
    """nginx for the files (a full-speed and a paced port) and quorvane-tool serve for the keys."""

    def __init__(self, work, scenario, site=None):
        self.dir = tempfile.mkdtemp(prefix="qv-returning-", dir=work)
        site = site or os.path.join(work, "site")
        self.access_log = os.path.join(self.dir, "access.log")
        self.full, self.paced = free_port(), free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1; daemon off; pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{ log_format sent '$body_bytes_sent'; access_log {self.access_log} sent;
  sendfile on; tcp_nopush on;
  client_body_temp_path {self.dir}; proxy_temp_path {self.dir}; fastcgi_temp_path {self.dir};
  uwsgi_temp_path {self.dir}; scgi_temp_path {self.dir};
  server {{ listen 127.0.0.1:{self.full}; root {site}; }}
  server {{ listen 127.0.0.1:{self.paced}; root {site}; limit_rate {PACED_RATE}; }}
}}
""")
        self.nginx = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                      stderr=subprocess.DEVNULL)
        config = os.path.join(self.dir, "serve.json")
        with open(config, "w") as f:
            json.dump({"signing_key": SIGNING_KEY, "keys": {"key1": 7, "key2": 8, "key3": 9},
                       "accepted_exe_hashes": [scenario["exe_hash"]],
                       "accepted_grf_hashes": scenario.get("grf_hashes", [
                           digest for digest in (scenario.get("grf_hash"),
                                                 scenario.get("grf_hash_in_place")) if digest])},
                      f)
        os.chmod(config, 0o600)
        port_file = os.path.join(self.dir, "port")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        self.auth = subprocess.Popen([TOOL, "serve", empty, "--config", config, "--port-file",
                                      port_file], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(400):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.025)
        self.auth_base = f"http://127.0.0.1:{open(port_file).read().strip()}"
        for port in (self.full, self.paced):
            wait_for_port(port)

    def bytes_sent(self):
        """Body bytes nginx has sent so far (its access log is written as requests end)."""
        if not os.path.exists(self.access_log):
            return 0
        return sum(int(line) for line in open(self.access_log) if line.strip())

    def close(self):
        for process in (self.nginx, self.auth):
            process.terminate()
            process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    import socket
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    sys.exit(f"nothing listens on port {port}")


def fresh_game(work):
    game = os.path.join(work, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(os.path.join(work, "initial"), game)
    return game


def time_to_game_start(game, servers, base, switches=(), patcher=PATCHER):
    """Runs the patcher (`patcher`, the build's unless given) in `game` against `base`; the
    seconds until it started the game, which the player waits for (what the patcher does after
    it, such as removing the old archive's backup, keeps no one waiting), and its peak resident
    memory in MiB. The bytes it wrote (write_bytes) are noted in WRITTEN."""
    env = dict(os.environ, QUORVANE_LOG="error", QUORVANE_MANIFEST_URL=f"{base}/manifest.json",
               QUORVANE_AUTH_BASE_URL=servers.auth_base, QUORVANE_AUTH_SIGNING_KEY=SIGNING_KEY)
    marker = os.path.join(game, "started-at.txt")
    if os.path.exists(marker):  # the game of a run before; the patcher may end before this one
        os.remove(marker)
    for _ in range(100):
        os.sync()
        start = time.time()
        process = subprocess.Popen([patcher, "/tui", *switches], cwd=game, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        output = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        if b"The patcher is already running." not in output:
            break
        time.sleep(1)  # another patcher on this machine (a test's) holds the lock
    if status != 0:
        sys.exit(f"the patcher failed (status {status}) in {game}")
    WRITTEN.append(usage.ru_oublock * 512)  # Linux: the process's write_bytes / 512
    for _ in range(400):
        if os.path.exists(marker) and open(marker).read().strip():
            break
        time.sleep(0.01)
    return float(open(marker).read()) - start, usage.ru_maxrss / 1024


def check_final_archive(game):
    if tool("hash", os.path.join(game, "data.grf")).split()[0] != vouched_archive_hash():
        sys.exit("the patcher's data.grf is not the expected one")


def run_patcher(work, servers, base, files_base=None, mirrors=None):
    """The run in a fresh copy of the player's folder, the manifest from `base`, its files from
    `files_base` (`base` unless given)."""
    write_manifest(os.path.join(work, "site"), SCENARIO, files_base or base, mirrors)
    game = fresh_game(work)
    elapsed, _ = time_to_game_start(game, servers, base)
    check_final_archive(game)
    return elapsed


def run_again(work, servers, base):
    """The same run in a folder whose data.grf an earlier run of the patcher wrote, its state set
    back before the 12 entries: the archive is left in place between rounds (a copy would be
    another file), so the run rewrites the patcher's own archive and ends with the same one."""
    write_manifest(os.path.join(work, "site"), SCENARIO, base)
    game = os.path.join(work, "game-again")
    if not os.path.exists(os.path.join(game, "patcher_state.json")):
        shutil.rmtree(game, ignore_errors=True)
        shutil.copytree(os.path.join(work, "initial"), game)
        time_to_game_start(game, servers, base)
    with open(os.path.join(game, "patcher_state.json"), "w") as f:
        json.dump({"last_applied_patch_id": 0}, f)
    os.remove(os.path.join(game, "started-at.txt"))
    elapsed, _ = time_to_game_start(game, servers, base)
    check_final_archive(game)
    return elapsed


def bench_dead_mirror(work, servers, rounds):
    import socket
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)  # the kernel completes the connections; nothing ever answers
    base = f"http://127.0.0.1:{servers.full}"
    for label, dead in (("a server that never answers", f"http://127.0.0.1:{silent.getsockname()[1]}"),
                        ("a refused connection", f"http://127.0.0.1:{free_port()}")):
        healthy, failing = [], []
        for _ in range(rounds):
            healthy.append(run_patcher(work, servers, base))
            failing.append(run_patcher(work, servers, base, dead, {f"{dead}/": [f"{base}/"]}))
        costs = [f - h for f, h in zip(failing, healthy)]
        print(f"dead mirror, {label}:")
        print(f"  nginx alone:       median {statistics.median(healthy):.2f} s  "
              f"({', '.join(f'{t:.2f}' for t in healthy)})")
        print(f"  dead server first: median {statistics.median(failing):.2f} s  "
              f"({', '.join(f'{t:.2f}' for t in failing)})")
        calm = min(range(rounds), key=lambda i: healthy[i] + failing[i])
        print(f"  cost of the dead server: median {statistics.median(costs):.2f} s, quiet run "
              f"{costs[calm]:.2f} s  (target <= 5 s)")
    silent.close()


def run_reference(work, base):
    scratch = os.path.join(work, "reference")
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.rmtree(os.path.join(work, "game"), ignore_errors=True)  # one copy on the disk at a time
    os.makedirs(scratch)
    names = [e["name"] for e in SCENARIO["entries"] if "name" in e]
    os.sync()
    start = time.perf_counter()
    for number, name in enumerate(names):
        subprocess.run(["curl", "-sf", "-o", os.path.join(scratch, f"{number}"), f"{base}/{name}"],
                       check=True)
    copy = os.path.join(scratch, "data.grf")
    subprocess.run(["cp", os.path.join(work, "initial", "data.grf"), copy], check=True)
    subprocess.run(["sync", copy], check=True)
    # The archive the reference wrote: the size of the one the patches give, within their size.
    subprocess.run(["b3sum", "--num-threads", "1", copy], check=True,
                   stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    shutil.rmtree(scratch)
    return elapsed


def bench(work, servers, port, label, rounds, run=run_patcher):
    base = f"http://127.0.0.1:{port}"
    patcher_times, reference_times = [], []
    WRITTEN.clear()
    for _ in range(rounds):
        reference_times.append(run_reference(work, base))
        patcher_times.append(run(work, servers, base))
    written = WRITTEN[-1] if WRITTEN else 0
    ratios = [p / r for p, r in zip(patcher_times, reference_times)]
    # The least disturbed round: a round slowed on one side only says nothing of the ratio.
    calm = min(range(rounds), key=lambda i: patcher_times[i] + reference_times[i])
    print(f"{label}:")
    print(f"  reference: median {statistics.median(reference_times):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in reference_times)})")
    print(f"  patcher:   median {statistics.median(patcher_times):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in patcher_times)})")
    print(f"  ratio patcher / reference: median {statistics.median(ratios):.2f}, quiet run "
          f"{ratios[calm]:.2f}  ({', '.join(f'{r:.2f}' for r in ratios)}; target <= 1.3, "
          "stretch 1.1)", flush=True)
    downloaded = downloaded_bytes()
    print(f"  written by the patcher: {written / 2**20:.1f} MiB, downloaded {downloaded / 2**20:.1f} "
          f"MiB, written / downloaded {written / downloaded:.2f}  (target: written <= 1.5 x "
          f"downloaded + 64 MiB = {(1.5 * downloaded + (64 << 20)) / 2**20:.1f} MiB)", flush=True)


SCENARIO = {}
LAYOUT = {"in_place": False}
WRITTEN = []  # bytes each patcher run wrote


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data", "returning"))
    parser.add_argument("--only", choices=("full", "paced", "again", "dead-mirror"))
    parser.add_argument("--archive-mib", type=int, default=BASE_ARCHIVE_MIB,
                        help="the archive's size (a work folder per size)")
    parser.add_argument("--in-place", action="store_true",
                        help="the manifest's archives patched in place")
    args = parser.parse_args()
    LAYOUT["in_place"] = args.in_place
    for binary in (TOOL, PATCHER):
        if not os.path.exists(binary):
            sys.exit(f"{binary} is missing: run scripts/build.sh first")
    for program in ("nginx", "curl", "b3sum"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing: run scripts/setup-deps.sh first")
    os.makedirs(args.work, exist_ok=True)
    SCENARIO.update(generate(args.work, args.entries, args.archive_mib))
    if args.in_place:
        in_place_hash(args.work, SCENARIO)
    servers = Servers(args.work, SCENARIO)
    try:
        if args.only in (None, "full"):
            bench(args.work, servers, servers.full, "full loopback speed", args.rounds)
        if args.only in (None, "paced"):
            bench(args.work, servers, servers.paced, f"server paced at {PACED_RATE}iB/s",
                  args.rounds)
        if args.only in (None, "again"):
            bench(args.work, servers, servers.full,
                  "full loopback speed, an archive the patcher wrote", args.rounds, run_again)
        if args.only in (None, "dead-mirror"):
            bench_dead_mirror(args.work, servers, args.rounds)
    finally:
        servers.close()


if __name__ == "__main__":
    main()
