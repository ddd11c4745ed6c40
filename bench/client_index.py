#!/usr/bin/env python3
"""Times repair, /repair and install from the client index against the work no patcher can avoid,
in one run on this machine, each pair alternating.

  bench/client_index.py [--rounds N] [--work DIR] [--only index|repair|check|launch|install]
                        [--baseline PATCHER]

The clients (generated once, cached in the work folder): a 1 GiB one (the game, data.ini and a
1 GiB data.grf of random bytes) and a 2 GiB one (the same and a second 1 GiB archive), indexed by
`quorvane-tool client index` into one site that nginx serves.

- index:   `quorvane-tool client index` of the 1 GiB client into a new site, against one
           `b3sum --num-threads 1` pass over its files.
- repair:  the patcher's run to the game's start in a copy of the 1 GiB client whose data.grf has
           three damaged bytes far apart, against one b3sum pass over the archive and curl
           fetching the three damaged chunks; also the bytes nginx sent and the bytes the
           patcher wrote (its write_bytes; target <= 4 MiB: the chunks go where they belong).
           Run it where the work folder is on ext4 (or another file system that overwrites in
           place).
- check:   `quorvane-patcher /repair` of the healthy 2 GiB client to the game's start, against
           one b3sum pass over the same files.
- launch:  an ordinary start of the healthy 2 GiB client with nothing pending, the manifest
           vouching for data.grf only (data2.grf is checked as a file of the index), the hash
           cache and the kept index left by the start before, against one b3sum pass over the
           same files; with --baseline, another build of the patcher alternates with this one.
- install: the patcher's run in an empty folder to the game's start (1 GiB client), against curl
           downloading the same blobs one after another; also the patcher's peak resident memory.

Prints each round's ratio patcher / reference, the median and the quiet run: the round whose two
sides together took least (a round disturbed on one side only says nothing of the ratio).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import returning_player as rp  # noqa: E402  (the servers, the stand-in game)

CHUNK = 1 << 20
GIB = 1 << 30


def tool(*args):
    return subprocess.run([rp.TOOL, *args], check=True, capture_output=True, text=True).stdout


def random_file(path, size):
    with open(path, "wb") as out, open("/dev/urandom", "rb") as source:
        for _ in range(size // (64 << 20)):
            out.write(source.read(64 << 20))


# The client index format the tool writes; a cached index of another one is made again.
INDEX_FORMAT = 2


def generate(work):
    done = os.path.join(work, "clients.json")
    if os.path.exists(done):
        clients = json.load(open(done))
        if clients.get("index_format") == INDEX_FORMAT:
            return clients
    small, large = os.path.join(work, "client-1g"), os.path.join(work, "client-2g")
    site = os.path.join(work, "site")
    if not os.path.exists(done):
        print("generating the clients (once)...", flush=True)
        for folder in (small, large):
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(small)
        with open(os.path.join(small, "Quorvane.exe"), "wb") as f:
            f.write(rp.GAME)
        os.chmod(os.path.join(small, "Quorvane.exe"), 0o755)
        with open(os.path.join(small, "data.ini"), "w") as f:
            f.write("[Data]\n0=data.grf\n")
        random_file(os.path.join(small, "data.grf"), GIB)
        shutil.copytree(small, large)
        random_file(os.path.join(large, "data2.grf"), GIB)
        with open(os.path.join(large, "data.ini"), "w") as f:
            f.write("[Data]\n0=data.grf\n1=data2.grf\n")
    shutil.rmtree(site, ignore_errors=True)
    clients = {"exe_hash": tool("exe", "hash", os.path.join(small, "Quorvane.exe")).strip(),
               "index_format": INDEX_FORMAT}
    for name, folder in (("1g", small), ("2g", large)):
        reference = json.loads(tool("client", "index", folder, "--site", site, "--base-url",
                                    "http://bench.invalid", "--last-id", "0"))
        clients[name] = {"folder": folder, "index": reference["url"].rsplit("/", 1)[1],
                         "size": reference["size"], "hash": reference["hash"],
                         "grf_hashes": {f: tool("hash", os.path.join(folder, f)).split()[0]
                                        for f in ("data.grf", "data2.grf")
                                        if os.path.exists(os.path.join(folder, f))}}
    json.dump(clients, open(done, "w"))
    return clients


def write_manifest(site, client, base, vouch):
    manifest = {"version": "1", "patches": [],
                "file_hashes": {path: [client["grf_hashes"][path]] for path in vouch},
                "client_index": {"url": f"{base}/{client['index']}", "size": client["size"],
                                 "hash": client["hash"]}}
    with open(os.path.join(site, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def b3sum(paths):
    subprocess.run(["b3sum", "--num-threads", "1", *paths], check=True,
                   stdout=subprocess.DEVNULL)


def timed(function):
    os.sync()
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def quiet(measured, reference):
    """The index of the round whose two sides together took least."""
    return min(range(len(measured)), key=lambda i: measured[i] + reference[i])


def report(label, patcher_times, reference_times, target, extra=""):
    ratios = [p / r for p, r in zip(patcher_times, reference_times)]
    calm = ratios[quiet(patcher_times, reference_times)]
    print(f"{label}:")
    print(f"  reference: median {statistics.median(reference_times):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in reference_times)})")
    print(f"  measured:  median {statistics.median(patcher_times):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in patcher_times)})")
    print(f"  ratio: median {statistics.median(ratios):.2f}, quiet run {calm:.2f}  "
          f"({', '.join(f'{r:.2f}' for r in ratios)}; target {target}){extra}", flush=True)


def bench_index(work, clients, rounds):
    folder = clients["1g"]["folder"]
    files = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    site = os.path.join(work, "index-site")
    measured, reference = [], []
    for _ in range(rounds):
        reference.append(timed(lambda: b3sum(files)))
        shutil.rmtree(site, ignore_errors=True)
        measured.append(timed(lambda: tool("client", "index", folder, "--site", site,
                                           "--base-url", "http://bench.invalid", "--last-id",
                                           "0")))
    shutil.rmtree(site, ignore_errors=True)
    report("client index of the 1 GiB client (blobs and index written)", measured, reference,
           "<= 1.2")


def bench_repair(work, clients, servers, base, rounds):
    client = clients["1g"]
    write_manifest(os.path.join(work, "site"), client, base, ["data.grf"])
    game = os.path.join(work, "game")
    archive = os.path.join(client["folder"], "data.grf")
    offsets = [GIB // 10 + 12345, GIB // 2 + 6789, GIB - GIB // 10 + 1]
    blob = f"{base}/blobs/{client['grf_hashes']['data.grf']}"
    measured, reference, sent, written = [], [], [], []
    for _ in range(rounds):
        def fetch_chunks():
            b3sum([archive])
            for offset in offsets:
                first = offset // CHUNK * CHUNK
                subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r",
                                f"{first}-{first + CHUNK - 1}", blob], check=True)
        reference.append(timed(fetch_chunks))
        shutil.rmtree(game, ignore_errors=True)
        shutil.copytree(client["folder"], game)
        with open(os.path.join(game, "data.grf"), "r+b") as f:
            for offset in offsets:
                f.seek(offset)
                byte = f.read(1)
                f.seek(offset)
                f.write(bytes([byte[0] ^ 0xFF]))
        before = servers.bytes_sent()
        elapsed, _ = rp.time_to_game_start(game, servers, base)
        sent.append(servers.bytes_sent() - before)
        written.append(rp.WRITTEN[-1])
        measured.append(elapsed)
        if tool("hash", os.path.join(game, "data.grf")).split()[0] != \
                client["grf_hashes"]["data.grf"]:
            sys.exit("the repaired data.grf is not the published one")
    shutil.rmtree(game, ignore_errors=True)
    budget = 3 * CHUNK + client["size"] + GIB // 100
    report("repair of a 1 GiB archive with three damaged bytes", measured, reference, "<= 1.2",
           f"\n  bytes sent by the server per run: {', '.join(str(s) for s in sent)} "
           f"(manifest included; budget 3 chunks + index + 1% = {budget})"
           f"\n  bytes written by the patcher per run: {', '.join(str(w) for w in written)} "
           f"(target <= {4 * CHUNK})")


def bench_check(work, clients, servers, base, rounds):
    client = clients["2g"]
    write_manifest(os.path.join(work, "site"), client, base, ["data.grf", "data2.grf"])
    game = os.path.join(work, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(client["folder"], game)
    files = [os.path.join(game, name) for name in ("data.grf", "data2.grf")]
    measured, reference = [], []
    for _ in range(rounds):
        reference.append(timed(lambda: b3sum(files)))
        os.remove(os.path.join(game, "started-at.txt")) if os.path.exists(
            os.path.join(game, "started-at.txt")) else None
        elapsed, _ = rp.time_to_game_start(game, servers, base, ["/repair"])
        measured.append(elapsed)
    shutil.rmtree(game, ignore_errors=True)
    report("/repair of a healthy 2 GiB client", measured, reference, "<= 1.1")


# The client of many files: the 2 GiB one and MANY_FILES small ones (a DLL, music, the UI's
# images...) in folders, indexed into the same site; made once.
MANY_FILES = 4000


def many_files_client(work, clients):
    done = os.path.join(work, "client-many.json")
    if os.path.exists(done):
        return json.load(open(done))
    folder = os.path.join(work, "client-many")
    shutil.rmtree(folder, ignore_errors=True)
    # The archives are only read from here (each game folder is a copy): links do.
    shutil.copytree(clients["2g"]["folder"], folder, copy_function=os.link)
    for number in range(MANY_FILES):
        path = os.path.join(folder, "data", f"folder{number % 40}", f"file{number}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(4096 + number % 61440))
    site = os.path.join(work, "site")
    reference = json.loads(tool("client", "index", folder, "--site", site, "--base-url",
                                "http://bench.invalid", "--last-id", "0"))
    client = dict(clients["2g"], folder=folder, index=reference["url"].rsplit("/", 1)[1],
                  size=reference["size"], hash=reference["hash"])
    json.dump(client, open(done, "w"))
    return client


def bench_launch(work, clients, servers, base, rounds, baseline):
    for label, client in (("2 GiB client", clients["2g"]),
                          (f"2 GiB client and {MANY_FILES} small files",
                           many_files_client(work, clients))):
        launch_of(work, label, client, servers, base, rounds, baseline)


def launch_of(work, label, client, servers, base, rounds, baseline):
    write_manifest(os.path.join(work, "site"), client, base, ["data.grf"])
    game = os.path.join(work, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(client["folder"], game)
    time.sleep(2.5)  # the cache trusts files unchanged for two seconds before their hashing
    files = [os.path.join(game, name) for name in ("data.grf", "data2.grf")]
    files += [os.path.join(top, name) for top, _, names in os.walk(os.path.join(game, "data"))
              for name in names]
    patchers = [("this build", rp.PATCHER)] + ([("baseline", baseline)] if baseline else [])
    for _, patcher in patchers:  # each leaves the hash cache (and the kept index) it uses
        rp.time_to_game_start(game, servers, base, patcher=patcher)
    # The first start wrote the service's keys into the game executable: a start hours later, as
    # players start, finds it unchanged for longer than the cache's two seconds too.
    time.sleep(2.5)
    reference, measured = [], {name: [] for name, _ in patchers}
    for _ in range(rounds):
        reference.append(timed(lambda: b3sum(files)))
        for name, patcher in patchers:
            measured[name].append(rp.time_to_game_start(game, servers, base,
                                                         patcher=patcher)[0])
    shutil.rmtree(game, ignore_errors=True)
    for name, _ in patchers:
        times = measured[name]
        report(f"ordinary start of a healthy {label}, nothing pending ({name})", times,
               reference, "<= 0.05", f"\n  start median {statistics.median(times) * 1000:.1f} ms")


def bench_install(work, clients, servers, base, rounds):
    client = clients["1g"]
    write_manifest(os.path.join(work, "site"), client, base, ["data.grf"])
    index = json.load(open(os.path.join(work, "site", client["index"])))
    blobs = [f"{base}/blobs/{file['content']}" for file in index["files"]]
    game, scratch = os.path.join(work, "game"), os.path.join(work, "curl")
    measured, reference, peaks = [], [], []
    for _ in range(rounds):
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)

        def download():
            for number, url in enumerate(blobs):
                subprocess.run(["curl", "-sf", "-o", os.path.join(scratch, str(number)), url],
                               check=True)
            subprocess.run(["sync", "-f", scratch], check=True)
        reference.append(timed(download))
        shutil.rmtree(scratch)
        shutil.rmtree(game, ignore_errors=True)
        os.makedirs(game)
        elapsed, peak = rp.time_to_game_start(game, servers, base)
        measured.append(elapsed)
        peaks.append(peak)
    shutil.rmtree(game, ignore_errors=True)
    # A rate: the reference's time over the patcher's is the patcher's share of curl's rate.
    rates = [r / m for m, r in zip(measured, reference)]
    print("install from nothing of the 1 GiB client:")
    print(f"  curl:    median {statistics.median(reference):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in reference)})")
    print(f"  patcher: median {statistics.median(measured):.2f} s  "
          f"({', '.join(f'{t:.2f}' for t in measured)})")
    print(f"  rate patcher / curl: median {statistics.median(rates):.2f}, quiet run "
          f"{rates[quiet(measured, reference)]:.2f} "
          f"(target >= 0.9); peak RSS {max(peaks):.1f} MiB (target <= 64 MiB)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(rp.ROOT, "build", "bench-data", "index"))
    parser.add_argument("--only", choices=("index", "repair", "check", "launch", "install"))
    parser.add_argument("--baseline", help="another patcher build to time beside this one "
                        "(launch)")
    args = parser.parse_args()
    for binary in (rp.TOOL, rp.PATCHER):
        if not os.path.exists(binary):
            sys.exit(f"{binary} is missing: run scripts/build.sh first")
    for program in ("nginx", "curl", "b3sum"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing: run scripts/setup-deps.sh first")
    os.makedirs(args.work, exist_ok=True)
    clients = generate(args.work)
    if args.only in (None, "index"):
        bench_index(args.work, clients, args.rounds)
    if args.only == "index":
        return
    scenario = {"exe_hash": clients["exe_hash"],
                "grf_hashes": sorted(clients["2g"]["grf_hashes"].values())}
    servers = rp.Servers(args.work, scenario, site=os.path.join(args.work, "site"))
    try:
        base = f"http://127.0.0.1:{servers.full}"
        if args.only in (None, "repair"):
            bench_repair(args.work, clients, servers, base, args.rounds)
        if args.only in (None, "check"):
            bench_check(args.work, clients, servers, base, args.rounds)
        if args.only in (None, "launch"):
            bench_launch(args.work, clients, servers, base, args.rounds, args.baseline)
        if args.only in (None, "install"):
            bench_install(args.work, clients, servers, base, args.rounds)
    finally:
        servers.close()


if __name__ == "__main__":
    main()
